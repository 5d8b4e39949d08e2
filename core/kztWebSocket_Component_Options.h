// The option groups and records that the WebSocket components publish:
// heartbeat, accepted specifications, server optimisations, watchdogs,
// authentication, TLS, and the plain HTTP request and response records that
// API objects answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/kztSocket_Classes.h"
#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Classes_Options.h"  // the authentication groups

namespace kzt {

// Each group sets its defaults in its constructor and copies every field with
// Assign; groups owned by another are reached through Get/Set pairs, the
// setter copying with Assign.

class TkztWSHeartBeat_Options {
 public:
  virtual ~TkztWSHeartBeat_Options() = default;
  virtual void Assign(const TkztWSHeartBeat_Options& ASource);

  bool Enabled = false;
  int32_t Interval = 300;  // seconds between pings
  int32_t Timeout = 0;     // seconds without a pong; 0: not checked
};

class TkztWSDrafts {
 public:
  virtual ~TkztWSDrafts() = default;
  virtual void Assign(const TkztWSDrafts& ASource);

  bool Hixie76 = true;
};

// Which handshakes and framings a server accepts or a client uses.
class TkztWSSpecifications {
 public:
  TkztWSSpecifications();
  TkztWSSpecifications(const TkztWSSpecifications&) = delete;
  TkztWSSpecifications& operator=(const TkztWSSpecifications&) = delete;
  virtual ~TkztWSSpecifications() = default;
  virtual void Assign(const TkztWSSpecifications& ASource);

  TkztWSDrafts& GetDrafts() { return *FDrafts; }
  const TkztWSDrafts& GetDrafts() const { return *FDrafts; }
  void SetDrafts(const TkztWSDrafts& AValue) { FDrafts->Assign(AValue); }

  bool RFC6455 = true;
  bool RFC8441 = false;

 private:
  std::unique_ptr<TkztWSDrafts> FDrafts;
};

class TkztWSConnections_Options {
 public:
  virtual ~TkztWSConnections_Options() = default;
  virtual void Assign(const TkztWSConnections_Options& ASource);

  bool Enabled = true;      // keep a cache of the active connections by Guid
  int32_t CacheSize = 100;  // recently found connections checked first
  int32_t GroupLevel = 1;   // leading Guid characters that pick a bucket
};

class TkztWSChannels_Options {
 public:
  virtual ~TkztWSChannels_Options() = default;
  virtual void Assign(const TkztWSChannels_Options& ASource);

  bool Enabled = true;  // keep an index of the subscribed channels
};

class TkztWSConnectionsFree_Options {
 public:
  virtual ~TkztWSConnectionsFree_Options() = default;
  virtual void Assign(const TkztWSConnectionsFree_Options& ASource);

  bool Enabled = true;    // park closed connections and free them on a timer
  int32_t Interval = 60;  // seconds between two releases of parked connections
  // Most connections parked at once; past it the oldest is freed at once
  // (late holders keep their reference either way). 0 or less: no bound.
  int32_t MaxParked = 10000;
};

class TkztWSOptimization_Options {
 public:
  TkztWSOptimization_Options();
  TkztWSOptimization_Options(const TkztWSOptimization_Options&) = delete;
  TkztWSOptimization_Options& operator=(const TkztWSOptimization_Options&) = delete;
  virtual ~TkztWSOptimization_Options() = default;
  virtual void Assign(const TkztWSOptimization_Options& ASource);

  TkztWSConnections_Options& GetConnections() { return *FConnections; }
  const TkztWSConnections_Options& GetConnections() const { return *FConnections; }
  void SetConnections(const TkztWSConnections_Options& AValue) { FConnections->Assign(AValue); }
  TkztWSChannels_Options& GetChannels() { return *FChannels; }
  const TkztWSChannels_Options& GetChannels() const { return *FChannels; }
  void SetChannels(const TkztWSChannels_Options& AValue) { FChannels->Assign(AValue); }
  TkztWSConnectionsFree_Options& GetConnectionsFree() { return *FConnectionsFree; }
  const TkztWSConnectionsFree_Options& GetConnectionsFree() const { return *FConnectionsFree; }
  void SetConnectionsFree(const TkztWSConnectionsFree_Options& AValue) {
    FConnectionsFree->Assign(AValue);
  }

