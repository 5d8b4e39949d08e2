// The client side of one WebSocket link: the opening handshake (HTTP/1.1 and
// the extended CONNECT over HTTP/2) and the client connection.
#include "client/kztWebSocket_Client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Codec.h"
#include "core/kztWebSocket_RFC8441AnswerReader.h"
#include "io/kztSSL_SChannel_Indy.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPConnection.h"
#include "platform/net/kztIdSSLOpenSSL.h"

namespace kzt {

// ---------------------------------------------------------------------------
// The client side of one WebSocket link

namespace {

// The message names the field and leaves out its value, which may be a password or token. A CR or
// LF inside a value would end its header line early and turn the rest into a header line of its
// own.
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
  // Four mask keys of four bytes make the 16 bytes that RFC 6455 wants for Sec-WebSocket-Key. They
  // are gathered as 32 hex digits, high half first (0xAF becomes "AF"), because the Base64 helper
  // takes hex.
  for (int i = 0; i < 4; ++i)
    for (uint8_t b : kztNewMaskKey()) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
  return kztHexToBase64(hex);
}

// HTTP/2 frame types and flags the WebSocket tunnel deals with.
constexpr uint8_t kH2Data = 0x0, kH2Headers = 0x1, kH2Priority = 0x2, kH2RstStream = 0x3,
                  kH2Settings = 0x4, kH2PushPromise = 0x5, kH2Ping = 0x6, kH2GoAway = 0x7,
                  kH2WindowUpdate = 0x8, kH2Continuation = 0x9;
// END_STREAM and ACK share the bit 0x1. The frame type decides which is meant: END_STREAM on DATA
// and HEADERS, ACK on SETTINGS and PING.
constexpr uint8_t kH2EndStream = 0x1, kH2Ack = 0x1, kH2EndHeaders = 0x4;
// Streams opened by a client have odd numbers, so the first and only one this side opens is 1.
constexpr uint32_t kH2TunnelStream = 1;
// What this side reads at most in one frame (it announces no other value).
constexpr size_t kH2MaxReadFrame = 16384;
// The largest flow-control window HTTP/2 allows, 2^31 - 1. Windows are kept as int64_t, so a sum
// can be compared with it before anything overflows.
constexpr int64_t kH2MaxWindow = 0x7fffffff;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Appends the nine-byte frame head and the payload. The length field has 24 bits, high byte first:
// 16384 is written as 00 40 00. Nothing is split here, so a caller with a long payload cuts it to
// the peer's frame limit first.
void AppendH2Frame(TBytes& AOut, uint8_t AType, uint8_t AFlags, uint32_t AStream,
                   std::span<const uint8_t> APayload) {
  const uint32_t len = uint32_t(APayload.size());
  const uint8_t head[9] = {uint8_t(len >> 16),
                           uint8_t(len >> 8),
                           uint8_t(len),
                           AType,
                           AFlags,
                           uint8_t(AStream >> 24),
                           uint8_t(AStream >> 16),
                           uint8_t(AStream >> 8),
                           uint8_t(AStream)};
  AOut.insert(AOut.end(), head, head + 9);
  AOut.insert(AOut.end(), APayload.begin(), APayload.end());
}

TBytes H2Frame(uint8_t AType, uint8_t AFlags, uint32_t AStream,
               std::span<const uint8_t> APayload = {}) {
  TBytes out;
  AppendH2Frame(out, AType, AFlags, AStream, APayload);
  return out;
}

// Reads four bytes, high byte first, without a bounds check: the caller must have made sure that
// AAt + 4 bytes are there.
uint32_t H2Word(std::span<const uint8_t> ABytes, size_t AAt) {
  return uint32_t(ABytes[AAt]) << 24 | uint32_t(ABytes[AAt + 1]) << 16 |
         uint32_t(ABytes[AAt + 2]) << 8 | uint32_t(ABytes[AAt + 3]);
}

// HTTP/2 treats an increment of 0 as an error, so callers pass only the size of a payload that is
// not empty.
TBytes H2WindowUpdate(uint32_t AStream, uint32_t AIncrement) {
  const uint8_t inc[4] = {uint8_t(AIncrement >> 24), uint8_t(AIncrement >> 16),
                          uint8_t(AIncrement >> 8), uint8_t(AIncrement)};
  return H2Frame(kH2WindowUpdate, 0, AStream, inc);
}

// "name = value" (the CONNECT list's own form) or "Name: value", whichever
// separator comes first after a pseudo-header's leading colon.
TkztHTTP2_TableEntry ConnectLineToEntry(const std::string& ALine) {
  // The search starts behind a pseudo-header's own colon. In ":path = /a:b" the " = " at 5 comes
  // before the next colon, so the name is ":path"; in "Authorization: Basic x" the colon wins.
  const size_t from = !ALine.empty() && ALine[0] == ':' ? 1 : 0;
  const size_t eq = ALine.find(" = ", from);
  const size_t colon = ALine.find(':', from);
  TkztHTTP2_TableEntry entry;
  size_t nameEnd, valueAt;
  if (eq != std::string::npos && (colon == std::string::npos || eq < colon)) {
    nameEnd = eq;
    valueAt = eq + 3;
  } else if (colon != std::string::npos) {
    nameEnd = colon;
    valueAt = colon + 1;
  } else {
    throw TkztWSException("Header line without a value: " + ALine);
  }
  entry.Name = kztTrim(std::string_view(ALine).substr(0, nameEnd));
  // HTTP/2 demands lower-case field names, so a line written as "Authorization: ..." or
  // "sec-webSocket-version = 13" is brought into that form here.
  for (char& c : entry.Name) c = char(std::tolower(static_cast<unsigned char>(c)));
  entry.Value = kztTrim(std::string_view(ALine).substr(valueAt));
  return entry;
}

// The Authorization lines that the sign-in options ask for, alike in the
// upgrade request and in the HTTP/2 CONNECT request.
void AddAuthorizationLines(const TkztWSAuthenticationClient_Options& AAuth, TStringList& ALines) {
  // Both kinds may be enabled together, and then two lines are added. For Basic, user "a" with
  // password "b" is encoded as "a:b", which gives "YTpi".
  if (!AAuth.Enabled) return;
  if (AAuth.GetBasic().Enabled)
    ALines.Add("Authorization: Basic " + kztEncodeBase64(AAuth.User + ":" + AAuth.Password, false));
  if (AAuth.GetToken().Enabled)
    ALines.Add("Authorization: " + AAuth.GetToken().AuthName + " " + AAuth.GetToken().AuthToken);
}

}  // namespace

