// The server side of one connection: the handshake answer, the sign-in
// record, and the connection classes of a TCP peer and of an HTTP/2 stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/kztHTTP_Helpers.h"
#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Component.h"
#include "io/kztTCP_Classes_Indy.h"
#include "platform/net/IdWakeEvent.h"
#include "server/kztWebSocket_Server_Authentication.h"
#include "server/kztWebSocket_Server_Base.h"

namespace kzt {

class TIdTCPConnection;

// How long a Hixie-76 request may take to deliver its eight key bytes after
// the head, in milliseconds.
constexpr int kztWSHixie76KeyTimeOutDefault = 5000;

class TkztWSHandShakeServer : public TkztWSHandShakeServer_Base {
 public:
  // Parses and checks the request head. A request carrying both Hixie-76 key
  // lines also needs the eight bytes that follow its head: they are taken
  // from the connection's input buffer, waiting for them up to AKeyTimeOutMS;
  // bytes beyond them stay in the buffer for the frame reader. A request
  // without them is refused like one without a key.
  TkztWSHandShakeServer(TIdTCPConnection* AConnection, TkztHeaderLines AHeaders,
                        int AKeyTimeOutMS = kztWSHixie76KeyTimeOutDefault);
  // The same without I/O: AFollowing holds the bytes received after the head
  // (only the first eight are used, and only by a Hixie-76 request).
  TkztWSHandShakeServer(TkztHeaderLines AHeaders, std::string_view AFollowing);

  // Both Hixie-76 keys are present, so the eight key bytes are needed.
  bool NeedsKey3() const { return !Key1.empty() && !Key2.empty(); }

 private:
  void CheckHeaders(TkztHeaderLines AHeaders);
  void SetKey3(std::string_view ABytes);
};

enum TwsAuthentication {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};

// How a server connection signed in.
class TkztWSConnectionAuthentication {
 public:
  bool Authenticated = false;
  TwsAuthentication AuthType = authNone;
  std::string User;
  std::string Password;
  std::string SessionID;
  // SessionID, made a new identifier on first use when empty.
  const std::string& GetSessionID();
};

class TkztWSConnection;

using TkztWSAuthenticationEvent =
    std::function<void(TkztWSConnection* Connection, const std::string& User,
                       const std::string& Password, bool& Authenticated)>;
// A scheme only the application knows: AuthType is the first word of the
// "Authorization" value, AuthData the rest. Setting Authenticated makes
// aUser and aPassword the connection's credentials.
using TkztWSUnknownAuthenticationEvent = std::function<void(
    TkztWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
    std::string& aUser, std::string& aPassword, bool& Authenticated)>;

// One accepted peer of the server. Created by the server's accept hook; its
// handshake runs on the connection's thread the first time the frame reader
// is called after the dispatcher accepted the upgrade request.
class TkztWSConnectionServer : public TkztWSConnection_Indy {
 public:
  TkztWSConnectionServer();
  ~TkztWSConnectionServer() override;

  // Connection thread only.
  int32_t EmptyReadCount = 0;
  int32_t OneByteSSLCount = 0;
  // Monotonic milliseconds when the first byte of the first request was seen; 0 before.
  int64_t HeadStarted = 0;
  // Monotonic milliseconds when the peer was accepted: the first request's
  // head must be complete within the server's RequestHeadTimeOut from here.
  int64_t AcceptedAt = 0;
  // Monotonic milliseconds when the last answer on a kept-alive HTTP
  // connection was written; 0 before. The next request's head must be
  // complete within RequestHeadTimeOut from here (else the connection closes).
  int64_t AnsweredAt = 0;
  // Where the head time-out of the awaited request head runs from.
  int64_t HeadTimeOutFrom() const { return AnsweredAt != 0 ? AnsweredAt : AcceptedAt; }

  // Settings copied from the server by the accept hook.
  std::string ServerOriginsAllowed;  // comma list of origin masks; empty: any origin
  bool ServerSSL = false;
  // The server's OnBeforeHeartBeat took over the last heartbeat of this peer.
  std::atomic<bool> CustomHeartBeat{false};
  // Read and written by the owner thread only: it gave back its idle areas
  // and has yet to hand the freed memory back to the system.
  bool TrimPending = false;
  TIdContext* Context = nullptr;  // not owned
  TwsIPVersion IPVersion = ipV4;
  // How long the handshake waits for a Hixie-76 request's eight key bytes.
  int32_t HandshakeKeyTimeOut = kztWSHixie76KeyTimeOutDefault;

