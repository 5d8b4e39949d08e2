// The lowest rungs of the connection and component ladders (locks, identity,
// counters, addresses, user data, event-delivery setting) and the socket-level
// option groups shared by servers and clients.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/kztBase_Classes.h"
#include "core/kztWebSocket_Classes_SyncObjs.h"
#include "platform/Classes.h"

namespace kzt {

enum TwsIPVersion { ipV4, ipV6 };
enum TwsTransport {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };
// Which TLS handler an event is about: the server asks for sslServer, the
// WebSocket client for sslClient.
enum TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLUnixSymLinks {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};
enum TwsSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TwsSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

constexpr int kztIndexedLockCount = 6;

// --- Connection ladder ---

class TkztSocketConnection_Base {
 public:
  TkztSocketConnection_Base() = default;
  TkztSocketConnection_Base(const TkztSocketConnection_Base&) = delete;
  TkztSocketConnection_Base& operator=(const TkztSocketConnection_Base&) = delete;
  virtual ~TkztSocketConnection_Base();

  // The general lock, or indexed lock 0 to 5 (lock 0 guards the
  // subscriptions). Recursive; an index outside 0..5 does nothing.
  virtual void EnterLock();
  // Enters the general lock waiting at most AMilliseconds; true when entered.
  bool EnterLockFor(int AMilliseconds);
  virtual void EnterLock(int AIndex);
  virtual void LeaveLock();
  virtual void LeaveLock(int AIndex);
  // Enters the general lock only when that needs no wait (or this thread
  // holds it already); True when entered.
  bool TryEnterLock() { return FCS.TryAcquire(); }

  virtual bool GetActive() = 0;
  // 32 upper-case hexadecimal digits, fixed from the first read on; safe to
  // read from any thread.
  virtual std::string GetGuid();
  virtual std::string GetIP() = 0;
  virtual std::string GetLocalIP() = 0;
  virtual int32_t GetLocalPort() = 0;
  virtual int32_t GetPort() = 0;
  virtual TwsIPVersion GetIPVersion() = 0;

  // The application's object; the connection only holds a reference for it.
  std::shared_ptr<void> GetData() const;
  void SetData(std::shared_ptr<void> AData);

  // Marks the connection as going away; code that runs during its
  // destruction reads IsFreed.
  void MarkFreed() { FFreed.store(true); }
  bool IsFreed() const { return FFreed.load(); }

  // Added to only by the thread reading the connection (one at a time); read by any.
  std::atomic<int64_t> RecBytes{0};
  std::atomic<int64_t> SendBytes{0};
  std::atomic<TwsTransport> Transport{trpUndefined};
  std::atomic<bool> Disconnected{false};
  // Set by the server for its own internal peers; no events are reported for them.
  std::atomic<bool> IsInternal{false};
  // The last exception reported for this connection (the exception event
  // itself carries its own); any thread.
  TkztLockedValue<std::exception_ptr> RawException;

 protected:
  std::atomic<bool> FFreed{false};

 private:
  // The indexed lock AIndex, made by the first thread that needs it (most
  // connections never take one, so none is made with the connection).
  TkztCriticalSection& IndexedLock(int AIndex);

  TkztCriticalSection FCS;
  // Indexed locks made on first use: set once (null to a lock) by a
  // compare-exchange, never replaced, freed with the connection.
  std::array<std::atomic<TkztCriticalSection*>, kztIndexedLockCount> FCSArray{};
  std::once_flag FGuidOnce;
  std::string FGuid;  // written once under FGuidOnce, read-only afterwards
  mutable std::mutex FDataLock;
  std::shared_ptr<void> FData;  // guarded by FDataLock
};

class TkztSocketConnection : public TkztSocketConnection_Base {};

// --- Component ladder ---

// Component state as the platform's component model keeps it: designing is
// never the case here; loading runs from Loading() until Loaded(); destroying
// is set by the most-derived destructor (Destroying()) before it stops threads.
class TkztComponent_Base {
 public:
  TkztComponent_Base() = default;
  TkztComponent_Base(const TkztComponent_Base&) = delete;
  TkztComponent_Base& operator=(const TkztComponent_Base&) = delete;
  virtual ~TkztComponent_Base() = default;

  static constexpr const char* Version = "2023.2.0";
  std::string GetVersion() const { return Version; }

  virtual bool IsDesigning() const { return false; }
  virtual bool IsDestroying() const { return FDestroying.load(); }
  virtual bool IsLoading() const { return FLoading.load(); }

  void Loading() { FLoading.store(true); }
  virtual void Loaded() { FLoading.store(false); }
  void Destroying() { FDestroying.store(true); }

 private:
  std::atomic<bool> FLoading{false};
  std::atomic<bool> FDestroying{false};
};

class TkztSocketComponent_Base : public TkztComponent_Base {
 public:
  // NotifyEvents starts as neAsynchronous when a main-thread dispatcher is
  // installed (a program) and as neNoSync otherwise (used as a library).
  TkztSocketComponent_Base();

