// The WebSocket client: its option groups (connection options,
// authentication with its four modes, the load-balancer link, proxy and
// queue levels; the component owns one of each and its setters copy them),
// the client side of one link with its opening handshake
// (TkztWSConnectionClient), and the component that holds the link
// (TkztWSClient, published as TkztWebSocketClient).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/kztTCP_Client.h"
#include "core/kztHTTP2_HPACK.h"
#include "core/kztHTTP_Classes.h"
#include "core/kztSocket_Classes.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "core/kztWebSocket_Classes_Options.h"
#include "core/kztWebSocket_Component.h"
#include "io/kztTCP_Classes_Indy.h"
#include "platform/Classes.h"
#include "platform/net/IdCustomTransparentProxy.h"
#include "platform/net/IdGlobal.h"

namespace kzt {

class TkztWSOptionsClient {
 public:
  virtual ~TkztWSOptionsClient() = default;
  virtual void Assign(const TkztWSOptionsClient& ASource);

  // The request path, with query, of the upgrade request; always read with a
  // leading "/" (so an empty path reads "/").
  std::string GetParameters() const;
  void SetParameters(const std::string& AValue);

  // Send a close frame before dropping the connection when switched off.
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // Value of the "Origin" header; empty sends the host.
  std::string Origin;
  // Report quiet closes of the socket layer as exceptions.
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;

 private:
  std::string FParameters = "/";
};

class TkztWSAuthenticationClient_URL : public TkztWSAuthentication_URL {};

class TkztWSAuthenticationClient_Session : public TkztWSAuthentication_Session {
 public:
  // Filled by the session request; Assign copies only Enabled.
  std::string Extensions;
  std::string Protocols;
  std::string ID;
};

class TkztWSAuthenticationClient_Basic : public TkztWSAuthentication_Basic {};

class TkztWSAuthenticationClient_Token : public TkztWSAuthentication_Token {
 public:
  // Token providers (a JWT client, an OAuth 2.0 client); not owned (the
  // application keeps them alive while the client uses them) and not copied
  // by Assign. OAuth is asked when both are set.
  TkztHTTPComponentClientAuthToken_Base* JWT = nullptr;
  TkztHTTPComponentClientAuthToken_Base* OAuth = nullptr;
};

class TkztWSAuthenticationClient_Options : public TkztWSAuthentication_Options {
 public:
  TkztWSAuthenticationClient_Options();
  TkztWSAuthenticationClient_Options(const TkztWSAuthenticationClient_Options&) = delete;
  TkztWSAuthenticationClient_Options& operator=(const TkztWSAuthenticationClient_Options&) = delete;

  // From another client authentication object: Enabled, User, Password and
  // the four modes; from a plain authentication group only Enabled.
  void Assign(const TkztWSAuthentication_Options& ASource) override;

  TkztWSAuthenticationClient_URL& GetURL() { return *FURL; }
  const TkztWSAuthenticationClient_URL& GetURL() const { return *FURL; }
  void SetURL(const TkztWSAuthentication_URL& AValue) { FURL->Assign(AValue); }
  TkztWSAuthenticationClient_Session& GetSession() { return *FSession; }
  const TkztWSAuthenticationClient_Session& GetSession() const { return *FSession; }
  void SetSession(const TkztWSAuthentication_Session& AValue) { FSession->Assign(AValue); }
  TkztWSAuthenticationClient_Basic& GetBasic() { return *FBasic; }
  const TkztWSAuthenticationClient_Basic& GetBasic() const { return *FBasic; }
  void SetBasic(const TkztWSAuthentication_Basic& AValue) { FBasic->Assign(AValue); }
  TkztWSAuthenticationClient_Token& GetToken() { return *FToken; }
  const TkztWSAuthenticationClient_Token& GetToken() const { return *FToken; }
  void SetToken(const TkztWSAuthentication_Token& AValue) { FToken->Assign(AValue); }

  std::string Password;
  std::string User;

