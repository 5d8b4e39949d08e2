#include "core/kztWebSocket_Classes_Indy.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_LogFile.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdIOHandler.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

const char* const kServerLine = "Server: kztWebSockets 2023.2.0";

std::span<const uint8_t> BytesOfStream(TStream& AStream, TBytes& AScratch) {
  if (auto* memory = dynamic_cast<TMemoryStream*>(&AStream))
    return {memory->Memory(), static_cast<size_t>(memory->GetSize())};
  AScratch.resize(static_cast<size_t>(AStream.GetSize()));
  AStream.SetPosition(0);
  if (!AScratch.empty()) AStream.ReadBuffer(AScratch.data(), static_cast<int64_t>(AScratch.size()));
  return AScratch;
}

void CheckHeaderText(std::string_view AText) {
  if (kztHoldsLineBreak(AText)) throw TkztWSException("Header line holds CR or LF");
}

// Releases the general lock on every way out.
class TGeneralLock {
 public:
  explicit TGeneralLock(TkztSocketConnection_Base& AConnection) : FConnection(AConnection) {
    FConnection.EnterLock();
  }
  ~TGeneralLock() { FConnection.LeaveLock(); }
  TGeneralLock(const TGeneralLock&) = delete;
  TGeneralLock& operator=(const TGeneralLock&) = delete;

 private:
  TkztSocketConnection_Base& FConnection;
};

