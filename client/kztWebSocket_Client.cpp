#include "client/kztWebSocket_Client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "client/kztHTTP_Client.h"
#include "client/kztWebSocket_LoadBalancer_Message.h"
#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Codec.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdInterceptThrottler.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

namespace {

std::string WithLeadingSlash(const std::string& APath) {
  if (!APath.empty() && APath[0] == '/') return APath;
  return "/" + APath;
}

}  // namespace

// --- TkztWSOptionsClient ---

std::string TkztWSOptionsClient::GetParameters() const {
  return WithLeadingSlash(FParameters);
}

void TkztWSOptionsClient::SetParameters(const std::string& AValue) {
  FParameters = WithLeadingSlash(AValue);
}

void TkztWSOptionsClient::Assign(const TkztWSOptionsClient& ASource) {
  SetParameters(ASource.GetParameters());
  Origin = ASource.Origin;
  ValidateUTF8 = ASource.ValidateUTF8;
  CleanDisconnect = ASource.CleanDisconnect;
  RaiseDisconnectExceptions = ASource.RaiseDisconnectExceptions;
  FragmentedMessages = ASource.FragmentedMessages;
}

// --- TkztWSAuthenticationClient_Options ---

TkztWSAuthenticationClient_Options::TkztWSAuthenticationClient_Options()
    : FURL(std::make_unique<TkztWSAuthenticationClient_URL>()),
      FSession(std::make_unique<TkztWSAuthenticationClient_Session>()),
      FBasic(std::make_unique<TkztWSAuthenticationClient_Basic>()),
      FToken(std::make_unique<TkztWSAuthenticationClient_Token>()) {}

void TkztWSAuthenticationClient_Options::Assign(const TkztWSAuthentication_Options& ASource) {
  if (&ASource == this) return;
  TkztWSAuthentication_Options::Assign(ASource);
  auto* source = dynamic_cast<const TkztWSAuthenticationClient_Options*>(&ASource);
  if (!source) return;
  User = source->User;
  Password = source->Password;
  FSession->Assign(*source->FSession);
  FURL->Assign(*source->FURL);
  FBasic->Assign(*source->FBasic);
  FToken->Assign(*source->FToken);
}

// --- TkztWSLoadBalancerClient_Options ---

TkztWSLoadBalancerClient_Options::TkztWSLoadBalancerClient_Options()
    : FServers(std::make_unique<TStringList>()) {}

void TkztWSLoadBalancerClient_Options::Assign(const TkztWSLoadBalancerClient_Options& ASource) {
  if (&ASource == this) return;
  Enabled = ASource.Enabled;
  Host = ASource.Host;
  Port = ASource.Port;
  FServers->Assign(*ASource.FServers);
}

// ---------------------------------------------------------------------------
// The client side of one WebSocket link

namespace {

bool HoldsLineBreak(std::string_view AText) {
  return AText.find_first_of("\r\n") != std::string_view::npos;
}

void RefuseLineBreak(std::string_view AText, const char* AWhat) {
  if (HoldsLineBreak(AText)) throw TkztWSException(Format("%s holds CR or LF", AWhat));
}

// "Name: value" split at the first colon, both sides trimmed; false for a
// line without a colon.
bool SplitHeaderLine(const std::string& ALine, std::string& AName, std::string& AValue) {
  const size_t colon = ALine.find(':');
  if (colon == std::string::npos) return false;
  AName = Trim(std::string_view(ALine).substr(0, colon));
  AValue = Trim(std::string_view(ALine).substr(colon + 1));
  return true;
}

// Sixteen bytes from the kernel's generator, each uniform over 0 to 254.
std::string NewHandshakeKey() {
  std::string hex;
  static const char* const digits = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i)
    for (uint8_t b : kztNewMaskKey()) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
  return kztHexToBase64(hex);
}

// --- The little of HPACK the extended CONNECT answer needs: the status and
// the subprotocol. Huffman-coded strings are not decoded (they read empty).