 private:
  std::unique_ptr<TkztWSAuthenticationClient_URL> FURL;
  std::unique_ptr<TkztWSAuthenticationClient_Session> FSession;
  std::unique_ptr<TkztWSAuthenticationClient_Basic> FBasic;
  std::unique_ptr<TkztWSAuthenticationClient_Token> FToken;
};

class TkztWSLoadBalancerClient_Options {
 public:
  TkztWSLoadBalancerClient_Options();
  TkztWSLoadBalancerClient_Options(const TkztWSLoadBalancerClient_Options&) = delete;
  TkztWSLoadBalancerClient_Options& operator=(const TkztWSLoadBalancerClient_Options&) = delete;
  virtual ~TkztWSLoadBalancerClient_Options() = default;
  virtual void Assign(const TkztWSLoadBalancerClient_Options& ASource);

  // Entries "protocol:host:port" (protocol ws or wss).
  TStringList& GetServers() { return *FServers; }
  const TStringList& GetServers() const { return *FServers; }
  void SetServers(const TStrings& AValue) { FServers->Assign(AValue); }

  bool Enabled = false;
  std::string Host;
  int32_t Port = 0;

 private:
  std::unique_ptr<TStringList> FServers;
};

// The socket proxy options with the client's defaults.
class TkztWSProxy_Options : public TkztSocketProxy_Options {
 public:
  TkztWSProxy_Options() { Port = 8080; }
};

// --- The client side of one WebSocket link ---

class TkztWSConnectionClient;

using TkztWSOnRedirect =
    std::function<void(TkztWSConnectionClient* Sender, const std::string& aLocation)>;
using TkztWSClientNotifyEvent = std::function<void(TkztWSConnectionClient* Sender)>;

// The server's answer to the upgrade request, taken apart. Header values are
// trimmed; names compare regardless of case.
class TkztWSHandShakeClient : public TkztWSHandshake {
 public:
  // Parses the answer lines (without the empty line that ends them). A bad
  // status or upgrade line raises: the status failure as a plain Exception
  // whose message carries the status line in brackets.
  explicit TkztWSHandShakeClient(const std::vector<std::string>& ALines);

  bool Redirect = false;
  std::string Accept;
  std::string Location;
  std::string StatusLine;
};

class TkztWSConnectionClient : public TkztWSConnection_Indy {
 public:
  TkztWSConnectionClient();
  ~TkztWSConnectionClient() override;

  // Host name or address as given to the TCP client, and its port.
  std::string Host;
  int32_t Port = 80;
  // Longest wait, in ms, for the server's answer, and for a write made
  // before the handshake has completed.
  int32_t HandshakeTimeout = 10000;
  // Limits on the answer head.
  static constexpr int32_t MaxAnswerLineLength = 8192;
  static constexpr int32_t MaxAnswerLines = 100;
  // Largest HTTP/2 frame taken while waiting for the server's first frames.
  static constexpr int32_t MaxHTTP2HandshakeFrame = 16384;
  // WebSocket over HTTP/2 without TLS: with trpRFC8441 and no ALPN result,
  // the link speaks HTTP/2 from its first byte (the server must take HTTP/2
  // with prior knowledge) instead of falling back to the HTTP/1.1 upgrade.
  bool HTTP2PriorKnowledge = false;
  // The link runs over TLS: HTTP/2 needs the server's ALPN "h2" there, and
  // HTTP2PriorKnowledge does not apply.
  bool OverTLS = false;
  // Longest wait, in ms, of a write for the server's HTTP/2 flow-control
  // window; past it the write fails.
  int32_t HTTP2SendWindowWait = 10000;
  // Most bytes the read thread's writes (answers to pings and closes, and
  // what its handlers write) may hold while the server's window is shut;
  // past it the write fails.
  std::atomic<int64_t> HTTP2MaxOutbox{16 * 1024 * 1024};

  TkztWSOptionsClient& GetOptions() { return *FOptions; }
  void SetOptions(const TkztWSOptionsClient& AValue) { FOptions->Assign(AValue); }
  TkztWSAuthenticationClient_Options& GetAuthentication() { return *FAuthentication; }
  void SetAuthentication(const TkztWSAuthenticationClient_Options& AValue) {
    FAuthentication->Assign(AValue);
  }
  // The key of the last request.
  const std::string& GetKey() const { return FKey; }
  // The last answer taken apart; nullptr before one was read.
  const TkztWSHandShakeClient* GetHandshake() const { return FHandshake.get(); }
  // The protocol TLS negotiated by ALPN on the link (OpenSSL or SChannel
  // handler); empty without TLS, without a choice, or with another handler.
  virtual std::string GetALPNProtocol();

