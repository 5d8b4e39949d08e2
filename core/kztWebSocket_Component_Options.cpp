/*
 * Copies settings between option groups and builds the owners of nested groups. Groups of plain
 * values copy themselves by assignment, while a group that owns others holds them in unique_ptr,
 * makes them in its constructor and copies them one by one through their own Assign. The watchdog,
 * OpenSSL and TLS groups take a base reference, so how much is copied depends on the run-time type
 * of the source.
 */
#include "core/kztWebSocket_Component_Options.h"

namespace kzt {

void TkztWSHeartBeat_Options::Assign(const TkztWSHeartBeat_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSDrafts::Assign(const TkztWSDrafts& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

TkztWSSpecifications::TkztWSSpecifications() : FDrafts(std::make_unique<TkztWSDrafts>()) {}

void TkztWSSpecifications::Assign(const TkztWSSpecifications& ASource) {
  // Copies into the group already owned instead of replacing it, so references handed out by
  // GetDrafts stay valid.
  FDrafts->Assign(*ASource.FDrafts);
  RFC6455 = ASource.RFC6455;
  RFC8441 = ASource.RFC8441;
}

void TkztWSConnections_Options::Assign(const TkztWSConnections_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSChannels_Options::Assign(const TkztWSChannels_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

void TkztWSConnectionsFree_Options::Assign(const TkztWSConnectionsFree_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

TkztWSOptimization_Options::TkztWSOptimization_Options()
    : FConnections(std::make_unique<TkztWSConnections_Options>()),
      FChannels(std::make_unique<TkztWSChannels_Options>()),
      FConnectionsFree(std::make_unique<TkztWSConnectionsFree_Options>()) {}

void TkztWSOptimization_Options::Assign(const TkztWSOptimization_Options& ASource) {
  FConnections->Assign(*ASource.FConnections);
  FChannels->Assign(*ASource.FChannels);
  FConnectionsFree->Assign(*ASource.FConnectionsFree);
}

void TkztWSWatchDogMonitorServer_Options::Assign(
    const TkztWSWatchDogMonitorServer_Options& ASource) {
  *this = ASource;  // plain values: the compiler's copy
}

TkztWSWatchDogServer_Options::TkztWSWatchDogServer_Options()
    : FMonitor(std::make_unique<TkztWSWatchDogMonitorServer_Options>()) {}

void TkztWSWatchDogServer_Options::Assign(const TkztTCPWatchDog_Options& ASource) {
  TkztTCPWatchDog_Options::Assign(ASource);
  // A source of another watchdog type gives a null pointer here, and Monitor keeps its previous
  // settings.
  if (auto* source = dynamic_cast<const TkztWSWatchDogServer_Options*>(&ASource))
    FMonitor->Assign(*source->FMonitor);
}

void TkztOpenSSLServer_Options::Assign(const TkztSocketOpenSSL_Options& ASource) {
  // The library and API-generation fields travel too: a copy without them
  // would load another OpenSSL than the one configured.
  TkztSocketOpenSSL_Options::Assign(ASource);
  // With a source of another OpenSSL type, the cipher list and ECDHE stay as they were.
  if (auto* source = dynamic_cast<const TkztOpenSSLServer_Options*>(&ASource)) {
    CipherList = source->CipherList;
    ECDHE = source->ECDHE;
  }
}

TkztWSSSL_Options::TkztWSSSL_Options()
    : FOpenSSL_Options(std::make_unique<TkztOpenSSLServer_Options>()),
      FVerifyCertificate_Options(std::make_unique<TkztSSL_Verify_Certificate_Options>()) {}

void TkztWSSSL_Options::Assign(const TkztSocketTLS_Options_Base& ASource) {
  TkztSocketTLS_Options_Base::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztWSSSL_Options*>(&ASource)) {
    Port = source->Port;
    // The argument is a TkztOpenSSLServer_Options, so its override copies CipherList and ECDHE
    // along with the base fields.
    FOpenSSL_Options->Assign(*source->FOpenSSL_Options);
    FVerifyCertificate_Options->Assign(*source->FVerifyCertificate_Options);
  }
}

}  // namespace kzt