// --- TkztWSHandShakeClient ---

TkztWSHandShakeClient::TkztWSHandShakeClient(const std::vector<std::string>& ALines) {
  // Reads the answer line by line and throws on a status that is neither 101 nor a redirect. The
  // accept key, subprotocol and extensions are only stored here; CheckHandshakeAnswer compares
  // them with what was asked. If a header comes twice, the later value stays.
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
      // From "HTTP/1.1 101 Switching Protocols" the text after the first blank is taken and cut at
      // the next one, leaving "101". A status line without a blank leaves an empty code, which
      // throws below.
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
    // In a redirect only the Location counts, and reading stops once it is found; the upgrade
    // headers are not looked at.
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
      // The mask accepts a list, since proxies and servers may send "keep-alive, Upgrade" in this
      // header.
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
  // A plain RFC 6455 link is the starting state, and DoInitialize acts on whatever Transport holds
  // by then. Masked is set because RFC 6455 requires a client to mask each frame it sends.
  Specification = spRFC6455;
  Transport.store(trpRFC6455);
  Masked = true;
  GetExtensions().SetMode(appClient);
}

TkztWSConnectionClient::~TkztWSConnectionClient() = default;

std::string TkztWSConnectionClient::HostText() const {
  // A colon in the host means an IPv6 address, which needs brackets so that a port can follow:
  // "::1" becomes "[::1]", while "[::1]" is left as it is.
  if (Host.find(':') != std::string::npos && (Host.empty() || Host[0] != '['))
    return "[" + Host + "]";
  return Host;
}

std::string TkztWSConnectionClient::HostAndPort() const {
  if (Port == 80 || Port == 443) return HostText();
  return HostText() + ":" + std::to_string(Port);
}

// Returns an empty string when there is no connection, no handler, or a handler of neither TLS
// type. DoInitialize takes empty as "nothing negotiated", which is where prior knowledge of HTTP/2
// may apply.
std::string TkztWSConnectionClient::GetALPNProtocol() {
  TIdTCPConnection* tcp = GetTCPConnection();
  TIdIOHandler* handler = tcp ? tcp->IOHandler.get() : nullptr;
  if (auto* openssl = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(handler))
    return openssl->GetALPNProtocol();
  if (auto* schannel = dynamic_cast<TkztIdSSLIOHandlerSocketSChannel*>(handler))
    return schannel->GetALPNProtocol();
  return {};
}

void TkztWSConnectionClient::DoInitialize(std::shared_ptr<TIdTCPConnection> ATCPConnection) {
  // The connection has to be assigned first: the ALPN query and the writes below all go through
  // it.
  AssignTCPConnection(std::move(ATCPConnection));
  switch (Transport.load()) {
    // A raw TCP link has no handshake, so it is usable at once.
    case trpTCP:
      MarkEnabled();
      RaiseEnabled();
      return;
    case trpRFC8441: {
      const std::string alpn = GetALPNProtocol();
      // HTTP/2 is used when TLS negotiated "h2", or on a plain link when the user has declared
      // that the server speaks it. Over TLS without "h2" the link falls back to the HTTP/1.1
      // upgrade.
      if (alpn == "h2" || (alpn.empty() && HTTP2PriorKnowledge && !OverTLS)) {
        {
          std::lock_guard<std::mutex> lock(FH2Lock);
          FH2Scheme = alpn == "h2" ? "https" : "http";
        }
        // The connection preface and our SETTINGS; then the server's
        // SETTINGS lead the handshake.
        WriteHTTP2Preface();
        return;
      }
      // The fallback must be stored before the request is written, because DoHandshake chooses by
      // Transport how the answer is read.
      Transport.store(trpRFC6455);
      break;
    }
    default:
      break;
  }
  WriteHandshakeRequest();
}

void TkztWSConnectionClient::BuildHandshakeRequest() {
  const std::string path = FOptions->GetParameters();
  // All values are checked before a key is made or the line list is cleared, so a refused value
  // leaves the previous request as it was.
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
  // Each request gets a new key. It is kept in the field because CheckHandshakeAnswer derives the
  // expected Sec-WebSocket-Accept from it.
  FKey = NewHandshakeKey();
  // On this side the "response" list holds the lines the client sends, and the "request" list
  // collects what the server answers.
  TStringList& lines = GetHeadersResponse();
  lines.Clear();
  lines.Add("GET " + path + " HTTP/1.1");
  lines.Add("Host: " + HostAndPort());
  lines.Add("Upgrade: websocket");
  lines.Add("Connection: Upgrade");
  lines.Add("Sec-WebSocket-Key: " + FKey);
  lines.Add("Origin: " + (FOptions->Origin.empty() ? HostText() : FOptions->Origin));
  if (!Protocol.empty()) lines.Add("Sec-WebSocket-Protocol: " + Protocol);
  AddAuthorizationLines(auth, lines);
  std::vector<std::string> offers;
  GetExtensions().WriteHeader(offers);
  for (const std::string& offer : offers) lines.Add(offer);
  lines.Add("Sec-WebSocket-Version: 13");
}

void TkztWSConnectionClient::WriteHandshakeRequest() {
  // While this id is set, a send from inside OnHandshake throws in AwaitHandshake instead of
  // waiting for a handshake its own thread has yet to finish. The guard clears the id on each way
  // out, exceptions included.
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
    // The empty line ends the HTTP header; without it the server would go on waiting for more.
    WriteTransportLine({});
    FlushTransportBuffer();
  } catch (...) {
    // The lines still buffered are dropped, so that half a request does not go out with a later
    // write.
    tcp->IOHandler->WriteBufferClear();
    throw;
  }
  EndTransportBuffer();
}