  // Raised on the thread that completes the handshake, once.
  TkztWSClientNotifyEvent OnEnabled;
  // Raised once, the first time the connection starts to close.
  TkztWSClientNotifyEvent OnBeforeDisconnect;
  // Raised for a 3xx answer with a location; without a handler such an
  // answer fails the handshake.
  TkztWSOnRedirect OnRedirect;

  // The request path with its query.
  std::string GetURL() override { return FOptions->GetParameters(); }

  // Binds the TCP connection and starts the handshake as Transport says:
  // trpTCP is enabled at once; trpRFC8441 waits for the server's frames when
  // ALPN gave "h2" and otherwise falls back to the HTTP/1.1 upgrade; every
  // other transport writes the upgrade request.
  void DoInitialize(std::shared_ptr<TIdTCPConnection> ATCPConnection);
  // Fills HeadersResponse with the upgrade request under a new key. Host,
  // path, origin, subprotocols and credentials holding CR or LF are refused
  // here, before anything is written.
  void BuildHandshakeRequest();
  // Checks the answer lines and, when they pass, enables the connection.
  void CheckHandshakeAnswer(const std::vector<std::string>& ALines);
  // Reads the answer (on the read thread, while not enabled).
  void DoHandshake() override;
  // After the close path has started, what still arrives is discarded, so
  // the read thread sees the end of the link instead of spinning on bytes
  // nobody reads.
  void ReadData(bool AMustBeMasked) override;
  void DoClose(const std::string& AMessage, int32_t ACloseCode) override;

  // Writes made before the handshake has completed wait for it (at most
  // HandshakeTimeout) and fail with TkztWSException when it does not come;
  // nothing is put on the wire before the server's 101 answer.
  void SendClose(int32_t ACloseCode) override;
  // Over HTTP/2 the read thread's answers (pong, close) never wait: they
  // leave when the server's window allows, after the frame being written.
  void WriteStreamFrame(TStream& AStream, TOpcode AOpCode, bool AMoreFragments) override;
  void SendPing(const std::string& AText) override;
  void SendText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) override;
  void SendStream(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) override;
  // Waits up to ATimeout ms for the handshake; True once enabled.
  bool WaitForHandshake(int32_t ATimeout);

  // A WebSocket over HTTP/2 whose close has been sent: the read thread goes
  // on until the server ends the stream.
  bool TunnelClosing() const;

  // WebSocket over HTTP/2 (extended CONNECT): the server's first frames, and
  // the header list of the CONNECT request (built here; the handshake sends
  // it as a HEADERS frame on stream 1 once the server's SETTINGS allow it).
  virtual void ReadHTTP2Handshake();
  virtual void WriteHTTP2ConnectRequest();
  // Activates the compression extensions the server accepted.
  virtual void DecodeExtensions();

 private:
  void WriteHandshakeRequest();
  void AwaitHandshake();
  void MarkEnabled();
  void MarkFailed();
  void ReadAnswer();
  void RaiseEnabled();

  // WebSocket over HTTP/2: the WebSocket frames travel in DATA frames on
  // stream 1, within the server's flow-control windows.
  void WriteWireFrame(const TBytes& AFrame) override;
  bool WriteWireFrameParts(std::span<const uint8_t> AHead,
                           std::span<const uint8_t> APayload) override;
  bool TakeTunnelBytes(TBytes& AChunk) override;
  void WriteHTTP2Preface();
  void ReadClosingTunnel();
  void WriteHTTP2ConnectHeaders();
  void ReadHTTP2AnswerHeaders(const TBytes& ABlock);
  // One frame the tunnel received after the handshake; False when the
  // stream has ended. DATA payloads are added to AOut.
  bool TakeHTTP2Frame(uint8_t AType, uint8_t AFlags, uint32_t AStream,
                      std::span<const uint8_t> APayload, TBytes& AOut);
  void ApplyHTTP2Settings(std::span<const uint8_t> APayload);
  void ApplyHTTP2WindowUpdate(uint32_t AStream, std::span<const uint8_t> APayload);
  // Control frames (acknowledgements, PING answers, WINDOW_UPDATE) of the
  // read thread: written at once when the general lock is free, otherwise
  // by the writer holding it, which may be waiting for a window.
  void SendHTTP2Control(const TBytes& AFrame);
  // Runs AWrite under the general lock as soon as it is free; gives up when
  // AKeepTrying (asked under FH2Lock) says the lock's holder will write.
  void RunWhenLockFree(const std::function<void()>& AWrite,
                       const std::function<bool()>& AKeepTrying);
  // Writes the control frames waiting; the caller holds the general lock.
  void FlushHTTP2Control(bool AOpenBuffer);
  // The read thread's WebSocket answers waiting for the window: written by
  // the read thread when the general lock is free, else by its holder after
  // its frame.
  void TryFlushHTTP2Outbox();
  // As much of the outbox as the windows allow; the caller holds the
  // general lock, between two WebSocket frames.
  void FlushHTTP2Outbox(bool AOpenBuffer);
  // Takes up to AWanted bytes of the windows; 0 when they are shut.
  size_t TakeHTTP2Window(size_t AWanted);
  // Host as written in "Host:", "Origin:" and ":authority": an IPv6 address
  // in brackets.
  std::string HostText() const;
  std::string HostAndPort() const;

