// The Server-Sent-Events fallback over HTTP/2: an event stream opened on one
// stream of an HTTP/2 connection is a connection of its own, which writes its
// events as DATA frames on that stream.
#include "server/kztWebSocket_Server_HTTP2EventStream.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Classes_Indy_Guards.h"
#include "core/kztWebSocket_Helpers.h"
#include "server/kztWebSocket_Server_HTTP.h"

namespace kzt {

using indy::TGeneralLock;

namespace {

// The head of an event stream: the same lines as over HTTP/1.1, less the
// connection's own.
const TStringList& EventStreamLines() {
  static const TStringList lines = [] {
    TStringList l;
    l.Add("cache-control: no-cache, no-store, max-age=0, must-revalidate");
    l.Add("expires: Fri, 01 Jan 1990 00:00:00 GMT");
    l.Add("pragma: no-cache");
    return l;
  }();
  return lines;
}

}  // namespace

TkztWSConnectionServerHTTP2Stream::TkztWSConnectionServerHTTP2Stream(
    const TkztWSConnectionServerRef& AParent, int32_t AStreamIdentifier,
    std::shared_ptr<std::atomic<int64_t>> ABacklog, int64_t AMaxBacklog)
    : FParent(AParent),
      FParentPtr(AParent.get()),
      FStreamIdentifier(AStreamIdentifier),
      FBacklog(std::move(ABacklog)),
      FMaxBacklog(AMaxBacklog),
      FIP(AParent->GetIP()),
      FLocalIP(AParent->GetLocalIP()),
      FPort(AParent->GetPort()),
      FLocalPort(AParent->GetLocalPort()),
      FIPVersion(AParent->GetIPVersion()) {
  Transport.store(trpSSE);
  // The head goes in a HEADERS frame: the SSE writer writes events only.
  MarkSSEHeaderSent();
}

TkztWSConnectionServerHTTP2Stream::~TkztWSConnectionServerHTTP2Stream() = default;

bool TkztWSConnectionServerHTTP2Stream::Open(const std::string& ARetryField) {
  // The browser script takes the first message as the connection's
  // identifier. It goes out before anything else is written: other threads'
  // writes (broadcasts) wait for this lock, and the stream is enabled, so a
  // message posted the moment the identifier is read finds it, only now.
  TGeneralLock lock(*this);
  auto parent = std::static_pointer_cast<TkztWSConnectionServer>(FParent.lock());
  if (!parent || parent->Disconnected.load() || FStreamEnded) return false;
  parent->DoHTTP2WriteStreamHead(200, "text/event-stream", &EventStreamLines(), FStreamIdentifier);
  WriteSSE({}, ARetryField);
  SetEnabled(true);
  try {
    const std::string id = GetGuid();
    WriteSSE(id);
    WriteSSE(id);
  } catch (...) {
    SetEnabled(false);  // never opened: the application does not hear of it
    throw;
  }
  if (!Disconnected.load()) return true;
  SetEnabled(false);
  return false;
}

bool TkztWSConnectionServerHTTP2Stream::GetActive() {
  if (Disconnected.load() || FReleased.load()) return false;
  auto parent = FParent.lock();
  return parent && parent->GetActive();
}

void TkztWSConnectionServerHTTP2Stream::WriteTransportBytes(const TBytes& ABuffer) {
  FPending.append(reinterpret_cast<const char*>(ABuffer.data()), ABuffer.size());
}

void TkztWSConnectionServerHTTP2Stream::WriteTransportLine(const std::string& AText) {
  FPending += AText;
  FPending += "\r\n";
}

void TkztWSConnectionServerHTTP2Stream::BeginTransportBuffer() {
  FPending.clear();
}

void TkztWSConnectionServerHTTP2Stream::FlushTransportBuffer() {
  // Called by the SSE writer under the general lock.
  if (FPending.empty() || FStreamEnded || FOverflow) {
    FPending.clear();
    return;
  }
  const int64_t held = FBacklog ? FBacklog->load() : 0;
  if (held > 0 && held + static_cast<int64_t>(FPending.size()) > FMaxBacklog) {
    // The peer takes nothing while events keep coming: the stream is reset
    // once the writer has let go of the lock (SendText, SendPing).
    FOverflow = true;
    FPending.clear();
    return;
  }
  auto parent = std::static_pointer_cast<TkztWSConnectionServer>(FParent.lock());
  if (!parent || parent->Disconnected.load()) {
    FPending.clear();
    return;
  }
  parent->DoHTTP2WriteStreamData(FStreamIdentifier, std::move(FPending), false, FBacklog);
  FPending.clear();
}

void TkztWSConnectionServerHTTP2Stream::EndTransportBuffer() {
  FPending.clear();
}

void TkztWSConnectionServerHTTP2Stream::SendText(const std::string& AText, int32_t ASize,
                                                 TwsStreaming AStreaming) {
  TkztWSConnectionServer::SendText(AText, ASize, AStreaming);
  bool overflow;
  {
    TGeneralLock lock(*this);
    overflow = FOverflow;
  }
  if (overflow) Finish(true);
}

void TkztWSConnectionServerHTTP2Stream::SendPing(const std::string& AText) {
  TkztWSConnectionServer::SendPing(AText);
  bool overflow;
  {
    TGeneralLock lock(*this);
    overflow = FOverflow;
  }
  if (overflow) Finish(true);
}

void TkztWSConnectionServerHTTP2Stream::DisconnectPeer(bool) {
  Finish(false);
}

void TkztWSConnectionServerHTTP2Stream::DisconnectAfterError() {
  Finish(true);
}

void TkztWSConnectionServerHTTP2Stream::Disconnect(int32_t ACloseCode) {
  CloseCode.store(ACloseCode);
  Finish(false);
}

void TkztWSConnectionServerHTTP2Stream::Close(int32_t ACloseCode) {
  CloseCode.store(ACloseCode);
  Finish(false);
}

void TkztWSConnectionServerHTTP2Stream::EndedByPeer() {
  {
    TGeneralLock lock(*this);
    FStreamEnded = true;
  }
  Release();
}

void TkztWSConnectionServerHTTP2Stream::Finish(bool AReset) {
  bool end = false;
  {
    TGeneralLock lock(*this);
    if (!FStreamEnded) {
      FStreamEnded = true;
      end = true;
    }
  }
  if (end) {
    auto parent = std::static_pointer_cast<TkztWSConnectionServer>(FParent.lock());
    if (parent && !parent->Disconnected.load()) {
      try {
        // The end of the stream: after the events still queued, or at once
        // for a peer that takes nothing.
        if (AReset)
          parent->DoHTTP2ResetStream(FStreamIdentifier, h2erCANCEL);
        else
          parent->DoHTTP2WriteStreamData(FStreamIdentifier, {}, true);
      } catch (const std::exception&) {
        // The connection is going: its end reaches this stream all the same.
      }
    }
  }
  Release();
}

void TkztWSConnectionServerHTTP2Stream::Release() {
  if (FReleased.exchange(true)) return;
  // Whoever let go of it last, it lives until its release is done.
  const std::shared_ptr<TkztWSConnection> self = shared_from_this();
  SetDisconnected(true);
  if (OnRelease) OnRelease(*this);
}

// ---- The server's side

void TkztWSServerEventStreams::AddEventStream(
    const std::shared_ptr<TkztWSConnectionServerHTTP2Stream>& AConnection) {
  std::lock_guard<std::mutex> lock(FEventStreamsLock);
  FEventStreams.push_back(AConnection);
}

void TkztWSServerEventStreams::RemoveEventStream(
    const TkztWSConnectionServerHTTP2Stream& AConnection) {
  std::lock_guard<std::mutex> lock(FEventStreamsLock);
  std::erase_if(FEventStreams, [&](const auto& c) { return c.get() == &AConnection; });
}

std::vector<std::shared_ptr<TkztWSConnectionServerHTTP2Stream>>
TkztWSServerEventStreams::EventStreamsOf(const TkztWSConnectionServer* AParent) {
  std::lock_guard<std::mutex> lock(FEventStreamsLock);
  std::vector<std::shared_ptr<TkztWSConnectionServerHTTP2Stream>> found;
  for (const auto& c : FEventStreams)
    if (!AParent || c->Parent() == AParent) found.push_back(c);
  return found;
}

void TkztWSServerEventStreams::EndEventStreams(const TkztWSConnectionServer& AParent) {
  for (const auto& c : EventStreamsOf(&AParent)) c->EndedByPeer();
}

void TkztWSServer_Indy_Base::ReleaseEventStream(TkztWSConnectionServerHTTP2Stream& AConnection) {
  RemoveEventStream(AConnection);
  const TkztWSConnectionServerRef connection =
      std::static_pointer_cast<TkztWSConnectionServer>(AConnection.shared_from_this());
  // Never opened (its stream went first): the application never saw it.
  ReleaseEndedConnection(connection, connection->GetEnabled());
}

void TkztWSServer_HTTP::OpenHTTP2EventStream(TkztWSConnectionServer& AConnection,
                                             const TStrings& AHeaders, int32_t AStreamIdentifier) {
  const TkztWSConnectionServerRef parent =
      std::static_pointer_cast<TkztWSConnectionServer>(AConnection.shared_from_this());
  // One backlog for all the event streams of the connection.
  std::shared_ptr<std::atomic<int64_t>> backlog;
  for (const auto& c : EventStreamsOf(&AConnection)) {
    backlog = c->Backlog();
    break;
  }
  if (!backlog) backlog = std::make_shared<std::atomic<int64_t>>(0);
  auto stream = std::make_shared<TkztWSConnectionServerHTTP2Stream>(
      parent, AStreamIdentifier, backlog,
      std::max<int64_t>(GetHTTP2Options().MaxEventStreamBacklog, 1));

  // What the accept hook gives a connection, as far as an event stream
  // uses it.
  stream->ServerSSL = AConnection.ServerSSL;
  stream->ServerOriginsAllowed = AConnection.ServerOriginsAllowed;
  stream->CleanDisconnect = false;
  stream->RaiseDisconnectExceptions = false;
  stream->SetQueueOptions(GetQueueOptions());
  stream->Masked = false;
  stream->Protocol = SupportedProtocols();
  stream->OnMessage = AConnection.OnMessage;
  stream->OnSubscription = AConnection.OnSubscription;
  stream->OnUnSubscription = AConnection.OnUnSubscription;
  stream->OnAuthentication = AConnection.OnAuthentication;
  stream->NotifyConnection = true;
  stream->NotifyDisconnection = true;
  // Its request as an HTTP/1 head: the sign-in and the subprotocol choice
  // read it as they read any upgrade's.
  const std::string path = AHeaders.Values(":path");
  stream->RequestLines.push_back("GET " + path + " HTTP/2");
  for (int i = 0; i < AHeaders.Count(); ++i) {
    const std::string& line = AHeaders[i];
    const size_t eq = line.find('=', 1);
    if (line.empty() || line[0] == ':' || eq == std::string::npos) continue;
    stream->RequestLines.push_back(line.substr(0, eq) + ": " + line.substr(eq + 1));
  }
  const std::weak_ptr<int> alive = AliveToken();
  stream->OnRelease = [this, alive](TkztWSConnectionServerHTTP2Stream& c) {
    if (const auto token = alive.lock()) ReleaseEventStream(c);
  };

  // Every upgrade the dispatcher opens passes the authentication gate.
  // A refusal is answered on the stream; the connection goes on.
  bool refused = false;
  try {
    CheckUpgradeAuthentication(*stream);
    refused = stream->AuthenticationCloseCode.load() != 1000;
  } catch (const TkztWSException&) {
    refused = true;
  }
  if (refused) {
    if (GetAuthentication().GetBasic().Enabled)
      DoBasicUnauthorized(&AConnection);
    else
      AConnection.DoHTTP2WriteStatus(401, "Unauthorized", AStreamIdentifier);
    stream->MarkFreed();
    return;
  }
  stream->SelectProtocolByURL();
  // Registered and cached before its first event: a message posted with its
  // identifier finds it (and waits for the connect event), and the
  // connection's end reaches it.
  AddEventStream(stream);
  stream->HoldPosts();
  CacheConnection(stream);
  bool opened = false;
  try {
    opened = stream->Open("retry: " + std::to_string(GetFallBack().GetServerSentEvents().Retry));
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) {
    if (GetOptimizations().GetConnections().Enabled)
      GetConnectionCache().DeleteItem(stream->GetGuid());
    stream->EndedByPeer();
    return;
  }
  try {
    if (!stream->Disconnected.load()) DispatchConnect(stream);
  } catch (...) {
    stream->DeliverHeldPosts();  // no post waits for good
    throw;
  }
  stream->DeliverHeldPosts();
}

}  // namespace kzt
