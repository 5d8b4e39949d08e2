// WebSocket wire codec: masking, strict UTF-8 checks, frame building for
// RFC 6455, Hixie-76 and Server-Sent Events, and incremental readers for
// RFC 6455 frames, Hixie-76 frames and delimited raw-TCP messages.
//
// Nothing here does I/O or takes a lock: the connection feeds received bytes
// in and writes the bytes built here out, so a test or a fuzz target drives
// the codec with plain buffers. Message routing, decompression, pong matching
// and the close path belong to the connection.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace kzt {

// Opcodes of the wire. opNone marks "no message in progress" and is never
// written.
enum TOpcode : uint8_t {
  opContinuation = 0,
  opText = 1,
  opBinary = 2,
  opClose = 8,
  opPing = 9,
  opPong = 10,
  opNone = 0xFF
};

// Form of the length field of a frame.
enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// How raw-TCP messages are cut at the end-of-frame delimiter.
enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// Misuse of the frame builders (a control frame that cannot be sent, an
// unknown opcode). Never raised for received bytes: readers report those.
KZT_DECLARE_EXCEPTION(EkztWSFrameError, Exception);

inline bool kztIsControlOpcode(TOpcode AOpCode) {
  return (AOpCode & 0x08) != 0;
}

inline std::span<const uint8_t> kztBytesOf(std::string_view AText) {
  return {reinterpret_cast<const uint8_t*>(AText.data()), AText.size()};
}

// ---------------------------------------------------------------------------
// Masking

using TkztWSMaskKey = std::array<uint8_t, 4>;

// XORs ALen bytes in place with AKey, starting at key byte AKeyOffset (0-3),
// and returns the key offset for the byte that follows, so a payload can be
// unmasked piece by piece as it arrives.
uint32_t kztMaskBytes(uint8_t* AData, size_t ALen, const TkztWSMaskKey& AKey,
                      uint32_t AKeyOffset = 0);

// kztMaskBytes that also tells whether every byte it left was ASCII (and so
// valid UTF-8 as it stands): a text message's bytes are unmasked and, in the
// common case, checked in one pass. Without a key the bytes are only looked at.
bool kztMaskBytesASCII(uint8_t* AData, size_t ALen, const TkztWSMaskKey* AKey);

// A fresh masking key from the kernel's cryptographically secure generator.
// Every byte is below 255 (a drawn 255 is rejected and drawn again).
TkztWSMaskKey kztNewMaskKey();

// ---------------------------------------------------------------------------
// UTF-8

// Strict RFC 3629 check that can be fed a message piece by piece (fragments
// split anywhere, also inside a sequence). Overlong forms, surrogates, code
// points above U+10FFFF and truncated sequences are refused.
class TkztUTF8Validator {
 public:
  // Checks the next bytes; returns false once anything seen so far is invalid.
  bool Feed(const uint8_t* AData, size_t ALen);
  bool Feed(std::span<const uint8_t> AData) { return Feed(AData.data(), AData.size()); }
  // True when every byte fed was valid and no sequence is left open.
  bool Finish() const { return !FFailed && FNeed == 0; }
  bool Failed() const { return FFailed; }
  void Reset() { *this = TkztUTF8Validator(); }

 private:
  uint8_t FNeed = 0;   // continuation bytes still expected
  uint8_t FLo = 0x80;  // allowed range of the next continuation byte
  uint8_t FHi = 0xBF;
  bool FFailed = false;
};

// Whole-buffer check: valid and complete.
bool kztIsValidUTF8(const uint8_t* AData, size_t ALen);
inline bool kztIsValidUTF8(std::span<const uint8_t> AData) {
  return kztIsValidUTF8(AData.data(), AData.size());
}

// ---------------------------------------------------------------------------
// Frame building

// Bytes of the frame header (first byte, length, masking key) for a payload.
size_t kztWSFrameHeaderSize(uint64_t APayloadLen, bool AMasked);