  std::unique_ptr<TkztWSOptionsClient> FOptions;
  std::unique_ptr<TkztWSAuthenticationClient_Options> FAuthentication;
  std::atomic<bool> FBeforeDisconnect{false};
  // The answer was refused or redirected: this connection will not open.
  std::atomic<bool> FHandshakeFailed{false};
  std::string FKey;                                   // the handshake's thread only
  std::unique_ptr<TkztWSHandShakeClient> FHandshake;  // the read thread only
  // The thread inside the handshake (writing the request or reading the
  // answer): a write from it cannot wait for the handshake.
  std::atomic<std::thread::id> FHandshakeThread{};
  std::mutex FStateLock;                  // guards nothing but the waits below
  std::condition_variable FStateChanged;  // enabled, or the close path started

  // WebSocket over HTTP/2. The read thread only: the bytes not yet taken
  // apart, a header block waiting for its CONTINUATION, the answer's HPACK
  // context, and whether the CONNECT request left.
  TBytes FH2In;
  TBytes FH2HeaderBlock;
  bool FH2HeaderBlockOpen = false;
  std::unique_ptr<TkztHTTP2_HPACK> FH2Decoder;
  bool FH2ConnectSent = false;
  std::string FH2Scheme = "https";
  std::atomic<bool> FH2Tunnel{false};   // the server accepted the CONNECT
  std::atomic<bool> FH2EndSent{false};  // our end of the stream left
  std::mutex FH2Lock;                   // guards FH2Scheme, FH2ConnWindow, FH2StreamWindow,
                       // FH2PeerInitialWindow, FH2PeerMaxFrame, FH2Control, FH2Ended,
                       // FH2Outbox, FH2EndPending, FH2WriterWaiting
  std::condition_variable FH2Changed;  // a window grew, control frames left, the stream ended
  int64_t FH2ConnWindow = 65535;
  int64_t FH2StreamWindow = 65535;
  int64_t FH2PeerInitialWindow = 65535;
  size_t FH2PeerMaxFrame = 16384;
  TBytes FH2Control;
  bool FH2Ended = false;
  TBytes FH2Outbox;               // whole WebSocket frames of the read thread
  bool FH2EndPending = false;     // our stream ends behind the outbox
  bool FH2WriterWaiting = false;  // a writer holding the general lock waits for a window
  std::atomic<std::thread::id> FH2ReadThread{};
};

// --- The WebSocket client component ---

// The TCP client the component makes for every connection attempt.
class TkztWSCustomClient : public TkztIdTCPClient {
 public:
  // The tunnel the link goes through, when a proxy is set; TransparentProxy
  // points at it.
  std::unique_ptr<TIdCustomTransparentProxy> Proxy;
};

class TkztWSClient;

// The client's own name: the server's heartbeat event passes the server, and
// a program may include both headers.
using TkztWSClientOnBeforeHeartBeatEvent =
    std::function<void(TkztWSClient* Sender, TkztWSConnection* Connection, bool& Handled)>;
using TkztWSOnBeforeWatchDogEvent = std::function<void(TkztWSClient* Sender, bool& Handled)>;
using TkztWSOnBeforeConnectEvent = std::function<void(TkztWSClient* Sender)>;
using TkztWSLoadBalancerErrorEvent =
    std::function<void(TkztWSClient* Sender, const std::string& Error)>;
