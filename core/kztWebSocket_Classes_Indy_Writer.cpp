// The connection's frame writer: frames, fragments, pings, the SSE and TCP
// forms, and the HTTP/1.1 text answer.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/kztBase_Helpers.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "core/kztWebSocket_Classes_Indy_Guards.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

using indy::BytesOfStream;
using indy::TTransportBuffer;
using indy::TWriteLock;

namespace {

// Masking keys from the kernel's secure generator, drawn in batches so a
// small frame does not pay a system call. Bytes of 255 are skipped, as the
// single-key generator does.
TkztWSMaskKey NextMaskKey() {
  // One pool for each thread, so keys are drawn without a lock. The position starts at the end,
  // which makes the first call fill the pool.
  thread_local uint8_t pool[512];
  thread_local size_t at = sizeof(pool);
  TkztWSMaskKey key;
  for (size_t i = 0; i < key.size();) {
    if (at == sizeof(pool)) {
      size_t got = 0;
      // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal. The loop
      // goes on from what it has until the pool is full.
      while (got < sizeof(pool)) {
        const ssize_t n = getrandom(pool + got, sizeof(pool) - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // The position still stands at the end, so a partly filled pool is not used and the next
          // call tries to fill it again.
          return kztNewMaskKey();
        }
        got += size_t(n);
      }
      at = 0;
    }
    const uint8_t b = pool[at];
    pool[at++] = 0;  // a used byte is not kept around
    // The key index moves on just for a kept byte. Pool bytes 17, 255, 3, 90, 8 give the key 17,
    // 3, 90, 8 and use up five.
    if (b != 255) key[i++] = b;
  }
  return key;
}

}  // namespace

// --- Writer

KZT_HOT_PATH void TkztWSConnection_Base_Indy::WriteFrame(TOpcode AOpCode,
                                                         std::span<const uint8_t> APayload,
                                                         bool AFin, bool ARsv1) {
  // WriteMessageFrame and WriteFragments call in here while holding this lock, so it must stay one
  // that the same thread can take again.
  TWriteLock lock(*this);
  if (!Masked) {
    // An unmasked payload goes out as it is, behind its header.
    try {
      uint8_t head[kztWSMaxFrameHeaderSize];
      const size_t size = kztWSFrameHeader(head, AOpCode, APayload.size(), AFin, ARsv1);
      // True ends the write without FWriteBuffer having been touched. False means nothing has left
      // yet, so the road below can send the frame without doubling it.
      if (WriteWireFrameParts({head, size}, APayload)) return;
    } catch (const std::exception& e) {
      throw TkztWSException(Format("Error writing message %s.", e.what()));
    }
  }
  // Read before the flag is set below: SettleWriteAreas needs to know whether the areas were held
  // before this write.
  const bool heldBefore = FWriteAreasHeld.load(std::memory_order_relaxed);
  TTransportBuffer buffer(*this);
  try {
    // Keeps the capacity for reuse. APayload may be a view of FCompressed, but must not be one of
    // FWriteBuffer, whose content ends here.
    FWriteBuffer.clear();
    if (Masked) {
      // A new key for each masked frame, as RFC 6455 requires.
      const TkztWSMaskKey key = NextMaskKey();
      kztWSAppendFrame(FWriteBuffer, AOpCode, APayload, AFin, ARsv1, &key);
    } else {
      kztWSAppendFrame(FWriteBuffer, AOpCode, APayload, AFin, ARsv1);
    }
    // Published before the bytes leave: whoever sees them sees the area held.
    FWriteAreasHeld.store(true, std::memory_order_release);
    WriteWireFrame(FWriteBuffer);
    // Flushed inside the try, so a socket error met here reaches the caller as the same exception
    // type as one from the write itself.
    FlushTransportBuffer();
  } catch (const std::exception& e) {
    throw TkztWSException(Format("Error writing message %s.", e.what()));
  }
  SettleWriteAreas(heldBefore);
}

// Decides what memory stays after a write. If the areas were not held before and the writer is a
// guest, both are freed. Otherwise each is kept for the next frame up to a capacity of 1 << 20 =
// 1048576 bytes and freed above that. Call it under the write lock, once the bytes have been
// written.
void TkztWSConnection_Base_Indy::SettleWriteAreas(bool AHeldBefore) {
  if (!AHeldBefore && WritesAsGuest()) {
    TBytes().swap(FWriteBuffer);
    TBytes().swap(FCompressed);
  } else {
    if (FWriteBuffer.capacity() > (size_t(1) << 20)) TBytes().swap(FWriteBuffer);
    if (FCompressed.capacity() > (size_t(1) << 20)) TBytes().swap(FCompressed);
  }
  // Taken from the real capacities, so the flag turns false just when both areas are gone.
  FWriteAreasHeld.store(FCompressed.capacity() > 0 || FWriteBuffer.capacity() > 0,
                        std::memory_order_release);
}