 private:
  std::unique_ptr<TkztWSConnections_Options> FConnections;
  std::unique_ptr<TkztWSChannels_Options> FChannels;
  std::unique_ptr<TkztWSConnectionsFree_Options> FConnectionsFree;
};

class TkztWSWatchDog_Options : public TkztTCPWatchDog_Options {};
class TkztWSWatchDogClient_Options : public TkztTCPWatchDog_Options {
 public:
  TkztWSWatchDogClient_Options() { Interval = 10; }
};

// The server's watch on itself: a client that connects to it periodically.
class TkztWSWatchDogMonitorServer_Options {
 public:
  virtual ~TkztWSWatchDogMonitorServer_Options() = default;
  virtual void Assign(const TkztWSWatchDogMonitorServer_Options& ASource);

  bool Enabled = false;
  int32_t Timeout = 10;  // seconds
};

class TkztWSWatchDogServer_Options : public TkztTCPWatchDog_Options {
 public:
  TkztWSWatchDogServer_Options();
  TkztWSWatchDogServer_Options(const TkztWSWatchDogServer_Options&) = delete;
  TkztWSWatchDogServer_Options& operator=(const TkztWSWatchDogServer_Options&) = delete;

  // The base fields from any watchdog group; Monitor from a server group.
  void Assign(const TkztTCPWatchDog_Options& ASource) override;

  TkztWSWatchDogMonitorServer_Options& GetMonitor() { return *FMonitor; }
  const TkztWSWatchDogMonitorServer_Options& GetMonitor() const { return *FMonitor; }
  void SetMonitor(const TkztWSWatchDogMonitorServer_Options& AValue) { FMonitor->Assign(AValue); }

 private:
  std::unique_ptr<TkztWSWatchDogMonitorServer_Options> FMonitor;
};

class TkztOpenSSLServer_Options : public TkztTCPOpenSSL_Options {
 public:
  // The base fields from any OpenSSL group; CipherList and ECDHE from a
  // server group.
  void Assign(const TkztSocketOpenSSL_Options& ASource) override;

  std::string CipherList;
  bool ECDHE = false;
};

// The server's TLS settings.
class TkztWSSSL_Options : public TkztTCPTLS_Options_Base {
 public:
  TkztWSSSL_Options();
  TkztWSSSL_Options(const TkztWSSSL_Options&) = delete;
  TkztWSSSL_Options& operator=(const TkztWSSSL_Options&) = delete;

  // The base fields from any TLS group; from another server group also Port
  // and both owned groups.
  void Assign(const TkztSocketTLS_Options_Base& ASource) override;

  TkztOpenSSLServer_Options& GetOpenSSL_Options() { return *FOpenSSL_Options; }
  const TkztOpenSSLServer_Options& GetOpenSSL_Options() const { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TkztSocketOpenSSL_Options& AValue) {
    FOpenSSL_Options->Assign(AValue);
  }
  TkztSSL_Verify_Certificate_Options& GetVerifyCertificate_Options() {
    return *FVerifyCertificate_Options;
  }
  const TkztSSL_Verify_Certificate_Options& GetVerifyCertificate_Options() const {
    return *FVerifyCertificate_Options;
  }
  void SetVerifyCertificate_Options(const TkztSSL_Verify_Certificate_Options& AValue) {
    FVerifyCertificate_Options->Assign(AValue);
  }

  int32_t Port = 0;  // a separate TLS port; 0: TLS on the server's own port

 private:
  std::unique_ptr<TkztOpenSSLServer_Options> FOpenSSL_Options;
  std::unique_ptr<TkztSSL_Verify_Certificate_Options> FVerifyCertificate_Options;
};

class TkztWSTLS_Options : public TkztTCPTLS_Options {};
class TkztWSThrottle : public TkztTCPThrottle {};

// A plain HTTP request handed to a server's API object, and its answer.
struct TkztHTTPRequest {
  std::string Content;
  std::string Document;
  std::string Method;
  std::string QueryParams;
};

struct TkztHTTPResponse {
  int32_t Code = 0;
  std::string Content;
  std::string ContentType;
};

}  // namespace kzt