  virtual void EnterLock();
  virtual void EnterLock(int AIndex);
  virtual void LeaveLock();
  virtual void LeaveLock(int AIndex);
  // The locks exist from construction to destruction.
  virtual bool LockAssigned() const { return true; }
  virtual bool LockAssigned(int AIndex) const {
    return AIndex >= 0 && AIndex < kztIndexedLockCount;
  }

  TwsNotifyEvent GetNotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent AValue) { FNotifyEvents.store(AValue); }

  // Marks the connection as freed and lets the given reference go; the object
  // goes when its last holder (the caller included) lets go. Descendants defer
  // freeing.
  virtual void FreeConnection(std::shared_ptr<TkztSocketConnection_Base> AConnection);

 private:
  std::array<TkztCriticalSection, kztIndexedLockCount> FCSArray;
  TkztCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents;
};

// --- Option groups ---
// Plain values, set by the owner before use. Assign copies every field.

class TkztSocketKeepAlive {
 public:
  virtual ~TkztSocketKeepAlive() = default;
  virtual void Assign(const TkztSocketKeepAlive& ASource);

  bool Enabled = false;
  int32_t Interval = 0;  // milliseconds
  int32_t Time = 0;      // milliseconds
};

class TkztSocketLogFile {
 public:
  virtual ~TkztSocketLogFile() = default;
  virtual void Assign(const TkztSocketLogFile& ASource);

  bool Enabled = false;
  std::string FileName;
};

class TkztSocketThrottle {
 public:
  virtual ~TkztSocketThrottle() = default;
  virtual void Assign(const TkztSocketThrottle& ASource);

  int32_t BitsPerSec = 0;
  bool Enabled = false;
};

class TkztSocketOpenSSL_Options {
 public:
  virtual ~TkztSocketOpenSSL_Options() = default;
  virtual void Assign(const TkztSocketOpenSSL_Options& ASource);

  TwsOpenSSLAPI APIVersion = oslAPI_3_0;  // the only generation Debian ships
  std::string LibPathCustom;
  TwsOpenSSLLibPath LibPath = oslpNone;
  // Stored and copied; nothing reads it.
  TwsOpenSSLUnixSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class TkztSocketSChannel_Options {
 public:
  virtual ~TkztSocketSChannel_Options() = default;
  virtual void Assign(const TkztSocketSChannel_Options& ASource);

  TwsSChannelCertStoreName CertStoreName = scsnMY;
  TwsSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  std::string CertHash;
  std::string CipherList;
};

class TkztOpenSSLClient_Options : public TkztSocketOpenSSL_Options {};
class TkztSChannelClient_Options : public TkztSocketSChannel_Options {};

class TkztSocketTLS_Options_Base {
 public:
  virtual ~TkztSocketTLS_Options_Base() = default;
  virtual void Assign(const TkztSocketTLS_Options_Base& ASource);

  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  std::string RootCertFile;
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;
  TwsTLSVersions Version = tlsUndefined;
};

class TkztSocketTLS_Options : public TkztSocketTLS_Options_Base {
 public:
  TkztSocketTLS_Options();
  TkztSocketTLS_Options(const TkztSocketTLS_Options&) = delete;
  TkztSocketTLS_Options& operator=(const TkztSocketTLS_Options&) = delete;

  // Copies the base fields and, from another TLS options object, the ALPN
  // list, the IO handler and both option groups.
  void Assign(const TkztSocketTLS_Options_Base& ASource) override;

  TStringList& GetALPNProtocols() { return *FALPNProtocols; }
  const TStringList& GetALPNProtocols() const { return *FALPNProtocols; }
  void SetALPNProtocols(const TStrings& AValue) { FALPNProtocols->Assign(AValue); }
  TkztOpenSSLClient_Options& GetOpenSSL_Options() { return *FOpenSSL_Options; }
  const TkztOpenSSLClient_Options& GetOpenSSL_Options() const { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TkztSocketOpenSSL_Options& AValue) {
    FOpenSSL_Options->Assign(AValue);
  }
  TkztSChannelClient_Options& GetSChannel_Options() { return *FSChannel_Options; }
  const TkztSChannelClient_Options& GetSChannel_Options() const { return *FSChannel_Options; }
  void SetSChannel_Options(const TkztSocketSChannel_Options& AValue) {
    FSChannel_Options->Assign(AValue);
  }

  TwsTLSIOHandler IOHandler = iohOpenSSL;

 private:
  std::unique_ptr<TStringList> FALPNProtocols;
  std::unique_ptr<TkztOpenSSLClient_Options> FOpenSSL_Options;
  std::unique_ptr<TkztSChannelClient_Options> FSChannel_Options;
};

class TkztSocketProxy_Options {
 public:
  virtual ~TkztSocketProxy_Options() = default;
  virtual void Assign(const TkztSocketProxy_Options& ASource);

  bool Enabled = false;
  std::string Host;
  std::string Password;
  int32_t Port = 0;
  TwsProxy ProxyType = pxyHTTP;
  std::string Username;
};

class TkztSSL_Verify_Certificate_Options {
 public:
  virtual ~TkztSSL_Verify_Certificate_Options() = default;
  virtual void Assign(const TkztSSL_Verify_Certificate_Options& ASource);

  bool FailIfNoCertificate = false;
  bool VerifyClientOnce = false;
};

}  // namespace kzt