// Over HTTP/2 one call may end with the handshake still unfinished, because ReadHTTP2Handshake
// returns when a frame is incomplete. It then has to be called again when more bytes have arrived.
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
    // This wakes the threads in WaitForHandshake, which would otherwise sit out their whole time
    // limit although the handshake cannot succeed any more.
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
    // The time-out is asked about before the test for an empty line. Otherwise a line that is
    // empty because time ran out could pass for the end of the header.
    if (io.ReadLnTimedOut()) throw TkztWSException("Handshake Error: no answer in time");
    if (line.empty()) break;
    // Checked before the line is stored: with a limit of 3, three header lines pass and a fourth
    // throws. The closing empty line does not count.
    if (int32_t(lines.size()) >= MaxAnswerLines)
      throw TkztWSException("Handshake Error: answer too long");
    GetHeadersRequest().AddLine(line);
    lines.push_back(std::move(line));
  }
  CheckHandshakeAnswer(lines);
}

// Three states are told apart. A tunnel that waits for the server's end of stream is still read
// for that end, a link that is otherwise closing has its input thrown away, and an open link goes
// to the normal frame reader.
void TkztWSConnectionClient::ReadData(bool AMustBeMasked) {
  if (TunnelClosing()) {
    ReadClosingTunnel();
    return;
  }
  if (Disconnected.load() || CloseStarted()) {
    ClearInputBuffer();
    return;
  }
  TkztWSConnection_Indy::ReadData(AMustBeMasked);
}

void TkztWSConnectionClient::CheckHandshakeAnswer(const std::vector<std::string>& ALines) {
  // The constructor throws on a wrong status or bad upgrade headers, so from here on the answer is
  // either a 101 or a redirect. A redirect without a Location reaches the accept check below.
  FHandshake = std::make_unique<TkztWSHandShakeClient>(ALines);
  const TkztWSHandShakeClient& answer = *FHandshake;
  if (answer.Redirect && !answer.Location.empty()) {
    if (!OnRedirect) throw TkztWSException("Redirect to: " + answer.Location);
    // A copy: the handler may replace this connection.
    const std::string location = answer.Location;
    TkztWSOnRedirect handler = OnRedirect;
    // Waiting senders are released before the handler runs. After the handler no member may be
    // touched, since this connection may be gone; hence the direct return and the copied handler.
    MarkFailed();
    handler(this, location);
    return;
  }
  // The expected value is computed from the key of this very request, which shows that the answer
  // belongs to it and comes from a server that understands WebSocket.
  if (answer.Accept.empty() || answer.Accept != TkztWSHandshake::AcceptKey(FKey))
    throw TkztWSException("Handshake Error: Invalid Accept Key");
  const std::string& chosen = answer.GetProtocols();
  // The check is skipped only if neither side named a subprotocol. With "chat,superchat" offered,
  // the answer "chat" passes and "mqtt" throws.
  if (!Protocol.empty() || !chosen.empty()) {
    const bool found = kztFindListItem(Protocol, ',', [&](std::string_view AItem) {
      return IdSameText(std::string(AItem), chosen);
    });
    if (!found) throw TkztWSException(Format("Protocol not supported %s.", chosen.c_str()));
  }
  // From here Protocol holds the server's choice and no longer the offered list. The choice and
  // the extensions must be in place before MarkEnabled, because that call lets waiting senders go.
  Protocol = chosen;
  DecodeExtensions();
  MarkEnabled();
  // Raised after the link is enabled, so the handler can send straight away: it runs on the
  // handshake thread, where AwaitHandshake would throw on a link not yet enabled.
  RaiseEnabled();
}

void TkztWSConnectionClient::DecodeExtensions() {
  if (FHandshake) GetExtensions().DecodeExtensions(FHandshake->GetExtensions());
}

