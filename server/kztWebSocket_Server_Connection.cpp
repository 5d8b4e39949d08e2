// The server side of one connection: its sign-in record, request details and
// the writes of HTTP answers.
#include "server/kztWebSocket_Server_Connection.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

TkztWSConnectionServer::TkztWSConnectionServer() = default;
TkztWSConnectionServer::~TkztWSConnectionServer() = default;

void TkztWSConnectionServer::HoldPosts() {
  std::lock_guard<std::mutex> lock(FHeldPostsLock);
  FHoldingPosts = true;
}

bool TkztWSConnectionServer::HoldPost(const std::string& AText, bool& AFull) {
  AFull = false;
  std::lock_guard<std::mutex> lock(FHeldPostsLock);
  if (!FHoldingPosts) return false;
  if (FHeldPosts.size() >= MaxHeldPosts)
    AFull = true;
  else
    FHeldPosts.push_back(AText);
  return true;
}

void TkztWSConnectionServer::DeliverHeldPosts() {
  // Posts that come while earlier ones are delivered wait for the next
  // round, so they arrive in the order they were posted.
  for (;;) {
    std::vector<std::string> held;
    {
      std::lock_guard<std::mutex> lock(FHeldPostsLock);
      if (FHeldPosts.empty()) {
        FHoldingPosts = false;
        return;
      }
      held.swap(FHeldPosts);
    }
    for (const std::string& text : held) DoMessage(text);
  }
}

void TkztWSConnectionServer::FillHeadersRequest(TIdHeaderList& AHeaders) {
  for (size_t i = 1; i < RequestLines.size(); ++i) AHeaders.AddLine(RequestLines[i]);
}

void TkztWSConnectionServer::WakeReader(bool AStop) {
  if (Wake) {
    Wake->Signal();
    return;
  }
  // Without a wake-up descriptor, a connection ended by another thread wakes
  // its reader by ending the input: what is still unread would be dropped
  // with the connection anyway.
  if (AStop && OwnerThread != std::thread::id() && OwnerThread != std::this_thread::get_id() &&
      HasTCPConnection())
    if (TIdSocketHandle* binding =
            GetTCPConnection()->IOHandler ? GetTCPConnection()->IOHandler->Binding() : nullptr)
      binding->ShutdownRead();
}

void TkztWSConnectionServer::WaitTransportData() {
  // The connection's own thread without a wake-up descriptor next waits in a
  // single receive (the server's pass): lingering here for more input would
  // add a wait before every read. Partly read frames keep their state.
  TIdIOHandler* io = HasTCPConnection() ? GetTCPConnection()->IOHandler.get() : nullptr;
  if (io && !Wake && GetEnabled() && OwnerThread == std::this_thread::get_id() && io->WaitsInRead())
    return;
  TkztWSConnection_Indy::WaitTransportData();
}

TkztWSConnectionAuthentication& TkztWSConnectionServer::GetAuthentication() {
  if (!FAuthentication) FAuthentication = std::make_unique<TkztWSConnectionAuthentication>();
  return *FAuthentication;
}

std::string TkztWSConnectionServer::GetURL() {
  if (!FURLRead) {
    FURL = kztGetGETPath(RequestLines);
    if (FURL.empty()) FURL = kztGetPOSTPath(RequestLines);
    FURLRead = true;
  }
  return FURL;
}

std::string TkztWSConnectionServer::ChooseProtocol(const std::string& AServer,
                                                   const std::vector<std::string>& ARequested) {
  if (ARequested.empty()) return {};
  const std::vector<std::string> offered = kztSplitList(AServer);
  for (const std::string& name : ARequested)
    for (const std::string& own : offered)
      if (IdSameText(name, own)) return own;
  std::string names;
  for (const std::string& name : ARequested) {
    if (!names.empty()) names += "\n";
    names += name;
  }
  throw TkztWSException("Error Protocol: " + names + " not supported.");
}