// The most bytes a frame header takes (64-bit length and a masking key).
constexpr size_t kztWSMaxFrameHeaderSize = 14;

// Writes the header of a frame with APayloadLen payload bytes to AOut (first
// byte, the shortest length form, the masking key when AMaskKey is given) and
// returns its size; the payload follows it on the wire, masked with that key
// when there is one. Raises as kztWSAppendFrame does.
size_t kztWSFrameHeader(uint8_t (&AOut)[kztWSMaxFrameHeaderSize], TOpcode AOpCode,
                        uint64_t APayloadLen, bool AFin = true, bool ARsv1 = false,
                        const TkztWSMaskKey* AMaskKey = nullptr);

// Appends one whole RFC 6455 frame to AOut (one growth of AOut): first byte
// with FIN, RSV1 and the opcode, the shortest length form, the masking key
// when AMaskKey is given, and the payload (masked with that key). APayload
// must not point into AOut. Raises EkztWSFrameError for opNone or an unknown
// opcode, for a control frame that is fragmented, carries RSV1 or has more
// than 125 bytes, and for RSV1 on a continuation frame.
void kztWSAppendFrame(TBytes& AOut, TOpcode AOpCode, std::span<const uint8_t> APayload,
                      bool AFin = true, bool ARsv1 = false,
                      const TkztWSMaskKey* AMaskKey = nullptr);

// The same into a new array; AMasked draws a fresh key with kztNewMaskKey.
TBytes kztWSBuildFrame(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AFin = true,
                       bool ARsv1 = false, bool AMasked = false);
TBytes kztWSBuildFrame(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AFin, bool ARsv1,
                       const TkztWSMaskKey& AMaskKey);

// Close frame payload: the code as 2 bytes big-endian, empty for a negative
// code. Raises EkztWSFrameError for a code above 65535.
TBytes kztWSClosePayload(int32_t ACode);

// Hixie-76 frames: 00, the text's bytes, FF; and the closing FF 00. Raises
// EkztWSFrameError when the text holds a byte FF, which would end the frame
// early (valid UTF-8 never does).
TBytes kztHixie76TextFrame(std::string_view AText);
TBytes kztHixie76CloseFrame();

// Server-Sent Events: the response header block (sent once per stream) and
// one event. Each line of the text (CR LF, LF or CR end a line) becomes a
// "data: " line, so a multi-line text arrives whole and nothing in a text,
// whatever it begins with, becomes a field of the stream. AFields, the
// library's own field lines ("retry: 3000", "event: Ping"), go first as
// they stand; with fields, an empty text adds no data line. Every event
// ends with CR LF and an empty line, which makes the browser dispatch it.
std::string kztSSEHeaderBlock();
std::string kztSSEEvent(std::string_view AText, std::string_view AFields = {});

// ---------------------------------------------------------------------------
// RFC 6455 frame reader

struct TkztWSFrameReaderSettings {
  bool MustBeMasked = false;                   // the server side: unmasked frames are refused
  bool ExtensionNegotiated = false;            // RSV1 allowed on the first frame of a data message
  uint64_t MaxFrameSize = uint64_t(16) << 20;  // payload bytes of one frame
  uint64_t MaxMessageSize = uint64_t(64) << 20;  // payload bytes of one data message
};