void TkztWSConnectionClient::ReadHTTP2Handshake() {
  // Frames arrive whole or in pieces; what one read brings beyond a frame is
  // kept in the input buffer for the next step (and, once enabled, for the
  // tunnel's reader).
  TIdTCPConnection* tcp = GetTCPConnection();
  if (!tcp || !tcp->IOHandler) throw EIdNotConnected("Not Connected");
  TIdIOHandler& io = *tcp->IOHandler;
  // Takes whole frames off the input buffer until the tunnel is enabled. Progress is kept in
  // FH2ConnectSent, FH2HeaderBlockOpen and FH2HeaderBlock, so the method can return in the middle
  // and carry on at the next call.
  while (!GetEnabled()) {
    TBytes bytes(std::min<size_t>(io.InputBuffer.Size(), kztRFC8441FrameHeadSize));
    // The head is only peeked at. If the frame is not complete yet, its bytes stay in the buffer
    // and the next call starts again at the same head.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = io.InputBuffer.PeekByte(i);
    const std::optional<TkztRFC8441FrameHead> head = kztRFC8441ReadFrameHead(bytes);
    if (!head) return;  // more to come
    // Tested before waiting for the payload, so an oversized frame is refused by its head alone
    // and is not collected first.
    if (head->Length > uint32_t(MaxHTTP2HandshakeFrame))
      throw TkztWSException("Error reading Frame: too large.");
    if (io.InputBuffer.Size() < kztRFC8441FrameHeadSize + head->Length) return;
    bytes.clear();
    io.InputBuffer.ExtractToBytes(bytes, kztRFC8441FrameHeadSize, true);
    TBytes payload;
    if (head->Length) io.InputBuffer.ExtractToBytes(payload, head->Length, true);
    RecBytes += int64_t(kztRFC8441FrameHeadSize + head->Length);
    // HTTP/2 lets no other frame in between HEADERS and the CONTINUATION frames that complete its
    // block.
    if (FH2HeaderBlockOpen && head->Type != kH2Continuation)
      throw TkztWSException("Invalid Frame Type.");
    switch (head->Type) {
      case kH2Settings:
        if (head->Flags & kH2Ack) break;  // the acknowledgement of ours
        // Applied before the acknowledgement, which tells the server that its values are in force,
        // and before the CONNECT headers, which are cut to the server's frame limit.
        ApplyHTTP2Settings(payload);
        SendHTTP2Control(H2Frame(kH2Settings, kH2Ack, 0));
        // Later SETTINGS are only applied and acknowledged; the CONNECT request goes out once,
        // after the first.
        if (FH2ConnectSent) break;
        // RFC 8441 allows the extended CONNECT only after the server has announced it in its
        // SETTINGS, so a first SETTINGS without it ends the handshake.
        if (!kztRFC8441ConnectEnabled(payload))
          throw TkztWSException("Error reading Frame Settings: connect is not enabled.");
        WriteHTTP2ConnectRequest();
        WriteHTTP2ConnectHeaders();
        break;
      // What a server may send before its answer: the PING is answered,
      // the window is taken.
      case kH2Ping:
        if (head->Length != 8) throw TkztWSException("Error reading Frame Ping: size.");
        if (!(head->Flags & kH2Ack)) SendHTTP2Control(H2Frame(kH2Ping, kH2Ack, 0, payload));
        break;
      case kH2WindowUpdate:
        ApplyHTTP2WindowUpdate(head->StreamID, payload);
        break;
      case kH2Headers:
        // Headers can only be the answer to our CONNECT: they must come after it and on its
        // stream.
        if (!FH2ConnectSent || head->StreamID != kH2TunnelStream)
          throw TkztWSException("Invalid Frame Type.");
        {
          const auto block = kztRFC8441HeaderBlock(payload, head->Flags);
          if (!block) throw TkztWSException("Error reading Frame Headers: bad padding");
          FH2HeaderBlock.assign(block->begin(), block->end());
        }
        if (head->Flags & kH2EndHeaders)
          ReadHTTP2AnswerHeaders(FH2HeaderBlock);
        else
          FH2HeaderBlockOpen = true;
        break;
      case kH2Continuation:
        if (!FH2HeaderBlockOpen || head->StreamID != kH2TunnelStream)
          throw TkztWSException("Invalid Frame Type.");
        // The limit holds for the collected block and not just for each frame, so a long run of
        // CONTINUATION frames cannot make it grow without end.
        if (FH2HeaderBlock.size() + payload.size() > size_t(MaxHTTP2HandshakeFrame))
          throw TkztWSException("Error reading Frame: too large.");
        FH2HeaderBlock.insert(FH2HeaderBlock.end(), payload.begin(), payload.end());
        if (head->Flags & kH2EndHeaders) {
          FH2HeaderBlockOpen = false;
          ReadHTTP2AnswerHeaders(FH2HeaderBlock);
        }
        break;
      // Priorities are advice, and frames of types we do not know are
      // ignored (RFC 7540 4.1, 5.5).
      case kH2Priority:
        break;
      case kH2Data:
      case kH2RstStream:
      case kH2PushPromise:
      case kH2GoAway:
        // Before the 200 answer there is no tunnel to carry data, and a reset, a push or a GOAWAY
        // leaves no stream to wait for, so each of these ends the handshake.
        throw TkztWSException("Invalid Frame Type.");
      default:
        break;
    }
  }
}

// The HTTP/2 counterpart of CheckHandshakeAnswer. There is no accept key here: the status alone
// tells whether the server took the CONNECT.
void TkztWSConnectionClient::ReadHTTP2AnswerHeaders(const TBytes& ABlock) {
  if (!FH2Decoder) FH2Decoder = std::make_unique<TkztHTTP2_HPACK>();
  std::vector<TkztHTTP2_TableEntry> fields;
  FH2Decoder->DecodeFields(ABlock, 0, int(ABlock.size()), fields);
  std::string status, protocol, extensions;
  for (const TkztHTTP2_TableEntry& field : fields) {
    if (field.Name == ":status") status = field.Value;
    if (field.Name == "sec-websocket-protocol") protocol = field.Value;
    if (field.Name == "sec-websocket-extensions") extensions = field.Value;
  }
  // An extended CONNECT succeeds with 200, not with 101. A block without ":status" leaves the text
  // empty and is refused too.
  if (status != "200") throw TkztWSException("Error reading Frame Headers: status <> 200");
  Protocol = protocol;
  // What the server accepted of our compression offer is in force from now
  // on, as after an HTTP/1.1 upgrade.
  GetExtensions().DecodeExtensions(extensions);
  // Set before MarkEnabled: a sender woken by it must already find the tunnel, or its WebSocket
  // frame would go out without the DATA frame around it.
  FH2Tunnel.store(true);
  MarkEnabled();
  RaiseEnabled();
}

void TkztWSConnectionClient::WriteHTTP2Preface() {
  // ENABLE_PUSH 0: a WebSocket link takes no pushes.
  static const uint8_t settings[] = {0, 2, 0, 0, 0, 0};
  // The SETTINGS frame must follow the preface directly, so both leave in a single write.
  TBytes out(kH2Preface.begin(), kH2Preface.end());
  AppendH2Frame(out, kH2Settings, 0, 0, settings);
  WriteRaw(out);
}

