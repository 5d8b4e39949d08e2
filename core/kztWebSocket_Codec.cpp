/*
 * Builds outgoing WebSocket, Hixie-76 and server-sent-event bytes, and cuts incoming byte streams
 * back into frames or delimited messages. The readers are push-driven: the caller hands Feed
 * whatever a read returned, the parse position survives between calls, and finished items go to a
 * handler whose false answer stops the loop. A WebSocket frame passes from the header states
 * through LengthKnown, which applies the size limits and picks the in-place or the copying path,
 * to StartPayload and Complete. Protocol and size errors put a reader in a failed state that lasts
 * until Reset. Masking and text checks share the same word-wide XOR and high-bit helpers.
 */
#include "core/kztWebSocket_Codec.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kzt {

namespace {

// The top bit of each of eight bytes. ASCII bytes are below 0x80, so a word ANDed with this gives
// zero exactly when all eight are ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// Initial payload reservation; larger frames grow as their bytes arrive, so a
// header alone never makes the reader take the whole announced size.
constexpr size_t kInitialReserve = size_t(1) << 20;

// The value is in the machine's own byte order. That is enough here, because XOR and the high-bit
// test treat each byte alike wherever it sits in the word.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

// 16-byte vector type (SSE2 on x86-64, NEON on ARM); memcpy keeps loads and
// stores free of alignment assumptions.
typedef uint8_t V16 __attribute__((vector_size(16)));

inline V16 Load16(const uint8_t* p) {
  V16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// The key repeated over 16 bytes, rotated so that pattern byte j applies to
// payload byte j when unmasking starts at key byte AOffset (0-3).
inline void KeyPattern(uint8_t (&APattern)[16], const std::array<uint8_t, 4>& AKey,
                       uint32_t AOffset) {
  // With AOffset 3 the order becomes key bytes 3, 0, 1, 2, so a payload resumed in mid-key
  // continues where it stopped.
  const uint8_t rotated[4] = {AKey[AOffset & 3], AKey[(AOffset + 1) & 3], AKey[(AOffset + 2) & 3],
                              AKey[(AOffset + 3) & 3]};
  uint32_t word;
  std::memcpy(&word, rotated, 4);
  // The multiplication copies the word into the upper half: 0xDDCCBBAA becomes 0xDDCCBBAADDCCBBAA.
  // Both halves are equal, so the bytes in memory repeat the key on either byte order.
  const uint64_t twice = uint64_t(word) * 0x0000000100000001ULL;
  std::memcpy(APattern, &twice, 8);
  std::memcpy(APattern + 8, &twice, 8);
}

// Folds both halves together first, so one test covers all 16 bytes.
inline bool HasHighBit(V16 v) {
  uint64_t halves[2];
  std::memcpy(halves, &v, 16);
  return ((halves[0] | halves[1]) & kHighBits) != 0;
}

// Used on codes received from the peer. 1004 to 1006 and 1015 to 2999 are refused; 1005 and 1006,
// for instance, only report a close locally and must not travel in a frame.
bool IsValidCloseCode(int32_t ACode) {
  return (ACode >= 1000 && ACode <= 1003) || (ACode >= 1007 && ACode <= 1014) ||
         (ACode >= 3000 && ACode <= 4999);
}

// kztWSFrameHeader ORs the opcode unmasked into the first header byte, so any other enum value has
// to be stopped here before it can disturb the FIN and RSV bits.
bool IsWireOpcode(TOpcode AOpCode) {
  switch (AOpCode) {
    case opContinuation:
    case opText:
    case opBinary:
    case opClose:
    case opPing:
    case opPong:
      return true;
    default:
      return false;
  }
}

// Position of ANeedle in AHay at or after AFrom, or npos.
size_t FindBytes(const uint8_t* AHay, size_t AHayLen, size_t AFrom, const TBytes& ANeedle) {
  // The needle must hold at least one byte, since ANeedle[0] is read below; the scanner's Feed
  // handles an empty delimiter before it gets here. The length test that follows keeps AHayLen - d
  // from wrapping.
  const size_t d = ANeedle.size();
  if (AHayLen < d) return std::string::npos;
  const size_t last = AHayLen - d;  // last possible start
  size_t k = AFrom;
  while (k <= last) {
    // memchr jumps to the next possible first byte and looks only at starts that leave room for
    // the whole needle. With 10 bytes and a 2-byte needle, last is 8 and 9 positions are searched,
    // so memcmp stays inside the buffer.
    const void* q = std::memchr(AHay + k, ANeedle[0], last - k + 1);
    if (!q) return std::string::npos;
    k = size_t(static_cast<const uint8_t*>(q) - AHay);
    if (std::memcmp(AHay + k, ANeedle.data(), d) == 0) return k;
    // Advances by one byte, not by the needle's length, so overlapping candidates are not missed:
    // "aab" in "aaab" fails at 0 and matches at 1.
    ++k;
  }
  return std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Masking

namespace {

// XORs ALen bytes with the 16-byte pattern, in place when AWrite (otherwise
// the bytes are only looked at), and says whether any result byte has its
// high bit set. Every block is a multiple of 4 bytes long, so the pattern
// stays in phase. Inlined into both callers: a caller that ignores the answer
// loses the bookkeeping for it.
inline bool XorWithPattern(uint8_t* AData, size_t ALen, const uint8_t (&APattern)[16],
                           bool AWrite) {
  // seen gathers the OR of every result block and is tested once at the end, which keeps branches
  // on the data out of the loop.
  V16 k, seen{};
  std::memcpy(&k, APattern, 16);
  size_t i = 0;
  for (; i + 64 <= ALen; i += 64) {
    const V16 a = Load16(AData + i) ^ k;
    const V16 b = Load16(AData + i + 16) ^ k;
    const V16 c = Load16(AData + i + 32) ^ k;
    const V16 d = Load16(AData + i + 48) ^ k;
    if (AWrite) {
      std::memcpy(AData + i, &a, 16);
      std::memcpy(AData + i + 16, &b, 16);
      std::memcpy(AData + i + 32, &c, 16);
      std::memcpy(AData + i + 48, &d, 16);
    }
    seen |= a | b | c | d;
  }
  const uint64_t k64 = Load64(APattern);
  uint64_t seen64 = 0;
  // The pattern's two 8-byte halves are equal, so its first half fits at every 8-byte step. A
  // length of 77 takes one 64-byte block, one 8-byte step and five single bytes.
  for (; i + 8 <= ALen; i += 8) {
    const uint64_t v = Load64(AData + i) ^ k64;
    if (AWrite) Store64(AData + i, v);
    seen64 |= v;
  }
  uint8_t seen8 = 0;
  for (; i < ALen; ++i) {
    // i & 3 is enough of an index because the pattern repeats every four bytes and i was a
    // multiple of 8 when this loop began.
    const uint8_t v = AData[i] ^ APattern[i & 3];
    if (AWrite) AData[i] = v;
    seen8 |= v;
  }
  return HasHighBit(seen) || (seen64 & kHighBits) != 0 || (seen8 & 0x80) != 0;
}

#if defined(__x86_64__)
// XorWithPattern's 64-byte blocks with 32-byte vectors, where the processor
// has them: half the instructions of the 16-byte loop. Does the whole blocks
// of ALen, adds their count in bytes to ADone and says whether a result byte
// has its high bit set; the caller does the rest in phase (a block is a
// multiple of the 16-byte pattern).
__attribute__((target("avx2"))) bool XorBlocksAVX2(uint8_t* AData, size_t ALen,
                                                   const uint8_t (&APattern)[16], bool AWrite,
                                                   size_t& ADone) {
  typedef uint8_t V32 __attribute__((vector_size(32)));
  // The pattern in both halves, built in a register: assembled in memory
  // from two 16-byte stores, each 32-byte load of it stalled on them.
  const V16 half = Load16(APattern);
  const V32 k =
      __builtin_shufflevector(half, half, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0,
                              1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  V32 seen{};
  size_t i = 0;
  for (; i + 64 <= ALen; i += 64) {
    V32 a, b;
    std::memcpy(&a, AData + i, 32);
    std::memcpy(&b, AData + i + 32, 32);
    a ^= k;
    b ^= k;
    if (AWrite) {
      std::memcpy(AData + i, &a, 32);
      std::memcpy(AData + i + 32, &b, 32);
    }
    seen |= a | b;
  }
  ADone = i;
  uint64_t quarters[4];
  std::memcpy(quarters, &seen, 32);
  return ((quarters[0] | quarters[1] | quarters[2] | quarters[3]) & kHighBits) != 0;
}

// Set during static initialisation. A call from another static initialiser that runs earlier reads
// false and takes the 16-byte loop, with the same result.
const bool GHasAVX2 = [] {
  __builtin_cpu_init();  // this may run before the library's own start-up
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// XorWithPattern on the widest vectors the processor has.
inline bool XorWithPatternWide(uint8_t* AData, size_t ALen, const uint8_t (&APattern)[16],
                               bool AWrite) {
#if defined(__x86_64__)
  // For 200 bytes the wide loop does 192 and leaves 8 to XorWithPattern. Shorter inputs go
  // straight to the 16-byte loop.
  if (GHasAVX2 && ALen >= 128) {
    size_t done = 0;
    const bool high = XorBlocksAVX2(AData, ALen, APattern, AWrite, done);
    // The tail call must stand left of the ||. With high first, a high bit in the blocks would
    // skip the call and leave the tail bytes without their XOR.
    return XorWithPattern(AData + done, ALen - done, APattern, AWrite) || high;
  }
#endif
  return XorWithPattern(AData, ALen, APattern, AWrite);
}

}  // namespace

// XOR is its own inverse, so this both masks and unmasks. The result is the key offset for the
// bytes that follow: 5 bytes from offset 0 return 1, and passing 1 to the next call keeps a
// payload that arrives in pieces in phase.
uint32_t kztMaskBytes(uint8_t* AData, size_t ALen, const TkztWSMaskKey& AKey, uint32_t AKeyOffset) {
  AKeyOffset &= 3;
  uint8_t pattern[16];
  KeyPattern(pattern, AKey, AKeyOffset);
  XorWithPatternWide(AData, ALen, pattern, true);
  return uint32_t((AKeyOffset + ALen) & 3);
}

// Unmasks in place from key byte 0 and answers true when every resulting byte is below 0x80. With
// a null key the data is only read, so the call is a plain ASCII check; empty input gives true.
KZT_HOT_PATH bool kztMaskBytesASCII(uint8_t* AData, size_t ALen, const TkztWSMaskKey* AKey) {
  uint8_t pattern[16] = {};
  if (AKey) KeyPattern(pattern, *AKey, 0);
  return !XorWithPatternWide(AData, ALen, pattern, AKey != nullptr);
}

// Loops until four bytes are accepted, since getrandom can be interrupted by a signal and some
// drawn bytes are skipped. Any other error raises, so a partly filled key is not returned.
TkztWSMaskKey kztNewMaskKey() {
  TkztWSMaskKey key{};
  size_t have = 0;
  // Larger than the key, so a skipped byte is normally replaced from the same draw without another
  // system call.
  uint8_t pool[16];
  while (have < key.size()) {
    ssize_t got = getrandom(pool, sizeof pool, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EkztWSFrameError("Cannot draw a masking key: " + std::string(std::strerror(errno)));
    }
    // A byte of 255 is drawn again, so each byte is uniform over 0-254.
    for (ssize_t j = 0; j < got && have < key.size(); ++j)
      if (pool[j] != 255) key[have++] = pool[j];
  }
  return key;
}

// ---------------------------------------------------------------------------
// UTF-8

bool TkztUTF8Validator::Feed(const uint8_t* AData, size_t ALen) {
  // A failure is final for this text: later input cannot make it valid again.
  if (FFailed) return false;
  size_t i = 0;
  // need counts the continuation bytes still missing, and lo to hi is the range allowed for the
  // next one. They are kept between calls, so E2 82 in one read and AC in the next form one
  // character.
  uint8_t need = FNeed, lo = FLo, hi = FHi;
  for (;;) {
    // Finish the open sequence.
    while (need != 0) {
      if (i == ALen) {
        FNeed = need;
        FLo = lo;
        FHi = hi;
        return true;
      }
      const uint8_t b = AData[i];
      if (b < lo || b > hi) {
        FFailed = true;
        return false;
      }
      // Only the first continuation byte can have a narrowed range; the later ones take the full
      // 80 to BF.
      lo = 0x80;
      hi = 0xBF;
      --need;
      ++i;
    }
    // ASCII runs: 64 bytes, then 8 bytes, at a time.
    while (i + 64 <= ALen && !HasHighBit(Load16(AData + i) | Load16(AData + i + 16) |
                                         Load16(AData + i + 32) | Load16(AData + i + 48)))
      i += 64;
    while (i + 8 <= ALen && (Load64(AData + i) & kHighBits) == 0) i += 8;
    while (i < ALen && AData[i] < 0x80) ++i;
    if (i == ALen) {
      // FLo and FHi can stay stale here, because they are set afresh at the next lead byte before
      // being used.
      FNeed = 0;
      return true;
    }
    // Lead byte of a multi-byte sequence (RFC 3629 table).
    const uint8_t b = AData[i++];
    lo = 0x80;
    hi = 0xBF;
    // C0 and C1 are left out since they could only spell ASCII in two bytes; they end in the
    // failing branch below.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      // Below A0 the value would have fitted in two bytes, so E0 80 80 is refused as overlong.
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      // ED A0 and up would encode the surrogates D800 to DFFF, which are not characters.
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      // The same overlong rule for four bytes: anything under F0 90 fits in three.
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      // F4 8F BF BF is 10FFFF, the highest code point.
      hi = 0x8F;
    } else {
      // Reached by a stray continuation byte, C0, C1 and F5 to FF.
      FFailed = true;
      return false;
    }
  }
}

// Feed also returns true when the text breaks off inside a character, so Finish has to agree as
// well.
bool kztIsValidUTF8(const uint8_t* AData, size_t ALen) {
  TkztUTF8Validator v;
  return v.Feed(AData, ALen) && v.Finish();
}

// ---------------------------------------------------------------------------
// Frame building

size_t kztWSFrameHeaderSize(uint64_t APayloadLen, bool AMasked) {
  // 126 to 65535 bytes need a 2-byte extended length and more needs 8. A masked payload of 200
  // bytes gives 2 + 2 + 4 = 8.
  size_t n = 2;
  if (APayloadLen >= 126) n += APayloadLen <= 0xFFFF ? 2 : 8;
  if (AMasked) n += 4;
  return n;
}

KZT_HOT_PATH size_t kztWSFrameHeader(uint8_t (&AOut)[kztWSMaxFrameHeaderSize], TOpcode AOpCode,
                                     uint64_t APayloadLen, bool AFin, bool ARsv1,
                                     const TkztWSMaskKey* AMaskKey) {
  // All argument checks come before the first write, so AOut is untouched when this raises.
  if (!IsWireOpcode(AOpCode))
    throw EkztWSFrameError("Invalid opcode " + std::to_string(int(AOpCode)));
  const uint64_t len = APayloadLen;
  if (kztIsControlOpcode(AOpCode)) {
    if (!AFin) throw EkztWSFrameError("A control frame cannot be fragmented");
    if (ARsv1) throw EkztWSFrameError("A control frame cannot carry RSV1");
    if (len > 125)
      throw EkztWSFrameError("Control frame payload of " + std::to_string(len) +
                             " bytes exceeds 125 bytes");
  } else if (ARsv1 && AOpCode == opContinuation) {
    // The compression mark belongs to the first frame of a message; the reader in this file
    // refuses it on continuations too.
    throw EkztWSFrameError("A continuation frame cannot carry RSV1");
  }
  size_t n = 0;
  // A final, compressed text frame gives 0x80 + 0x40 + 1 = 0xC1.
  AOut[n++] = uint8_t((AFin ? 0x80 : 0) | (ARsv1 ? 0x40 : 0) | AOpCode);
  const uint8_t maskBit = AMaskKey ? 0x80 : 0;
  if (len < 126) {
    AOut[n++] = uint8_t(maskBit | len);
  } else if (len <= 0xFFFF) {
    // The marker 126 announces two length bytes, high byte first: 300 is sent as 126, 01, 2C.
    AOut[n++] = uint8_t(maskBit | 126);
    AOut[n++] = uint8_t(len >> 8);
    AOut[n++] = uint8_t(len);
  } else {
    AOut[n++] = uint8_t(maskBit | 127);
    // Eight bytes, highest first: 70000 ends in 01 11 70 after five zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) AOut[n++] = uint8_t(len >> shift);
  }
  if (AMaskKey)
    for (uint8_t b : *AMaskKey) AOut[n++] = b;
  return n;
}

// Appends behind whatever AOut holds, so several frames can be gathered for one write. APayload
// must not point into AOut, whose storage may move while it grows.
void kztWSAppendFrame(TBytes& AOut, TOpcode AOpCode, std::span<const uint8_t> APayload, bool AFin,
                      bool ARsv1, const TkztWSMaskKey* AMaskKey) {
  uint8_t head[kztWSMaxFrameHeaderSize];
  // The header goes to a local buffer first, so an invalid argument raises before AOut has
  // changed.
  const size_t headSize = kztWSFrameHeader(head, AOpCode, APayload.size(), AFin, ARsv1, AMaskKey);
  const size_t len = APayload.size();
  const size_t need = AOut.size() + headSize + len;
  // Growing at least to double keeps repeated appends cheap: with capacity 1000 and need 1010 it
  // reserves 2000, where an exact reserve could reallocate on every frame.
  if (AOut.capacity() < need) AOut.reserve(std::max(need, AOut.capacity() * 2));
  AOut.insert(AOut.end(), head, head + headSize);
  const size_t payloadAt = AOut.size();
  AOut.insert(AOut.end(), APayload.begin(), APayload.end());
  // Masks the copy, not the caller's payload. Each frame starts again at key byte 0.
  if (AMaskKey) kztMaskBytes(AOut.data() + payloadAt, len, *AMaskKey);
}

// A masked frame gets a freshly drawn key on each call, so this can also raise when no random
// bytes are to be had.
TBytes kztWSBuildFrame(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AFin, bool ARsv1,
                       bool AMasked) {
  TBytes out;
  if (AMasked) {
    const TkztWSMaskKey key = kztNewMaskKey();
    kztWSAppendFrame(out, AOpCode, APayload, AFin, ARsv1, &key);
  } else {
    kztWSAppendFrame(out, AOpCode, APayload, AFin, ARsv1, nullptr);
  }
  return out;
}

// Takes the caller's key, which makes the output repeatable for the same arguments.
TBytes kztWSBuildFrame(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AFin, bool ARsv1,
                       const TkztWSMaskKey& AMaskKey) {
  TBytes out;
  kztWSAppendFrame(out, AOpCode, APayload, AFin, ARsv1, &AMaskKey);
  return out;
}

// A negative code means closing without a status and gives an empty payload. Otherwise the code
// goes high byte first: 1000 becomes 03 E8. Only the 16-bit range is checked here.
TBytes kztWSClosePayload(int32_t ACode) {
  if (ACode < 0) return {};
  if (ACode > 0xFFFF) throw EkztWSFrameError("Invalid close code " + std::to_string(ACode));
  return {uint8_t(ACode >> 8), uint8_t(ACode)};
}

TBytes kztHixie76TextFrame(std::string_view AText) {
  // FF is the end marker, so inside the text it would cut the frame short. Valid UTF-8 never
  // contains it.
  if (AText.find('\xFF') != std::string_view::npos)
    throw EkztWSFrameError("A Hixie-76 text frame cannot hold the byte FF");
  TBytes out;
  out.reserve(AText.size() + 2);
  out.push_back(0x00);
  out.insert(out.end(), AText.begin(), AText.end());
  out.push_back(0xFF);
  return out;
}

TBytes kztHixie76CloseFrame() {
  return {0xFF, 0x00};
}

// No length is announced: the body is an open event stream that ends when the connection closes.
// The empty line at the end closes the headers, so events can follow directly.
std::string kztSSEHeaderBlock() {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/event-stream\r\n"
         "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
         "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
         "Pragma: no-cache\r\n"
         "Connection: close\r\n"
         "\r\n";
}

// AFields is copied as it stands and must come without a closing line break, since the breaks are
// added here.
std::string kztSSEEvent(std::string_view AText, std::string_view AFields) {
  std::string out;
  // The 12 extra bytes are one line break, one "data: " and the closing blank line (2 + 6 + 4),
  // exact for a one-line text with fields.
  out.reserve(AFields.size() + AText.size() + 12);
  out.append(AFields);
  // Fields alone form an event without a data line. When both arguments are empty, the code below
  // still writes one empty data line.
  if (!AFields.empty() && AText.empty()) {
    out.append("\r\n\r\n");
    return out;
  }
  if (!AFields.empty()) out.append("\r\n");
  // One "data: " line per line of the text; the browser joins them with
  // line feeds. A text never writes a field of its own: a peer's message
  // that reads "retry: ..." or holds an empty line stays data.
  size_t i = 0;
  for (;;) {
    // "a\r\nb" gives "data: a" and "data: b". A text that ends in a line break gets a last, empty
    // data line, so the break is kept.
    size_t e = AText.find_first_of("\r\n", i);
    out.append("data: ");
    out.append(AText.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e + 1;
    // CR followed by LF counts as one break; otherwise an extra empty line would appear between
    // the two.
    if (AText[e] == '\r' && i < AText.size() && AText[i] == '\n') ++i;
    out.append("\r\n");
  }
  out.append("\r\n\r\n");
  return out;
}

// ---------------------------------------------------------------------------
// Memory budget

bool TkztMemoryBudget::Take(uint64_t ABytes) {
  // Clamped because a count above INT64_MAX would turn negative and lower the total.
  const int64_t bytes = int64_t(std::min<uint64_t>(ABytes, INT64_MAX));
  // Zero or less means no limit. The bytes are still counted, so the matching Give balances.
  if (Limit <= 0) {
    FUsed.fetch_add(bytes);
    return true;
  }
  // A failed exchange reloads used and the limit is tested again, so two threads cannot both take
  // the last free bytes.
  int64_t used = FUsed.load();
  do {
    // Written as a subtraction so that used + bytes cannot overflow before the test. With Limit
    // 100 and 90 used, a request for 20 is compared with 10 and refused.
    if (bytes > Limit - used) return false;
  } while (!FUsed.compare_exchange_weak(used, used + bytes));
  return true;
}

// Applies the same clamp as Take, so giving back the count that was taken restores the total
// exactly.
void TkztMemoryBudget::Give(uint64_t ABytes) {
  FUsed.fetch_sub(int64_t(std::min<uint64_t>(ABytes, INT64_MAX)));
}

int64_t TkztMemoryBudget::Available() const {
  if (Limit <= 0) return INT64_MAX;
  // FUsed can stand above Limit, for example after unlimited use, hence the floor of zero. The
  // answer is a snapshot; only Take reserves anything.
  return std::max<int64_t>(Limit - FUsed.load(), 0);
}

// ---------------------------------------------------------------------------
// RFC 6455 frame reader

void TkztWSFrame::CopyView(uint8_t* ADest) const {
  // ADest must have room for View.size() bytes. The viewed bytes stay masked, and only the copy is
  // unmasked.
  if (View.empty()) return;
  std::memcpy(ADest, View.data(), View.size());
  if (ViewMasked) kztMaskBytes(ADest, View.size(), Key, 0);
}

// Gives the frame its own unmasked bytes, for use after the buffer behind View is gone. With no
// view it does nothing, so a second call is harmless.
void TkztWSFrame::Materialize() {
  if (View.empty()) return;
  Payload.resize(View.size());
  CopyView(Payload.data());
  View = {};
  ViewMasked = false;
}

// Drops both the current frame and any unfinished fragmented message, and is the way out of
// rsFailed. Settings and handlers stay.
void TkztWSFrameReader::Reset() {
  FInPlace = false;
  FState = rsHeader0;
  FFirstByte = 0;
  FFrameOpCode = FMsgOpCode = opNone;
  FMasked = false;
  FNeed = 0;
  FLength = FRemaining = 0;
  FKeyOffset = 0;
  FPayload = TBytes();
  FDataOpCode = opNone;
  FCompressed = false;
  FMessageSize = 0;
}

bool TkztWSFrameReader::Fail(int32_t ACode, const char* AText) {
  // Failed before the handler runs, so a throwing handler leaves no half state.
  FState = rsFailed;
  // Assigning a new object releases the storage, which clear() would keep.
  FPayload = TBytes();
  if (OnError) OnError(ACode, AText);
  return false;
}

// Runs once per frame, when its length is complete. AFollowing is how many bytes after the length
// field the current Feed still holds, which decides whether the payload can be used where it lies.
KZT_HOT_PATH bool TkztWSFrameReader::LengthKnown(size_t AFollowing) {
  if (!kztIsControlOpcode(FFrameOpCode)) {
    // Limits are checked before any payload memory is taken.
    if (FLength > Settings.MaxFrameSize) return Fail(kztCloseMessageTooBig, "Frame too big");
    // Compares with the room left instead of adding, so a huge length cannot wrap: with a limit of
    // 1000 and 900 already received, a 200-byte frame is tested against 100.
    if (FMessageSize > Settings.MaxMessageSize || FLength > Settings.MaxMessageSize - FMessageSize)
      return Fail(kztCloseMessageTooBig, "Message too big");
    // A small message of one plain frame that is here whole is handed on
    // before Feed returns: it is never held, so it takes nothing.
    const bool passesThrough = FFrameOpCode != opContinuation && (FFirstByte & 0x80) != 0 &&
                               !FCompressed && FLength <= kPassThroughSize &&
                               AFollowing >= FLength + (FMasked ? 4 : 0);
    // Adds up the fragments of one message. Control frames between them skip this block and do not
    // count.
    FMessageSize += FLength;
    // Empty frames are excluded because Complete recognises an in-place payload by a view that is
    // not empty.
    FInPlace = passesThrough && OfferViews && FLength > 0;
    if (FLength > 0 && !passesThrough && OnDataLength && !OnDataLength(FLength))
      return Fail(kztCloseTryAgainLater, "No memory left for messages now");
  }
  if (FMasked) {
    FNeed = 4;
    FState = rsMaskKey;
    return true;
  }
  // rsPayload acts only when a byte arrives, so an empty frame sent there would wait for the next
  // frame's data.
  if (FLength == 0) return Complete();
  StartPayload();
  return true;
}

KZT_HOT_PATH void TkztWSFrameReader::StartPayload() {
  FPayload.clear();
  if (!FInPlace) FPayload.reserve(size_t(std::min<uint64_t>(FLength, kInitialReserve)));
  FRemaining = FLength;
  FKeyOffset = 0;
  FState = rsPayload;
}

KZT_HOT_PATH bool TkztWSFrameReader::Complete(std::span<const uint8_t> AView) {
  TkztWSFrame frame;
  frame.OpCode = FMsgOpCode;
  frame.FrameOpCode = FFrameOpCode;
  frame.Fin = (FFirstByte & 0x80) != 0;
  frame.Rsv1 = (FFirstByte & 0x40) != 0;
  if (!AView.empty()) {
    frame.View = AView;
    frame.ViewMasked = FMasked;
    frame.Key = FKey;
  } else {
    frame.Payload = std::move(FPayload);
    FPayload = TBytes();
  }
  // Set back before the checks below, so Fail can still override it with rsFailed, and before
  // OnFrame, so a handler that raises leaves the reader at a frame boundary.
  FInPlace = false;
  FState = rsHeader0;
  if (FFrameOpCode == opClose) {
    // LengthKnown allows views for data frames only, so a close frame's bytes are always in
    // Payload, already unmasked.
    const TBytes& p = frame.Payload;
    if (p.size() == 1) return Fail(kztCloseProtocolError, "Invalid Payload length for close code");
    if (p.size() >= 2) {
      // 03 E8 gives 1000. An empty close payload is accepted and leaves CloseCode as the frame was
      // created.
      const int32_t code = (int32_t(p[0]) << 8) | p[1];
      if (!IsValidCloseCode(code)) return Fail(kztCloseProtocolError, "Invalid close code");
      if (!kztIsValidUTF8(p.data() + 2, p.size() - 2))
        return Fail(kztCloseInvalidData, "Invalid UTF8 message");
      frame.CloseCode = code;
      frame.CloseReason.assign(reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2);
    }
  } else if (!kztIsControlOpcode(FFrameOpCode)) {
    // Continuation frames carry no RSV1, so the flag remembered from the first frame is passed on
    // with each of them.
    frame.Compressed = FCompressed;
    if (frame.Fin) {
      FDataOpCode = opNone;
      FCompressed = false;
      FMessageSize = 0;
    }
  }
  return OnFrame ? OnFrame(frame) : true;
}

// Returns how many bytes were used. Fewer than ALen means that the reader failed or a handler
// asked to stop, and the rest still belongs to the caller.
KZT_HOT_PATH size_t TkztWSFrameReader::Feed(const uint8_t* AData, size_t ALen) {
  size_t i = 0;
  while (i < ALen) {
    switch (FState) {
      case rsFailed:
        return i;

      case rsHeader0: {
        const uint8_t b = AData[i++];
        const uint8_t op = b & 0x0F;
        const uint8_t rsv = b & 0x70;
        const bool fin = (b & 0x80) != 0;
        FFirstByte = b;
        switch (op) {
          case opContinuation:
            if (FDataOpCode == opNone) {
              Fail(kztCloseProtocolError, "Unfragmented message after continuation frame with FIN");
              return i;
            }
            // A continuation reports the type of its message in OpCode, while FrameOpCode shows
            // what was on the wire.
            FMsgOpCode = FDataOpCode;
            break;
          case opText:
          case opBinary:
            // Tracked apart from control frames, so a ping between the
            // fragments does not hide an unfinished message.
            if (FDataOpCode != opNone) {
              Fail(kztCloseProtocolError,
                   op == opText
                       ? "OpCode error, received opText after Continuation not finished"
                       : "OpCode error, received opBinary after Continuation not finished");
              return i;
            }
            // FDataOpCode stays set until the frame with FIN completes; until then it marks a
            // message as open.
            FMsgOpCode = FDataOpCode = TOpcode(op);
            FCompressed = (rsv & 0x40) != 0;
            FMessageSize = 0;
            break;
          case opClose:
          case opPing:
          case opPong:
            FMsgOpCode = TOpcode(op);
            break;
          default:
            Fail(kztCloseProtocolError, "Invalid Control OptCode");
            return i;
        }
        FFrameOpCode = TOpcode(op);
        if (rsv != 0) {
          // RSV1 marks a compressed message on its first frame only; RSV2
          // and RSV3 belong to no extension this library negotiates.
          const bool allowed =
              rsv == 0x40 && Settings.ExtensionNegotiated && (op == opText || op == opBinary);
          if (!allowed) {
            Fail(kztCloseProtocolError, Settings.ExtensionNegotiated
                                            ? "Invalid value of RSV"
                                            : "Invalid value of RSV while no Extension Negotiated");
            return i;
          }
        }
        if (kztIsControlOpcode(FFrameOpCode) && !fin) {
          Fail(kztCloseProtocolError, "Control Message must not be fragmented");
          return i;
        }
        FState = rsHeader1;
        break;
      }

      case rsHeader1: {
        const uint8_t b = AData[i++];
        FMasked = (b & 0x80) != 0;
        // Masked frames are accepted in either mode; only a missing mask can be an error.
        if (!FMasked && Settings.MustBeMasked) {
          Fail(kztCloseProtocolError, "Message is not masked");
          return i;
        }
        const uint8_t len = b & 0x7F;
        if (kztIsControlOpcode(FFrameOpCode) && len > 125) {
          Fail(kztCloseProtocolError,
               "Control frames are only allowed to have payload up to and including 125 octets");
          return i;
        }
        if (len < 126) {
          FLength = len;
          if (!LengthKnown(ALen - i)) return i;
        } else {
          // Starts at zero because rsExtLength shifts the length bytes in from the right.
          FLength = 0;
          FNeed = len == 126 ? 2 : 8;
          FState = rsExtLength;
        }
        break;
      }

      case rsExtLength: {
        // Whatever of the length is here is taken in one step.
        const size_t take = std::min<size_t>(FNeed, ALen - i);
        // High byte first: 01 2C gives 300. FLength and FNeed keep the progress, so the field may
        // be split over several reads.
        for (size_t k = 0; k < take; ++k) FLength = (FLength << 8) | AData[i++];
        FNeed = uint8_t(FNeed - take);
        if (FNeed == 0) {
          // The protocol keeps the top bit of the 8-byte length clear.
          if (FLength >> 63) {
            Fail(kztCloseProtocolError, "Invalid Payload length");
            return i;
          }
          if (!LengthKnown(ALen - i)) return i;
        }
        break;
      }

      case rsMaskKey: {
        const size_t take = std::min<size_t>(FNeed, ALen - i);
        // 4 - FNeed is the number of key bytes already stored. If one came with the last read,
        // FNeed is 3 and copying goes on at index 1.
        std::memcpy(FKey.data() + (4 - FNeed), AData + i, take);
        i += take;
        FNeed = uint8_t(FNeed - take);
        if (FNeed == 0) {
          if (FLength == 0) {
            if (!Complete()) return i;
          } else {
            StartPayload();
          }
        }
        break;
      }

      case rsPayload: {
        if (FInPlace) {
          // All of it is here (checked when the length was known): handed
          // on where it lies.
          const size_t at = i;
          i += size_t(FRemaining);
          FRemaining = 0;
          // The view points into the caller's buffer and is still masked, since AData is read-only
          // here. It lasts only as long as that buffer.
          if (!Complete({AData + at, i - at})) return i;
          break;
        }
        // Stops at the end of this frame, so bytes of a following frame in the same read go to the
        // header states.
        const size_t take = size_t(std::min<uint64_t>(ALen - i, FRemaining));
        const size_t at = FPayload.size();
        FPayload.insert(FPayload.end(), AData + i, AData + i + take);
        i += take;
        // Only the newly added bytes are unmasked. FKeyOffset carries the key position to the next
        // piece.
        if (FMasked) FKeyOffset = kztMaskBytes(FPayload.data() + at, take, FKey, FKeyOffset);
        FRemaining -= take;
        if (FRemaining == 0 && !Complete()) return i;
        break;
      }
    }
  }
  return i;
}

// ---------------------------------------------------------------------------
// Hixie-76 reader

void TkztHixie76Reader::Reset() {
  FState = hsIdle;
  FText = TBytes();
}

size_t TkztHixie76Reader::Feed(const uint8_t* AData, size_t ALen) {
  size_t i = 0;
  while (i < ALen) {
    switch (FState) {
      case hsFailed:
        return i;
      case hsIdle: {
        const uint8_t b = AData[i++];
        // Any byte other than 00 and FF is skipped while no frame is open.
        if (b == 0x00) {
          FText.clear();
          FState = hsText;
        } else if (b == 0xFF) {
          FState = hsAfterFF;
        }
        break;
      }
      // A state of its own, because the two bytes of the closing mark can arrive in different
      // reads. After any byte but 00 the pair is dropped.
      case hsAfterFF: {
        const uint8_t b = AData[i++];
        FState = hsIdle;
        if (b == 0x00 && OnClose && !OnClose()) return i;
        break;
      }
      case hsText: {
        const void* end = std::memchr(AData + i, 0xFF, ALen - i);
        const size_t stop = end ? size_t(static_cast<const uint8_t*>(end) - AData) : ALen;
        // Tested before copying, so held text never exceeds the limit. With a limit of 10 and 8
        // bytes held, 3 more fail the reader.
        if (FText.size() + (stop - i) > MaxFrameSize) {
          FState = hsFailed;
          FText = TBytes();
          if (OnError) OnError(kztCloseMessageTooBig, "Message too big");
          return i;
        }
        FText.insert(FText.end(), AData + i, AData + stop);
        i = stop;
        if (end) {
          ++i;
          // The reader is idle and empty before OnText runs, so a handler that raises leaves it
          // ready for the next frame.
          FState = hsIdle;
          TBytes text = std::move(FText);
          FText = TBytes();
          if (OnText && !OnText(text)) return i;
        }
        break;
      }
    }
  }
  return i;
}

// ---------------------------------------------------------------------------
// Raw-TCP end-of-frame scanner

void TkztTCPFrameScanner::Reset() {
  FBuffer = TBytes();
  FStart = FScanned = 0;
  FFailed = false;
}

// Hands on the bytes from AFrom up to ATo, delimiter included. The positions are updated before
// the handler runs.
bool TkztTCPFrameScanner::Deliver(size_t AFrom, size_t ATo) {
  TBytes message;
  // A message that fills the whole buffer is moved out instead of copied.
  if (AFrom == 0 && ATo == FBuffer.size()) {
    message = std::move(FBuffer);
    FBuffer = TBytes();
  } else {
    message.assign(FBuffer.begin() + AFrom, FBuffer.begin() + ATo);
  }
  FStart = ATo;
  // FScanned counts from FStart, so it starts over with each new message.
  FScanned = 0;
  if (FStart >= FBuffer.size()) {
    FBuffer.clear();
    FStart = 0;
  }
  return OnMessage ? OnMessage(message) : true;
}

bool TkztTCPFrameScanner::ScanAll() {
  const size_t d = EndOfFrame.size();
  bool go = true;
  while (go && FBuffer.size() - FStart >= d) {
    const size_t avail = FBuffer.size() - FStart;
    // FScanned and pos are both relative to FStart. Without a match in 10 bytes, a 2-byte
    // delimiter sets FScanned to 9, and the next scan begins at the last byte instead of repeating
    // the search.
    const size_t pos = FindBytes(FBuffer.data() + FStart, avail, FScanned, EndOfFrame);
    if (pos == std::string::npos) {
      // A delimiter may still start in the last d-1 bytes.
      FScanned = avail - d + 1;
      break;
    }
    go = Deliver(FStart, FStart + pos + d);
  }
  // Delivered bytes are removed once after the loop, so many short messages in one read do not
  // shift the rest each time. When the handler stopped the loop, the undelivered bytes stay for a
  // later call.
  if (FStart > 0) {
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + FStart);
    FStart = 0;
  }
  return go;
}

bool TkztTCPFrameScanner::Feed(const uint8_t* AData, size_t ALen) {
  if (FFailed) return false;
  bool go = true;
  if (Mode == eofScanNone || EndOfFrame.empty()) {
    // Without a delimiter each read is a message of its own. Bytes held from a collecting mode are
    // joined with the new ones, and an empty read with nothing held delivers nothing.
    if (Collected() == 0) {
      if (ALen == 0) return true;
      TBytes message(AData, AData + ALen);
      return OnMessage ? OnMessage(message) : true;
    }
    FBuffer.insert(FBuffer.end(), AData, AData + ALen);
    return Deliver(FStart, FBuffer.size());
  }
  FBuffer.insert(FBuffer.end(), AData, AData + ALen);
  // Here only the end of the buffer counts: with delimiter "|", "a|b|" is delivered as one
  // message, while ScanAll would make two.
  if (Mode == eofScanLatestBytes) {
    const size_t d = EndOfFrame.size();
    // The collected bytes are checked, not only this read, so a delimiter
    // split across reads still ends the message.
    if (Collected() >= d &&
        std::memcmp(FBuffer.data() + FBuffer.size() - d, EndOfFrame.data(), d) == 0)
      go = Deliver(FStart, FBuffer.size());
  } else {
    go = ScanAll();
  }
  // Checked after delivery, so a large read made of complete messages passes and only what is
  // still waiting counts.
  if (Collected() > MaxCollected) {
    FFailed = true;
    FBuffer = TBytes();
    FStart = FScanned = 0;
    if (OnError) OnError(kztCloseMessageTooBig, "Message too big");
    return false;
  }
  return go;
}

}  // namespace kzt
