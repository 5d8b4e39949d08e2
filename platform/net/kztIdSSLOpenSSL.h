// TLS over the socket layer with OpenSSL, called only through the run-time
// loader: the options, the context built from them per API generation, the
// TLS socket of one connection and the IO handlers of clients and servers.
//
// A TLS socket keeps OpenSSL on two memory BIOs. In socket mode it moves the
// ciphertext between those and the connection's socket itself, so a reader
// never sits inside OpenSSL while it waits for the network. In IO mode
// (event engines) the caller hands ciphertext in and gets it back through
// the socket's events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdTCPServer.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

KZT_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLLoadingDHParamsError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLAcceptError, EIdOpenSSLError);
KZT_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLError);

enum TIdSSLVersion {
  sslvSSLv2,
  sslvSSLv23,
  sslvSSLv3,
  sslvTLSv1,
  sslvTLSv1_1,
  sslvTLSv1_2,
  sslvTLSv1_3
};
// A set of versions, bit n for the n-th value.
using TIdSSLVersions = uint8_t;
constexpr TIdSSLVersions SSLVersionBit(TIdSSLVersion AVersion) {
  return static_cast<TIdSSLVersions>(1u << AVersion);
}
// Every version but sslvSSLv23 itself.
constexpr TIdSSLVersions kAllSSLVersions = 0x7D;

enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLCtxMode { sslCtxClient, sslCtxServer };

// Verification mode bits.
using TIdSSLVerifyModeSet = uint8_t;
constexpr TIdSSLVerifyModeSet sslvrfPeer = 1;
constexpr TIdSSLVerifyModeSet sslvrfFailIfNoPeerCert = 2;
constexpr TIdSSLVerifyModeSet sslvrfClientOnce = 4;

// OpenSSL option bits that switch versions off, and version numbers.
constexpr uint64_t kSSL_OP_NO_SSLv2 = 0x01000000;
constexpr uint64_t kSSL_OP_NO_SSLv3 = 0x02000000;
constexpr uint64_t kSSL_OP_NO_TLSv1 = 0x04000000;
constexpr uint64_t kSSL_OP_NO_TLSv1_1 = 0x10000000;
constexpr uint64_t kSSL_OP_NO_TLSv1_2 = 0x08000000;
constexpr uint64_t kSSL_OP_NO_TLSv1_3 = 0x20000000;

class TIdSSLOptions {
 public:
  virtual ~TIdSSLOptions() = default;
  void Assign(const TIdSSLOptions& ASource) { *this = ASource; }

  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::string DHParamsFile;
  TIdSSLMode Mode = sslmUnassigned;
  int VerifyDepth = 0;
  TIdSSLVerifyModeSet VerifyMode = 0;
  std::string VerifyDirs;
  std::string CipherList;

  TIdSSLVersion GetMethod() const { return FMethod; }
  // sslvSSLv23 selects every version; any other one only itself.
  void SetMethod(TIdSSLVersion AValue);
  TIdSSLVersions GetSSLVersions() const { return FSSLVersions; }
  // One version selects it as the method; several select sslvSSLv23.
  void SetSSLVersions(TIdSSLVersions AValue);

 private:
  TIdSSLVersion FMethod = sslvTLSv1;
  TIdSSLVersions FSSLVersions = SSLVersionBit(sslvTLSv1);
};

class TIdSSLSocket;

// What a context asks of its owner: the key password and the verdict on a
// peer certificate.
class TIdSSLContextOwner {
 public:
  virtual ~TIdSSLContextOwner() = default;
  virtual void DoGetPassword(std::string& APassword) { (void)APassword; }
  virtual bool DoVerifyPeer(X509* ACertificate, bool AOk, int ADepth, int AError) {
    (void)ACertificate;
    (void)ADepth;
    (void)AError;
    return AOk;
  }
  virtual void DoStatusInfo(const std::string& AText) { (void)AText; }
  // Around every use of a connection's OpenSSL session, for owners that
  // drive one; nothing here.
  virtual void Lock() {}
  virtual void Unlock() {}
};

// Holds an owner's lock around its OpenSSL session for a scope.
class TSSLGuard {
 public:
  explicit TSSLGuard(TIdSSLContextOwner* AParent) : FParent(AParent) {
    if (FParent) FParent->Lock();
  }
  ~TSSLGuard() {
    if (FParent) FParent->Unlock();
  }
  TSSLGuard(const TSSLGuard&) = delete;
  TSSLGuard& operator=(const TSSLGuard&) = delete;