  // The lines of the first request's head as received (request line first);
  // bounded by the server's read-buffer limit. Connection thread only.
  std::vector<std::string> RequestLines;
  // The upload files of HTTP/2 requests whose body is still arriving or not
  // yet done, by stream; freed (and removed unless kept) at the request's
  // end, once their stream has gone (reset by the peer), or with the
  // connection. Connection thread only.
  struct THTTP2PostStream {
    int32_t Stream = 0;
    std::unique_ptr<TStream> File;
  };
  std::vector<THTTP2PostStream> HTTP2PostStreams;
  // An HTTP/1.1 upload whose body the event engine collects into its file
  // over several passes (a pass never waits for a body): the request head,
  // held back until the body is whole, and the body's bytes still due. Ready
  // once whole: the head is back in the input buffer and the request, served
  // next, takes the file. Freed (the file removed) with the connection.
  // Connection's passes only.
  struct TEngineUpload {
    std::unique_ptr<TStream> Body;
    std::string Head;
    int64_t Left = 0;
    bool Ready = false;
  };
  std::unique_ptr<TEngineUpload> EngineUpload;

  // The parsed opening request; nullptr before the handshake. Once an
  // RFC 6455 handshake is answered the connection keeps only the request's
  // lines, and the request is parsed from them again when first asked for.
  TkztWSHandShakeServer* GetHandShake() const;
  // The header list of the request in RequestLines (all but the request line).
  void FillHeadersRequest(TIdHeaderList& AHeaders) override;
  // Made on first use; connection thread only.
  TkztWSConnectionAuthentication& GetAuthentication();

  TkztWSAuthenticationEvent OnAuthentication;
  // The close code applied right after the handshake; 1000 means none.
  std::atomic<int32_t> AuthenticationCloseCode{1000};
  void SetAuthenticationCloseCode(int32_t ACode) { AuthenticationCloseCode.store(ACode); }

  std::string GetURL() override;
  void DoHandshake() override;
  // Raises TkztWSException "Origin %s not allowed" for an origin that no
  // mask of ServerOriginsAllowed matches; a request without one passes.
  virtual void CheckOrigin();
  virtual void DecodeExtensions();
  // Protocol becomes the first subprotocol of the server's list that the
  // request path contains (any case), or empty.
  virtual void SelectProtocolByURL();
  virtual void DoAuthentication();
  // A 200 answer with that body.
  void SendResponseHTTP(const std::string& AContent, const std::string& AContentType);

  // The subprotocol answered to a request offering ARequested (client's
  // order wins) from the server's comma list AServer; names are trimmed.
  // Empty when the request offered none; raises TkztWSException "Error
  // Protocol: %s not supported." (the offered names one per line) when none fits.
  static std::string ChooseProtocol(const std::string& AServer,
                                    const std::vector<std::string>& ARequested);

  // Set by the accept hook, before other threads see the connection: the
  // thread that reads it, and (when writes may be queued for that thread)
  // the descriptor that wakes it.
  std::thread::id OwnerThread;
  std::unique_ptr<TIdWakeEvent> Wake;
  int WakeHandle() const { return Wake ? Wake->Handle() : -1; }
  bool WritesAsGuest() const override {
    return OwnerThread != std::thread::id() && OwnerThread != std::this_thread::get_id();
  }

  // Messages posted over HTTP for this event-stream connection while its
  // connect event is being delivered wait here, and are handed over in
  // order right after it: the peer learns the identifier before that event
  // (it must be the stream's first message), and may post at once.
  // HoldPosts starts the wait. HoldPost: true when the message was kept (or
  // refused because too many wait: AFull); false when no wait is on.
  // DeliverHeldPosts ends the wait, delivering what came.
  void HoldPosts();
  bool HoldPost(const std::string& AText, bool& AFull);
  void DeliverHeldPosts();
  static constexpr size_t MaxHeldPosts = 256;

 protected:
  void WakeReader(bool AStop) override;
  void WaitTransportData() override;