// One complete frame as received.
struct TkztWSFrame {
  TOpcode OpCode = opNone;       // opcode of the message (a continuation keeps its first)
  TOpcode FrameOpCode = opNone;  // the frame's own opcode
  bool Fin = false;
  bool Rsv1 = false;        // this frame's RSV1 (only ever on a message's first frame)
  bool Compressed = false;  // data frames: RSV1 of the message's first frame
  TBytes Payload;           // unmasked; the handler may move it out
  int32_t CloseCode = 0;    // close frames: the code, 0 when the payload was empty
  std::string CloseReason;  // close frames: the reason text (checked as UTF-8)
  // A frame read in place (see TkztWSFrameReader::OfferViews): Payload is
  // empty and View holds the payload inside the bytes fed, masked with Key
  // when ViewMasked. Valid only while OnFrame runs.
  std::span<const uint8_t> View;
  bool ViewMasked = false;
  TkztWSMaskKey Key{};
  bool IsView() const { return !View.empty(); }
  // Copies a view's payload, unmasked, to ADest (View.size() bytes).
  void CopyView(uint8_t* ADest) const;
  // Turns a view into an ordinary frame: Payload gets its unmasked bytes.
  void Materialize();
};

// Close codes the reader reports with.
constexpr int32_t kztCloseProtocolError = 1002;
constexpr int32_t kztCloseInvalidData = 1007;
constexpr int32_t kztCloseMessageTooBig = 1009;
constexpr int32_t kztCloseTryAgainLater = 1013;

// Bytes that many connections may hold at once for one purpose (messages
// being assembled), shared by them; thread-safe. A limit of 0 or less takes
// everything.
class TkztMemoryBudget {
 public:
  explicit TkztMemoryBudget(int64_t ALimit) : Limit(ALimit) {}
  // Takes ABytes when they fit under the limit; false (nothing taken) otherwise.
  bool Take(uint64_t ABytes);
  void Give(uint64_t ABytes);
  // What may still be taken (INT64_MAX without a limit).
  int64_t Available() const;
  int64_t Used() const { return FUsed.load(); }
  const int64_t Limit;

 private:
  std::atomic<int64_t> FUsed{0};
};

// Incremental RFC 6455 frame reader. Feed it the bytes as they arrive, in any
// split; it checks every protocol rule, unmasks, and calls OnFrame once per
// complete frame. The first violation calls OnError with the close code and
// text and leaves the reader failed: it consumes nothing more until Reset.
// Handlers may throw: the reader is already at the start of the next frame.
class TkztWSFrameReader {
 public:
  explicit TkztWSFrameReader(const TkztWSFrameReaderSettings& ASettings = {})
      : Settings(ASettings) {}

  TkztWSFrameReaderSettings Settings;

  // Return false to stop: Feed returns right after that frame.
  std::function<bool(TkztWSFrame& Frame)> OnFrame;
  std::function<void(int32_t CloseCode, const std::string& Reason)> OnError;
  // Asked before the payload of a data frame is read, with its length; false
  // fails the reader with 1013 (the memory for messages is used up for now).
  // Not asked for a message of one uncompressed frame of up to
  // kPassThroughSize bytes that arrived whole in one Feed: it is handed on
  // before Feed returns.
  std::function<bool(uint64_t Length)> OnDataLength;
  static constexpr uint64_t kPassThroughSize = 16 * 1024;
  // Such a message is handed on as a view into the bytes fed (see
  // TkztWSFrame::View) instead of a copy.
  bool OfferViews = false;

  // Returns the number of bytes consumed: all of them unless a handler asked
  // to stop or a violation was found.
  size_t Feed(const uint8_t* AData, size_t ALen);
  size_t Feed(std::span<const uint8_t> AData) { return Feed(AData.data(), AData.size()); }

  bool Failed() const { return FState == rsFailed; }
  // A data message is being read: a fragmented one is unfinished, or the
  // first frame of one is half read.
  bool InMessage() const { return FDataOpCode != opNone; }
  // True between frames (no header or payload half read).
  bool AtFrameStart() const { return FState == rsHeader0; }
  // Payload bytes still expected for the frame being read (0 while a header is read).
  uint64_t PayloadRemaining() const { return FState == rsPayload ? FRemaining : 0; }
  // Back to the state of a new connection (settings kept).
  void Reset();
  // Bytes held for the frame being read.
  size_t HeldBytes() const { return FPayload.capacity(); }