bool HpackInt(const uint8_t*& AAt, const uint8_t* AEnd, int APrefix, uint64_t& AValue) {
  if (AAt >= AEnd) return false;
  const uint8_t mask = uint8_t((1u << APrefix) - 1);
  AValue = *AAt++ & mask;
  if (AValue < mask) return true;
  for (int shift = 0; shift <= 56; shift += 7) {
    if (AAt >= AEnd) return false;
    const uint8_t b = *AAt++;
    AValue += uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool HpackString(const uint8_t*& AAt, const uint8_t* AEnd, std::string& AText) {
  if (AAt >= AEnd) return false;
  const bool huffman = (*AAt & 0x80) != 0;
  uint64_t len = 0;
  if (!HpackInt(AAt, AEnd, 7, len) || len > uint64_t(AEnd - AAt)) return false;
  AText = huffman ? std::string() : std::string(reinterpret_cast<const char*>(AAt), size_t(len));
  AAt += len;
  return true;
}

// Static-table entries 8 to 14 are ":status" with these values.
const char* const kStaticStatus[] = {"200", "204", "206", "304", "400", "404", "500"};

std::vector<std::pair<std::string, std::string>> HpackDecode(const uint8_t* AAt,
                                                             const uint8_t* AEnd) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (AAt < AEnd) {
    const uint8_t b = *AAt;
    uint64_t index = 0;
    if (b & 0x80) {
      if (!HpackInt(AAt, AEnd, 7, index)) break;
      if (index >= 8 && index <= 14) fields.emplace_back(":status", kStaticStatus[index - 8]);
      continue;
    }
    if ((b & 0xe0) == 0x20) {  // dynamic table size update
      if (!HpackInt(AAt, AEnd, 5, index)) break;
      continue;
    }
    const int prefix = (b & 0x40) ? 6 : 4;
    if (!HpackInt(AAt, AEnd, prefix, index)) break;
    std::string name, value;
    if (index == 0) {
      if (!HpackString(AAt, AEnd, name)) break;
    } else if (index >= 8 && index <= 14) {
      name = ":status";
    }
    if (!HpackString(AAt, AEnd, value)) break;
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace

// --- TkztWSHandShakeClient ---

TkztWSHandShakeClient::TkztWSHandShakeClient(const std::vector<std::string>& ALines) {
  std::string name, value;
  for (const std::string& line : ALines) {
    if (kztMatchesMask(line, "HTTP/*")) {
      StatusLine = line;
      Redirect = false;
      // The status code is the token after the version.
      const size_t blank = line.find(' ');
      const std::string status =
          blank == std::string::npos ? std::string() : Trim(std::string_view(line).substr(blank));
      const std::string code = status.substr(0, status.find(' '));
      if (kztStartsText(code, "30")) {
        Redirect = true;
      } else if (code != "101") {
        throw Exception(std::string("Error Decoding Header: Switching Protocols") + " [" + line +
                        "]");
      }
      continue;
    }
    if (!SplitHeaderLine(line, name, value)) continue;
    if (Redirect) {
      if (IdSameText(name, "Location")) {
        Location = value;
        break;
      }
      continue;
    }
    if (IdSameText(name, "Upgrade")) {
      if (!kztMatchesMask(value, "*websocket"))
        throw TkztWSException("Error Decoding Header: Upgrade");
    } else if (IdSameText(name, "Connection")) {
      if (!kztMatchesMask(value, "*Upgrade*"))
        throw TkztWSException("Error Decoding Header: Upgrade");
    } else if (IdSameText(name, "Sec-WebSocket-Accept")) {
      Accept = value;
    } else if (IdSameText(name, "Sec-WebSocket-Protocol")) {
      FProtocols = value;
    } else if (IdSameText(name, "Sec-WebSocket-Extensions")) {
      FExtensions = value;
    }
  }
}

// --- TkztWSConnectionClient ---

TkztWSConnectionClient::TkztWSConnectionClient()
    : FOptions(std::make_unique<TkztWSOptionsClient>()),
      FAuthentication(std::make_unique<TkztWSAuthenticationClient_Options>()) {
  Specification = spRFC6455;
  Transport.store(trpRFC6455);
  Masked = true;
  GetExtensions().SetMode(appClient);
}

TkztWSConnectionClient::~TkztWSConnectionClient() = default;

std::string TkztWSConnectionClient::HostText() const {
  if (Host.find(':') != std::string::npos && (Host.empty() || Host[0] != '['))
    return "[" + Host + "]";
  return Host;
}

std::string TkztWSConnectionClient::HostAndPort() const {
  if (Port == 80 || Port == 443) return HostText();
  return HostText() + ":" + std::to_string(Port);
}

void TkztWSConnectionClient::DoInitialize(std::shared_ptr<TIdTCPConnection> ATCPConnection) {
  AssignTCPConnection(std::move(ATCPConnection));
  switch (Transport.load()) {
    case trpTCP:
      MarkEnabled();
      RaiseEnabled();
      return;
    case trpRFC8441:
      if (GetALPNProtocol() == "h2") return;  // the server speaks first
      Transport.store(trpRFC6455);
      break;
    default:
      break;
  }
  WriteHandshakeRequest();
}

void TkztWSConnectionClient::BuildHandshakeRequest() {
  const std::string path = FOptions->GetParameters();
  RefuseLineBreak(Host, "Host");
  RefuseLineBreak(path, "Path");
  RefuseLineBreak(FOptions->Origin, "Origin");
  RefuseLineBreak(Protocol, "Subprotocol");
  const TkztWSAuthenticationClient_Options& auth = *FAuthentication;
  if (auth.Enabled) {
    RefuseLineBreak(auth.User, "User");
    RefuseLineBreak(auth.Password, "Password");
    RefuseLineBreak(auth.GetToken().AuthName, "Token name");
    RefuseLineBreak(auth.GetToken().AuthToken, "Token");
  }
  FKey = NewHandshakeKey();
  TStringList& lines = GetHeadersResponse();
  lines.Clear();
  lines.Add("GET " + path + " HTTP/1.1");
  lines.Add("Host: " + HostAndPort());
  lines.Add("Upgrade: websocket");
  lines.Add("Connection: Upgrade");
  lines.Add("Sec-WebSocket-Key: " + FKey);
  lines.Add("Origin: " + (FOptions->Origin.empty() ? HostText() : FOptions->Origin));
  if (!Protocol.empty()) lines.Add("Sec-WebSocket-Protocol: " + Protocol);
  if (auth.Enabled) {
    if (auth.GetBasic().Enabled)
      lines.Add("Authorization: Basic " + kztEncodeBase64(auth.User + ":" + auth.Password, false));
    if (auth.GetToken().Enabled)
      lines.Add("Authorization: " + auth.GetToken().AuthName + " " + auth.GetToken().AuthToken);
  }
  std::vector<std::string> offers;
  GetExtensions().WriteHeader(offers);
  for (const std::string& offer : offers) lines.Add(offer);
  lines.Add("Sec-WebSocket-Version: 13");
}

void TkztWSConnectionClient::WriteHandshakeRequest() {
  FHandshakeThread.store(std::this_thread::get_id());
  struct TLeave {
    std::atomic<std::thread::id>& Id;
    ~TLeave() { Id.store(std::thread::id()); }
  } leave{FHandshakeThread};
  BuildHandshakeRequest();
  if (OnHandshake) OnHandshake(this, GetHeadersResponse());
  // The handler may have changed the lines: checked again as a whole.
  const TStringList& lines = GetHeadersResponse();
  for (const std::string& line : lines) RefuseLineBreak(line, "Header line");
  TIdTCPConnection* tcp = GetTCPConnection();
  if (!tcp || !tcp->IOHandler) throw EIdNotConnected("Not Connected");
  BeginTransportBuffer();
  try {
    for (const std::string& line : lines) WriteTransportLine(line);
    WriteTransportLine({});
    FlushTransportBuffer();
  } catch (...) {
    tcp->IOHandler->WriteBufferClear();
    throw;
  }
  EndTransportBuffer();
}

void TkztWSConnectionClient::DoHandshake() {
  GetHeadersRequest().Clear();
  FHandshakeThread.store(std::this_thread::get_id());
  struct TLeave {
    std::atomic<std::thread::id>& Id;
    ~TLeave() { Id.store(std::thread::id()); }
  } leave{FHandshakeThread};
  try {
    if (Transport.load() == trpRFC8441)
      ReadHTTP2Handshake();
    else
      ReadAnswer();
  } catch (...) {
    MarkFailed();
    throw;
  }
}

void TkztWSConnectionClient::ReadAnswer() {
  TIdTCPConnection* tcp = GetTCPConnection();
  if (!tcp || !tcp->IOHandler) throw EIdNotConnected("Not Connected");
  TIdIOHandler& io = *tcp->IOHandler;
  std::vector<std::string> lines;
  for (;;) {
    std::string line = io.ReadLn("\n", HandshakeTimeout, MaxAnswerLineLength);
    if (io.ReadLnTimedOut()) throw TkztWSException("Handshake Error: no answer in time");
    if (line.empty()) break;
    if (int32_t(lines.size()) >= MaxAnswerLines)
      throw TkztWSException("Handshake Error: answer too long");
    GetHeadersRequest().AddLine(line);
    lines.push_back(std::move(line));
  }
  CheckHandshakeAnswer(lines);
}

void TkztWSConnectionClient::ReadData(bool AMustBeMasked) {
  if (Disconnected.load() || CloseStarted()) {
    ClearInputBuffer();
    return;
  }
  TkztWSConnection_Indy::ReadData(AMustBeMasked);
}

void TkztWSConnectionClient::CheckHandshakeAnswer(const std::vector<std::string>& ALines) {
  FHandshake = std::make_unique<TkztWSHandShakeClient>(ALines);
  const TkztWSHandShakeClient& answer = *FHandshake;
  if (answer.Redirect && !answer.Location.empty()) {
    if (!OnRedirect) throw TkztWSException("Redirect to: " + answer.Location);
    // A copy: the handler may replace this connection.
    const std::string location = answer.Location;
    TkztWSOnRedirect handler = OnRedirect;
    MarkFailed();
    handler(this, location);
    return;
  }
  if (answer.Accept.empty() || answer.Accept != TkztWSHandshake::AcceptKey(FKey))
    throw TkztWSException("Handshake Error: Invalid Accept Key");
  const std::string& chosen = answer.GetProtocols();
  if (!Protocol.empty() || !chosen.empty()) {
    bool found = false;
    size_t at = 0;
    while (!found && at <= Protocol.size()) {
      size_t comma = Protocol.find(',', at);
      if (comma == std::string::npos) comma = Protocol.size();
      const std::string item = Trim(std::string_view(Protocol).substr(at, comma - at));
      found = !item.empty() && IdSameText(item, chosen);
      at = comma + 1;
    }
    if (!found) throw TkztWSException(Format("Protocol not supported %s.", chosen.c_str()));
  }
  Protocol = chosen;
  DecodeExtensions();
  MarkEnabled();
  RaiseEnabled();
}

void TkztWSConnectionClient::DecodeExtensions() {
  if (FHandshake) GetExtensions().DecodeExtensions(FHandshake->GetExtensions());
}

void TkztWSConnectionClient::ReadHTTP2Handshake() {
  // Frames arrive whole or in pieces; what one read brings beyond a frame is
  // kept in the input buffer for the next step.
  TIdTCPConnection* tcp = GetTCPConnection();
  if (!tcp || !tcp->IOHandler) throw EIdNotConnected("Not Connected");
  TIdIOHandler& io = *tcp->IOHandler;
  while (!GetEnabled()) {
    if (io.InputBuffer.Size() < 9) return;  // more to come
    TBytes head(9);
    for (size_t i = 0; i < 9; ++i) head[i] = io.InputBuffer.PeekByte(i);
    const uint32_t length = (uint32_t(head[0]) << 16) | (uint32_t(head[1]) << 8) | head[2];
    const uint8_t type = head[3], flags = head[4];
    if (length > uint32_t(MaxHTTP2HandshakeFrame))
      throw TkztWSException("Error reading Frame: too large.");
    if (io.InputBuffer.Size() < 9 + length) return;
    head.clear();
    io.InputBuffer.ExtractToBytes(head, 9, true);
    TBytes payload;
    if (length) io.InputBuffer.ExtractToBytes(payload, length, true);
    RecBytes += int64_t(9 + length);
    if (type == 0x4) {            // SETTINGS
      if (flags & 0x1) continue;  // the acknowledgement of ours
      bool connect = false;
      for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const uint16_t id = uint16_t((payload[at] << 8) | payload[at + 1]);
        const uint32_t value = (uint32_t(payload[at + 2]) << 24) |
                               (uint32_t(payload[at + 3]) << 16) |
                               (uint32_t(payload[at + 4]) << 8) | payload[at + 5];
        if (id == 0x8) connect = value == 1;
      }
      if (!connect) throw TkztWSException("Error reading Frame Settings: connect is not enabled.");
      WriteHTTP2ConnectRequest();
    } else if (type == 0x1) {  // HEADERS
      size_t begin = 0, end = payload.size();
      if (flags & 0x8) {  // padded
        if (payload.empty() || payload[0] >= payload.size())
          throw TkztWSException("Error reading Frame Headers: status <> 200");
        end -= payload[0];
        begin = 1;
      }
      if (flags & 0x20) begin += 5;  // priority
      std::string status, protocol;
      if (begin <= end)
        for (auto& [name, value] : HpackDecode(payload.data() + begin, payload.data() + end)) {
          if (name == ":status") status = value;
          if (name == "sec-websocket-protocol") protocol = value;
        }
      if (status != "200") throw TkztWSException("Error reading Frame Headers: status <> 200");
      Protocol = protocol;
      MarkEnabled();
      RaiseEnabled();
    } else {
      throw TkztWSException("Invalid Frame Type.");
    }
  }
}

void TkztWSConnectionClient::WriteHTTP2ConnectRequest() {
  TStringList& lines = GetHeadersResponse();
  lines.Clear();
  lines.Add(":method = CONNECT");
  lines.Add(":protocol = websocket");
  lines.Add(":scheme = https");
  lines.Add(":path = " + FOptions->GetParameters());
  lines.Add(":authority = " + HostAndPort());
  lines.Add("origin = " + (FOptions->Origin.empty() ? HostText() : FOptions->Origin));
  if (!Protocol.empty()) lines.Add("sec-websocket-protocol = " + Protocol);
  const TkztWSAuthenticationClient_Options& auth = *FAuthentication;
  if (auth.Enabled) {
    if (auth.GetBasic().Enabled)
      lines.Add("Authorization: Basic " + kztEncodeBase64(auth.User + ":" + auth.Password, false));
    if (auth.GetToken().Enabled)
      lines.Add("Authorization: " + auth.GetToken().AuthName + " " + auth.GetToken().AuthToken);
  }
  std::vector<std::string> offers;
  GetExtensions().WriteHeader(offers);
  const std::string prefix = "Sec-WebSocket-Extensions:";
  for (const std::string& offer : offers)
    lines.Add(kztStartsText(offer, prefix)
                  ? "sec-websocket-extensions =" + offer.substr(prefix.size())
                  : offer);
  lines.Add("sec-webSocket-version = 13");
  if (OnHandshake) OnHandshake(this, GetHeadersResponse());
}

void TkztWSConnectionClient::MarkEnabled() {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    SetEnabled(true);
  }
  FStateChanged.notify_all();
}

void TkztWSConnectionClient::MarkFailed() {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FHandshakeFailed.store(true);
  }
  FStateChanged.notify_all();
}