 private:
  TIdSSLContextOwner* FParent;
};

// An owner that answers through events the application sets: the client's
// and the server's handlers.
class TIdSSLContextEvents : public TIdSSLContextOwner {
 public:
  std::function<void(std::string& Password)> OnGetPassword;
  std::function<bool(X509* Certificate, bool AOk, int ADepth, int AError)> OnVerifyPeer;
  std::function<void(const std::string& AText)> OnStatusInfo;

  void DoGetPassword(std::string& APassword) override;
  bool DoVerifyPeer(X509* ACertificate, bool AOk, int ADepth, int AError) override;
  void DoStatusInfo(const std::string& AText) override;
};

// The certificate verification callback every context with a verification
// mode installs: finds the connection of the store context and lets its IO
// handler decide (a certificate deeper than the context's VerifyDepth
// fails). Without a connection the preverify result stands.
int kztVerifyPeerCallback(int AOk, X509_STORE_CTX* AStore);

// One OpenSSL context built from options.
class TIdSSLContext {
 public:
  // Starts OpenSSL; raises EIdOSSLCouldNotLoadSSLLibrary with the loader's text.
  TIdSSLContext();
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  TIdSSLVersion Method = sslvTLSv1;
  TIdSSLVersions SSLVersions = SSLVersionBit(sslvTLSv1);
  TIdSSLMode Mode = sslmUnassigned;
  std::string RootCertFile, CertFile, KeyFile, DHParamsFile;
  int VerifyDepth = 0;
  TIdSSLVerifyModeSet VerifyMode = 0;
  std::string VerifyDirs;
  std::string CipherList;
  bool StatusInfoOn = false;
  bool VerifyOn = false;
  uint32_t SessionId = 1;
  TIdSSLCtxMode CtxMode = sslCtxServer;
  TIdSSLContextOwner* Parent = nullptr;  // the handler that owns the context

  void ApplyOptions(const TIdSSLOptions& AOptions);
  TStringList& GetALPNProtocols();
  void SetALPNProtocols(const TStrings& AValue);
  bool HasALPNProtocols() const { return FALPNProtocols && FALPNProtocols->Count() > 0; }

  const SSL_METHOD* ChooseMethod();
  void SetupContext(TIdSSLCtxMode AMode);
  SSL_CTX* Context() const { return FContext; }
  // The version range last applied (0 when none was), for inspection.
  int MinProtoVersion() const { return FMinProto; }
  int MaxProtoVersion() const { return FMaxProto; }

  bool LoadRootCert();
  bool LoadCert();
  bool LoadKey();
  bool LoadDHParams();
  // Client contexts: the ALPN list on the wire; raises "Error Updating ALPN Protocols".
  void ApplyALPNProtocols();

  // OpenSSL's password callback; the user data is the context.
  static int PasswordCallback(char* ABuffer, int ASize, int ARWFlag, void* AUserData);

 private:
  // The steps of SetupContext, in their order.
  void RestrictVersions();   // the version options and the protocol range
  void LoadFiles();          // root certificates, certificate, key, DH parameters
  void ApplyPeerSettings();  // status lines, ciphers, verification, session id, ALPN

  SSL_CTX* FContext = nullptr;
  int FMinProto = 0;
  int FMaxProto = 0;
  std::unique_ptr<TStringList> FALPNProtocols;
};

// The ALPN choice: the protocols the client offered and the one chosen
// (empty: none).
using TALPNSelectEvent = std::function<void(void* Sender, const std::vector<std::string>& Protocols,
                                            std::string& Protocol)>;
using TkztSSLIO_Event = std::function<void(TIdSSLSocket* Sender, const TIdBytes& Buffer)>;

class TIdSSLIOHandlerSocketOpenSSL;

// The TLS state of one connection.
class TIdSSLSocket {
 public:
  // AParent answers the status line and locks around the session.
  explicit TIdSSLSocket(TIdSSLContextOwner* AParent);
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  // IO mode: ciphertext is handed in by calls and handed out by the events.
  bool IO = false;
  TkztSSLIO_Event OnSSLIO_Write;      // ciphertext to send
  TkztSSLIO_Event OnSSLIO_HandShake;  // handshake bytes to send
  TkztSSLIO_Event OnSSLIO_Read;       // plaintext that came with the end of the handshake
  TALPNSelectEvent OnALPNSelect;
  std::string ALPNProtocol;  // the protocol this server chose