void TkztWSConnectionClient::WriteHTTP2ConnectHeaders() {
  std::vector<TkztHTTP2_TableEntry> entries;
  for (const std::string& line : GetHeadersResponse()) {
    // OnHandshake may have changed the list after it was built, so each line is checked once more
    // before encoding.
    RefuseLineBreak(line, "Header line");
    entries.push_back(ConnectLineToEntry(line));
  }
  TkztHTTP2_HPACK encoder;
  TBytes block;
  int used = 0, count = 0;
  encoder.Encode(block, 0, entries, used, count);
  // The encoder reports in used how many bytes it wrote; anything beyond that is cut off and not
  // sent.
  block.resize(size_t(used));
  size_t maxFrame;
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    maxFrame = FH2PeerMaxFrame;
  }
  // The block in one HEADERS frame, or continued in CONTINUATION frames.
  TBytes out;
  size_t at = 0;
  do {
    // With a block of 20000 bytes and a limit of 16384, HEADERS carries 16384 bytes without
    // END_HEADERS and one CONTINUATION carries the other 3616 with it. END_STREAM stays unset
    // because the stream must remain open for the tunnel's data.
    const size_t take = std::min(maxFrame, block.size() - at);
    const bool last = at + take == block.size();
    AppendH2Frame(out, at == 0 ? kH2Headers : kH2Continuation, last ? kH2EndHeaders : 0,
                  kH2TunnelStream, std::span<const uint8_t>(block).subspan(at, take));
    at += take;
  } while (at < block.size());
  // All pieces go out in one write, so no control frame can slip in between HEADERS and
  // CONTINUATION.
  WriteRaw(out);
  FH2ConnectSent = true;
}

void TkztWSConnectionClient::ApplyHTTP2Settings(std::span<const uint8_t> APayload) {
  const auto entries = kztRFC8441Settings(APayload);
  if (!entries) throw TkztWSException("Error reading Frame Settings: size.");
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    for (const auto& [id, value] : *entries) {
      if (id == 4) {  // INITIAL_WINDOW_SIZE: open streams move by the difference
        if (value > uint32_t(kH2MaxWindow))
          throw TkztWSException("Error reading Frame Settings: window too large.");
        // The stream window may go below zero, as HTTP/2 intends. With an initial window of 65535
        // and 1000 bytes sent, 64535 are left; a new value of 100 gives 64535 + 100 - 65535 =
        // -900, and sending rests until updates lift it above zero.
        FH2StreamWindow += int64_t(value) - FH2PeerInitialWindow;
        FH2PeerInitialWindow = value;
      } else if (id == 5) {  // MAX_FRAME_SIZE
        if (value < 16384 || value > 16777215)
          throw TkztWSException("Error reading Frame Settings: frame size out of range.");
        FH2PeerMaxFrame = value;
      }
    }
  }
  // Wakes a writer in WriteWireFrame, for which a larger initial window may have opened the way.
  FH2Changed.notify_all();
}

void TkztWSConnectionClient::ApplyHTTP2WindowUpdate(uint32_t AStream,
                                                    std::span<const uint8_t> APayload) {
  if (APayload.size() != 4) throw TkztWSException("Error reading Frame Window Update: size.");
  // The top bit of the field is reserved and is masked out.
  const int64_t increment = H2Word(APayload, 0) & 0x7fffffffu;
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    // Stream 0 stands for the whole connection. Updates for a stream other than the tunnel are
    // accepted and have no effect.
    int64_t* window = AStream == 0                 ? &FH2ConnWindow
                      : AStream == kH2TunnelStream ? &FH2StreamWindow
                                                   : nullptr;
    if (window) {
      if (*window + increment > kH2MaxWindow)
        throw TkztWSException("Error reading Frame Window Update: window too large.");
      *window += increment;
    }
  }
  FH2Changed.notify_all();
}

// Runs AWrite under the general lock without blocking on it. The holder may be waiting for a
// window that only the calling read thread can open, and blocking here would leave both stuck.
// AKeepTrying is called with FH2Lock held and must not take it; AWrite runs without it.
void TkztWSConnectionClient::RunWhenLockFree(const std::function<void()>& AWrite,
                                             const std::function<bool()>& AKeepTrying) {
  for (;;) {
    if (TryEnterLock()) {
      struct TLeave {
        TkztWSConnectionClient& C;
        ~TLeave() { C.LeaveLock(); }
      } leave{*this};
      AWrite();
      return;
    }
    std::unique_lock<std::mutex> lock(FH2Lock);
    if (!AKeepTrying() || Disconnected.load()) return;
    // The short wait makes the loop try the general lock again even if nobody signals FH2Changed
    // when it is released.
    FH2Changed.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// Queues the frame first and then tries to write it. If another thread holds the general lock,
// that writer is woken and sends the queue itself, and the loop ends once FH2Control is empty.
void TkztWSConnectionClient::SendHTTP2Control(const TBytes& AFrame) {
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    FH2Control.insert(FH2Control.end(), AFrame.begin(), AFrame.end());
  }
  FH2Changed.notify_all();
  // A writer holding the general lock writes what waits here, also while it
  // waits for a window that only this thread can open.
  RunWhenLockFree([this] { FlushHTTP2Control(true); }, [this] { return !FH2Control.empty(); });
}

void TkztWSConnectionClient::FlushHTTP2Control(bool AOpenBuffer) {
  TBytes out;
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    // The queue is taken over under the lock and written after it is released, so a slow socket
    // does not hold up threads that need FH2Lock.
    out.swap(FH2Control);
  }
  if (out.empty()) return;
  FH2Changed.notify_all();
  // False is for a caller already in the middle of writing a frame, whose buffer the bytes join;
  // true is for a caller that has only just taken the general lock.
  if (!AOpenBuffer) {
    WriteTransportBytes(out);
    FlushTransportBuffer();
    return;
  }
  WriteRaw(out);
}

bool TkztWSConnectionClient::WriteWireFrameParts(std::span<const uint8_t> AHead,
                                                 std::span<const uint8_t> APayload) {
  // A tunnel wraps whole frames (WriteWireFrame).
  if (Transport.load() == trpRFC8441 && FH2Tunnel.load()) return false;
  return TkztWSConnection_Indy::WriteWireFrameParts(AHead, APayload);
}