void TkztWSConnectionClient::RaiseEnabled() {
  TkztWSClientNotifyEvent handler = OnEnabled;
  if (handler) handler(this);
}

bool TkztWSConnectionClient::WaitForHandshake(int32_t ATimeout) {
  std::unique_lock<std::mutex> lock(FStateLock);
  FStateChanged.wait_for(lock, std::chrono::milliseconds(std::max(ATimeout, 0)), [this] {
    return GetEnabled() || FHandshakeFailed.load() || Disconnected.load() || CloseStarted();
  });
  return GetEnabled();
}

void TkztWSConnectionClient::AwaitHandshake() {
  if (GetEnabled() || Disconnected.load()) return;
  // The thread doing the handshake cannot wait for its own end.
  if (FHandshakeThread.load() == std::this_thread::get_id() || !WaitForHandshake(HandshakeTimeout))
    throw TkztWSException("Handshake not completed.");
}

void TkztWSConnectionClient::DoClose(const std::string& AMessage, int32_t ACloseCode) {
  if (!FBeforeDisconnect.exchange(true)) {
    TkztWSClientNotifyEvent handler = OnBeforeDisconnect;
    if (handler) handler(this);
  }
  struct TWake {
    TkztWSConnectionClient& C;
    ~TWake() {
      { std::lock_guard<std::mutex> lock(C.FStateLock); }
      C.FStateChanged.notify_all();
    }
  } wake{*this};
  TkztWSConnection_Indy::DoClose(AMessage, ACloseCode);
}