// Lets the application supply the client's TLS handler (aType is always
// sslClient); a handler left empty is made by the component.
using TkztWSClientOnSSLGetHandler = std::function<void(
    TkztWSClient* Sender, TwsSSLHandler aType, std::shared_ptr<TIdIOHandlerSocket>& aSSLHandler)>;
// After the component made and set up its own TLS handler.
using TkztWSClientOnSSLAfterCreateHandler =
    std::function<void(TkztWSClient* Sender, TwsSSLHandler aType, TIdIOHandlerSocket* aSSLHandler)>;
// One certificate of the server's chain: OpenSSL's verdict (AOk, with
// AError and the certificate's ADepth in the chain); Accept starts as that
// verdict and is the answer.
using TkztWSClientOnSSLVerifyPeer =
    std::function<void(TkztWSClient* Sender, X509* Certificate, bool AOk, int32_t ADepth,
                       int32_t AError, bool& Accept)>;

// One WebSocket link to a server. Setting Active (or Connect, Start) runs the
// connect road on the calling thread: a fresh TCP client connects and writes
// the upgrade request; its read thread reads the answer and then the frames.
// Events are delivered as NotifyEvents says. Every public operation may be
// called from any thread, the component's own event handlers included.
class TkztWSClient : public TkztWSComponent_Client_Indy {
 public:
  TkztWSClient();
  ~TkztWSClient() override;
  std::string ClassName() const override { return "TkztWSClient"; }

  // True from the moment the TCP connection is up until its disconnect has
  // been dispatched (also during the handshake).
  bool GetActive() override;
  void SetActive(bool AValue) override;
  // "ws://host:port/path?query"; wss and tcps switch TLS on (port 443 unless
  // given), tcp and tcps switch the WebSocket framing off. The scheme is
  // read regardless of case; a port that is no number raises EConvertError.
  void SetURL(const std::string& AURL) override;
  // Set Active on a thread of the component's own.
  void Start();
  void Stop();
  // Sets Active and waits up to ATimeout ms for the handshake (Connect) or
  // for the link to be gone (Disconnect). A time-out of 0 or less returns
  // False at once, after starting.
  bool Connect(int32_t ATimeout);
  bool Disconnect(int32_t ATimeout);
  // The TCP client exists and is connected.
  bool Connected();
  // An empty text sends the local time as "yyyymmddhhnnsszzz".
  void Ping(const std::string& AText = {});
  bool Ping(int32_t ATimeout, const std::string& AText = {});
  using TkztWSComponent_Client::WriteData;
  void WriteData(const std::string& AText, int32_t ASize = 0,
                 TwsStreaming AStreaming = stmNone) override;
  void WriteData(TStream& AStream, int32_t ASize = 0, TwsStreaming AStreaming = stmNone) override;
  std::string WriteAndWaitData(const std::string& AText, int32_t ATimeOut) override;

  // The current connection; empty between links.
  std::shared_ptr<TkztWSConnectionClient> GetConnection();

  // --- Options (setters copy).
  TkztWSOptionsClient& GetOptions() { return *FOptions; }
  void SetOptions(const TkztWSOptionsClient& AValue) { FOptions->Assign(AValue); }
  TkztWSAuthenticationClient_Options& GetAuthentication() { return *FAuthentication; }
  void SetAuthentication(const TkztWSAuthenticationClient_Options& AValue) {
    FAuthentication->Assign(AValue);
  }
  TkztWSLoadBalancerClient_Options& GetLoadBalancer() { return *FLoadBalancer; }
  void SetLoadBalancer(const TkztWSLoadBalancerClient_Options& AValue) {
    FLoadBalancer->Assign(AValue);
  }
  TkztWSProxy_Options& GetProxy() { return *FProxy; }
  virtual void SetProxy(const TkztSocketProxy_Options& AValue) { FProxy->Assign(AValue); }
  TkztWSQueueClient_Options& GetQueueOptions() { return *FQueueOptions; }
  void SetQueueOptions(const TkztWSQueueOptions& AValue) { FQueueOptions->Assign(AValue); }
  // The client never uses Hixie-76: read with that draft switched off.
  TkztWSSpecifications& GetSpecifications();
  // With RFC8441 in the specifications and no TLS: WebSocket over cleartext
  // HTTP/2 to a server that takes HTTP/2 with prior knowledge.
  bool HTTP2PriorKnowledge = false;

