/*
 * Serves HTTP on each connection by running one request per DoExecute call: wait for a complete
 * head, read the body, settle authentication and session, run the command handler, then write the
 * response. The head and the body both come out of the connection's InputBuffer, and what is left
 * there after a request belongs to the next one. Failures before the handler runs are answered
 * through WriteError and end the connection, while a failing handler has its response turned into
 * a 500. Sessions live in FSessionList, which gets its event hooks at startup and is emptied once
 * the TCP server has shut down.
 */
#include "platform/net/IdCustomHTTPServer.h"

#include <chrono>
#include <cstdint>

#include "platform/Classes.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

using TClock = std::chrono::steady_clock;

// Milliseconds until the deadline, cut to slices of at most one second so that the waiting loops
// look at the connection again in between: with 30000 left it returns 1000, with 400 left 400.
// Zero means the time is up, which includes a remainder below one millisecond.
int MsLeft(TClock::time_point ADeadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1000));
}

std::string_view Trimmed(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

}  // namespace

TIdCustomHTTPServer::TIdCustomHTTPServer()
    : FSessionList(std::make_unique<TIdHTTPDefaultSessionList>()) {
  SetDefaultPort(80);
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
  // Stopped here and not left to the base destructor: by then FSessionList is gone and virtual
  // calls no longer reach this class's DoExecute and DoShutdown.
  SetActive(false);
  WaitForAbandonedPasses();
}

void TIdCustomHTTPServer::DoStartup() {
  // The hooks are handed over before the TCP server starts, so the first connection already finds
  // them. Assigning OnSessionStart or OnSessionEnd later has no effect on the list until the next
  // startup.
  FSessionList->OnSessionStart = OnSessionStart;
  FSessionList->OnSessionEnd = OnSessionEnd;
  TIdTCPServer::DoStartup();
}

void TIdCustomHTTPServer::DoShutdown() {
  TIdTCPServer::DoShutdown();
  FSessionList->Clear();  // every connection thread has ended: nobody uses a session now
}

std::shared_ptr<TIdHTTPSession> TIdCustomHTTPServer::CreateSession(
    TIdContext* AContext, TIdHTTPResponseInfo& AResponseInfo, TIdHTTPRequestInfo& ARequestInfo) {
  // A session the handler made but the list refuses ends the call with nullptr; the list makes its
  // own only when the handler left the session empty.
  std::shared_ptr<TIdHTTPSession> session;
  if (OnCreateSession) {
    OnCreateSession(AContext, session);
    // One the list does not take (a bad or taken identifier, a full list)
    // starts no session.
    if (session && !FSessionList->AddSession(session)) return nullptr;
  }
  if (!session) session = FSessionList->CreateSession(ARequestInfo.RemoteIP);
  if (!session) return nullptr;
  // Added only once the session is in the list, so the client never gets an identifier that was
  // refused. The path "/" makes browsers send the cookie for every path of the host, and HttpOnly
  // hides it from page scripts.
  TIdCookie& cookie = AResponseInfo.Cookies.Add(GSessionIDCookie, session->SessionID);
  cookie.Path.assign(1, '/');  // a literal here trips a false -Wrestrict in g++ 12
  cookie.HttpOnly = true;
  ARequestInfo.Session = session;
  return session;
}

bool TIdCustomHTTPServer::EndSession(const std::string& ASessionName) {
  return FSessionList->EndSession(ASessionName);
}

// HEAD requests come here as well; DoExecute has already turned off sending the body for them, so
// a handler can treat them like GET.
void TIdCustomHTTPServer::DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo) {
  if (OnCommandGet)
    OnCommandGet(AContext, ARequestInfo, AResponseInfo);
  else
    AResponseInfo.ResponseNo = 404;
}

void TIdCustomHTTPServer::DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  if (OnCommandOther)
    OnCommandOther(AContext, ARequestInfo, AResponseInfo);
  else
    AResponseInfo.ResponseNo = 501;
}