void TkztWSConnectionServer::CheckOrigin() {
  if (ServerOriginsAllowed.empty() || !FHandShake || FHandShake->Origin.empty()) return;
  for (const std::string& mask : kztSplitList(ServerOriginsAllowed))
    if (kztMatchesMask(FHandShake->Origin, mask)) return;
  throw TkztWSException("Origin " + FHandShake->Origin + " not allowed");
}

void TkztWSConnectionServer::DecodeExtensions() {
  if (FHandShake) GetExtensions().DecodeExtensions(FHandShake->GetExtensions());
}

void TkztWSConnectionServer::SelectProtocolByURL() {
  const std::string url = GetURL();
  std::string chosen;
  for (const std::string& name : kztSplitList(Protocol))
    if (kztMatchesMask(url, "*" + name + "*")) {
      chosen = name;
      break;
    }
  Protocol = chosen;
}

void TkztWSConnectionServer::DoAuthentication() {
  TkztWSConnectionAuthentication& auth = GetAuthentication();
  if (!OnAuthentication) return;
  bool authenticated = auth.Authenticated;
  OnAuthentication(this, auth.User, auth.Password, authenticated);
  auth.Authenticated = authenticated;
}

void TkztWSConnectionServer::SendResponseHTTP(const std::string& AContent,
                                              const std::string& AContentType) {
  WriteHTTPResponseText(AContent, AContentType, 0, nullptr);
}

TkztWSHandShakeServer* TkztWSConnectionServer::GetHandShake() const {
  if (!FHandShakeDropped.load(std::memory_order_acquire)) return FHandShake.get();
  std::call_once(FHandShakeAgainOnce, [this] {
    // The same lines passed these checks when the handshake ran.
    FHandShakeAgain =
        std::make_unique<TkztWSHandShakeServer>(TkztHeaderLines(RequestLines), std::string_view());
  });
  return FHandShakeAgain.get();
}

void TkztWSConnectionServer::DoHandshake() {
  if (GetEnabled()) throw TkztWSException("Handshake of an open connection");
  // Protocol holds the server's offer until the choice; a refused handshake
  // leaves it empty, so its error is not routed to a subprotocol's object.
  const std::string offered = std::move(Protocol);
  Protocol.clear();
  FHandShake = std::make_unique<TkztWSHandShakeServer>(GetTCPConnection(), RequestLines,
                                                       HandshakeKeyTimeOut);
  const TkztWSHandShakeServer& request = *FHandShake;
  Specification = request.GetSpecification();
  Protocol = ChooseProtocol(offered, request.GetProtocolList());

  TStringList& answer = GetHeadersResponse();
  answer.Clear();
  CheckOrigin();
  DecodeExtensions();

  if (Specification == spHixie76) {
    TwsTransport undefined = trpUndefined;
    Transport.compare_exchange_strong(undefined, trpHixie76);
    // The request's values are echoed back: a line break in them would
    // split the answer.
    if (kztHoldsLineBreak(request.Origin) || kztHoldsLineBreak(request.Host) ||
        kztHoldsLineBreak(request.Get))
      throw TkztWSException("Error Decoding Header: WebSocket");
    answer.Add("HTTP/1.1 101 WebSocket Protocol Handshake");
    answer.Add("Upgrade: WebSocket");
    answer.Add("Connection: Upgrade");
    answer.Add("Sec-WebSocket-Origin: " + request.Origin);
    answer.Add("Sec-WebSocket-Location: ws://" + request.Host + request.Get);
    answer.Add("Sec-WebSocket-Protocol: " + (Protocol.empty() ? std::string("*") : Protocol));
    answer.Add(std::string("Server: kztWebSockets ") + TkztComponent_Base::Version);
  } else {
    TwsTransport undefined = trpUndefined;
    Transport.compare_exchange_strong(undefined, trpRFC6455);
    answer.Add("HTTP/1.1 101 Switching Protocols");
    answer.Add("Upgrade: websocket");
    answer.Add("Connection: Upgrade");
    if (!Protocol.empty()) answer.Add("Sec-WebSocket-Protocol: " + Protocol);
    answer.Add("Sec-WebSocket-Accept: " + TkztWSHandshake::AcceptKey(request.Key));
    answer.Add(std::string("Server: kztWebSockets ") + TkztComponent_Base::Version);
    std::vector<std::string> lines;
    GetExtensions().WriteHeader(lines);
    for (const std::string& line : lines) answer.Add(line);
  }

  if (OnHandshake) OnHandshake(this, answer);
  for (int i = 0; i < answer.Count(); ++i)
    if (kztHoldsLineBreak(answer[i]))
      throw TkztWSException("Handshake answer line holds a line break");

  BeginTransportBuffer();
  try {
    for (int i = 0; i < answer.Count(); ++i) WriteTransportLine(answer[i]);
    WriteTransportLine({});
    if (Specification == spHixie76)
      WriteTransportBytes(TkztWSHandshake::Hixie76Answer(request.Key1, request.Key2, request.Key3));
    FlushTransportBuffer();
  } catch (...) {
    EndTransportBuffer();
    throw;
  }
  EndTransportBuffer();
  // The answer is out: an idle connection keeps its lines as one text, and
  // the parsed request only where its lines alone cannot give it again.
  CompactHeadersResponse();
  if (!request.NeedsKey3()) {
    FHandShakeDropped.store(true, std::memory_order_release);
    FHandShake.reset();
  }

  SetEnabled(true);
  // A close code set by the sign-in closes the link right after the
  // handshake; the application never sees such a connection.
  const int32_t code = AuthenticationCloseCode.load();
  if (code != 1000) {
    if (!Disconnected.load()) Close(code);
    return;
  }
  if (OnUpdate) OnUpdate(this, 1);
}