  int32_t ConnectTimeout = 0;  // ms; 0: the system's
  int32_t ReadTimeout = -1;    // ms
  int32_t WriteTimeout = 0;    // ms; 0: no send time-out
  TIdIPVersion IPVersion = Id_IPv4;
  bool UseNagle = false;
  uint16_t BoundPortMin = 0, BoundPortMax = 0;
  int32_t LingerState = -1;  // -1: leave the socket's linger alone
  // Redirects followed in a row before the link is refused.
  static constexpr int32_t MaxRedirects = 5;
  // Largest answer taken from the server's session request, in bytes.
  int64_t MaxSessionAnswerSize = 64 * 1024;

  TkztWSClientOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  TkztWSOnBeforeWatchDogEvent OnBeforeWatchDog;
  TkztWSOnBeforeConnectEvent OnBeforeConnect;
  TkztWSLoadBalancerErrorEvent OnLoadBalancerError;
  TkztWSClientOnSSLGetHandler OnSSLGetHandler;
  TkztWSClientOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TkztWSClientOnSSLVerifyPeer OnSSLVerifyPeer;

  // --- Timers and delivery.
  void CheckHeartBeatTimeouts() override;
  void HeartBeatTimeoutException(const std::exception& E) override;
  void HeartBeatTick() override;
  void HeartBeatException(const std::exception& E) override;
  void WatchDogTick() override;
  void WatchDogException(const std::exception& E) override;
  void InvokeOnDisconnect(TkztWSConnection* AConnection, int32_t ACode) override;
  // Once per connection: forgets it, then delivers the disconnect.
  void DispatchDisconnect(const TkztWSConnectionRef& AConnection) override;
  void Loaded() override;

 protected:
  // With TLS on: makes the TLS handler of the coming link (a fresh one for
  // every activation; "h2" is offered by ALPN when RFC8441 is on). With TLS
  // off: the handler goes.
  virtual void SetupTLS();
  // OnSSLGetHandler first; when it supplies nothing, a handler of the kind
  // TLSOptions.IOHandler names, set up from TLSOptions, then
  // OnSSLAfterCreateHandler.
  virtual void CreateTLSHandler(TwsSSLHandler AType, std::shared_ptr<TIdIOHandlerSocket>& AHandler);
  // The key password: TLSOptions.Password.
  virtual void HandleSSLGetPassword(std::string& APassword);
  // OnSSLVerifyPeer with Accept preset to OpenSSL's verdict.
  virtual bool HandleSSLVerifyPeer(X509* ACertificate, bool AOk, int32_t ADepth, int32_t AError);
  // Session sign-in: asks the server's session request for an id (over the
  // proxy and with the TLS options of the link). True when an id came; then
  // the upgrade path becomes the session's. Refused credentials raise.
  virtual bool DoSessionAuthentication();
  virtual std::string GetSessionURL();
  virtual std::string GetSessionRequestBody() { return {}; }
  // Takes the answer's lines: id, extensions, subprotocols.
  virtual bool ReadSessionResponse(const std::string& AText);
  // Finds the server to connect to: the balancer's answer to
  // "/kzt@lb@client@get@binding", else a random entry of the server list.
  // True when Host, Port and TLS were set. The balancer's failures go to
  // OnLoadBalancerError only; a server-list entry whose port is no number
  // raises.
  virtual bool DoLoadBalancerLookup();
  // The tunnel of the Proxy options (HTTP CONNECT or SOCKS 4, 4A, 5) on the
  // TCP client; with TLS, TLS starts once the tunnel is open.
  virtual void SetupProxy(TkztWSCustomClient& ATCPClient);
  // The throttle and traffic log of the options, chained on the link's IO handler.
  void SetupIntercepts(TkztWSCustomClient& ATCPClient);
  // Prepares the sign-in before the connect: a token mode leaves it to the
  // handshake; else session sign-in, else (without Basic) the path sign-in
  // "/kzt/auth/url/<user>/<password>", both percent-encoded.
  virtual bool DoAuthentication();
  // Stops everything that runs on the component's threads (tasks, the read
  // thread) and waits for it; no event arrives afterwards. The destructor
  // calls it; a descendant's destructor calls it first, so no thread makes a
  // virtual call into an object being taken down. Calling it again does
  // nothing more.
  void ShutdownClient();
  // How each new connection delivers fragmented messages (the option's
  // setting unless a descendant needs whole messages).
  virtual TwsFragmentedMessages ConnectionFragmentedMessages() const {
    return FOptions->FragmentedMessages;
  }
  // Stops the read thread; from inside the read step waits at most 10 ms.
  virtual void StopReadThread();
  virtual void DoPing(TkztWSConnectionClient& AConnection, const std::string& AText);