// Over the tunnel the WebSocket frame is cut into DATA frames as the flow-control windows allow.
// Control frames go ahead of each piece, and bytes left in the outbox go ahead of the frame
// itself.
void TkztWSConnectionClient::WriteWireFrame(const TBytes& AFrame) {
  if (Transport.load() != trpRFC8441 || !FH2Tunnel.load()) {
    WriteTransportBytes(AFrame);
    return;
  }
  // One deadline covers the whole frame and does not start anew with each wait. A negative setting
  // counts as zero.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(HTTP2SendWindowWait, 0));
  // What the read thread left waiting goes first: it was queued before.
  TBytes bytes;
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    bytes.swap(FH2Outbox);
  }
  bytes.insert(bytes.end(), AFrame.begin(), AFrame.end());
  std::span<const uint8_t> rest(bytes);
  TBytes frame;
  struct TWaiting {
    TkztWSConnectionClient& C;
    ~TWaiting() {
      std::lock_guard<std::mutex> lock(C.FH2Lock);
      C.FH2WriterWaiting = false;
    }
  } waiting{*this};
  while (!rest.empty()) {
    size_t take;
    bool flushed = false;
    {
      std::unique_lock<std::mutex> lock(FH2Lock);
      for (;;) {
        // PING and SETTINGS answers need no window, so they are sent even while data has to wait.
        // The lock was released meanwhile, so every condition is tested again from the top.
        if (!FH2Control.empty()) {
          lock.unlock();
          FlushHTTP2Control(false);
          lock.lock();
          continue;
        }
        if (FH2Ended) throw TkztWSException("The HTTP/2 stream has ended.");
        if (FH2ConnWindow > 0 && FH2StreamWindow > 0) break;
        if (Disconnected.load()) throw TkztWSException("Not Connected");
        if (!flushed) {
          // What is buffered goes out first: the server opens the window
          // only for what it has received.
          lock.unlock();
          FlushTransportBuffer();
          flushed = true;
          lock.lock();
          continue;
        }
        if (FH2ReadThread.load() == std::this_thread::get_id()) {
          // Only this thread reads the window: the rest waits in the outbox,
          // ahead of anything written later, and leaves as the window opens.
          if (int64_t(FH2Outbox.size() + rest.size()) > HTTP2MaxOutbox.load())
            throw TkztWSException("The HTTP/2 outbox is full.");
          FH2Outbox.insert(FH2Outbox.begin(), rest.begin(), rest.end());
          // The bytes are in the outbox now, so clearing the rest ends both loops without an
          // error: for the caller the frame counts as written.
          rest = {};
          break;
        }
        // Tells TryFlushHTTP2Outbox on the read thread to stop trying for the lock and go back to
        // reading, which is what brings the window update this thread waits for.
        FH2WriterWaiting = true;
        // Running out of time is an error only if nothing has changed: a window or a control frame
        // that came at the last moment is still used.
        if (FH2Changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            FH2Control.empty() && (FH2ConnWindow <= 0 || FH2StreamWindow <= 0))
          throw TkztWSException("The HTTP/2 flow-control window stayed closed.");
      }
      FH2WriterWaiting = false;
      if (rest.empty()) break;
      // Suppose 50000 bytes are left, the connection window is 65535, the stream window 30000 and
      // the frame limit 16384. The first piece is 16384 and the second 13616, then the stream
      // window is 0 and the other 20000 bytes wait.
      take =
          std::min({rest.size(), size_t(FH2ConnWindow), size_t(FH2StreamWindow), FH2PeerMaxFrame});
      // Both windows are reduced under the same lock that read them, so no other thread can spend
      // the same bytes.
      FH2ConnWindow -= int64_t(take);
      FH2StreamWindow -= int64_t(take);
    }
    frame.clear();
    AppendH2Frame(frame, kH2Data, 0, kH2TunnelStream, rest.first(take));
    WriteTransportBytes(frame);
    rest = rest.subspan(take);
  }
  FlushHTTP2Control(false);
  // Answers the read thread queued meanwhile follow this frame.
  FlushHTTP2Outbox(false);
}

// Reserves window for at most one DATA frame and returns its size, or 0 if either window is shut.
// The amount is deducted at once, so the caller has to send exactly that many bytes.
size_t TkztWSConnectionClient::TakeHTTP2Window(size_t AWanted) {
  std::lock_guard<std::mutex> lock(FH2Lock);
  if (FH2ConnWindow <= 0 || FH2StreamWindow <= 0) return 0;
  const size_t take =
      std::min({AWanted, size_t(FH2ConnWindow), size_t(FH2StreamWindow), FH2PeerMaxFrame});
  FH2ConnWindow -= int64_t(take);
  FH2StreamWindow -= int64_t(take);
  return take;
}

void TkztWSConnectionClient::FlushHTTP2Outbox(bool AOpenBuffer) {
  // The bytes are moved out first and framed without the lock. Meanwhile the field is empty, and
  // other bytes may be queued into it.
  TBytes out;
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    if (FH2Outbox.empty()) return;
    out.swap(FH2Outbox);
  }
  TBytes frames;
  size_t at = 0;
  while (at < out.size()) {
    const size_t take = TakeHTTP2Window(out.size() - at);
    if (!take) break;
    AppendH2Frame(frames, kH2Data, 0, kH2TunnelStream,
                  std::span<const uint8_t>(out).subspan(at, take));
    at += take;
  }
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    if (at < out.size()) {
      // The rest waits for the next window, still ahead of anything later.
      FH2Outbox.insert(FH2Outbox.begin(), out.begin() + ptrdiff_t(at), out.end());
    } else if (FH2EndPending && FH2Outbox.empty()) {
      FH2EndPending = false;
      AppendH2Frame(frames, kH2Data, kH2EndStream, kH2TunnelStream, {});
    }
  }
  if (frames.empty()) return;
  if (AOpenBuffer) {
    WriteRaw(frames);
  } else {
    WriteTransportBytes(frames);
    FlushTransportBuffer();
  }
}

void TkztWSConnectionClient::TryFlushHTTP2Outbox() {
  // A writer holding the general lock and waiting for a window writes the
  // outbox after its frame, once this thread has read the window: go on
  // reading. One that is writing lets go soon.
  RunWhenLockFree([this] { FlushHTTP2Outbox(true); },
                  [this] { return !FH2Outbox.empty() && !FH2WriterWaiting && !FH2Ended; });
}