void TkztWSConnectionClient::SendClose(int32_t ACloseCode) {
  // Before the 101 answer the server reads no frames: the link is just dropped.
  if (!GetEnabled()) return;
  TkztWSConnection_Indy::SendClose(ACloseCode);
}

void TkztWSConnectionClient::SendPing(const std::string& AText) {
  AwaitHandshake();
  TkztWSConnection_Indy::SendPing(AText);
}

void TkztWSConnectionClient::SendText(const std::string& AText, int32_t ASize,
                                      TwsStreaming AStreaming) {
  AwaitHandshake();
  TkztWSConnection_Indy::SendText(AText, ASize, AStreaming);
}

void TkztWSConnectionClient::SendStream(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) {
  AwaitHandshake();
  TkztWSConnection_Indy::SendStream(AStream, ASize, AStreaming);
}

// ---------------------------------------------------------------------------
// The WebSocket client component

namespace {

std::string LowerCase(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return AText;
}

// Holds a lock; on the main thread it keeps the main-thread calls running
// meanwhile, so a road waiting on the main thread (a synchronised handshake
// event) is never deadlocked by a road waiting here.
class TRoadGuard {
 public:
  explicit TRoadGuard(std::mutex& ALock) : FLock(ALock) {
    if (MainThread::Installed() && MainThread::IsMainThread()) {
      while (!FLock.try_lock()) MainThread::Pump(1);
    } else {
      FLock.lock();
    }
  }
  ~TRoadGuard() { FLock.unlock(); }
  TRoadGuard(const TRoadGuard&) = delete;
  TRoadGuard& operator=(const TRoadGuard&) = delete;

 private:
  std::mutex& FLock;
};

}  // namespace

TkztWSClient::TkztWSClient()
    : FOptions(std::make_unique<TkztWSOptionsClient>()),
      FAuthentication(std::make_unique<TkztWSAuthenticationClient_Options>()),
      FLoadBalancer(std::make_unique<TkztWSLoadBalancerClient_Options>()),
      FProxy(std::make_unique<TkztWSProxy_Options>()),
      FQueueOptions(std::make_unique<TkztWSQueueOptions>()) {
  Port = 80;
  TLS = false;
  GetExtensions().SetMode(appClient);
  GetWatchDog().Interval = 10;
  FAuthentication->GetURL().Enabled = true;
}

TkztWSClient::~TkztWSClient() {
  ShutdownClient();
}

void TkztWSClient::ShutdownClient() {
  // No event, report or timer reaches this object from here on.
  Destroying();
  ShutdownDelivery();
  JoinTasks(true);
  std::shared_ptr<TkztWSCustomClient> tcp;
  std::shared_ptr<TkztWSConnectionClient> connection;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    tcp = std::move(FTCPClient);
    connection = std::move(FWSConnection);
  }
  if (tcp) {
    try {
      tcp->Disconnect(false);  // ends the read thread (not waited for on itself)
    } catch (...) {
    }
  }
  // The handlers of both check the alive token, expired by now: a
  // connection the application still holds never calls back in here.
}

TkztWSSpecifications& TkztWSClient::GetSpecifications() {
  TkztWSSpecifications& specifications = TkztWSComponent::GetSpecifications();
  specifications.GetDrafts().Hixie76 = false;
  return specifications;
}

std::shared_ptr<TkztWSConnectionClient> TkztWSClient::GetConnection() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FWSConnection;
}

std::shared_ptr<TkztWSCustomClient> TkztWSClient::GetTCPClient() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTCPClient;
}

bool TkztWSClient::GetActive() {
  if (IsDesigning() || IsLoading()) return FActive.load();
  return GetConnection() != nullptr;
}

void TkztWSClient::SetActive(bool AValue) {
  if (IsDestroying()) return;
  if (IsDesigning() || IsLoading()) {
    FActive.store(AValue);
    return;
  }
  if (AValue) {
    FRedirects.store(0);
    ConnectRoad();
  } else {
    DisconnectRoad();
  }
}