  // The handlers installed on a token provider: a token connects the TCP
  // client prepared by the connect road (on the provider's thread) unless it
  // is connected already, when the token is kept for the next connect; an
  // empty token is the error "OAuth Error" "Token is empty"; an error is
  // reported without a connection. A token connects only the road that
  // started the provider, and only while no disconnect came after it; the
  // connect is serialised with the connect and disconnect roads, and the
  // destructor waits for a handler that is running.
  virtual void OnAuthTokenEvent(const std::string& ATokenType, const std::string& AToken,
                                const std::string& AData);
  virtual void OnAuthTokenErrorEvent(const std::string& AError, const std::string& ADescription,
                                     const std::string& AData);

 private:
  void ConnectRoad();
  void DisconnectRoad();
  void OnTCPClientConnectedEvent(const std::shared_ptr<TkztWSCustomClient>& ATCPClient);
  void OnTCPClientDisconnectedEvent();
  void OnReadEvent();
  void OnThreadEvent();
  void OnReadExceptionEvent(const Exception& AException);
  void OnClientRedirectEvent(const std::string& ALocation);
  std::shared_ptr<TkztWSCustomClient> GetTCPClient();
  // Wakes Connect and Disconnect to look at the state again.
  void NotifyStateChanged();
  // Runs AMethod on a thread the component owns and joins.
  void RunTask(std::function<void()> AMethod);
  void JoinTasks(bool AAll);

  std::unique_ptr<TkztWSOptionsClient> FOptions;
  std::unique_ptr<TkztWSAuthenticationClient_Options> FAuthentication;
  std::unique_ptr<TkztWSLoadBalancerClient_Options> FLoadBalancer;
  std::unique_ptr<TkztWSProxy_Options> FProxy;
  std::unique_ptr<TkztWSQueueOptions> FQueueOptions;
  // The TLS handler of the coming (or current) link; the connect road's thread only.
  std::shared_ptr<TIdIOHandlerSocket> FHandlerSSL;

  // What a token provider's handlers reach. Shared with the handlers, which
  // the provider may call after this client is gone; Owner is cleared first.
  struct TTokenLink {
    std::mutex CallLock;            // held while a handler calls into Owner
    TkztWSClient* Owner = nullptr;  // guarded by CallLock
  };
  std::shared_ptr<TTokenLink> FTokenLink;
  // The TCP client a provider's token may connect; cleared by the
  // disconnect road and by the next connect road. Guarded by FRoadLock.
  std::shared_ptr<TkztWSCustomClient> FTokenTarget;
  // Runs the connect road under FRoadLock; returns the provider to start
  // (after the lock is released) when the link waits for a token.
  TkztHTTPComponentClientAuthToken_Base* PrepareConnect();

  std::mutex FRoadLock;   // serialises the connect and disconnect roads
  std::mutex FStateLock;  // guards FTCPClient and FWSConnection
  // Connect and Disconnect wait on it: signalled when FWSConnection or
  // FConnecting changes, when the connection is enabled and when destroying.
  std::condition_variable FStateChanged;
  std::shared_ptr<TkztWSCustomClient> FTCPClient;
  std::shared_ptr<TkztWSConnectionClient> FWSConnection;
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FThreadStart{false};
  std::atomic<bool> FActive{false};  // the stored Active while loading
  std::atomic<int32_t> FRedirects{0};

  struct TTask {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex FTasksLock;
  std::vector<TTask> FTasks;  // guarded by FTasksLock
  bool FTasksClosed = false;  // guarded by FTasksLock
};

// The published face of the client.
class TkztWebSocketClient : public TkztWSClient {
 public:
  std::string ClassName() const override { return "TkztWebSocketClient"; }
};

}  // namespace kzt