 private:
  enum TReaderState : uint8_t { rsHeader0, rsHeader1, rsExtLength, rsMaskKey, rsPayload, rsFailed };

  bool Fail(int32_t ACode, const char* AText);
  // Checks of a complete length, AFollowing bytes of this Feed after it;
  // picks the next state.
  bool LengthKnown(size_t AFollowing);
  void StartPayload();
  // Hands the frame over, its payload in AView when read in place; false to stop.
  bool Complete(std::span<const uint8_t> AView = {});

  TReaderState FState = rsHeader0;
  // Frame being read.
  uint8_t FFirstByte = 0;
  TOpcode FFrameOpCode = opNone;
  TOpcode FMsgOpCode = opNone;
  bool FMasked = false;
  uint8_t FNeed = 0;      // extended-length or key bytes still to read
  bool FInPlace = false;  // the frame's payload is all in this Feed: handed on as a view
  uint64_t FLength = 0;
  uint64_t FRemaining = 0;
  TkztWSMaskKey FKey{};
  uint32_t FKeyOffset = 0;
  TBytes FPayload;
  // Data message in progress (opNone between messages).
  uint64_t FMessageSize = 0;
  TOpcode FDataOpCode = opNone;
  bool FCompressed = false;
};

// ---------------------------------------------------------------------------
// Hixie-76 frame reader: 00 <text> FF frames, FF 00 asks to close; other bytes
// between frames are skipped.
class TkztHixie76Reader {
 public:
  size_t MaxFrameSize = size_t(16) << 20;

  // The bytes of one text frame (not checked as UTF-8). Return false to stop.
  std::function<bool(TBytes& Text)> OnText;
  // The peer sent FF 00. Return false to stop.
  std::function<bool()> OnClose;
  // A frame grew beyond MaxFrameSize (1009); the reader is then failed.
  std::function<void(int32_t CloseCode, const std::string& Reason)> OnError;

  size_t Feed(const uint8_t* AData, size_t ALen);
  size_t Feed(std::span<const uint8_t> AData) { return Feed(AData.data(), AData.size()); }
  bool Failed() const { return FState == hsFailed; }
  void Reset();

 private:
  enum THixieState : uint8_t { hsIdle, hsText, hsAfterFF, hsFailed };
  THixieState FState = hsIdle;
  TBytes FText;
};

// ---------------------------------------------------------------------------
// Raw-TCP end-of-frame scanner: turns transport reads into messages.
//  eofScanNone: every read is a message.
//  eofScanLatestBytes: bytes collect until the collected bytes end with the
//    delimiter; the message includes it.
//  eofScanAllBytes: bytes collect and are cut after every occurrence of the
//    delimiter; what follows the last one waits for more.
// An empty delimiter makes every read a message. Collected bytes beyond
// MaxCollected are an error (1009); the scanner is then failed.
class TkztTCPFrameScanner {
 public:
  TtcpEOFScanBuffer Mode = eofScanNone;
  TBytes EndOfFrame;
  size_t MaxCollected = size_t(16) << 20;

  // One message; the handler may move the bytes out. Return false to stop.
  std::function<bool(TBytes& Message)> OnMessage;
  std::function<void(int32_t CloseCode, const std::string& Reason)> OnError;

  // One transport read. Returns false when failed or a handler asked to stop
  // (what the stop left undelivered stays collected for the next Feed).
  bool Feed(const uint8_t* AData, size_t ALen);
  bool Feed(std::span<const uint8_t> AData) { return Feed(AData.data(), AData.size()); }
  bool Failed() const { return FFailed; }
  size_t Collected() const { return FBuffer.size() - FStart; }
  void Reset();

 private:
  bool Deliver(size_t AFrom, size_t ATo);
  bool ScanAll();

  TBytes FBuffer;
  size_t FStart = 0;    // first byte not yet delivered
  size_t FScanned = 0;  // bytes from FStart known to hold no delimiter start
  bool FFailed = false;
};

}  // namespace kzt
