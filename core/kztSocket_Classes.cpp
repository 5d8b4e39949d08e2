#include "core/kztSocket_Classes.h"

#include <utility>

#include "platform/MainThread.h"
#include "core/kztBase_Helpers.h"

namespace kzt {

// --- TkztSocketConnection_Base ---

void TkztSocketConnection_Base::EnterLock() {
  FCS.Acquire();
}

void TkztSocketConnection_Base::EnterLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) FCSArray[AIndex].Acquire();
}

void TkztSocketConnection_Base::LeaveLock() {
  FCS.Release();
}

void TkztSocketConnection_Base::LeaveLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) FCSArray[AIndex].Release();
}

std::string TkztSocketConnection_Base::GetGuid() {
  // The first read may come from any thread (the registry, a cache, a
  // writer), so it is assigned exactly once.
  std::call_once(FGuidOnce, [this] { FGuid = kztNewGuid(); });
  return FGuid;
}

std::shared_ptr<void> TkztSocketConnection_Base::GetData() const {
  std::lock_guard<std::mutex> guard(FDataLock);
  return FData;
}

void TkztSocketConnection_Base::SetData(std::shared_ptr<void> AData) {
  std::shared_ptr<void> old;
  std::lock_guard<std::mutex> guard(FDataLock);
  old = std::exchange(FData, std::move(AData));
}

// --- TkztSocketComponent_Base ---

TkztSocketComponent_Base::TkztSocketComponent_Base()
    : FNotifyEvents(MainThread::Installed() ? neAsynchronous : neNoSync) {}

void TkztSocketComponent_Base::EnterLock() {
  FCS.Acquire();
}

void TkztSocketComponent_Base::EnterLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) FCSArray[AIndex].Acquire();
}

void TkztSocketComponent_Base::LeaveLock() {
  FCS.Release();
}

void TkztSocketComponent_Base::LeaveLock(int AIndex) {
  if (AIndex >= 0 && AIndex < kztIndexedLockCount) FCSArray[AIndex].Release();
}

void TkztSocketComponent_Base::FreeConnection(
    std::shared_ptr<TkztSocketConnection_Base> AConnection) {
  if (AConnection) AConnection->MarkFreed();
}

// --- Option groups ---

void TkztSocketKeepAlive::Assign(const TkztSocketKeepAlive& ASource) {
  Enabled = ASource.Enabled;
  Interval = ASource.Interval;
  Time = ASource.Time;
}

void TkztSocketLogFile::Assign(const TkztSocketLogFile& ASource) {
  Enabled = ASource.Enabled;
  FileName = ASource.FileName;
}

void TkztSocketThrottle::Assign(const TkztSocketThrottle& ASource) {
  BitsPerSec = ASource.BitsPerSec;
  Enabled = ASource.Enabled;
}

void TkztSocketOpenSSL_Options::Assign(const TkztSocketOpenSSL_Options& ASource) {
  APIVersion = ASource.APIVersion;
  LibPathCustom = ASource.LibPathCustom;
  LibPath = ASource.LibPath;
  UnixSymLinks = ASource.UnixSymLinks;
}

void TkztSocketSChannel_Options::Assign(const TkztSocketSChannel_Options& ASource) {
  CertStoreName = ASource.CertStoreName;
  CertStorePath = ASource.CertStorePath;
  CertHash = ASource.CertHash;
  CipherList = ASource.CipherList;
}

void TkztSocketTLS_Options_Base::Assign(const TkztSocketTLS_Options_Base& ASource) {
  CertFile = ASource.CertFile;
  KeyFile = ASource.KeyFile;
  Password = ASource.Password;
  RootCertFile = ASource.RootCertFile;
  VerifyCertificate = ASource.VerifyCertificate;
  VerifyDepth = ASource.VerifyDepth;
  Version = ASource.Version;
}

TkztSocketTLS_Options::TkztSocketTLS_Options()
    : FALPNProtocols(std::make_unique<TStringList>()),
      FOpenSSL_Options(std::make_unique<TkztOpenSSLClient_Options>()),
      FSChannel_Options(std::make_unique<TkztSChannelClient_Options>()) {}

void TkztSocketTLS_Options::Assign(const TkztSocketTLS_Options_Base& ASource) {
  if (&ASource == this) return;
  TkztSocketTLS_Options_Base::Assign(ASource);
  if (auto* source = dynamic_cast<const TkztSocketTLS_Options*>(&ASource)) {
    IOHandler = source->IOHandler;
    FALPNProtocols->Assign(*source->FALPNProtocols);
    FOpenSSL_Options->Assign(*source->FOpenSSL_Options);
    FSChannel_Options->Assign(*source->FSChannel_Options);
  }
}

void TkztSocketProxy_Options::Assign(const TkztSocketProxy_Options& ASource) {
  Enabled = ASource.Enabled;
  Host = ASource.Host;
  Password = ASource.Password;
  Port = ASource.Port;
  ProxyType = ASource.ProxyType;
  Username = ASource.Username;
}

void TkztSSL_Verify_Certificate_Options::Assign(const TkztSSL_Verify_Certificate_Options& ASource) {
  FailIfNoCertificate = ASource.FailIfNoCertificate;
  VerifyClientOnce = ASource.VerifyClientOnce;
}

}  // namespace kzt
