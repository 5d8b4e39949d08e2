// Where a whole request head goes: refused over its limits, to the built-in
// answers and sign-in, to the upgrade, or to the application's handler.
#include "server/kztWebSocket_Server_Execute.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <sys/socket.h>
#include <unistd.h>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "core/kztWebSocket_Helpers.h"
#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztIndy_IOHandler_IO_Server_OpenSSL.h"
#include "io/kztIndy_IO_Throttle.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdInterceptThrottler.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

void TkztWSServer_Execute::RefuseHead(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                                      const TkztRequestHead& AHead) {
  // A Flash policy request has no HTTP answer; every other head learns why.
  if (!AHead.Text.starts_with("<policy-file-request/>")) {
    try {
      TStringList lines;
      lines.Add("Connection: close");
      lines.Add("Content-Length: 0");
      AConnection.WriteHTTPStatus(431, "Request Header Fields Too Large", &lines);
    } catch (const std::exception&) {
      // The peer may be gone already; it is dropped below either way.
    }
  }
  // What the peer has already sent is read and dropped (at most one more
  // head's worth, without waiting): closing over unread bytes would reset
  // the connection and could take the answer with it.
  TIdIOHandler* io = AContext->Connection() ? AContext->Connection()->IOHandler.get() : nullptr;
  const int64_t limit = std::max<int64_t>(MaxRequestHeadSize, 1);
  try {
    for (int64_t drained = 0; io && drained < limit;) {
      io->InputBuffer.Clear();
      const ptrdiff_t n = io->ReadFromSource(false, 0, false);
      if (n <= 0) break;
      drained += n;
    }
  } catch (const std::exception&) {
    // A reset meanwhile: nothing is left to drop.
  }
  AConnection.ClearInputBuffer();
  AContext->SetData(nullptr);
  DropConnection(&AConnection);
  AConnection.MarkFreed();
}

void TkztWSServer_Execute::DispatchRequest(TIdContext* AContext,
                                           TkztWSConnectionServer& AConnection,
                                           const TkztRequestHead& AHead) {
  TIdIOHandler& io = *AContext->Connection()->IOHandler;
  TkztIndy_IOHandler_IO* engine = TakeRequestHead(io, AConnection, AHead);
  const std::vector<std::string>& lines = AConnection.RequestLines;
  // a: WebSocket upgrade.
  if (kztIsWebSocketRequest(lines)) {
    UpgradeToWebSocket(io, AConnection, AHead);
    return;
  }
  // b to h: the server's own answers.
  if (ServeOwnEndpoints(AContext, io, AConnection, AHead)) return;
  // i: Flash policy request.
  if (kztIsFlashPolicyRequest(lines)) {
    AnswerFlashPolicy(AContext, io, AConnection, engine);
    return;
  }
  // j: Server-Sent Events.
  if (kztIsEventStreamRequest(lines) && OpenEventStreamRequest(AContext, io, AConnection, AHead))
    return;
  // k: plain HTTP/1.
  if (kztIsHTTP1Request(lines)) {
    ServePlainHTTP(AContext, AConnection, AHead, engine);
    return;
  }
  // l: anything else.
  if (InvokeOnUnknownProtocol(&AConnection)) {
    AConnection.SetEnabled(true);
    OnServerUpdateEvent(&AConnection, 1);
    AConnection.ReadData(false);
    return;
  }
  FreeHTTPConnection(AContext);
}

TkztIndy_IOHandler_IO* TkztWSServer_Execute::TakeRequestHead(TIdIOHandler& AIO,
                                                             TkztWSConnectionServer& AConnection,
                                                             const TkztRequestHead& AHead) {
  // The head came in time: the engine's deadline for it (or the quiet time
  // after a Flash policy answer) ends.
  auto* engine = dynamic_cast<TkztIndy_IOHandler_IO*>(&AIO);
  if (engine) {
    engine->CancelDeadline(itkHead);
    engine->CancelDeadline(itkIdle);
  }
  AConnection.AnsweredAt = 0;
  AConnection.RequestLines = kztSplitHeaderLines(AHead.Text);
  // Made from the lines when first asked for.
  AConnection.DeferHeadersRequest();
  return engine;
}