  SSL* GetSSL() const { return FSSL; }
  bool IOSSL_HandShake() const { return FIOSSL_HandShake.load(std::memory_order_acquire); }

  // The server side: creates the session and, in IO mode, runs the first
  // handshake step; in socket mode runs the whole handshake on ASocket
  // within ATimeoutMS.
  void Accept(TIdSocketHandle* ASocket, SSL_CTX* AContext, int ATimeoutMS);
  // The client side in socket mode, with the host name for SNI and the check.
  void Connect(TIdSocketHandle* ASocket, SSL_CTX* AContext, const std::string& AHost,
               bool AVerifyHost, int ATimeoutMS);

  // IO mode.
  void DoIOSSL_HandShake(const TIdBytes& ABytes);
  // Ciphertext in, plaintext out: the count, 0 when the peer closed TLS,
  // -1 on a failure.
  ptrdiff_t RecvIO(const TIdBytes& ACiphertext, TIdBytes& AOutput);
  ptrdiff_t RecvIO(const uint8_t* ACiphertext, size_t ALength, TIdBytes& AOutput);
  // IO mode: the last RecvIO stopped because the input holds only part of a
  // record (or nothing): "no data yet", never the end of the stream.
  bool WantsInput();
  // IO mode: ABuffer holds ciphertext on entry and plaintext on return.
  ptrdiff_t Recv(TIdBytes& ABuffer);
  // Plaintext in; the ciphertext leaves through OnSSLIO_Write. The count sent,
  // 0 when TLS was closed, negative on a failure.
  ptrdiff_t SendIO(const uint8_t* ABuffer, size_t AOffset, size_t ALength);
  ptrdiff_t Send(const uint8_t* ABuffer, size_t AOffset, size_t ALength);

  // Socket mode: plaintext up to ALength without waiting; -1 when none is
  // ready, 0 when the peer closed. Raises EIdSocketError on a TLS failure.
  ptrdiff_t ReadSocket(uint8_t* ABuffer, size_t ALength);
  // Socket mode: encrypts and sends everything or raises.
  void WriteSocket(const uint8_t* AData, size_t ALength);
  // Decrypted input is ready, or undecoded input is buffered.
  bool HasBufferedInput();
  // Sends close_notify once (after a completed handshake).
  void Shutdown();

  bool IsFatalError(int AResult);
  std::string GetALPNSelected();
  std::string GetSSLVersion();
  // The ALPN choice, raised from OpenSSL's callback.
  void DoALPNSelect(const std::vector<std::string>& AProtocols, std::string& AProtocol);

 private:
  void CreateSession(SSL_CTX* AContext);
  void FeedInput(const uint8_t* AData, size_t ALength);  // caller holds the parent's lock
  TIdBytes DrainOutput();                                // caller holds the parent's lock
  void QueueOutput(TIdBytes&& ABytes);
  void FlushOutput();
  void HandshakeOverSocket(bool AServer, int ATimeoutMS);
  // OpenSSL's text of a failed handshake with the certificate check's reason.
  std::string HandshakeFailureText();
  // IO mode, caller holds the parent's lock: the plaintext that came with
  // the last handshake message.
  TIdBytes ReadAfterHandshake();
  std::string LastErrorText();
  void ReportCipher();

  TIdSSLContextOwner* const FParent;
  SSL* FSSL = nullptr;    // guarded by the parent's Lock
  BIO* FInput = nullptr;  // owned by FSSL
  BIO* FOutput = nullptr;
  TIdSocketHandle* FSocket = nullptr;  // socket mode
  std::atomic<bool> FIOSSL_HandShake{false};
  std::atomic<bool> FHandshakeDone{false};
  std::atomic<bool> FShutdownSent{false};
  bool FNeedMoreInput = false;  // guarded by the parent's Lock: FInput holds only part of a record
  std::mutex FOutLock;          // guards FOutPending
  TIdBytes FOutPending;         // ciphertext in the order OpenSSL made it
  std::mutex FSendLock;         // serialises sends on FSocket
};