// Answers a request that never reached a handler. The response announces the close, but
// disconnecting is left to the caller, which may first have to drain what the peer is still
// sending.
void TIdCustomHTTPServer::WriteError(TIdContext* AContext, int AStatus, const std::string&) {
  TIdHTTPResponseInfo response;
  response.ResponseNo = AStatus;
  response.ServerSoftware = ServerSoftware;
  response.CloseConnection = true;
  TIdIOHandler& io = *AContext->Connection()->IOHandler;
  response.Sink = [&io](std::string_view b) {
    io.Write(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  // Header and content are gathered in the write buffer and leave together; if either throws, the
  // buffer is cleared before the exception goes on.
  io.WriteBufferOpen();
  try {
    response.WriteHeader();
    response.WriteContent();
    io.WriteBufferClose();
  } catch (...) {
    io.WriteBufferClear();
    throw;
  }
}

bool TIdCustomHTTPServer::PrepareRequest(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  if (OnParseAuthentication) {
    int i = ARequestInfo.RawHeaders.IndexOfName("Authorization");
    if (i >= 0) {
      std::string_view value = ARequestInfo.RawHeaders.ValueFromIndex(i);
      // Splits at the first blank: "Scheme  data" gives the type "Scheme" and the data "data"
      // without the extra blank. A line without a blank is all type, with empty data.
      size_t blank = value.find(' ');
      std::string type(value.substr(0, blank));
      std::string data(blank == std::string_view::npos ? std::string_view()
                                                       : Trimmed(value.substr(blank + 1)));
      std::string user, password;
      bool handled = false;
      OnParseAuthentication(AContext, type, data, user, password, handled);
      // Unless the handler claims the line, the request's own authentication fields stay as they
      // were.
      if (handled) {
        ARequestInfo.AuthExists = true;
        ARequestInfo.AuthUsername = user;
        ARequestInfo.AuthPassword = password;
      }
    }
  }

  return LookupSession(AContext, ARequestInfo, AResponseInfo);
}

bool TIdCustomHTTPServer::LookupSession(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                        TIdHTTPResponseInfo& AResponseInfo) {
  if (!SessionState) return true;
  std::string id = ARequestInfo.Cookies.Values(GSessionIDCookie);
  if (!id.empty()) {
    ARequestInfo.Session = FSessionList->GetSession(id);
    if (!ARequestInfo.Session && OnInvalidSession) {
      // Starts as true, so a handler that leaves it alone lets the request go on without the old
      // session, and AutoStartSession may then give it a new one.
      bool goOn = true;
      OnInvalidSession(AContext, ARequestInfo, AResponseInfo, goOn, id);
      if (!goOn) return false;
    }
  }
  // The result is not needed: when no session can be started the request still goes on, so command
  // handlers must expect an empty Session.
  if (!ARequestInfo.Session && AutoStartSession)
    CreateSession(AContext, AResponseInfo, ARequestInfo);
  return true;
}

// On false, AErrorCode tells the caller what to do: a status is answered before the connection
// closes, while 0 means the peer has gone and nothing is written.
bool TIdCustomHTTPServer::ReadBody(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                   int& AErrorCode) {
  TIdIOHandler& io = *AContext->Connection()->IOHandler;
  int64_t length = ARequestInfo.ContentLength;
  if (length <= 0) return true;
  if (OnTakeReceivedBody) {
    if (std::unique_ptr<TStream> received = OnTakeReceivedBody(AContext)) {
      // Whoever filled the stream left it at its end; the command handler expects to read from the
      // start.
      received->SetPosition(0);
      ARequestInfo.PostStream = std::move(received);
      return true;
    }
  }
  std::unique_ptr<TStream> stream;
  if (OnCreatePostStream) {
    try {
      OnCreatePostStream(AContext, ARequestInfo.RawHeaders, stream);
    } catch (const EIdHTTPServerError& e) {
      AErrorCode = e.Status;
      return false;
    }
  }
  // Needed although the parser has a body limit: DoExecute lifts that one when OnCreatePostStream
  // is set, and the handler may still leave the stream empty, which puts the body in memory.
  if (!stream && length > Limits.MaxBodySize) {
    AErrorCode = 413;
    return false;
  }
  // Clients that wait for leave to send a body (curl for large uploads); a
  // refused body was answered above before any of it was sent.
  if (IdSameText(ARequestInfo.RawHeaders.Values("Expect"), "100-continue"))
    io.Write(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
  std::string memory;
  // The length is only what the peer announced, so at most 1 MiB is reserved ahead; a longer body
  // grows the string as its bytes arrive.
  if (!stream) memory.reserve(static_cast<size_t>(std::min<int64_t>(length, 1 << 20)));

  int64_t left = length;
  while (left > 0) {
    if (io.InputBuffer.Empty()) {
      // A new deadline starts each time the buffer runs dry, so ReadTimeOut bounds each gap
      // between bytes and not the whole upload.
      auto deadline = TClock::now() + std::chrono::milliseconds(ReadTimeOut);
      while (io.InputBuffer.Empty()) {
        if (!io.Connected()) return false;
        // Connected() reads what has arrived: no wait for more then.
        if (!io.InputBuffer.Empty()) break;
        int wait = MsLeft(deadline);
        if (wait == 0) {
          AErrorCode = 408;
          return false;
        }
        io.CheckForDataOnSource(wait);
      }
    }
    // Never takes more than this body: with 10 bytes left and 25 buffered, 10 are taken and 15
    // stay for the next request.
    size_t take = static_cast<size_t>(std::min<int64_t>(left, io.InputBuffer.Size()));
    std::string chunk = io.InputBuffer.ExtractToString(take);
    if (stream)
      stream->WriteBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
    else
      memory.append(chunk.data(), chunk.size());
    left -= static_cast<int64_t>(take);
  }
  if (stream) {
    stream->SetPosition(0);
    ARequestInfo.PostStream = std::move(stream);
    return true;
  }
  TIdHTTPRequestLimits limits = Limits;
  // With ParseParams off the body is passed on undecoded, as a stream; otherwise SetPostBody takes
  // it over, and a body it refuses is answered with 400.
  if (!ParseParams) {
    ARequestInfo.PostStream = std::make_unique<TStringStream>(memory);
    return true;
  }
  if (!ARequestInfo.SetPostBody(std::move(memory), limits)) {
    AErrorCode = 400;
    return false;
  }
  return true;
}

// False ends the connection's use, true leaves it open for the next call. Exceptions from writing
// the response, and silent ones from a handler, pass on to the caller.
bool TIdCustomHTTPServer::DoExecute(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  if (!connection || !connection->IOHandler) return false;
  TIdIOHandler& io = *connection->IOHandler;

  // The body limit is for bodies kept in memory: one that a create-post-
  // stream handler takes into a file of its own is bounded by the handler.
  // (An event engine's pass waits for no body: its server collects an upload
  // into its file over several passes and hands it over through
  // OnTakeReceivedBody; other bodies it buffers whole first.)
  TIdHTTPRequestLimits headLimits = Limits;
  if (OnCreatePostStream) headLimits.MaxBodySize = INT64_MAX;
  TIdHTTPRequestParser parser(headLimits);
  TIdHTTPRequestInfo request;
  TIdHTTPParseResult parsed;
  // Set once for the whole head, so a peer that sends it byte by byte cannot stretch the time.
  auto deadline = TClock::now() + std::chrono::milliseconds(ReadTimeOut);
  for (;;) {
    if (!io.InputBuffer.Empty()) {
      // Parses a copy of everything buffered; nothing is removed until a head is complete, so each
      // attempt sees the request from its first byte.
      std::string buffered = io.InputBuffer.AsString();
      parsed = parser.Parse(buffered, request);
      if (parsed.Status != hpsNeedMore) break;
    }
    const size_t had = io.InputBuffer.Size();
    if (!io.Connected()) return false;  // the peer left between requests
    // Connected() reads what has arrived: parse that before waiting for more.
    if (io.InputBuffer.Size() != had) continue;
    int wait = MsLeft(deadline);
    if (wait == 0) {
      // Idle keep-alive connections just close; a head that stalled half-way gets 408.
      if (!io.InputBuffer.Empty()) WriteError(AContext, 408, {});
      connection->Disconnect();
      return false;
    }
    io.CheckForDataOnSource(wait);
  }
  if (parsed.Status == hpsError) {
    // After a malformed head there is no telling where the next request would start, so the
    // buffered bytes are dropped and the connection is not reused.
    io.InputBuffer.Clear();
    WriteError(AContext, parsed.ErrorCode, parsed.ErrorText);
    io.DrainBeforeClose(ReadTimeOut, SIZE_MAX);
    connection->Disconnect();
    return false;
  }
  // Removes just what the parser consumed; body bytes that came along with the head stay buffered
  // for ReadBody.
  io.InputBuffer.Remove(parsed.Consumed);

  // Must come before PrepareRequest, because a new session is created with the request's RemoteIP.
  if (TIdSocketHandle* binding = AContext->Binding()) {
    request.RemoteIP = binding->PeerIP;
    request.RemotePort = binding->PeerPort;
  }
  int bodyError = 0;
  if (!ReadBody(AContext, request, bodyError)) {
    if (bodyError != 0) {
      WriteError(AContext, bodyError, {});
      io.DrainBeforeClose(ReadTimeOut, SIZE_MAX);
    }
    connection->Disconnect();
    return false;
  }

  TIdHTTPResponseInfo response;
  response.ServerSoftware = ServerSoftware;
  response.SendBody = request.CommandType != hcHEAD;
  // The connection stays open only when both the server setting and the request ask for it.
  response.CloseConnection = !(KeepAlive && request.KeepAlive());
  response.Sink = [&io](std::string_view b) {
    io.Write(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };

  try {
    // When this is false no command handler runs, but the response is still written below, as the
    // invalid-session handler left it.
    if (PrepareRequest(AContext, request, response)) {
      switch (request.CommandType) {
        case hcGET:
        case hcHEAD:
        case hcPOST:
          DoCommandGet(AContext, request, response);
          break;
        default:
          DoCommandOther(AContext, request, response);
          break;
      }
    }
  } catch (const EIdSilentException&) {
    // Caught ahead of std::exception so that it gets neither a 500 nor a DoException call here.
    throw;
  } catch (const std::exception& e) {
    // The handler failed: the peer gets a plain 500 (no details leave the
    // server) and the application hears of it through the exception hook.
    DoException(AContext, e);
    // Once the header is out the status can no longer change, so closing the connection is the
    // only way left to show the failure.
    if (response.HeaderHasBeenWritten()) {
      connection->Disconnect();
      return false;
    }
    response.ResponseNo = 500;
    response.ResponseText.clear();
    response.ContentText.clear();
    response.ContentStream.reset();
    response.ContentType.clear();
    response.CloseConnection = true;
  }
  // Also runs after a failed handler, with the 500 already in place.
  if (OnDoneWithPostStream && request.PostStream) OnDoneWithPostStream(AContext, request, response);

  // Batches of at most 64 KiB: a large file leaves as it is read, not whole.
  io.WriteBufferOpen(64 * 1024);
  bool complete;
  try {
    response.WriteHeader();
    complete = response.WriteContent();
    io.WriteBufferClose();
  } catch (...) {
    io.WriteBufferClear();
    throw;
  }
  // A body that was not written completely leaves the peer unable to tell where the next response
  // begins, so the connection closes even if keep-alive was agreed.
  if (response.CloseConnection || !complete) {
    connection->Disconnect();
    return false;
  }
  return true;
}

}  // namespace kzt