// The general lock around a write. A writer that may only wait so long for
// the peer (see TIdIOHandler::WriteBound) waits no longer for the lock either:
// whoever holds it is stuck writing to a peer that does not read, and that
// peer is dropped.
class TWriteLock {
 public:
  explicit TWriteLock(TkztWSConnection_Base_Indy& AConnection) : FConnection(AConnection) {
    const int bound = AConnection.TransportWriteBound();
    if (bound <= 0) {
      FConnection.EnterLock();
      return;
    }
    if (!FConnection.EnterLockFor(bound)) {
      AConnection.AbortTransport();
      throw EIdSocketError(ETIMEDOUT, "Write timed out.");
    }
  }
  ~TWriteLock() { FConnection.LeaveLock(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TkztWSConnection_Base_Indy& FConnection;
};

// Ends the transport buffer on every way out.
class TTransportBuffer {
 public:
  explicit TTransportBuffer(TkztWSConnection_Abstract& AConnection) : FConnection(AConnection) {
    FConnection.BeginTransportBuffer();
  }
  ~TTransportBuffer() {
    try {
      FConnection.EndTransportBuffer();
    } catch (...) {
      // The write already failed or the socket is gone; the caller reports that.
    }
  }
  TTransportBuffer(const TTransportBuffer&) = delete;
  TTransportBuffer& operator=(const TTransportBuffer&) = delete;

 private:
  TkztWSConnection_Abstract& FConnection;
};

TBytes Digest(const EVP_MD* AType, const void* AData, size_t ALen) {
  TBytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(AData, ALen, out.data(), &len, AType, nullptr) != 1)
    throw TkztWSException("Digest failed");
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

// Masking keys from the kernel's secure generator, drawn in batches so a
// small frame does not pay a system call. Bytes of 255 are skipped, as the
// single-key generator does.
TkztWSMaskKey NextMaskKey() {
  thread_local uint8_t pool[512];
  thread_local size_t at = sizeof(pool);
  TkztWSMaskKey key;
  for (size_t i = 0; i < key.size();) {
    if (at == sizeof(pool)) {
      size_t got = 0;
      while (got < sizeof(pool)) {
        const ssize_t n = getrandom(pool + got, sizeof(pool) - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return kztNewMaskKey();
        }
        got += size_t(n);
      }
      at = 0;
    }
    const uint8_t b = pool[at];
    pool[at++] = 0;  // a used byte is not kept around
    if (b != 255) key[i++] = b;
  }
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// Forwarding settings and handshake keys

TkztTCPTLS_Options& TkztWSServerForwardHTTP::GetTLSOptions() {
  if (!FTLSOptions) {
    // The forward's own client checks the other server's certificate and
    // name; only a handler that switches it off here forwards without.
    FTLSOptions = std::make_unique<TkztTCPTLS_Options>();
    FTLSOptions->VerifyCertificate = true;
  }
  return *FTLSOptions;
}

std::string TkztWSHandshake::AcceptKey(const std::string& AKey) {
  const std::string text = AKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return kztHexToBase64(ToHex(Digest(EVP_sha1(), text.data(), text.size())));
}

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
    for (int i = 0; i < 4; ++i) challenge[k * 4 + i] = uint8_t(value >> (24 - 8 * i));
  }
  std::memcpy(challenge + 8, key3.data(), 8);
  return Digest(EVP_md5(), challenge, sizeof(challenge));
}

// ---------------------------------------------------------------------------
// TkztWSConnection_Base_Indy

TkztWSConnection_Base_Indy::TkztWSConnection_Base_Indy() {
  FFrameReader.OnFrame = [this](TkztWSFrame& AFrame) { return HandleFrame(AFrame); };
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
    return !Stopped();
  };
  FHixieReader->OnClose = [this]() {
    if (Stopped()) return false;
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
  const TwsTransport t = Transport.load();
  return t == trpRFC6455 || t == trpFlash || t == trpRFC8441;
}

// --- Close path

void TkztWSConnection_Base_Indy::DoClose(const std::string& AMessage, int32_t ACloseCode) {
  if (FClosing.load()) return;
  if (!Disconnected.load() && !HasTCPConnection()) return;
  if (FClosing.exchange(true)) return;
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
  if (FCloseSent.exchange(true)) return;  // one close frame per connection
  TBytesStream payload(kztWSClosePayload(ACloseCode));
  WriteStreamFrame(payload, opClose, false);
}

// --- Writer

KZT_HOT_PATH void TkztWSConnection_Base_Indy::WriteFrame(TOpcode AOpCode,
                                                         std::span<const uint8_t> APayload,
                                                         bool AFin, bool ARsv1) {
  TWriteLock lock(*this);
  if (!Masked) {
    // An unmasked payload goes out as it is, behind its header.
    try {
      uint8_t head[kztWSMaxFrameHeaderSize];
      const size_t size = kztWSFrameHeader(head, AOpCode, APayload.size(), AFin, ARsv1);
      if (WriteWireFrameParts({head, size}, APayload)) return;
    } catch (const std::exception& e) {
      throw TkztWSException(Format("Error writing message %s.", e.what()));
    }
  }
  const bool heldBefore = FWriteAreasHeld.load(std::memory_order_relaxed);
  TTransportBuffer buffer(*this);
  try {
    FWriteBuffer.clear();
    if (Masked) {
      const TkztWSMaskKey key = NextMaskKey();
      kztWSAppendFrame(FWriteBuffer, AOpCode, APayload, AFin, ARsv1, &key);
    } else {
      kztWSAppendFrame(FWriteBuffer, AOpCode, APayload, AFin, ARsv1);
    }
    // Published before the bytes leave: whoever sees them sees the area held.
    FWriteAreasHeld.store(true, std::memory_order_release);
    WriteWireFrame(FWriteBuffer);
    FlushTransportBuffer();
  } catch (const std::exception& e) {
    throw TkztWSException(Format("Error writing message %s.", e.what()));
  }
  SettleWriteAreas(heldBefore);
}

void TkztWSConnection_Base_Indy::SettleWriteAreas(bool AHeldBefore) {
  if (!AHeldBefore && WritesAsGuest()) {
    TBytes().swap(FWriteBuffer);
    TBytes().swap(FCompressed);
  } else {
    if (FWriteBuffer.capacity() > (size_t(1) << 20)) TBytes().swap(FWriteBuffer);
    if (FCompressed.capacity() > (size_t(1) << 20)) TBytes().swap(FCompressed);
  }
  FWriteAreasHeld.store(FCompressed.capacity() > 0 || FWriteBuffer.capacity() > 0,
                        std::memory_order_release);
}

KZT_HOT_PATH void TkztWSConnection_Base_Indy::WriteMessageFrame(TOpcode AOpCode,
                                                                std::span<const uint8_t> APayload,
                                                                bool AMoreFragments) {
  const bool wholeMessage = (AOpCode == opText || AOpCode == opBinary) && !AMoreFragments;
  // Compression is agreed in the handshake, before anything can be sent:
  // without it the frame writer's own hold of the lock is enough.
  if (!wholeMessage || APayload.empty() || !GetExtensions().Compression()) {
    WriteFrame(AOpCode, APayload, !AMoreFragments, false);
    return;
  }
  // Compressed and written under one hold of the general lock, so the
  // compression history matches the order on the wire.
  TWriteLock lock(*this);
  const bool heldBefore = FWriteAreasHeld.load(std::memory_order_relaxed);
  try {
    if (!GetExtensions().Compress(APayload, FCompressed)) {
      WriteFrame(AOpCode, APayload, true, false);
      SettleWriteAreas(heldBefore);
      return;
    }
  } catch (const std::exception& e) {
    throw TkztWSException(Format("Error Inflating Frame: %s", e.what()));
  }
  FWriteAreasHeld.store(true, std::memory_order_release);
  WriteFrame(AOpCode, FCompressed, true, true);
  SettleWriteAreas(heldBefore);
}

void TkztWSConnection_Base_Indy::WriteFragments(TOpcode AOpCode, std::span<const uint8_t> APayload,
                                                bool AContinuing, int32_t ASize) {
  // The whole message under one hold, so fragments of two messages written
  // from two threads never interleave.
  TWriteLock lock(*this);
  std::span<const uint8_t> payload = APayload;
  bool rsv1 = false;
  TBytes compressed;
  if (!AContinuing && (AOpCode == opText || AOpCode == opBinary) && GetExtensions().Compression()) {
    // A compressed message is compressed once as a whole; only its first
    // frame carries RSV1.
    try {
      if (GetExtensions().Compress(APayload, compressed)) {
        payload = compressed;
        rsv1 = true;
      }
    } catch (const std::exception& e) {
      throw TkztWSException(Format("Error Inflating Frame: %s", e.what()));
    }
  }
  const size_t size = ASize <= 0 ? std::max<size_t>(payload.size(), 1) : size_t(ASize);
  size_t at = 0;
  bool first = true;
  do {
    const size_t take = std::min(size, payload.size() - at);
    const bool last = at + take >= payload.size();
    const TOpcode op = first && !AContinuing ? AOpCode : opContinuation;
    WriteFrame(op, payload.subspan(at, take), last, first && rsv1);
    at += take;
    first = false;
  } while (at < payload.size());
}

void TkztWSConnection_Base_Indy::WriteTextFrame(const std::string& AText, TOpcode AOpCode,
                                                bool AMoreFragments) {
  WriteMessageFrame(AOpCode, kztBytesOf(AText), AMoreFragments);
}

void TkztWSConnection_Base_Indy::WriteStreamFrame(TStream& AStream, TOpcode AOpCode,
                                                  bool AMoreFragments) {
  TBytes scratch;
  WriteMessageFrame(AOpCode, BytesOfStream(AStream, scratch), AMoreFragments);
}

void TkztWSConnection_Base_Indy::WriteFragmentedText(const std::string& AText, TOpcode AOpCode,
                                                     bool AContinuing, int32_t ASize) {
  WriteFragments(AOpCode, kztBytesOf(AText), AContinuing, ASize);
}

void TkztWSConnection_Base_Indy::WriteFragmentedStream(TStream& AStream, TOpcode AOpCode,
                                                       bool AContinuing, int32_t ASize) {
  TBytes scratch;
  WriteFragments(AOpCode, BytesOfStream(AStream, scratch), AContinuing, ASize);
}

void TkztWSConnection_Base_Indy::WriteRaw(std::span<const uint8_t> ABytes) {
  TWriteLock lock(*this);
  TTransportBuffer buffer(*this);
  try {
    WriteTransportBytes(TBytes(ABytes.begin(), ABytes.end()));
    FlushTransportBuffer();
  } catch (const std::exception& e) {
    throw TkztWSException(Format("Error writing message %s.", e.what()));
  }
}

void TkztWSConnection_Base_Indy::WriteHixie76(const std::string& AText, TOpcode AOpCode) {
  if (AOpCode == opText)
    WriteRaw(kztHixie76TextFrame(AText));
  else if (AOpCode == opClose)
    WriteRaw(kztHixie76CloseFrame());
}

void TkztWSConnection_Base_Indy::WriteSSE(const std::string& AText, std::string_view AFields) {
  TWriteLock lock(*this);
  std::string out;
  if (!FSSEHeaderSent) out = kztSSEHeaderBlock();
  out += kztSSEEvent(AText, AFields);
  WriteRaw(kztBytesOf(out));
  FSSEHeaderSent = true;
}

void TkztWSConnection_Base_Indy::WriteTCPText(const std::string& AText) {
  WriteRaw(kztBytesOf(AText));
}

void TkztWSConnection_Base_Indy::WriteTCPStream(TStream& AStream) {
  TBytes scratch;
  WriteRaw(BytesOfStream(AStream, scratch));
}

void TkztWSConnection_Base_Indy::SendPing(const std::string& AText) {
  if (AText.size() > 125) throw TkztWSException("Ping payload longer than 125 bytes");
  TkztWSConnection_Base_HTTP2::SendPing(AText);
  switch (Transport.load()) {
    case trpRFC6455:
    case trpFlash:
    case trpRFC8441:
      GetPings().Add({Now(), AText});
      WriteTextFrame(AText, opPing, false);
      break;
    case trpSSE:
      WriteSSE(AText, "event: Ping");
      break;
    case trpTCP:
      WriteTCPText(AText);
      break;
    case trpHTTP2:
      DoHTTP2WritePing(AText);
      break;
    default:
      break;
  }
}

KZT_HOT_PATH void TkztWSConnection_Base_Indy::SendText(const std::string& AText, int32_t ASize,
                                                       TwsStreaming AStreaming) {
  // Nothing leaves before the handshake, nor after the close path started:
  // a peer takes no data after a close frame.
  if (!GetEnabled() || Disconnected.load()) return;
  const TwsTransport transport = Transport.load();
  if (transport == trpSSE) return WriteSSE(AText);
  if (transport == trpTCP) return WriteTCPText(AText);
  if (Specification == spHixie76) return WriteHixie76(AText, opText);
  if (Specification != spRFC6455) return;
  const bool whole = ASize <= 0 || size_t(ASize) >= AText.size();
  switch (AStreaming) {
    case stmNone:
      if (whole)
        WriteTextFrame(AText, opText, false);
      else
        WriteFragmentedText(AText, opText, false, ASize);
      break;
    case stmFirst:
      WriteTextFrame(AText, opText, true);
      break;
    case stmContinue:
      WriteTextFrame(AText, opContinuation, true);
      break;
    case stmLast:
      WriteTextFrame(AText, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (whole)
        WriteTextFrame(AText, opContinuation, false);
      else
        WriteFragmentedText(AText, opText, true, ASize);
      break;
  }
}

void TkztWSConnection_Base_Indy::SendStream(TStream& AStream, int32_t ASize,
                                            TwsStreaming AStreaming) {
  if (!GetEnabled() || Disconnected.load()) return;
  if (Transport.load() == trpSSE) throw TkztWSException(kztSSEBinaryRefused);
  if (Transport.load() == trpTCP) return WriteTCPStream(AStream);
  if (Specification != spRFC6455) return;
  const bool whole = ASize <= 0 || int64_t(ASize) >= AStream.GetSize();
  switch (AStreaming) {
    case stmNone:
      if (whole)
        WriteStreamFrame(AStream, opBinary, false);
      else
        WriteFragmentedStream(AStream, opBinary, false, ASize);
      break;
    case stmFirst:
      WriteStreamFrame(AStream, opBinary, true);
      break;
    case stmContinue:
      WriteStreamFrame(AStream, opContinuation, true);
      break;
    case stmLast:
      WriteStreamFrame(AStream, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (whole)
        WriteStreamFrame(AStream, opContinuation, false);
      else
        WriteFragmentedStream(AStream, opBinary, true, ASize);
      break;
  }
}

void TkztWSConnection_Base_Indy::WriteHTTPResponseText(const std::string& AText,
                                                       const std::string& AContentType,
                                                       int32_t AStreamID,
                                                       const TStrings* AHeaders) {
  auto stream = std::make_unique<TStringStream>(AText);
  stream->SetPosition(0);
  WriteHTTPResponseStream(std::move(stream), AContentType, AStreamID, AHeaders);
}

// --- Reader

bool TkztWSConnection_Base_Indy::DecodeUTF8(const TBytes& ABytes, std::string& AText) {
  if (kztIsValidUTF8(ABytes)) {
    AText.assign(reinterpret_cast<const char*>(ABytes.data()), ABytes.size());
    return true;
  }
  if (ValidateUTF8) {
    DoClose("Invalid UTF8 message", kztCloseInvalidData);
    return false;
  }
  AText = kztUTF8BytesToString(ABytes);
  return true;
}

void TkztWSConnection_Base_Indy::ReadData(bool AMustBeMasked) {
  if (!GetEnabled()) {
    DoHandshake();
    if (FHixieReader) FHixieReader->Reset();
    return;
  }
  while (HasTCPConnection() && TransportBytesAvailable() > 0 && !Disconnected.load() &&
         !MustDisconnect.load()) {
    if (!ReadStep(AMustBeMasked)) break;
    if (HasTCPConnection() && !Disconnected.load() && !MustDisconnect.load() &&
        TransportBytesAvailable() == 0)
      WaitTransportData();
  }
  AfterReadData();
}

bool TkztWSConnection_Base_Indy::TakeBudget(uint64_t ABytes) {
  if (!AssemblyBudget) return true;
  if (!AssemblyBudget->Take(ABytes)) return false;
  FBudgetHeld += ABytes;
  return true;
}

void TkztWSConnection_Base_Indy::GiveBudget() {
  if (AssemblyBudget && FBudgetHeld > 0) AssemblyBudget->Give(FBudgetHeld);
  FBudgetHeld = 0;
}

size_t TkztWSConnection_Base_Indy::HeldBufferBytes() {
  size_t bytes = FReadChunk.capacity() + FDataPayload.capacity() + FFrameReader.HeldBytes();
  TGeneralLock lock(*this);
  return bytes + FWriteBuffer.capacity() + FCompressed.capacity();
}

void TkztWSConnection_Base_Indy::ReleaseBuffers() {
  GiveBudget();
  ReleaseMsgBinaryReceived();
  TBytes().swap(FReadChunk);
  TBytes().swap(FDataPayload);
  FDataOpCode = opNone;
  FDataCompressed = false;
  FFrameReader.Reset();
  if (FHixieReader) FHixieReader->Reset();
  if (FTCPScanner) FTCPScanner->Reset();
  TGeneralLock lock(*this);
  TBytes().swap(FWriteBuffer);
  TBytes().swap(FCompressed);
  FWriteAreasHeld.store(false, std::memory_order_release);
  GetExtensions().ReleaseStreams();
}

bool TkztWSConnection_Base_Indy::ReleaseIdleBuffers() {
  bool held = FReadChunk.capacity() > 0;
  if (held) TBytes().swap(FReadChunk);
  TGeneralLock lock(*this);
  if (FWriteBuffer.capacity() > 0 || FCompressed.capacity() > 0) {
    held = true;
    TBytes().swap(FWriteBuffer);
    TBytes().swap(FCompressed);
  }
  FWriteAreasHeld.store(false, std::memory_order_release);
  return held;
}

bool TkztWSConnection_Base_Indy::ReadStep(bool AMustBeMasked) {
  const TwsTransport transport = Transport.load();
  if (transport == trpHTTP2) {
    DoHTTP2Read();
    if (!Stopped()) DoHTTP2ProcessPushPromises();
    return !Stopped();
  }
  FReadChunk.clear();
  ReadTransportBytes(FReadChunk, ReadChunkSize);
  if (FReadChunk.empty()) {
    SetDisconnected(true);
    return false;
  }
  bool tunnelEnded = false;
  if (transport == trpRFC8441) {
    tunnelEnded = !TakeTunnelBytes(FReadChunk);
    if (FReadChunk.empty()) {
      if (tunnelEnded) DoClose({}, 1006);
      return !Stopped();
    }
  }
  return ReadBytes(FReadChunk, AMustBeMasked, tunnelEnded);
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::ReadBytes(std::span<const uint8_t> ABytes,
                                                        bool AMustBeMasked, bool ATunnelEnded) {
  if (Transport.load() == trpTCP) {
    TkztTCPFrameScanner& scanner = TCPScanner();
    scanner.Mode = TCPEndOfFrameScanBuffer;
    scanner.EndOfFrame = TCPEndOfFrame;
    scanner.MaxCollected = size_t(std::min<uint64_t>(MaxMessageSize, SIZE_MAX));
    scanner.Feed(ABytes);
    return !Stopped();
  }
  if (Specification == spHixie76) {
    TkztHixie76Reader& reader = HixieReader();
    reader.MaxFrameSize = size_t(std::min<uint64_t>(MaxFrameSize, SIZE_MAX));
    reader.Feed(ABytes);
    return !Stopped();
  }
  if (Specification != spRFC6455) return true;
  TkztWSFrameReaderSettings& settings = FFrameReader.Settings;
  settings.MustBeMasked = AMustBeMasked;
  settings.ExtensionNegotiated = GetExtensions().ExtensionNegotiated();
  settings.MaxFrameSize = MaxFrameSize;
  settings.MaxMessageSize = MaxMessageSize;
  FFrameReader.Feed(ABytes);
  if (ATunnelEnded && !Stopped()) DoClose({}, 1006);
  return !Stopped();
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::HandleFrame(TkztWSFrame& AFrame) {
  if (Stopped()) return false;
  // Only a close frame sets these: a data frame does not write them again.
  if (CloseCode.load(std::memory_order_relaxed) != 0) CloseCode.store(0);
  if (!CloseReason.empty()) CloseReason.clear();
  switch (AFrame.FrameOpCode) {
    case opClose: {
      CloseCode.store(AFrame.CloseCode);
      CloseReason = AFrame.CloseReason;
      TBytesStream stream(std::move(AFrame.Payload));
      LogReceivedFrame(opClose, stream);
      // Every orderly close is answered with 1000, also without
      // CleanDisconnect: a peer waiting for the answer would otherwise see
      // its close fail (1006).
      if (!CleanDisconnect && !FClosing.load()) {
        try {
          SendClose(1000);
        } catch (...) {
          // The peer may be gone already; the close path below drops it either way.
        }
      }
      DoClose({}, 1000);
      return false;
    }
    case opPing: {
      TBytesStream stream(std::move(AFrame.Payload));
      LogReceivedFrame(opPing, stream);
      WriteStreamFrame(stream, opPong, false);
      return !Stopped();
    }
    case opPong: {
      LastPong.store(Now());
      TBytesStream stream(std::move(AFrame.Payload));
      LogReceivedFrame(opPong, stream);
      // A pong that answers no ping is a heartbeat (RFC 6455 5.5.3): ignored.
      // Its payload is compared as the bytes the ping carried.
      const TBytes& bytes = stream.Bytes();
      if (GetPings().Match(std::string(bytes.begin(), bytes.end()))) NotifyWaiters();
      return true;
    }
    default:
      return HandleDataFrameInBudget(AFrame);
  }
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::HandleDataFrameInBudget(TkztWSFrame& AFrame) {
  // Frames delivered one by one hold nothing once handed on; a message
  // collected from its frames holds its budget until it is delivered.
  const bool oneByOne = FragmentedMessages == frgOnlyFragmented &&
                        !(AFrame.Compressed && GetExtensions().Compression());
  bool going = false;
  try {
    going = HandleDataFrame(AFrame);
  } catch (...) {
    GiveBudget();
    throw;
  }
  if (AFrame.Fin || oneByOne || !going) GiveBudget();
  return going;
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::HandleDataFrame(TkztWSFrame& AFrame) {
  if (AFrame.IsView()) {
    if (AFrame.FrameOpCode == opText && FragmentedMessages == frgOnlyBuffer &&
        !LogsReceivedFrames())
      return DeliverTextView(AFrame);
    AFrame.Materialize();
  }
  if (AFrame.FrameOpCode != opContinuation) {
    FDataOpCode = AFrame.OpCode;
    FDataCompressed = AFrame.Compressed && GetExtensions().Compression();
    // The extensions keep their own record of whether this message is compressed.
    GetExtensions().DecodeHeader(AFrame.Rsv1 ? 0x40 : 0x00);
    FDataPayload.clear();
    FTextValidator.Reset();
  }
  const bool fin = AFrame.Fin;
  // Text is checked as it arrives, so a bad fragment closes at once; a
  // compressed message can only be checked once inflated.
  const bool checkNow = ValidateUTF8 && FDataOpCode == opText && !FDataCompressed;
  if (checkNow && (!FTextValidator.Feed(AFrame.Payload) || (fin && !FTextValidator.Finish()))) {
    DoClose("Invalid UTF8 message", kztCloseInvalidData);
    return false;
  }
  const TOpcode opcode = FDataOpCode;
  auto append = [&] {
    if (FDataPayload.empty())
      FDataPayload = std::move(AFrame.Payload);
    else
      FDataPayload.insert(FDataPayload.end(), AFrame.Payload.begin(), AFrame.Payload.end());
  };
  auto finish = [&] {
    FDataOpCode = opNone;
    FDataCompressed = false;
  };

  if (FDataCompressed && FragmentedMessages != frgOnlyBuffer) {
    // A compressed message inflates only as a whole: it is delivered as one
    // last fragment (and, with frgAll, as the message too) once complete.
    append();
    if (!fin) return true;
    TBytes payload = std::move(FDataPayload);
    FDataPayload = TBytes();
    finish();
    if (!Decompress(payload)) return false;
    if (ValidateUTF8 && opcode == opText && !kztIsValidUTF8(payload)) {
      DoClose("Invalid UTF8 message", kztCloseInvalidData);
      return false;
    }
    if (!DeliverFragment(opcode, payload, false)) return false;
    if (FragmentedMessages == frgAll)
      return DeliverMessage(opcode, std::move(payload), false, true);
    return true;
  }

  switch (FragmentedMessages) {
    case frgOnlyBuffer: {
      append();
      if (!fin) return true;
      TBytes payload = std::move(FDataPayload);
      FDataPayload = TBytes();
      const bool compressed = FDataCompressed;
      finish();
      return DeliverMessage(opcode, std::move(payload), compressed, checkNow);
    }
    case frgOnlyFragmented:
      if (fin) finish();
      return DeliverFragment(opcode, AFrame.Payload, !fin);
    case frgAll: {
      append();
      if (!DeliverFragment(opcode, FDataPayload, !fin)) return false;
      if (!fin) return true;
      TBytes payload = std::move(FDataPayload);
      FDataPayload = TBytes();
      finish();
      return DeliverMessage(opcode, std::move(payload), false, checkNow);
    }
  }
  return true;
}

bool TkztWSConnection_Base_Indy::Decompress(TBytes& APayload) {
  // The inflated message may take what the budget has left, within its cap.
  const int64_t cap = int64_t(std::min<uint64_t>(MaxMessageSize, INT64_MAX));
  const int64_t room = AssemblyBudget ? AssemblyBudget->Available() : INT64_MAX;
  const bool budgetBound = room < cap;
  bool overBudget = false;
  try {
    {
      TGeneralLock lock(*this);
      for (auto* ext : {static_cast<TkztWSExtension_Base*>(&GetExtensions().PerMessage_Deflate()),
                        static_cast<TkztWSExtension_Base*>(&GetExtensions().DeflateFrame())})
        ext->MaxDecompressedSize = std::min(cap, room);
      GetExtensions().ReadStream(APayload);
    }
    if (!TakeBudget(APayload.size())) {
      overBudget = true;
      throw EkztDecompressionTooBig("no memory left for messages now");
    }
  } catch (const EDecompressionError& e) {
    // The inflate history is lost with the failure: nothing later on this
    // connection could be read, so it is closed.
    const bool tooBig = dynamic_cast<const EkztDecompressionTooBig*>(&e) != nullptr;
    TBytes().swap(APayload);
    DoClose(Format("Error Deflating Frame: %s", e.what()), !tooBig ? kztCloseInvalidData
                                                           : overBudget || budgetBound
                                                               ? kztCloseTryAgainLater
                                                               : kztCloseMessageTooBig);
    return false;
  } catch (const TkztWSException&) {
    throw;
  } catch (const std::exception& e) {
    DoClose(Format("Error Deflating Frame: %s", e.what()), kztCloseInvalidData);
    return false;
  }
  return true;
}

bool TkztWSConnection_Base_Indy::DeliverMessage(TOpcode AOpCode, TBytes&& APayload,
                                                bool ACompressed, bool AValidated) {
  if (ACompressed && !Decompress(APayload)) return false;
  TBytesStream stream(std::move(APayload));
  LogReceivedFrame(AOpCode, stream);
  stream.SetPosition(0);
  if (AOpCode == opText) {
    std::string text;
    if (AValidated && !ACompressed)
      text.assign(reinterpret_cast<const char*>(stream.Bytes().data()), stream.Bytes().size());
    else if (!DecodeUTF8(stream.Bytes(), text))
      return false;
    // The text holds the message now: the bytes go before it is handed on.
    stream.Clear();
    if (Stopped()) return false;
    DoMessage(text);
  } else {
    if (Stopped()) return false;
    DoBinary(stream);
  }
  return !Stopped();
}

namespace {

std::atomic<size_t> GThreadsHoldingSpareText{0};

// The text area a thread kept from its last message.
struct TSpareText {
  std::string Text;
  bool Held = false;  // Text holds an allocation, counted in GThreadsHoldingSpareText
  ~TSpareText() { Release(); }
  void Release() {
    std::string().swap(Text);
    Count();
  }
  // Held follows whether Text holds an allocation.
  void Count() {
    const bool held = Text.capacity() > std::string().capacity();
    if (held == Held) return;
    Held = held;
    if (held)
      GThreadsHoldingSpareText.fetch_add(1, std::memory_order_relaxed);
    else
      GThreadsHoldingSpareText.fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local TSpareText tSpareText;

// Lends the thread's text area to one message and takes it back afterwards,
// also when the handler throws. A handler that delivers another message on
// the same thread finds no area and allocates; whichever area comes back
// last is kept, the other freed.
class TSpareTextLoan {
 public:
  TSpareTextLoan() { FText.swap(tSpareText.Text); }
  ~TSpareTextLoan() {
    if (FText.capacity() <= TkztWSConnection_Base_Indy::SpareTextCapacity) {
      FText.clear();
      tSpareText.Text.swap(FText);
    }
    tSpareText.Count();
  }
  TSpareTextLoan(const TSpareTextLoan&) = delete;
  TSpareTextLoan& operator=(const TSpareTextLoan&) = delete;
  std::string& Text() { return FText; }

 private:
  std::string FText;
};

}  // namespace

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::ThreadHoldsSpareText() {
  return tSpareText.Held;
}

void TkztWSConnection_Base_Indy::ReleaseThreadSpareText() {
  tSpareText.Release();
}

size_t TkztWSConnection_Base_Indy::ThreadsHoldingSpareText() {
  return GThreadsHoldingSpareText.load(std::memory_order_relaxed);
}

KZT_HOT_PATH bool TkztWSConnection_Base_Indy::DeliverTextView(const TkztWSFrame& AFrame) {
  // A whole uncompressed message: the extensions learn it is not compressed.
  GetExtensions().DecodeHeader(0x00);
  TSpareTextLoan loan;
  std::string& text = loan.Text();
  text.assign(reinterpret_cast<const char*>(AFrame.View.data()), AFrame.View.size());
  auto* bytes = reinterpret_cast<uint8_t*>(text.data());
  // Unmasked and, when all ASCII, known valid in the same pass.
  if (!kztMaskBytesASCII(bytes, text.size(), AFrame.ViewMasked ? &AFrame.Key : nullptr) &&
      !kztIsValidUTF8(bytes, text.size())) {
    if (ValidateUTF8) {
      DoClose("Invalid UTF8 message", kztCloseInvalidData);
      return false;
    }
    text = kztUTF8BytesToString(TBytes(text.begin(), text.end()));
  }
  if (Stopped()) return false;
  DoMessage(text);
  return !Stopped();
}

bool TkztWSConnection_Base_Indy::DeliverFragment(TOpcode AOpCode, const TBytes& APayload,
                                                 bool AMore) {
  if (Stopped()) return false;
  TBytesStream stream(APayload);
  DoFragmented(stream, AOpCode, AMore);
  return !Stopped();
}

// ---------------------------------------------------------------------------
// TkztWSConnection_Indy

TkztWSConnection_Indy::~TkztWSConnection_Indy() = default;

void TkztWSConnection_Indy::AssignTCPConnection(std::shared_ptr<TIdTCPConnection> ATCPConnection) {
  FTCPConnection = std::move(ATCPConnection);
  if (FTCPConnection) ReadAddresses();
}

void TkztWSConnection_Indy::ReadAddresses() {
  std::lock_guard<std::mutex> lock(FAddrLock);
  try {
    TIdSocketHandle* binding = FTCPConnection ? FTCPConnection->Binding() : nullptr;
    if (!binding) return;
    if (FIP.empty()) FIP = binding->PeerIP;
    if (FPort == 0) FPort = binding->PeerPort;
    if (FLocalIP.empty()) FLocalIP = binding->IP;
    if (FLocalPort == 0) FLocalPort = binding->Port;
    if (!FIPVersionKnown) {
      FIPVersion = binding->IPVersion == Id_IPv6 ? ipV6 : ipV4;
      FIPVersionKnown = true;
    }
  } catch (...) {
    // Address questions never fail: the cached values stay as they are.
  }
}

std::string TkztWSConnection_Indy::GetIP() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FIP;
}
std::string TkztWSConnection_Indy::GetLocalIP() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FLocalIP;
}
int32_t TkztWSConnection_Indy::GetLocalPort() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FLocalPort;
}
int32_t TkztWSConnection_Indy::GetPort() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FPort;
}
TwsIPVersion TkztWSConnection_Indy::GetIPVersion() {
  ReadAddresses();
  std::lock_guard<std::mutex> lock(FAddrLock);
  return FIPVersion;
}

bool TkztWSConnection_Indy::GetActive() {
  try {
    return FTCPConnection && FTCPConnection->IOHandler && FTCPConnection->Connected();
  } catch (...) {
    return false;
  }
}

void TkztWSConnection_Indy::DisconnectPeer(bool AReportIfClosed) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return;
  try {
    SetDisconnected(true);
    TIdIOHandler& io = *FTCPConnection->IOHandler;
    io.WriteBufferClear();
    io.InputBuffer.Clear();
    if (!AReportIfClosed || io.Opened())
      FTCPConnection->Disconnect(false);
    else if (FTCPConnection->OnStatus)
      FTCPConnection->OnStatus(hsDisconnected, {});
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TkztWSConnection_Indy::ClearInputBuffer() {
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->InputBuffer.Clear();
}

size_t TkztWSConnection_Indy::HeldBufferBytes() {
  size_t bytes = TkztWSConnection_Base_Indy::HeldBufferBytes();
  if (FTCPConnection && FTCPConnection->IOHandler)
    bytes += FTCPConnection->IOHandler->HeldBufferBytes();
  return bytes;
}

void TkztWSConnection_Indy::ReleaseBuffers() {
  TkztWSConnection_Base_Indy::ReleaseBuffers();
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->ReleaseBuffers();
}

bool TkztWSConnection_Indy::ReleaseIdleBuffers() {
  bool held = TkztWSConnection_Base_Indy::ReleaseIdleBuffers();
  if (FTCPConnection && FTCPConnection->IOHandler)
    held = FTCPConnection->IOHandler->ReleaseIdleBuffers() || held;
  return held;
}

int32_t TkztWSConnection_Indy::TransportBytesAvailable() {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return 0;
  return int32_t(std::min<size_t>(FTCPConnection->IOHandler->InputBuffer.Size(), INT32_MAX));
}

KZT_HOT_PATH bool TkztWSConnection_Indy::ReadsFromSocket() {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return false;
  const TwsTransport transport = Transport.load();
  return GetEnabled() && (transport == trpRFC6455 || transport == trpUndefined) &&
         FTCPConnection->IOHandler->ReceivesIntoAnyArea() &&
         FTCPConnection->IOHandler->InputBuffer.Empty() && !Disconnected.load() &&
         !MustDisconnect.load();
}

KZT_HOT_PATH ptrdiff_t TkztWSConnection_Indy::ReceiveChunk(uint8_t* AArea, size_t ALength,
                                                           int AWaitMS) {
  TIdIOHandler& io = *FTCPConnection->IOHandler;
  // Read areas left from the handshake or an earlier buffered read are not
  // needed on this road: given back now, so a busy connection holds none
  // (the input buffer last, as in ReleaseIdleBuffers).
  if (HoldsReadChunk()) TBytes().swap(ReadChunk());
  if (io.InputBuffer.Capacity() > 0) io.InputBuffer.ReleaseIfEmpty();
  const ptrdiff_t n = io.ReceiveInto(AArea, ALength, AWaitMS);
  // Only the thread reading the connection adds to RecBytes: no atomic
  // add, whose line is cold as the thread has just woken.
  if (n > 0)
    RecBytes.store(RecBytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  return n;
}

KZT_HOT_PATH void TkztWSConnection_Indy::ReadReceivedChunk(std::span<const uint8_t> ABytes,
                                                           bool AMustBeMasked) {
  ReadBytes(ABytes, AMustBeMasked);
  AfterReadData();
}

void TkztWSConnection_Indy::ReadTransportBytes(TBytes& ABuffer, int32_t ACount) {
  if (!FTCPConnection || !FTCPConnection->IOHandler || ACount <= 0) return;
  // Taken from what is buffered only: never waits on the socket.
  const size_t before = ABuffer.size();
  FTCPConnection->IOHandler->InputBuffer.ExtractToBytes(ABuffer, size_t(ACount), true);
  RecBytes += int64_t(ABuffer.size() - before);
}

void TkztWSConnection_Indy::WriteTransportBytes(const TBytes& ABuffer) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) throw EIdNotConnected("Not Connected");
  FTCPConnection->IOHandler->Write(ABuffer);
  SendBytes += int64_t(ABuffer.size());
}

KZT_HOT_PATH bool TkztWSConnection_Indy::WriteWireFrameParts(std::span<const uint8_t> AHead,
                                                             std::span<const uint8_t> APayload) {
  if (!FTCPConnection || !FTCPConnection->IOHandler || FTCPConnection->IOHandler->Intercept)
    return false;
  FTCPConnection->IOHandler->WriteAndFlush(AHead.data(), AHead.size(), APayload.data(),
                                           APayload.size());
  SendBytes += int64_t(AHead.size() + APayload.size());
  return true;
}

void TkztWSConnection_Indy::WriteTransportLine(const std::string& AText) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) throw EIdNotConnected("Not Connected");
  FTCPConnection->IOHandler->WriteLn(AText);
  SendBytes += int64_t(AText.size() + 2);
}

void TkztWSConnection_Indy::BeginTransportBuffer() {
  ResetLogSentData();
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->WriteBufferOpen(-1);
}

void TkztWSConnection_Indy::FlushTransportBuffer() {
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->WriteBufferFlush();
}

void TkztWSConnection_Indy::EndTransportBuffer() {
  if (FTCPConnection && FTCPConnection->IOHandler) {
    TIdIOHandler& io = *FTCPConnection->IOHandler;
    try {
      io.WriteBufferClose();
    } catch (...) {
      io.WriteBufferClear();
      SetLogSentData();
      throw;
    }
  }
  SetLogSentData();
}

KZT_HOT_PATH TIdConnectionIntercept* TkztWSConnection_Indy::LogIntercept() const {
  return FTCPConnection && FTCPConnection->IOHandler ? FTCPConnection->IOHandler->Intercept.get()
                                                     : nullptr;
}

void TkztWSConnection_Indy::LogReceivedFrame(TOpcode AOpCode, TMemoryStream& AStream) {
  kztLogReceivedFrame(LogIntercept(), AOpCode, AStream);
}

void TkztWSConnection_Indy::LogSentTextFrame(TOpcode AOpCode, const std::string& AText,
                                             bool AFragment) {
  kztLogSentTextFrame(LogIntercept(), AOpCode, AText, AFragment);
}

void TkztWSConnection_Indy::LogSentStreamFrame(TOpcode AOpCode, TStream& AStream, bool AFragment) {
  kztLogSentStreamFrame(LogIntercept(), AOpCode, AStream, AFragment);
}

void TkztWSConnection_Indy::ResetLogSentData() {
  kztSetLogSentData(LogIntercept(), false);
}

void TkztWSConnection_Indy::SetLogSentData() {
  kztSetLogSentData(LogIntercept(), true);
}

KZT_HOT_PATH int TkztWSConnection_Indy::TransportWriteBound() {
  return FTCPConnection && FTCPConnection->IOHandler ? FTCPConnection->IOHandler->WriteBound() : 0;
}

void TkztWSConnection_Indy::AbortTransport() {
  if (FTCPConnection && FTCPConnection->IOHandler) FTCPConnection->IOHandler->AbortTransport();
}

void TkztWSConnection_Indy::WaitTransportData() {
  if (FTCPConnection && FTCPConnection->IOHandler)
    FTCPConnection->IOHandler->CheckForDataOnSource(ReadTimeOut);
}

void TkztWSConnection_Indy::DrainTransportAfterGoAway(int32_t AMilliseconds) {
  if (!FTCPConnection || !FTCPConnection->IOHandler) return;
  TIdSocketHandle* binding = FTCPConnection->IOHandler->Binding();
  if (!binding) return;
  // Bounded in time and in bytes: a peer that keeps sending is cut off.
  constexpr size_t kMaxDrained = size_t(1) << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  try {
    binding->ShutdownWrite();
    char scratch[16384];
    size_t drained = 0;
    while (drained < kMaxDrained) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !binding->Readable(int(left))) break;
      const ptrdiff_t n = binding->Recv(scratch, sizeof scratch);
      if (n == 0) break;  // the peer's end
      if (n > 0) drained += size_t(n);
    }
  } catch (const std::exception&) {
    // The socket is gone or failed: closing it is all that is left.
  }
}

KZT_HOT_PATH void TkztWSConnection_Indy::WriteTextFrame(const std::string& AText, TOpcode AOpCode,
                                                        bool AMoreFragments) {
  TkztWSConnection_Base_Indy::WriteTextFrame(AText, AOpCode, AMoreFragments);
  LogSentTextFrame(AOpCode, AText, false);
}

void TkztWSConnection_Indy::WriteStreamFrame(TStream& AStream, TOpcode AOpCode,
                                             bool AMoreFragments) {
  TkztWSConnection_Base_Indy::WriteStreamFrame(AStream, AOpCode, AMoreFragments);
  LogSentStreamFrame(AOpCode, AStream, false);
}

void TkztWSConnection_Indy::WriteFragmentedText(const std::string& AText, TOpcode AOpCode,
                                                bool AContinuing, int32_t ASize) {
  TkztWSConnection_Base_Indy::WriteFragmentedText(AText, AOpCode, AContinuing, ASize);
  LogSentTextFrame(AOpCode, AText, false);
}

void TkztWSConnection_Indy::WriteFragmentedStream(TStream& AStream, TOpcode AOpCode,
                                                  bool AContinuing, int32_t ASize) {
  TkztWSConnection_Base_Indy::WriteFragmentedStream(AStream, AOpCode, AContinuing, ASize);
  LogSentStreamFrame(AOpCode, AStream, false);
}

void TkztWSConnection_Indy::WriteHTTPLines(const std::string& AHead, const TStrings* AHeaders,
                                           const std::string& ATail, TStream* ABody) {
  std::string text = AHead;
  if (AHeaders)
    for (const std::string& line : *AHeaders) {
      CheckHeaderText(line);
      text += line;
      text += "\r\n";
    }
  text += ATail;
  text += "\r\n";
  if (!FTCPConnection || !FTCPConnection->IOHandler) throw EIdNotConnected("Not Connected");
  TIdIOHandler& io = *FTCPConnection->IOHandler;
  io.WriteBufferOpen(-1);
  try {
    io.Write(text);
    SendBytes += int64_t(text.size());
    if (ABody) {
      TBytes scratch;
      const auto body = BytesOfStream(*ABody, scratch);
      io.Write(body.data(), body.size());
      SendBytes += int64_t(body.size());
    }
    io.WriteBufferClose();
  } catch (...) {
    io.WriteBufferClear();
    throw;
  }
}

int32_t TkztWSConnection_Indy::HTTP2AnswerStream(int32_t AStreamID) {
  const int32_t stream = AStreamID > 0 ? AStreamID : HTTP2CurrentStream();
  // Stream 0 is the connection's own: no answer can go there.
  if (stream <= 0) throw TkztWSException("No HTTP/2 stream to answer on");
  return stream;
}

void TkztWSConnection_Indy::WriteHTTPResponseStream(std::unique_ptr<TStream> AStream,
                                                    const std::string& AContentType,
                                                    int32_t AStreamID, const TStrings* AHeaders) {
  CheckHeaderText(AContentType);
  CheckHeaderText(AltSvc);
  if (Transport.load() == trpHTTP2) {
    TStringList lines;
    if (!AltSvc.empty()) lines.Add(AltSvc);
    if (AHeaders)
      for (const std::string& line : *AHeaders) {
        CheckHeaderText(line);
        lines.Add(line);
      }
    DoHTTP2WriteResponseStream(std::move(AStream), AContentType, &lines,
                               HTTP2AnswerStream(AStreamID));
    return;
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + AContentType + "\r\n";
  if (!AltSvc.empty()) head += AltSvc + "\r\n";
  WriteHTTPLines(head, AHeaders, std::string(kServerLine) + "\r\n", AStream.get());
}

void TkztWSConnection_Indy::WriteHTTPStatus(int32_t AStatusCode, const std::string& AText,
                                            const TStrings* AHeaders) {
  CheckHeaderText(AText);
  if (Transport.load() == trpHTTP2) {
    if (AHeaders)
      for (const std::string& line : *AHeaders) CheckHeaderText(line);
    DoHTTP2WriteStatus(AStatusCode, AText, HTTP2AnswerStream(0), AHeaders);
    return;
  }
  WriteHTTPLines(Format("HTTP/1.1 %d %s\r\n", AStatusCode, AText.c_str()), AHeaders, {}, nullptr);
}

void TkztWSConnection_Indy::WriteHTTPRedirect(const std::string& ALocation,
                                              const TStrings* AHeaders) {
  CheckHeaderText(ALocation);
  if (Transport.load() == trpHTTP2) {
    if (AHeaders)
      for (const std::string& line : *AHeaders) CheckHeaderText(line);
    DoHTTP2WriteRedirect(ALocation, AHeaders, HTTP2AnswerStream(0));
    return;
  }
  WriteHTTPLines(
      "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + ALocation + "\r\n",
      AHeaders, std::string(kServerLine) + "\r\n", nullptr);
}

}  // namespace kzt