void TkztWSClient::Loaded() {
  TkztWSComponent_Client_Indy::Loaded();
  const bool stored = FActive.load();
  if (stored != GetActive()) SetActive(stored);
}

// --- Connect road

void TkztWSClient::SetupTLS() {
  if (TLS) throw TkztWSException("TLS is not available in this build.");
}

bool TkztWSClient::DoLoadBalancerLookup() {
  // The balancer's answer.
  try {
    TkztIdHTTP http;
    http.SetProxy(*FProxy);
    http.SetTLSOptions(GetTLSOptions());
    http.ReadTimeout = 10000;
    const std::string url = std::string(TLS ? "https" : "http") + "://" + FLoadBalancer->Host +
                            ":" + std::to_string(FLoadBalancer->Port) + "/" + kztLBClientGetBinding;
    const std::string answer = http.Get(url);
    if (!answer.empty()) {
      TkztWSLoadBalancerServerBinding binding;
      binding.Read(answer);
      Host = binding.Host;
      Port = binding.Port;
      TLS = binding.SSL;
      return true;
    }
  } catch (const std::exception& E) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, E.what());
  }
  // The balancer gave nothing: a random entry of the server list; entries
  // that are no "protocol:host:port" are skipped.
  const TStringList& servers = FLoadBalancer->GetServers();
  if (servers.Count() == 0) return false;
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, servers.Count() - 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string host;
    int32_t port = 0;
    bool tls = false;
    if (kztParseWSAddress(servers[pick(random)], host, port, tls)) {
      Host = host;
      Port = port;
      TLS = tls;
      return true;
    }
  }
  return false;
}

void TkztWSClient::SetupProxy(TkztWSCustomClient& AClient) {
  const TkztWSProxy_Options& options = *FProxy;
  std::unique_ptr<TIdCustomTransparentProxy> proxy;
  if (options.ProxyType == pxyHTTP) {
    auto http = std::make_unique<TIdConnectThroughHttpProxy>();
    http->Enabled = true;
    proxy = std::move(http);
  } else {
    auto socks = std::make_unique<TIdSocksInfo>();
    socks->Version = options.ProxyType == pxySocks4    ? svSocks4
                     : options.ProxyType == pxySocks4A ? svSocks4A
                                                       : svSocks5;
    // SOCKS 4 and 4A send the user name as their user id; SOCKS 5 signs in
    // with user name and password when a user name is set.
    socks->Authentication =
        socks->Version == svSocks5 && !options.Username.empty() ? saUsernamePassword
                                                                : saNoAuthentication;
    proxy = std::move(socks);
  }
  proxy->Host = options.Host;
  proxy->Port = static_cast<TIdPort>(options.Port);
  proxy->Username = options.Username;
  proxy->Password = options.Password;
  AClient.Proxy = std::move(proxy);
  AClient.TransparentProxy = AClient.Proxy.get();
}

void TkztWSClient::SetupIntercepts(TkztWSCustomClient& AClient) {
  // The throttle comes first, so the log writes bytes as they reach the wire.
  std::shared_ptr<TIdConnectionIntercept> chain;
  const TkztWSLogFile& logOptions = GetLogFile();
  if (logOptions.Enabled) {
    auto log = std::make_shared<TkztWSIdLogFileClient>();
    log->Filename = logOptions.FileName;
    log->UnMaskFrames.store(logOptions.UnMaskFrames);
    log->SetActive(true);  // raises when the file cannot be opened
    chain = log;
  }
  const TkztWSThrottle& throttleOptions = GetThrottle();
  if (throttleOptions.Enabled && throttleOptions.BitsPerSec > 0) {
    auto throttle = std::make_shared<TIdInterceptThrottler>();
    throttle->SetBitsPerSec(throttleOptions.BitsPerSec);
    throttle->Intercept = chain;
    chain = throttle;
  }
  if (!chain) return;
  if (!AClient.IOHandler) AClient.IOHandler = std::make_shared<TIdIOHandlerStack>();
  AClient.IOHandler->Intercept = chain;
}

bool TkztWSClient::DoAuthentication() {
  if (FAuthentication->GetSession().Enabled)
    throw TkztWSException("Session authentication is not available in this build.");
  // Basic and static tokens travel in the upgrade request.
  return true;
}

void TkztWSClient::OnAuthTokenEvent(const std::string& ATokenType, const std::string& AToken,
                                    const std::string& AData) {
  if (AToken.empty()) {
    OnAuthTokenErrorEvent("OAuth Error", "Token is empty", AData);
    return;
  }
  TkztWSAuthenticationClient_Token& token = FAuthentication->GetToken();
  token.AuthName = ATokenType;
  token.AuthToken = AToken;
  std::shared_ptr<TkztWSCustomClient> tcp = GetTCPClient();
  if (!tcp || tcp->Connected() || IsDestroying()) return;
  // A failed connect goes back to the provider that reported the token.
  FConnecting.store(true);
  try {
    tcp->Connect();
  } catch (...) {
    FConnecting.store(false);
    throw;
  }
  FConnecting.store(false);
}

void TkztWSClient::OnAuthTokenErrorEvent(const std::string& AError,
                                         const std::string& ADescription, const std::string&) {
  const std::string text = Trim(AError + " " + ADescription);
  ReportException(GetConnection(), text, std::make_exception_ptr(TkztWSException(text)));
}