// ---- TkztWSHandShakeServer ----

namespace {
constexpr size_t kKey3Size = 8;
}

TkztWSHandShakeServer::TkztWSHandShakeServer(TIdTCPConnection* AConnection,
                                             TkztHeaderLines AHeaders, int AKeyTimeOutMS) {
  CheckHeaders(AHeaders);
  if (!NeedsKey3()) return;
  TIdIOHandler* io = AConnection ? AConnection->IOHandler.get() : nullptr;
  if (!io) Refuse("WebSocket-Key");
  // A bounded wait: a client that sends its keys but not the bytes must not
  // hold the connection's thread for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AKeyTimeOutMS);
  while (io->InputBuffer.Size() < kKey3Size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    if (io->ReadFromSource(false, static_cast<int>(left), false) < 0) break;  // source ended
  }
  if (io->InputBuffer.Size() < kKey3Size) Refuse("WebSocket-Key");
  SetKey3(io->InputBuffer.ExtractToString(kKey3Size));
}

TkztWSHandShakeServer::TkztWSHandShakeServer(TkztHeaderLines AHeaders,
                                             std::string_view AFollowing) {
  CheckHeaders(AHeaders);
  if (!NeedsKey3()) return;
  if (AFollowing.size() < kKey3Size) Refuse("WebSocket-Key");
  SetKey3(AFollowing.substr(0, kKey3Size));
}

void TkztWSHandShakeServer::CheckHeaders(TkztHeaderLines AHeaders) {
  ParseHeaderLines(AHeaders, true);
  // An empty key line is no key: no answer could be computed from it.
  if (Key.empty() && Key1.empty() && Key2.empty()) Refuse("WebSocket-Key");
}

void TkztWSHandShakeServer::SetKey3(std::string_view ABytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Key3.clear();
  for (unsigned char c : ABytes) {
    Key3 += kHex[c >> 4];
    Key3 += kHex[c & 15];
  }
}

}  // namespace kzt