void TkztWSServer_Execute::UpgradeToWebSocket(TIdIOHandler& AIO,
                                              TkztWSConnectionServer& AConnection,
                                              const TkztRequestHead& AHead) {
  const std::string secret = GetMonitorSecret();
  if (!secret.empty() && kztRequestLineHasPath(AConnection.RequestLines, secret)) {
    // The server's own monitor: the watchdog that uses it comes later; its
    // secret already exempts it from authentication.
    AConnection.IsInternal.store(true);
  }
  CheckUpgradeAuthentication(AConnection);
  // The head leaves the input buffer; what follows stays for the reader.
  AIO.InputBuffer.Remove(AHead.Size);
  AConnection.ReadData(true);
  // Frames that came in with the request are read now: on the event engine
  // no more input may come to wake the connection for them.
  if (AConnection.GetEnabled() && !AIO.InputBuffer.Empty()) AConnection.ReadData(true);
}

bool TkztWSServer_Execute::ServeOwnEndpoints(TIdContext* AContext, TIdIOHandler& AIO,
                                             TkztWSConnectionServer& AConnection,
                                             const TkztRequestHead& AHead) {
  const std::vector<std::string>& lines = AConnection.RequestLines;
  // Takes the head out of the input buffer; what follows stays for the reader.
  auto consumeHead = [&] { AIO.InputBuffer.Remove(AHead.Size); };
  // b: session request.
  if (kztIsRequestAuthSession(lines) && GetAuthentication().Enabled &&
      GetAuthentication().GetSession().Enabled && HandleAuthSessionRequest(AConnection)) {
    consumeHead();
    FreeHTTPConnection(AContext);
    return true;
  }
  // c, d: messages posted over HTTP, subprotocol endpoints. The handlers
  // read the body that follows the head; a request they do not answer
  // closes unanswered.
  if (kztIsXHRRequest(lines) || kztIsProtocolRequest(lines)) {
    AConnection.Transport.store(trpHTTP);
    consumeHead();
    if (kztIsXHRRequest(lines))
      HandleXHRRequest(AConnection);
    else
      HandleProtocolRequest(AConnection);
    FreeHTTPConnection(AContext);
    return true;
  }
  // e, f: endpoints of the OAuth 2.0 components, over TLS only (a server
  // with a separate TLS port also takes cleartext on its other ports).
  if (GetSSL() &&
      (GetSSLOptions().Port == 0 || AConnection.GetLocalPort() == GetSSLOptions().Port) &&
      GetAuthentication().Enabled && kztIsHTTP1Request(lines) &&
      HandleOAuth2Endpoints(AConnection, AHead.Size)) {
    FreeHTTPConnection(AContext);
    return true;
  }
  // g: HTTP/2 preface.
  if (GetHTTP2Options().Enabled && kztIsHTTP2Preface(AHead.Text) &&
      HandleHTTP2Preface(AConnection)) {
    AIO.InputBuffer.Clear();
    return true;
  }
  // h: built-in files.
  if (HandleBuiltInFiles(AConnection, kztGetGETLine(lines))) {
    TwsTransport undefined = trpUndefined;
    AConnection.Transport.compare_exchange_strong(undefined, trpHTTP);
    consumeHead();
    FreeHTTPConnection(AContext);
    return true;
  }
  return false;
}

void TkztWSServer_Execute::AnswerFlashPolicy(TIdContext* AContext, TIdIOHandler& AIO,
                                             TkztWSConnectionServer& AConnection,
                                             TkztIndy_IOHandler_IO* AEngine) {
  AConnection.Transport.store(trpFlash);
  AConnection.GetHeadersRequest().Clear();
  AIO.InputBuffer.Clear();
  if (!GetFallBack().GetFlash().Enabled || !WriteFlashPolicy(AConnection))
    FreeHTTPConnection(AContext);
  else if (AEngine)
    // The engine runs no pass for a quiet peer: its timer ends the wait.
    AEngine->SetDeadline(itkIdle, std::max<int32_t>(FlashPolicyTimeOut, 0));
}

