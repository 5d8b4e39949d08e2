/*
 * Computes the opening-handshake answers, wires the frame, Hixie-76 and raw-TCP readers to the
 * connection's handlers, and ends the connection. Reader callbacks carry decoded messages to the
 * application and protocol errors into DoClose. Closing is settled by two atomic flags: FClosing
 * picks the one caller that drops the socket, and FCloseSent lets one close frame out, so a
 * graceful Close followed by DoClose does not send a second. Objects that many connections never
 * need are made when first asked for.
 */
#include "core/kztWebSocket_Classes_Indy.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_Indy_Guards.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

TBytes Digest(const EVP_MD* AType, const void* AData, size_t ALen) {
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(AData, ALen, out.data(), &len, AType, nullptr) != 1)
    throw TkztWSException("Digest failed");
  // EVP_Digest reports the real length, 20 bytes for SHA-1 and 16 for MD5; the rest of the buffer
  // must go before the result is encoded or compared.
  out.resize(len);
  return out;
}

std::string ToHex(const TBytes& ABytes) {
  static const char* const digits = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(ABytes.size() * 2);
  for (uint8_t b : ABytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace

// ---------------------------------------------------------------------------
// Forwarding settings and handshake keys

TkztTCPTLS_Options& TkztWSServerForwardHTTP::GetTLSOptions() {
  if (!FTLSOptions) {
    // The forward's own client checks the other server's certificate and
    // name; only a handler that switches it off here forwards without.
    FTLSOptions = std::make_unique<TkztTCPTLS_Options>();
    // Set only when the object is made, so a handler's own choice survives later calls.
    FTLSOptions->VerifyCertificate = true;
  }
  return *FTLSOptions;
}

std::string TkztWSHandshake::AcceptKey(const std::string& AKey) {
  // The key is hashed as the text received, without decoding its base64. The 20-byte digest
  // becomes 40 hex digits and then 28 base64 characters.
  const std::string text = AKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return kztHexToBase64(ToHex(Digest(EVP_sha1(), text.data(), text.size())));
}

// Characters other than digits and spaces are skipped: "1 2x 4" gives 124 with 2 spaces. The throw
// on zero spaces is what lets Hixie76Answer divide without a check.
uint32_t TkztWSHandshake::Hixie76KeyNumber(const std::string& AKey, uint32_t& ASpaces) {
  uint32_t number = 0;
  ASpaces = 0;
  for (char c : AKey) {
    if (c >= '0' && c <= '9')
      number = number * 10u + uint32_t(c - '0');
    else if (c == ' ')
      ++ASpaces;
  }
  if (ASpaces == 0) throw TkztWSException("Error decoding sec-webSocket-key.");
  return number;
}

TBytes TkztWSHandshake::Hixie76Answer(const std::string& AKey1, const std::string& AKey2,
                                      const std::string& AKey3Hex) {
  const TBytes key3 = kztHexToBytes(AKey3Hex);
  if (key3.size() != 8) throw TkztWSException("Error decoding sec-webSocket-key.");
  uint8_t challenge[16];
  const std::string* keys[2] = {&AKey1, &AKey2};
  for (int k = 0; k < 2; ++k) {
    uint32_t spaces = 0;
    const uint32_t number = Hixie76KeyNumber(*keys[k], spaces);
    const uint32_t value = number / spaces;
    // Key 1 fills bytes 0 to 3 and key 2 bytes 4 to 7, high byte first: 124 / 2 = 62 is stored as
    // 00 00 00 3E. Key 3 follows in bytes 8 to 15.
    for (int i = 0; i < 4; ++i) challenge[k * 4 + i] = uint8_t(value >> (24 - 8 * i));
  }
  std::memcpy(challenge + 8, key3.data(), 8);
  return Digest(EVP_md5(), challenge, sizeof(challenge));
}

// ---------------------------------------------------------------------------
// TkztWSConnection_Base_Indy

TkztWSConnection_Base_Indy::TkztWSConnection_Base_Indy() {
  FFrameReader.OnFrame = [this](TkztWSFrame& AFrame) { return HandleFrame(AFrame); };
  // DoClose can throw the reason as TkztWSException when RaiseDisconnectExceptions is set, so the
  // exception passes out through the reader.
  FFrameReader.OnError = [this](int32_t ACode, const std::string& AReason) {
    DoClose(AReason, ACode);
  };
  FFrameReader.OnDataLength = [this](uint64_t ALength) { return TakeBudget(ALength); };
  FFrameReader.OfferViews = true;
}

TkztHixie76Reader& TkztWSConnection_Base_Indy::HixieReader() {
  if (FHixieReader) return *FHixieReader;
  FHixieReader = std::make_unique<TkztHixie76Reader>();
  FHixieReader->OnText = [this](TBytes& AText) {
    if (Stopped()) return false;
    std::string text;
    if (!DecodeUTF8(AText, text)) return false;
    DoMessage(text);
    // Checked again because the handler may have closed the connection while it ran.
    return !Stopped();
  };
  FHixieReader->OnClose = [this]() {
    if (Stopped()) return false;
    // SendClose writes nothing on this transport, so the peer's close is answered here.
    WriteHixie76({}, opClose);
    return true;
  };
  FHixieReader->OnError = [this](int32_t ACode, const std::string& AReason) {
    DoClose(AReason, ACode);
  };
  return *FHixieReader;
}

TkztTCPFrameScanner& TkztWSConnection_Base_Indy::TCPScanner() {
  if (FTCPScanner) return *FTCPScanner;
  FTCPScanner = std::make_unique<TkztTCPFrameScanner>();
  FTCPScanner->OnMessage = [this](TBytes& AMessage) {
    if (Stopped()) return false;
    // The stream lives only for the DoBinary call; a handler that needs the data later must copy
    // it.
    TBytesStream stream(std::move(AMessage));
    DoBinary(stream);
    return !Stopped();
  };
  FTCPScanner->OnError = [this](int32_t ACode, const std::string& AReason) {
    DoClose(AReason, ACode);
  };
  return *FTCPScanner;
}

TkztWSConnection_Base_Indy::~TkztWSConnection_Base_Indy() = default;

// A reference returned earlier dangles once DeferHeadersRequest has dropped the list, so ask again
// for each new request.
TIdHeaderList& TkztWSConnection_Base_Indy::GetHeadersRequest() {
  if (!FHeadersRequest) {
    FHeadersRequest = std::make_unique<TIdHeaderList>(": ");
    if (FHeadersRequestDeferred) FillHeadersRequest(*FHeadersRequest);
  }
  FHeadersRequestDeferred = false;
  return *FHeadersRequest;
}

TkztWSServerForwardHTTP& TkztWSConnection_Base_Indy::GetForward_HTTP() {
  if (!FForward_HTTP) FForward_HTTP = std::make_unique<TkztWSServerForwardHTTP>();
  return *FForward_HTTP;
}

int64_t TkztWSConnection_Base_Indy::GetPayLoadLength() const {
  return static_cast<int64_t>(FFrameReader.PayloadRemaining());
}

bool TkztWSConnection_Base_Indy::FrameTransport() const {
  // Loaded once, so all three comparisons judge the same value.
  const TwsTransport t = Transport.load();
  return t == trpRFC6455 || t == trpFlash || t == trpRFC8441;
}

// --- Close path

void TkztWSConnection_Base_Indy::DoClose(const std::string& AMessage, int32_t ACloseCode) {
  if (FClosing.load()) return;
  // Returning before FClosing is claimed leaves the close path open for a later call, once there
  // is a socket to drop.
  if (!Disconnected.load() && !HasTCPConnection()) return;
  if (FClosing.exchange(true)) return;
  // Marked before the close frame is written, so Stopped() already turns true for the reader
  // callbacks.
  SetDisconnected(true);
  if (CleanDisconnect) {
    try {
      SendClose(ACloseCode);
    } catch (...) {
      // The peer may be gone already; the socket is dropped below either way.
    }
  }
  try {
    DisconnectPeer(false);
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions) throw;
  }
  if (!AMessage.empty() && RaiseDisconnectExceptions) throw TkztWSException(AMessage);
}

void TkztWSConnection_Base_Indy::DisconnectAfterError() {
  TkztWSConnection_Base_HTTP2::DisconnectAfterError();
  // Whoever claimed FClosing first drops the socket; this call then only marks the state.
  // Otherwise it drops the peer itself, without sending a close frame.
  if (Disconnected.load() || FClosing.exchange(true)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  DisconnectPeer(true);
}

void TkztWSConnection_Base_Indy::Disconnect() {
  Disconnect(1000);
}

void TkztWSConnection_Base_Indy::Disconnect(int32_t ACloseCode) {
  TkztWSConnection_Base_HTTP2::Disconnect(ACloseCode);
  DoClose({}, ACloseCode);
}

void TkztWSConnection_Base_Indy::Close() {
  Close(1000);
}

void TkztWSConnection_Base_Indy::Close(int32_t ACloseCode) {
  TkztWSConnection_Base_HTTP2::Close(ACloseCode);
  // Frame transports only send the close frame here and the socket stays open; DoClose drops it
  // later.
  if (FrameTransport())
    SendClose(ACloseCode);
  else if (Transport.load() == trpHTTP2)
    DoHTTP2GoAway(h2erNO_ERROR, {});
  else
    DoClose({}, ACloseCode);
}

void TkztWSConnection_Base_Indy::SendClose(int32_t ACloseCode) {
  TkztWSConnection_Base_HTTP2::SendClose(ACloseCode);
  // The reader may still be working on the input buffer; it stops on its own
  // because the connection is now disconnected.
  if (!FrameTransport()) return;
  // Claimed before the write, so a write that fails is not tried again.
  if (FCloseSent.exchange(true)) return;  // one close frame per connection
  TBytesStream payload(kztWSClosePayload(ACloseCode));
  WriteStreamFrame(payload, opClose, false);
}

}  // namespace kzt