void TkztWSConnectionClient::WriteStreamFrame(TStream& AStream, TOpcode AOpCode,
                                              bool AMoreFragments) {
  // Pongs and close frames written by the tunnel's read thread go into the outbox. On the normal
  // path that thread could wait for a lock whose holder is itself waiting for the thread to read a
  // window update.
  const bool answer = AOpCode == opPong || AOpCode == opClose;
  if (!answer || Transport.load() != trpRFC8441 || !FH2Tunnel.load() ||
      FH2ReadThread.load() != std::this_thread::get_id()) {
    TkztWSConnection_Indy::WriteStreamFrame(AStream, AOpCode, AMoreFragments);
    return;
  }
  TBytes scratch(size_t(AStream.GetSize()));
  AStream.SetPosition(0);
  if (!scratch.empty()) AStream.ReadBuffer(scratch.data(), int64_t(scratch.size()));
  const TBytes frame = kztWSBuildFrame(AOpCode, scratch, !AMoreFragments, false, true);
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    // A server that pings and never opens its window is cut off here.
    if (int64_t(FH2Outbox.size() + frame.size()) > HTTP2MaxOutbox.load())
      throw TkztWSException("The HTTP/2 outbox is full.");
    FH2Outbox.insert(FH2Outbox.end(), frame.begin(), frame.end());
  }
  LogSentStreamFrame(AOpCode, AStream, false);
  TryFlushHTTP2Outbox();
}

bool TkztWSConnectionClient::TakeTunnelBytes(TBytes& AChunk) {
  if (!FH2Tunnel.load()) {
    AChunk.clear();
    return true;
  }
  // WriteWireFrame and WriteStreamFrame compare with this id to find out whether they run on the
  // one thread that must not wait for a window.
  FH2ReadThread.store(std::this_thread::get_id());
  // Reads do not end at frame borders, so the new bytes join what was left last time, and AChunk
  // is then refilled with the tunnel's payload only.
  FH2In.insert(FH2In.end(), AChunk.begin(), AChunk.end());
  AChunk.clear();
  bool open = true;
  size_t at = 0;
  while (open) {
    const std::span<const uint8_t> rest = std::span<const uint8_t>(FH2In).subspan(at);
    const std::optional<TkztRFC8441FrameHead> head = kztRFC8441ReadFrameHead(rest);
    if (!head) break;
    // No larger frame size was announced, so a server may not send one. The head is enough to
    // tell, before the payload has arrived.
    if (head->Length > kH2MaxReadFrame) {
      // FRAME_SIZE_ERROR, and the link ends.
      static const uint8_t goAway[8] = {0, 0, 0, 0, 0, 0, 0, 6};
      try {
        SendHTTP2Control(H2Frame(kH2GoAway, 0, 0, goAway));
      } catch (...) {
        // The link is dropped below either way.
      }
      throw TkztWSException("Error reading Frame: too large.");
    }
    if (rest.size() < kztRFC8441FrameHeadSize + head->Length) break;
    open = TakeHTTP2Frame(head->Type, head->Flags, head->StreamID,
                          rest.subspan(kztRFC8441FrameHeadSize, head->Length), AChunk);
    at += kztRFC8441FrameHeadSize + head->Length;
  }
  // Only whole frames are removed. If 149 bytes hold a frame of 9 + 100 and the start of the next,
  // 109 go and 40 stay for the next read.
  FH2In.erase(FH2In.begin(), FH2In.begin() + ptrdiff_t(at));
  // A window that opened lets the answers waiting go.
  TryFlushHTTP2Outbox();
  if (!open) {
    {
      std::lock_guard<std::mutex> lock(FH2Lock);
      // Writers waiting for a window are woken by the signal below and throw, since an ended
      // stream gets no more window updates. AChunk may still hold the last data that came before
      // the end.
      FH2Ended = true;
    }
    FH2Changed.notify_all();
  }
  return open;
}

// Handles one complete frame and returns false once the server's side of the tunnel is over. Only
// DATA on the tunnel stream adds to AOut; the other types change state, queue an answer or are
// passed over.
bool TkztWSConnectionClient::TakeHTTP2Frame(uint8_t AType, uint8_t AFlags, uint32_t AStream,
                                            std::span<const uint8_t> APayload, TBytes& AOut) {
  switch (AType) {
    case kH2Data: {
      if (!APayload.empty()) {
        // What was read is given back at once: the application's handler
        // has it already when the next frame is read.
        TBytes credit = H2WindowUpdate(0, uint32_t(APayload.size()));
        if (AStream == kH2TunnelStream && !(AFlags & kH2EndStream)) {
          const TBytes more = H2WindowUpdate(AStream, uint32_t(APayload.size()));
          credit.insert(credit.end(), more.begin(), more.end());
        }
        SendHTTP2Control(credit);
      }
      if (AStream != kH2TunnelStream) return true;
      const auto data = kztRFC8441DataPayload(APayload, AFlags);
      if (!data) throw TkztWSException("Error reading Frame Data: bad padding");
      AOut.insert(AOut.end(), data->begin(), data->end());
      return !(AFlags & kH2EndStream);
    }
    case kH2Headers:  // trailers: only their end of stream counts
      return !(AStream == kH2TunnelStream && (AFlags & kH2EndStream));
    case kH2RstStream:
      return AStream != kH2TunnelStream;
    case kH2Settings:
      if (AFlags & kH2Ack) return true;
      ApplyHTTP2Settings(APayload);
      SendHTTP2Control(H2Frame(kH2Settings, kH2Ack, 0));
      return true;
    case kH2Ping:
      if (APayload.size() != 8) throw TkztWSException("Error reading Frame Ping: size.");
      if (!(AFlags & kH2Ack)) SendHTTP2Control(H2Frame(kH2Ping, kH2Ack, 0, APayload));
      return true;
    case kH2WindowUpdate:
      ApplyHTTP2WindowUpdate(AStream, APayload);
      return true;
    case kH2GoAway:
      // An orderly GOAWAY that still counts our stream lets it go on.
      if (APayload.size() < 8) return false;
      // The payload holds the last stream the server handled, then the error code. Last stream 1
      // with code 0 lets the tunnel go on; last stream 0 means that ours was not accepted, and a
      // code other than 0 ends the link.
      return H2Word(APayload, 4) == 0 && (H2Word(APayload, 0) & 0x7fffffffu) >= kH2TunnelStream;
    case kH2PushPromise:
      throw TkztWSException("Invalid Frame Type.");  // we allowed no pushes
    default:
      return true;  // PRIORITY, CONTINUATION of trailers, unknown types
  }
}