void TkztWSClient::ConnectRoad() {
  TkztWSComponent_WSClient::SetActive(true);
  TRoadGuard road(FRoadLock);
  if (IsDestroying()) return;
  try {
    if (auto current = GetTCPClient(); current && current->Connected()) return;
    StopHeartBeatTimeoutTimer();
    StopHeartBeatTimer();
    // The previous TCP client goes; its read thread has ended or ends now
    // (when this road runs on it, it ends once the running handler returns).
    std::shared_ptr<TkztWSCustomClient> previous;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      previous = std::move(FTCPClient);
    }
    if (previous) {
      try {
        previous->Disconnect(false);
      } catch (...) {
      }
    }
    if (OnBeforeConnect) OnBeforeConnect(this);
    SetupTLS();
    // A server found there may ask for TLS: its set-up runs again, so the
    // link never goes out plain to a TLS server.
    if (FLoadBalancer->Enabled && DoLoadBalancerLookup()) SetupTLS();

    auto tcp = std::make_shared<TkztWSCustomClient>();
    tcp->Host = Host;
    tcp->Port = TIdPort(Port);
    tcp->UseNagle = UseNagle;
    tcp->SetIPVersion(IPVersion);
    tcp->ConnectTimeout = ConnectTimeout;
    tcp->ReadTimeout =
        (!GetSpecifications().RFC6455 && ReadTimeout == -1 && GetTLSOptions().Version == tls1_3)
            ? 100
            : ReadTimeout;
    tcp->BoundPortMin = BoundPortMin;
    tcp->BoundPortMax = BoundPortMax;
    tcp->LingerState = LingerState;
    if (FProxy->Enabled) SetupProxy(*tcp);
    SetupIntercepts(*tcp);
    WatchDogEnabled.store(GetWatchDog().Enabled);
    if (FAuthentication->Enabled && !DoAuthentication()) return;

    // The handlers hold the TCP client weakly (it owns them), and the
    // component through its alive token: a TCP client kept alive by a
    // connection the application holds never calls into a freed component.
    std::weak_ptr<TkztWSCustomClient> weak = tcp;
    const std::weak_ptr<int> alive = AliveToken();
    tcp->OnConnected = [this, weak, alive] {
      if (alive.expired()) return;
      if (auto self = weak.lock()) OnTCPClientConnectedEvent(self);
    };
    tcp->OnStatus = [this, alive](TIdStatus AStatus, const std::string&) {
      if (!alive.expired() && AStatus == hsDisconnected) OnTCPClientDisconnectedEvent();
    };
    tcp->OnRead = [this, alive] {
      if (!alive.expired()) OnReadEvent();
    };
    tcp->OnThread = [this, alive] {
      if (!alive.expired()) OnThreadEvent();
    };
    tcp->OnReadException = [this, alive](const Exception& E) {
      if (!alive.expired()) OnReadExceptionEvent(E);
    };
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      FTCPClient = tcp;
    }
    // With a token provider the road ends here: its token event connects.
    const TkztWSAuthenticationClient_Token& token = FAuthentication->GetToken();
    TkztHTTPComponentClientAuthToken_Base* provider =
        FAuthentication->Enabled && token.Enabled ? (token.OAuth ? token.OAuth : token.JWT)
                                                  : nullptr;
    if (provider) {
      provider->SetOnAuthToken([this, alive](TkztHTTPComponentClientAuthToken_Base*,
                                             const std::string& AType, const std::string& AToken,
                                             const std::string& AData) {
        if (!alive.expired()) OnAuthTokenEvent(AType, AToken, AData);
      });
      provider->SetOnAuthTokenError([this, alive](TkztHTTPComponentClientAuthToken_Base*,
                                                  const std::string& AError,
                                                  const std::string& ADescription,
                                                  const std::string& AData) {
        if (!alive.expired()) OnAuthTokenErrorEvent(AError, ADescription, AData);
      });
      provider->Start();
      return;
    }
    FConnecting.store(true);
    tcp->Connect();
    FConnecting.store(false);
  } catch (const std::exception& E) {
    if (IsDestroying()) return;
    FConnecting.store(false);
    ReportException(GetConnection(), E.what(), std::current_exception());
    if (WatchDogEnabled.load()) StartWatchDogTimer();
  }
}