bool TkztWSServer_Execute::OpenEventStreamRequest(TIdContext* AContext, TIdIOHandler& AIO,
                                                  TkztWSConnectionServer& AConnection,
                                                  const TkztRequestHead& AHead) {
  if (!GetFallBack().GetServerSentEvents().Enabled) {
    AConnection.Transport.store(trpSSE);
    AIO.InputBuffer.Remove(AHead.Size);
    FreeHTTPConnection(AContext);
    return true;
  }
  // Every upgrade the dispatcher opens passes the authentication gate.
  CheckUpgradeAuthentication(AConnection);
  if (!OpenEventStream(AConnection)) return false;
  AConnection.Transport.store(trpSSE);
  AIO.InputBuffer.Remove(AHead.Size);
  return true;
}

void TkztWSServer_Execute::ServePlainHTTP(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                                          const TkztRequestHead& AHead,
                                          TkztIndy_IOHandler_IO* AEngine) {
  AConnection.Transport.store(trpHTTP);
  // On the engine, an upload's body is collected over the passes to come.
  if (AEngine && BeginEngineUpload(AContext, AConnection, AHead)) return;
  const bool served = ExecuteHTTP(AContext);
  AConnection.EngineUpload.reset();  // taken by the request, or its file goes
  if (served && !AConnection.Disconnected.load()) {
    // Kept alive: the next request's head is awaited afresh, within the
    // head time-out from now (on the engine, by its deadline).
    AConnection.AnsweredAt = std::max<int64_t>(static_cast<int64_t>(kztGetTicks()), 1);
    AConnection.HeadStarted = 0;
    if (AEngine) AEngine->SetDeadline(itkHead, EngineHeadTimeOut());
    return;
  }
  FreeHTTPConnection(AContext);
}

bool TkztWSServer_Execute::HandleAuthSessionRequest(TkztWSConnectionServer& AConnection) {
  AnswerSessionRequest(AConnection);
  return true;
}

bool TkztWSServer_Execute::HandleOAuth2Endpoints(TkztWSConnectionServer& AConnection,
                                                 size_t AHeadSize) {
  const TkztWSAuthenticationServer_OAuth& oauth = GetAuthentication().GetOAuth();
  if (!oauth.OAuth2 && !oauth.OAuth2Provider) return false;
  if (!AConnection.HasTCPConnection()) return false;
  TIdIOHandler& io = *AConnection.GetTCPConnection()->IOHandler;
  std::vector<std::string> lines = AConnection.RequestLines;
  size_t used = AHeadSize;
  if (!lines.empty() && lines[0].rfind("POST ", 0) == 0) {
    int64_t length = -1;
    try {
      length = kztGetContentLength(lines);
    } catch (const EConvertError&) {
      length = -1;  // no body the components could trust
    }
    if (length > 0 && length <= MaxHTTPMessageSize) {
      const size_t due = AHeadSize + static_cast<size_t>(length);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(HTTPMessageTimeOut);
      while (io.InputBuffer.Size() < due && io.Connected()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        io.CheckForDataOnSource(static_cast<int>(std::min<int64_t>(left, 1000)));
      }
      if (io.InputBuffer.Size() >= due) {
        lines.emplace_back();
        lines.push_back(io.InputBuffer.AsString().substr(AHeadSize, static_cast<size_t>(length)));
        used = due;
      }
    }
  }
  const bool handled = (oauth.OAuth2 && OAuth2ProcessHTTP(AConnection, lines)) ||
                       (oauth.OAuth2Provider && OAuth2ProviderProcessHTTP(AConnection, lines));
  if (handled) io.InputBuffer.Remove(std::min(used, io.InputBuffer.Size()));
  return handled;
}

}  // namespace kzt