KZT_HOT_PATH void TkztWSConnection_Base_Indy::WriteMessageFrame(TOpcode AOpCode,
                                                                std::span<const uint8_t> APayload,
                                                                bool AMoreFragments) {
  // Pings, continuations and the first part of a streamed message fail this test and go out
  // uncompressed: the compressed road below writes one final frame.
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
      // Compress declined, so the original payload goes out with RSV1 clear. The areas are settled
      // even so, as the attempt may have grown FCompressed.
      WriteFrame(AOpCode, APayload, true, false);
      SettleWriteAreas(heldBefore);
      return;
    }
  } catch (const std::exception& e) {
    throw TkztWSException(Format("Error Inflating Frame: %s", e.what()));
  }
  // Set before the call, so a buffered WriteFrame finds the areas held and leaves the guest's
  // release to the settling below, which knows the state from before the compression.
  FWriteAreasHeld.store(true, std::memory_order_release);
  // RSV1 tells the peer that this message is compressed.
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
  // A local buffer instead of FCompressed: the payload is read across several WriteFrame calls,
  // and each of them may free FCompressed when it settles the areas.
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
  // A size of 0 or less means one frame for the whole payload. The minimum of 1 keeps the frame
  // size above zero when the payload is empty.
  const size_t size = ASize <= 0 ? std::max<size_t>(payload.size(), 1) : size_t(ASize);
  size_t at = 0;
  bool first = true;
  // Tested at the end, so an empty payload still sends one final frame. Ten bytes with ASize 4 go
  // out as 4, 4 and 2: the first with AOpCode, the others as continuations, and the third with
  // FIN, as 8 + 2 reaches 10.
  do {
    const size_t take = std::min(size, payload.size() - at);
    const bool last = at + take >= payload.size();
    // When AContinuing is set, even the first frame is a continuation and AOpCode does not reach
    // the wire.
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
  // Must outlive the write, as the bytes passed on may be a view into it.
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

// Sends bytes without a WebSocket frame around them, under one hold of the lock. The Hixie-76, SSE
// and TCP forms end here.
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

// Opcodes other than text and close write nothing.
void TkztWSConnection_Base_Indy::WriteHixie76(const std::string& AText, TOpcode AOpCode) {
  if (AOpCode == opText)
    WriteRaw(kztHixie76TextFrame(AText));
  else if (AOpCode == opClose)
    WriteRaw(kztHixie76CloseFrame());
}

void TkztWSConnection_Base_Indy::WriteSSE(const std::string& AText, std::string_view AFields) {
  // Taken before the header flag is read, so two threads sending their first events cannot both
  // send the header block.
  TWriteLock lock(*this);
  std::string out;
  if (!FSSEHeaderSent) out = kztSSEHeaderBlock();
  out += kztSSEEvent(AText, AFields);
  WriteRaw(kztBytesOf(out));
  // Set after the write: if that throws, the next event brings the header block again.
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
  // RFC 6455 limits a control frame's payload to 125 bytes. The test comes before the transport is
  // looked at, so it holds for each of them.
  if (AText.size() > 125) throw TkztWSException("Ping payload longer than 125 bytes");
  TkztWSConnection_Base_HTTP2::SendPing(AText);
  switch (Transport.load()) {
    case trpRFC6455:
    case trpFlash:
    case trpRFC8441:
      // Recorded before the ping is written, so an entry is already there when a fast pong
      // arrives.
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

// Picks the wire form by transport first, then by specification. SSE, plain TCP and Hixie-76 send
// the text in one piece and ignore ASize and AStreaming; a specification other than these and RFC
// 6455 sends nothing.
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
  // For 10 bytes of text, an ASize of 0 or 10 means one frame, and 4 means fragments.
  const bool whole = ASize <= 0 || size_t(ASize) >= AText.size();
  switch (AStreaming) {
    case stmNone:
      if (whole)
        WriteTextFrame(AText, opText, false);
      else
        WriteFragmentedText(AText, opText, false, ASize);
      break;
    // The caller keeps the order: first, any number of continues, then a last. On the wire that is
    // a text frame without FIN, continuations without FIN, and one with it. ASize plays no part in
    // these three cases.
    case stmFirst:
      WriteTextFrame(AText, opText, true);
      break;
    case stmContinue:
      WriteTextFrame(AText, opContinuation, true);
      break;
    case stmLast:
      WriteTextFrame(AText, opContinuation, false);
      break;
    // Ends a message begun earlier. In the fragmented case opText is passed, but the continuing
    // flag turns each frame into a continuation.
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
  // Comes after the test for a usable connection, so a closed one returns quietly instead of
  // throwing. SSE carries text, so binary data is refused.
  if (Transport.load() == trpSSE) throw TkztWSException(kztSSEBinaryRefused);
  if (Transport.load() == trpTCP) return WriteTCPStream(AStream);
  if (Specification != spRFC6455) return;
  // Compared with the size of the whole stream, not with what is left after its position.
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
  // The text is copied into a stream of its own, which is handed over, so the stream writer serves
  // both forms and the caller's string is not needed afterwards.
  auto stream = std::make_unique<TStringStream>(AText);
  stream->SetPosition(0);
  WriteHTTPResponseStream(std::move(stream), AContentType, AStreamID, AHeaders);
}

}  // namespace kzt