void TkztWSClient::OnTCPClientConnectedEvent(
    const std::shared_ptr<TkztWSCustomClient>& ATCPClient) {
  FConnecting.store(false);
  if (IsDestroying()) return;
  if (TIdSocketHandle* binding = ATCPClient->Binding()) {
    if (WriteTimeout > 0) IdSetSendTimeout(binding->Handle(), WriteTimeout);
    if (GetTCPKeepAlive().Enabled)
      IdSetKeepAlive(binding->Handle(), true, GetTCPKeepAlive().Time, GetTCPKeepAlive().Interval);
  }
  auto connection = std::make_shared<TkztWSConnectionClient>();
  connection->Specification = spRFC6455;
  TkztWSSpecifications& specifications = GetSpecifications();
  connection->Transport.store(specifications.RFC8441   ? trpRFC8441
                              : specifications.RFC6455 ? trpRFC6455
                                                       : trpTCP);
  connection->SetExtensions(GetExtensions());
  connection->Masked = true;
  connection->Protocol = SupportedProtocols();
  connection->Host = ATCPClient->Host;
  connection->Port = ATCPClient->Port;
  connection->SetOptions(*FOptions);
  connection->ValidateUTF8 = FOptions->ValidateUTF8;
  connection->CleanDisconnect = FOptions->CleanDisconnect;
  connection->RaiseDisconnectExceptions = FOptions->RaiseDisconnectExceptions;
  connection->FragmentedMessages = ConnectionFragmentedMessages();
  connection->SetQueueOptions(*FQueueOptions);
  connection->SetAuthentication(*FAuthentication);
  if (ConnectTimeout > 0) connection->HandshakeTimeout = ConnectTimeout;

  // The connection's handlers hold it weakly (it owns them) and the
  // component through its alive token, as the TCP client's do.
  const std::weak_ptr<int> alive = AliveToken();
  std::weak_ptr<TkztWSConnectionClient> weak = connection;
  connection->OnHandshake = [this, weak, alive](TkztWSConnection*, TStringList&) {
    if (alive.expired()) return;
    if (auto self = weak.lock(); self && !IsDestroying()) NotifyHandshake(self);
  };
  connection->OnMessage = [this, weak, alive](TkztWSConnection*, const std::string& AText) {
    if (alive.expired()) return;
    auto self = weak.lock();
    if (!self || IsDestroying()) return;
    self->SetMsgReceived(AText);
    DispatchMessage(self);
  };
  connection->OnBinary = [this, weak, alive](TkztWSConnection*, TMemoryStream& AStream) {
    if (alive.expired()) return;
    auto self = weak.lock();
    if (!self || IsDestroying()) return;
    TMemoryStream& received = self->GetMsgBinaryReceived();
    received.SetSize(0);
    AStream.SetPosition(0);
    received.CopyFrom(AStream, AStream.GetSize());
    received.SetPosition(0);
    DispatchBinary(self);
  };
  connection->OnFragmented = [this, weak, alive](TkztWSConnection*, TMemoryStream& AStream,
                                                 TOpcode AOpCode, bool AContinuation) {
    if (alive.expired()) return;
    auto self = weak.lock();
    if (!self || IsDestroying()) return;
    DispatchFragmented(self, AStream, AOpCode, AContinuation);
  };
  connection->OnEnabled = [this, weak, alive](TkztWSConnectionClient*) {
    if (alive.expired()) return;
    auto self = weak.lock();
    if (!self || IsDestroying()) return;
    FRedirects.store(0);
    DispatchConnect(self);
  };
  connection->OnBeforeDisconnect = [this, alive](TkztWSConnectionClient*) {
    if (alive.expired() || IsDestroying()) return;
    StopHeartBeatTimeoutTimer();
    StopHeartBeatTimer();
    StopReadThread();
  };
  connection->OnRedirect = [this, alive](TkztWSConnectionClient*, const std::string& ALocation) {
    if (!alive.expired()) OnClientRedirectEvent(ALocation);
  };
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FWSConnection = connection;
  }
  try {
    connection->DoInitialize(ATCPClient);
    StartHeartBeatTimer();
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

// --- Read thread handlers

void TkztWSClient::OnThreadEvent() {
  auto connection = GetConnection();
  if (!connection) return;
  const TkztWSQueueOptions& queues = *FQueueOptions;
  if (queues.Text().Level == qmNone && queues.Binary().Level == qmNone &&
      queues.Ping().Level == qmNone)
    return;
  try {
    FlushConnectionQueues(connection.get());
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

void TkztWSClient::OnReadEvent() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection || connection->Disconnected.load()) return;
  // A handler may free this component; the token tells.
  const std::weak_ptr<int> alive = AliveToken();
  FReadingThread.store(true);
  try {
    connection->ReadData(false);
  } catch (const EIdSilentException&) {
    // A quiet close: the read thread ends and reports it by its own rule.
    if (!alive.expired()) FReadingThread.store(false);
    throw;
  } catch (const std::exception& E) {
    if (alive.expired()) return;
    FReadingThread.store(false);
    ReportException(connection, E.what(), std::current_exception());
    return;
  }
  if (alive.expired()) return;
  FReadingThread.store(false);
}

void TkztWSClient::OnReadExceptionEvent(const Exception& AException) {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  const bool silent = dynamic_cast<const EIdSilentException*>(&AException) != nullptr;
  if (!silent || FOptions->RaiseDisconnectExceptions)
    ReportException(connection, AException.Message,
                    std::make_exception_ptr(Exception(AException.Message)));
  if (!connection) return;
  connection->ClearInputBuffer();
  if (std::string_view(AException.ClassName()) != "EIdClosedSocket") DispatchDisconnect(connection);
}

void TkztWSClient::StopReadThread() {
  if (IsDestroying()) return;
  if (auto connection = GetConnection()) connection->MustDisconnect.store(true);
  auto tcp = GetTCPClient();
  if (!tcp) return;
  TkztTCPReadThread* thread = tcp->GetTCPRead();
  if (!thread->Terminated()) thread->Terminate();
  if (thread->IsCurrentThread()) return;
  if (FReadingThread.load()) {
    // The read step may be waiting for this very thread (a handler on the
    // main thread): a short wait, then the disconnect wakes it.
    for (int i = 0; i < 10 && FReadingThread.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  thread->WaitFor();
}

// --- Disconnect road

void TkztWSClient::DisconnectRoad() {
  TRoadGuard road(FRoadLock);
  if (IsDestroying()) return;
  WatchDogEnabled.store(false);
  auto connection = GetConnection();
  auto tcp = GetTCPClient();
  if (!connection || FDisconnecting.load()) {
    StopWatchDogTimer();
    // A TCP link without a connection (none yet, or a connect that failed
    // half-way) is dropped as well.
    if (tcp && !connection) {
      try {
        tcp->Disconnect(false);
      } catch (...) {
      }
    }
    return;
  }
  try {
    if (FOptions->CleanDisconnect) connection->Close();
  } catch (...) {
    // The peer may be gone; the socket is dropped below either way.
  }
  StopHeartBeatTimeoutTimer();
  StopHeartBeatTimer();
  StopReadThread();
  if (!tcp) return;
  const bool released = FReadingThread.load() && MainThread::IsMainThread();
  if (released) ReleaseEventWaiters();
  try {
    if (tcp->IOHandler) {
      tcp->IOHandler->WriteBufferClear();
      tcp->IOHandler->InputBuffer.Clear();
    }
    tcp->Disconnect(false);
  } catch (const std::exception& E) {
    ReportException(connection, E.what(), std::current_exception());
  }
  if (released) ResumeEventWaits();
  // A link the peer had closed already reports no status: dispatched here.
  DispatchDisconnect(connection);
}

void TkztWSClient::OnTCPClientDisconnectedEvent() {
  if (IsDestroying()) return;
  if (auto connection = GetConnection()) DispatchDisconnect(connection);
}

void TkztWSClient::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (!AConnection) return;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FWSConnection.get() != AConnection.get()) return;  // dispatched already
    FWSConnection.reset();
  }
  FDisconnecting.store(true);
  try {
    TkztWSComponent_Client_Indy::DispatchDisconnect(AConnection);
  } catch (...) {
  }
  FDisconnecting.store(false);
}

void TkztWSClient::InvokeOnDisconnect(TkztWSConnection* AConnection, int32_t ACode) {
  if (IsDestroying()) return;
  StopHeartBeatTimeoutTimer();
  StopHeartBeatTimer();
  TkztWSComponent_Client_Indy::InvokeOnDisconnect(AConnection, ACode);
  if (WatchDogEnabled.load()) StartWatchDogTimer();
}

// --- Redirects

void TkztWSClient::OnClientRedirectEvent(const std::string& ALocation) {
  if (IsDestroying()) return;
  if (FRedirects.fetch_add(1) >= MaxRedirects)
    throw TkztWSException("Too many redirects: " + ALocation);
  // Followed on a thread of its own: the old link's read thread (running
  // this handler) is stopped and joined there, never freed under its feet.
  RunTask([this, ALocation] {
    Disconnect(10000);
    if (IsDestroying()) return;
    try {
      SetURL(ALocation);
    } catch (const std::exception& E) {
      ReportException(nullptr, E.what(), std::current_exception());
      return;
    }
    ConnectRoad();
  });
}