void TkztWSConnectionClient::WriteHTTP2ConnectRequest() {
  TStringList& lines = GetHeadersResponse();
  lines.Clear();
  // HTTP/2 wants the pseudo-headers before all other fields, so these lines come first, and a
  // handler that changes the list must keep that order.
  lines.Add(":method = CONNECT");
  lines.Add(":protocol = websocket");
  std::string scheme;
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    scheme = FH2Scheme;
  }
  lines.Add(":scheme = " + scheme);
  lines.Add(":path = " + FOptions->GetParameters());
  lines.Add(":authority = " + HostAndPort());
  lines.Add("origin = " + (FOptions->Origin.empty() ? HostText() : FOptions->Origin));
  if (!Protocol.empty()) lines.Add("sec-websocket-protocol = " + Protocol);
  AddAuthorizationLines(*FAuthentication, lines);
  std::vector<std::string> offers;
  GetExtensions().WriteHeader(offers);
  const std::string prefix = "Sec-WebSocket-Extensions:";
  // The offer is rewritten into this list's own form. Only "=" is added because the blank after
  // the offer's colon is kept: "Sec-WebSocket-Extensions: x" becomes "sec-websocket-extensions =
  // x".
  for (const std::string& offer : offers)
    lines.Add(kztStartsText(offer, prefix)
                  ? "sec-websocket-extensions =" + offer.substr(prefix.size())
                  : offer);
  lines.Add("sec-webSocket-version = 13");
  if (OnHandshake) OnHandshake(this, GetHeadersResponse());
}

void TkztWSConnectionClient::MarkEnabled() {
  {
    // The flag changes under the lock that WaitForHandshake holds while it tests. Without it the
    // signal could fall between that test and the wait, and be missed.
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
  // A copy is called, so the handler may assign OnEnabled anew while it runs.
  TkztWSClientNotifyEvent handler = OnEnabled;
  if (handler) handler(this);
}

bool TkztWSConnectionClient::WaitForHandshake(int32_t ATimeout) {
  std::unique_lock<std::mutex> lock(FStateLock);
  // Failure, disconnection and a started close end the wait early as well, but only an enabled
  // link gives true. A time limit of zero or below tests the state once without waiting.
  FStateChanged.wait_for(lock, std::chrono::milliseconds(std::max(ATimeout, 0)), [this] {
    return GetEnabled() || FHandshakeFailed.load() || Disconnected.load() || CloseStarted();
  });
  return GetEnabled();
}

void TkztWSConnectionClient::AwaitHandshake() {
  // A link already disconnected passes without an exception here, which leaves that case to the
  // send method that follows.
  if (GetEnabled() || Disconnected.load()) return;
  // The thread doing the handshake cannot wait for its own end.
  if (FHandshakeThread.load() == std::this_thread::get_id() || !WaitForHandshake(HandshakeTimeout))
    throw TkztWSException("Handshake not completed.");
}

void TkztWSConnectionClient::DoClose(const std::string& AMessage, int32_t ACloseCode) {
  // The exchange lets the event through once, even if DoClose is called again or from two threads.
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
  // The close frame must be written or queued before the end of the stream, since nothing can
  // follow END_STREAM. FH2EndSent makes sure our side is ended only once.
  TkztWSConnection_Indy::SendClose(ACloseCode);
  if (Transport.load() != trpRFC8441 || !FH2Tunnel.load() || FH2EndSent.exchange(true)) return;
  // Our side of the stream ends with the close frame; the server answers
  // and ends its side, and then the link is dropped (ReadClosingTunnel). A
  // close frame still waiting in the outbox takes the end with it.
  {
    std::lock_guard<std::mutex> lock(FH2Lock);
    if (!FH2Outbox.empty()) {
      // FlushHTTP2Outbox sends the end of stream when the outbox has run empty.
      FH2EndPending = true;
      return;
    }
  }
  try {
    WriteRaw(H2Frame(kH2Data, kH2EndStream, kH2TunnelStream));
  } catch (...) {
    // The server is gone already; the close goes on without it.
  }
}

// True between our own disconnect and the actual close of the link, while the server's end of
// stream is still awaited.
bool TkztWSConnectionClient::TunnelClosing() const {
  return FH2Tunnel.load() && Disconnected.load() && !CloseStarted();
}

void TkztWSConnectionClient::ReadClosingTunnel() {
  // The WebSocket was this link's only stream: once the server has ended
  // its side (or reset it, or gone away), GOAWAY and the socket is dropped.
  // Its close answer is not decoded any more.
  bool ended = false;
  TBytes chunk;
  // Reads only what has already arrived, so this does not block. If the end is not among it, the
  // method returns and the next ReadData call goes on.
  while (!ended && HasTCPConnection() && TransportBytesAvailable() > 0) {
    chunk.clear();
    ReadTransportBytes(chunk, ReadChunkSize);
    if (chunk.empty()) break;
    ended = !TakeTunnelBytes(chunk);
  }
  if (!ended) return;
  // Last stream 0 and error code 0: the server opened no streams, and the link ends in good order.
  static const uint8_t goAway[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  try {
    WriteRaw(H2Frame(kH2GoAway, 0, 0, goAway));
  } catch (...) {
    // The socket is dropped below either way.
  }
  DoClose({}, 1000);
}

void TkztWSConnectionClient::SendPing(const std::string& AText) {
  // A ping, text or stream sent early waits here for the handshake, at most HandshakeTimeout, and
  // throws if it does not complete. The handshake thread itself gets the exception at once.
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
