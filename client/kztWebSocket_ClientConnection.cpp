// The client side of one WebSocket link: the opening handshake (HTTP/1.1 and
// the extended CONNECT over HTTP/2) and the client connection.
#include "client/kztWebSocket_Client.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Codec.h"
#include "core/kztWebSocket_RFC8441AnswerReader.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

// ---------------------------------------------------------------------------
// The client side of one WebSocket link

namespace {

void RefuseLineBreak(std::string_view AText, const char* AWhat) {
  if (kztHoldsLineBreak(AText)) throw TkztWSException(Format("%s holds CR or LF", AWhat));
}

// "Name: value" split at the first colon, both sides trimmed; false for a
// line without a colon.
bool SplitHeaderLine(const std::string& ALine, std::string& AName, std::string& AValue) {
  const size_t colon = ALine.find(':');
  if (colon == std::string::npos) return false;
  AName = kztTrim(std::string_view(ALine).substr(0, colon));
  AValue = kztTrim(std::string_view(ALine).substr(colon + 1));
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
      const std::string status = blank == std::string::npos
                                     ? std::string()
                                     : std::string(kztTrim(std::string_view(line).substr(blank)));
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
    const bool found = kztFindListItem(Protocol, ',', [&](std::string_view AItem) {
      return IdSameText(std::string(AItem), chosen);
    });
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
    TBytes bytes(std::min<size_t>(io.InputBuffer.Size(), kztRFC8441FrameHeadSize));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = io.InputBuffer.PeekByte(i);
    const std::optional<TkztRFC8441FrameHead> head = kztRFC8441ReadFrameHead(bytes);
    if (!head) return;  // more to come
    if (head->Length > uint32_t(MaxHTTP2HandshakeFrame))
      throw TkztWSException("Error reading Frame: too large.");
    if (io.InputBuffer.Size() < kztRFC8441FrameHeadSize + head->Length) return;
    bytes.clear();
    io.InputBuffer.ExtractToBytes(bytes, kztRFC8441FrameHeadSize, true);
    TBytes payload;
    if (head->Length) io.InputBuffer.ExtractToBytes(payload, head->Length, true);
    RecBytes += int64_t(kztRFC8441FrameHeadSize + head->Length);
    if (head->Type == kztRFC8441FrameSettings) {
      if (head->Flags & kztRFC8441FlagAck) continue;  // the acknowledgement of ours
      if (!kztRFC8441ConnectEnabled(payload))
        throw TkztWSException("Error reading Frame Settings: connect is not enabled.");
      WriteHTTP2ConnectRequest();
    } else if (head->Type == kztRFC8441FrameHeaders) {
      const std::optional<TkztRFC8441HeaderFields> fields =
          kztRFC8441HeaderFields(payload, head->Flags);
      if (!fields) throw TkztWSException("Error reading Frame Headers: status <> 200");
      std::string status, protocol;
      for (const auto& [name, value] : *fields) {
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

}  // namespace kzt