// --- Operations

void TkztWSClient::SetURL(const std::string& AURL) {
  std::string protocol, host, port, path, params;
  kztParseURL(AURL, &protocol, &host, &port, &path, &params);
  protocol = LowerCase(protocol);
  Host = host;
  TLS = protocol == "wss" || protocol == "tcps";
  Port = port.empty() ? (TLS ? 443 : 80) : StrToInt(port);
  GetSpecifications().RFC6455 = !(protocol == "tcp" || protocol == "tcps");
  FOptions->SetParameters(params.empty() ? path : path + "?" + params);
}

void TkztWSClient::JoinTasks(bool AAll) {
  std::vector<TTask> finished;
  {
    std::lock_guard<std::mutex> lock(FTasksLock);
    if (AAll) FTasksClosed = true;
    for (auto it = FTasks.begin(); it != FTasks.end();) {
      if (AAll || it->Done->load()) {
        finished.push_back(std::move(*it));
        it = FTasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TTask& task : finished) {
    if (task.Thread.get_id() == std::this_thread::get_id())
      task.Thread.detach();  // the component is freed by its own task
    else if (task.Thread.joinable())
      task.Thread.join();
  }
}

void TkztWSClient::RunTask(std::function<void()> AMethod) {
  JoinTasks(false);
  std::lock_guard<std::mutex> lock(FTasksLock);
  if (FTasksClosed) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([AMethod = std::move(AMethod), done] {
    try {
      AMethod();
    } catch (...) {
    }
    done->store(true);
  });
  FTasks.push_back({std::move(thread), done});
}

void TkztWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart.store(true);
  RunTask([this] {
    if (IsDestroying()) return;
    EnterLock();
    try {
      SetActive(true);
    } catch (...) {
    }
    LeaveLock();
  });
}

void TkztWSClient::Stop() {
  if (IsDestroying()) return;
  RunTask([this] {
    if (IsDestroying()) return;
    EnterLock();
    try {
      SetActive(false);
    } catch (...) {
    }
    LeaveLock();
  });
}

bool TkztWSClient::Connect(int32_t ATimeout) {
  SetActive(true);
  if (ATimeout <= 0) return false;
  if (!FConnecting.load() && !GetConnection()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  while (std::chrono::steady_clock::now() < deadline && !IsDestroying()) {
    auto connection = GetConnection();
    if (connection && connection->GetEnabled()) return true;
    if (!connection && !FConnecting.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool TkztWSClient::Disconnect(int32_t ATimeout) {
  SetActive(false);
  if (ATimeout <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  for (;;) {
    if (!GetConnection()) return true;
    if (std::chrono::steady_clock::now() >= deadline || IsDestroying()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TkztWSClient::Connected() {
  auto tcp = GetTCPClient();
  try {
    return tcp && tcp->Connected();
  } catch (...) {
    return false;
  }
}

void TkztWSClient::DoPing(TkztWSConnectionClient& AConnection, const std::string& AText) {
  AConnection.Ping(AText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : AText);
}

void TkztWSClient::Ping(const std::string& AText) {
  auto connection = GetConnection();
  if (!connection) return;
  try {
    DoPing(*connection, AText);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

bool TkztWSClient::Ping(int32_t ATimeout, const std::string& AText) {
  auto connection = GetConnection();
  if (!connection) return false;
  try {
    return connection->Ping(AText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : AText,
                            ATimeout);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
    return false;
  }
}

void TkztWSClient::WriteData(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) {
  auto connection = GetConnection();
  if (!connection) return;
  try {
    connection->WriteData(AText, ASize, AStreaming);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

void TkztWSClient::WriteData(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) {
  auto connection = GetConnection();
  if (!connection) return;
  try {
    connection->WriteData(AStream, ASize, AStreaming);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
  }
}

std::string TkztWSClient::WriteAndWaitData(const std::string& AText, int32_t ATimeOut) {
  auto connection = GetConnection();
  if (!connection) return {};
  try {
    return connection->WriteAndWaitData(AText, ATimeOut);
  } catch (const std::exception& E) {
    ReportError(connection, E.what());
    return {};
  }
}

// --- Heartbeat and watchdog

void TkztWSClient::HeartBeatTick() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection || connection->Disconnected.load()) return;
  bool handled = false;
  if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
  if (handled) return;
  // No subprotocol or API object of this library sends its own heartbeat.
  DoPing(*connection, {});
  StartHeartBeatTimeoutTimer();
}

void TkztWSClient::CheckHeartBeatTimeouts() {
  if (IsDestroying()) return;
  auto connection = GetConnection();
  if (!connection) return;
  const int32_t interval = GetHeartBeat().Interval, timeout = GetHeartBeat().Timeout;
  const TDateTime lastPing = connection->LastPing.load(), lastPong = connection->LastPong.load();
  if (lastPong != 0 && SecondsBetween(lastPong, lastPing) < timeout) {
    connection->FirstPing.store(0);
    return;
  }
  const TDateTime now = Now();
  const bool exceeded =
      (interval >= timeout && SecondsBetween(lastPing, now) >= timeout) ||
      (timeout >= interval && SecondsBetween(connection->FirstPing.load(), now) >= timeout);
  if (!exceeded) return;
  StopHeartBeatTimeoutTimer();
  ReportException(connection, "HeartBeat Timeout exceeded.", nullptr);
}

void TkztWSClient::HeartBeatException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::HeartBeatTimeoutException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::WatchDogException(const std::exception& E) {
  ReportException(GetConnection(), E.what(), nullptr);
}

void TkztWSClient::WatchDogTick() {
  if (IsDestroying() || FConnecting.load()) return;
  const int32_t attempts = GetWatchDog().Attempts;
  if (attempts >= 1 && GetWatchDogAttempts() >= attempts) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (GetNotifyEvents() != neNoSync && !FThreadStart.load()) {
      if (!GetActive())
        kztQueueToMainThread(
            [this] {
              try {
                SetActive(true);
              } catch (const std::exception& E) {
                ReportException(nullptr, E.what(), std::current_exception());
              }
            },
            AliveToken());
    } else if (!GetConnection()) {
      Start();
    }
  }
  TkztWSComponent_Client_Indy::WatchDogTick();
}

}  // namespace kzt