// The TLS IO handler of one connection, client or server side. With
// PassThrough it is a plain socket handler; clearing it starts TLS.
class TIdSSLIOHandlerSocketOpenSSL : public TIdIOHandlerSocket, public TIdSSLContextEvents {
 public:
  TIdSSLIOHandlerSocketOpenSSL();
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  TIdSSLOptions SSLOptions;
  bool IsPeer = false;  // the server side of a connection
  // The host a client names (SNI) and checks the certificate against.
  std::string Host;
  // Clients check the server's certificate and name unless this is cleared.
  bool VerifyServer = true;
  int HandshakeTimeout = 10000;  // milliseconds for the whole handshake

  TALPNSelectEvent OnALPNSelect;

  TStringList& GetALPNProtocols();
  void SetALPNProtocols(const TStrings& AValue);

  bool GetPassThrough() const {
    return FPassThrough.load(std::memory_order_acquire) &&
           !FStartOnConnect.load(std::memory_order_acquire);
  }
  // False starts TLS on the open socket (the handshake runs on the caller);
  // on a handler not connected yet, TLS starts when the client connects.
  void SetPassThrough(bool AValue);
  // A client handler without pass-through starts TLS here, naming AHost
  // (unless Host is set) for SNI and the certificate check.
  void ConnectClient(const std::string& AHost) override;
  // A server shares its context with every connection.
  void SetSSLContext(std::shared_ptr<TIdSSLContext> AContext) { FSSLContext = std::move(AContext); }
  TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
  TIdSSLSocket* SSLSocket() const { return FSSLSocket.get(); }
  // IO mode: makes the TLS socket with its events and runs the first step.
  void StartSSLIO(SSL_CTX* AContext, TkztSSLIO_Event AOnWrite, TkztSSLIO_Event AOnHandShake,
                  TkztSSLIO_Event AOnRead);

  // IO mode: feeds handshake bytes; true once the handshake completed.
  virtual bool FeedHandshake(const TIdBytes& ABytes);
  bool GetSSL_HandShake() const;
  std::string GetALPNProtocol();
  std::string GetSSLVersion();

  void Close() override;

  // Around every use of the connection's OpenSSL session; nothing here.
  void Lock() override {}
  void Unlock() override {}

 protected:
  ptrdiff_t ReadDataFromSource(uint8_t* ABuffer, size_t ALength) override;
  void WriteDataToTarget(const uint8_t* AData, size_t ALength) override;
  bool Readable(int ATimeoutMS) override;
  bool ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) override;

  virtual ptrdiff_t ReceiveDecrypted(uint8_t* ABuffer, size_t ALength);
  virtual void SendEncrypted(const uint8_t* AData, size_t ALength);
  void StartSSL();
  void PrepareContext();
  // Bytes move unencrypted: pass-through, or TLS not started yet.
  bool PlainTransport() const { return FPassThrough.load(std::memory_order_acquire); }

  std::shared_ptr<TIdSSLContext> FSSLContext;
  std::unique_ptr<TIdSSLSocket> FSSLSocket;

 private:
  std::atomic<bool> FPassThrough{true};
  std::atomic<bool> FStartOnConnect{false};  // TLS starts in ConnectClient
  std::unique_ptr<TStringList> FALPNProtocols;
};

// The server's TLS handler factory: one server context built at start-up,
// shared by the handler of every accepted connection.
class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandler, public TIdSSLContextEvents {
 public:
  TIdSSLOptions SSLOptions;
  bool IO = false;  // kept for settings; nothing reads it
  int HandshakeTimeout = 10000;

  TALPNSelectEvent OnALPNSelect;

  // Builds the server context (raises when OpenSSL or a file fails).
  void Init() override;
  void Shutdown() override;
  std::shared_ptr<TIdIOHandler> MakeClientIOHandler() override;
  TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
  // Runs OnALPNSelect with this handler as Sender.
  void DoALPNSelect(const std::vector<std::string>& AProtocols, std::string& AProtocol);

 protected:
  // The handler made for each connection; descendants make their own kind.
  virtual std::shared_ptr<TIdSSLIOHandlerSocketOpenSSL> NewClientIOHandler();

  std::shared_ptr<TIdSSLContext> FSSLContext;
};

// The ALPN protocols as OpenSSL's wire list; names over 255 bytes raise.
TIdBytes kztALPNWireList(const TStrings& AProtocols);
// The names of an ALPN wire list, never reading past its end.
std::vector<std::string> kztParseALPNList(const uint8_t* AData, size_t ALength);

}  // namespace kzt