 private:
  // The request while its handshake runs (connection thread); kept after it
  // only when it cannot be parsed again from RequestLines (Hixie-76 key bytes).
  std::unique_ptr<TkztWSHandShakeServer> FHandShake;
  mutable std::unique_ptr<TkztWSHandShakeServer> FHandShakeAgain;
  std::unique_ptr<TkztWSConnectionAuthentication> FAuthentication;
  std::mutex FHeldPostsLock;  // guards FHoldingPosts, FHeldPosts
  std::vector<std::string> FHeldPosts;
  std::string FURL;
  // The small fields together: every idle connection holds them.
  mutable std::once_flag FHandShakeAgainOnce;
  // Set once FHandShake has gone: GetHandShake parses the request again,
  // once, into FHandShakeAgain.
  std::atomic<bool> FHandShakeDropped{false};
  bool FHoldingPosts = false;
  bool FURLRead = false;
};

using TkztWSConnectionServerRef = std::shared_ptr<TkztWSConnectionServer>;

// The Server-Sent-Events fallback on one stream of an HTTP/2 connection: a
// connection of its own (registry, groups, broadcasts, messages posted to
// /kzt/xhr/<id>), whose events leave as DATA frames on its stream within
// the peer's windows. It has no socket and no reader: its end comes from the
// peer (RST_STREAM, the connection's end) or from the server (Disconnect,
// Close, a stop, a backlog past the bound), and releases it once.
class TkztWSConnectionServerHTTP2Stream : public TkztWSConnectionServer {
 public:
  // ABacklog counts the bytes the event streams of AParent hold back;
  // AMaxBacklog bounds it.
  TkztWSConnectionServerHTTP2Stream(const TkztWSConnectionServerRef& AParent,
                                    int32_t AStreamIdentifier,
                                    std::shared_ptr<std::atomic<int64_t>> ABacklog,
                                    int64_t AMaxBacklog);
  ~TkztWSConnectionServerHTTP2Stream() override;

  int32_t StreamIdentifier() const { return FStreamIdentifier; }
  TkztWSConnectionServer* Parent() const { return FParentPtr; }
  const std::shared_ptr<std::atomic<int64_t>>& Backlog() const { return FBacklog; }

  // Set before the connection is shared: runs once, when it ends, on the
  // thread that ended it.
  std::function<void(TkztWSConnectionServerHTTP2Stream& AConnection)> OnRelease;

  // The peer reset the stream, or the connection it rides on ended: nothing
  // more is written; released.
  void EndedByPeer();
  // The response head and the three opening events (retry, identifier,
  // identifier again); false when the stream is gone already.
  bool Open(const std::string& ARetryField);

  bool GetActive() override;
  std::string GetIP() override { return FIP; }
  std::string GetLocalIP() override { return FLocalIP; }
  int32_t GetPort() override { return FPort; }
  int32_t GetLocalPort() override { return FLocalPort; }
  TwsIPVersion GetIPVersion() override { return FIPVersion; }

  int32_t TransportBytesAvailable() override { return 0; }
  void ReadTransportBytes(TBytes&, int32_t) override {}
  void WriteTransportBytes(const TBytes& ABuffer) override;
  void WriteTransportLine(const std::string& AText) override;
  void BeginTransportBuffer() override;
  void FlushTransportBuffer() override;
  void EndTransportBuffer() override;
  void ClearInputBuffer() override {}
  void DisconnectPeer(bool AReportIfClosed) override;
  void DisconnectAfterError() override;
  void Disconnect(int32_t ACloseCode) override;
  void Close(int32_t ACloseCode) override;
  void SendText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) override;
  void SendPing(const std::string& AText) override;

 private:
  // Ends the stream with END_STREAM unless it has ended (AEndStream), or
  // resets it (CANCEL), then releases the connection.
  void Finish(bool AReset);
  void Release();

  // The parent's object outlives it: the server releases every event
  // stream of a connection before that connection is let go.
  std::weak_ptr<TkztWSConnection> FParent;
  TkztWSConnectionServer* FParentPtr;
  const int32_t FStreamIdentifier;
  const std::shared_ptr<std::atomic<int64_t>> FBacklog;
  const int64_t FMaxBacklog;
  std::string FIP, FLocalIP;  // the parent's, copied at the start
  int32_t FPort = 0, FLocalPort = 0;
  TwsIPVersion FIPVersion = ipV4;
  // Guarded by the general lock (the SSE writer holds it): the bytes of the
  // event being written, the stream's end, a write past the backlog.
  std::string FPending;
  bool FStreamEnded = false;
  bool FOverflow = false;
  std::atomic<bool> FReleased{false};
};

}  // namespace kzt
