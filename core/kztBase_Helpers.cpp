/*
 * Converts, hashes and reshapes data in free functions that work on their arguments and mostly
 * report bad input by raising. The SHA digests try the OpenSSL loaded at run time and fall back to
 * the linked libcrypto, while MD5 goes straight to the linked one. Hex pairs are parsed in one
 * place, and the MD5, text and Base64 variants for hex input build on that result. The stream
 * functions copy the parts they need into memory before they overwrite the stream from its start,
 * so their cost grows with the bytes they keep.
 */
#include "core/kztBase_Helpers.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/Masks.h"
#include "platform/net/kztIdSSLOpenSSLHeaders.h"

namespace kzt {

// ---- Digests and identifiers ----------------------------------------------------

namespace {

// The run-time OpenSSL first; the libcrypto linked at build time when that
// cannot load or lacks the algorithm, so the caller never sees the first failure.
TBytes LoadedDigest(EVP_MD_CTX* (*ANewContext)(), const TBytes& AData) {
  // Created outside the try block: if this raises, there is no context to finish.
  EVP_MD_CTX* ctx = ANewContext();
  try {
    kztUpdateDigest(ctx, AData.data(), AData.size());
  } catch (...) {
    try {
      // The context is finished on the failure path too. An error raised while doing so is
      // swallowed, so that the rethrow below passes on the one from the update.
      kztFinishDigest(ctx);
    } catch (...) {
    }
    throw;
  }
  return kztFinishDigest(ctx);
}

TBytes Digest(const EVP_MD* AType, const TBytes& AData, const char* AName) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets length to the bytes it really wrote, 32 for SHA-256 or 16 for MD5, and only
  // that part of the buffer is returned.
  if (AType == nullptr || EVP_Digest(AData.data(), AData.size(), md, &length, AType, nullptr) != 1)
    throw Exception(std::string(AName) + " hashing is not available!");
  return TBytes(md, md + length);
}

std::string BytesToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x3A becomes "3A".
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

int HexDigit(char c) {
  // The -1 at the end marks a character that is no hex digit; callers must test for it before
  // doing arithmetic with the result.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64OfBytes(const uint8_t* p, size_t n) {
  if (n == 0) return {};
  // EVP_EncodeBlock takes and returns int, so the encoded length has to fit one. The largest n let
  // through is 1610612730, which encodes to 2147483640 characters, just below INT_MAX.
  if (n > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) throw EConvertError("Text too long for Base64");
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize below cuts the NUL off again.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

TBytes kztHashSHA256(const TBytes& AData) {
  try {
    // The fallback hashes AData again from its first byte, so it does not matter how far the first
    // attempt got. If the fallback fails as well, its exception reaches the caller.
    return LoadedDigest(&kztNewDigestContextSHA256, AData);
  } catch (const std::exception&) {
    return Digest(EVP_sha256(), AData, "SHA256");
  }
}
TBytes kztHashSHA384(const TBytes& AData) {
  try {
    return LoadedDigest(&kztNewDigestContextSHA384, AData);
  } catch (const std::exception&) {
    return Digest(EVP_sha384(), AData, "SHA384");
  }
}
TBytes kztHashSHA512(const TBytes& AData) {
  try {
    return LoadedDigest(&kztNewDigestContextSHA512, AData);
  } catch (const std::exception&) {
    return Digest(EVP_sha512(), AData, "SHA512");
  }
}

std::string kztMD5OfHex(std::string_view AHex) {
  // The hex is parsed first, so a bad pair raises EConvertError before any hashing; "414" hashes
  // the single byte 0x41.
  const TBytes md = Digest(EVP_md5(), kztHexToBytes(AHex), "MD5");
  return BytesToHex(md.data(), md.size());
}

std::string kztNewGuid() {
  // Written into a text of its final size: every connection keeps one, and
  // a text grown by appends keeps twice the room.
  static const char kDigits[] = "0123456789ABCDEF";
  const TGUID g = CreateGUID();
  std::string out(32, '0');
  size_t at = 0;
  auto put = [&](uint64_t AValue, int ADigits) {
    for (int shift = (ADigits - 1) * 4; shift >= 0; shift -= 4)
      out[at++] = kDigits[(AValue >> shift) & 15];
  };
  // put writes without a bounds check, so the widths must add up to the 32 characters of out: 8 +
  // 4 + 4 leave 16, two for each of the eight bytes of D4.
  put(g.D1, 8);
  put(g.D2, 4);
  put(g.D3, 4);
  for (uint8_t b : g.D4) put(b, 2);
  return out;
}

// ---- Time ------------------------------------------------------------------------

uint64_t kztGetTicks() {
  return GetTickCount64();
}

// Example: from 0xFFFFFFF0 to 0x00000010 gives 0x20, so 32 ms. A gap of 2^32 ms (about 49.7 days)
// or more loses its whole wraps.
uint32_t kztGetTickDiff(uint32_t AOldTicks, uint32_t ANewTicks) {
  // Unsigned arithmetic is modulo 2^32, which is exactly one wrap of the counter.
  return ANewTicks - AOldTicks;
}

std::string kztDateTimeToUnixText(TDateTime ADateTime, bool AWithMilliseconds) {
  const TDateTime utc = LocalToUniversal(ADateTime);
  std::string out = IntToStr(DateTimeToUnix(utc));
  // The digits are appended as text, not added: second 1700000000 with 5 ms gives "1700000000005".
  if (AWithMilliseconds) out += FormatDateTime("zzz", ADateTime);
  return out;
}

// ---- Text ------------------------------------------------------------------------

std::string kztReplaceAll(std::string_view AText, std::string_view AOldPattern,
                          std::string_view ANewPattern) {
  // find would match an empty pattern at p every time and p would not advance, so the loop below
  // would not end.
  if (AOldPattern.empty()) return std::string(AText);
  std::string out;
  size_t p = 0;
  for (;;) {
    const size_t q = AText.find(AOldPattern, p);
    if (q == std::string_view::npos) break;
    out.append(AText.substr(p, q - p));
    out.append(ANewPattern);
    // The search goes on in the source behind the match, so inserted text is not scanned again:
    // replacing "a" by "aa" ends, and "aaa" with "aa" replaced by "b" gives "ba".
    p = q + AOldPattern.size();
  }
  out.append(AText.substr(p));
  return out;
}

bool kztContainsText(std::string_view AText, std::string_view ASubText) {
  return ContainsText(AText, ASubText);
}

bool kztStartsText(std::string_view AText, std::string_view APrefix) {
  // StartsText takes the prefix first, hence the swapped arguments.
  return StartsText(APrefix, AText);
}

bool kztMatchesMask(std::string_view AText, std::string_view AMask) {
  return MatchesMask(AText, AMask);
}

std::string kztEscapeJSONString(std::string_view AText) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(AText.size() + AText.size() / 8);
  auto unit = [&](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(u >> shift) & 15]);
  };
  size_t i = 0;
  while (i < AText.size()) {
    char32_t c;
    // Nothing else in the loop moves i, so it ends only if Utf8Next advances i for malformed input
    // as well.
    if (!Utf8Next(AText, i, c)) c = 0xFFFD;
    // Each continue below belongs to the while loop and skips the general output after the switch,
    // so a character is written once.
    switch (c) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (c >= 32 && c <= 126) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x10000) {
      unit(c);
    } else {
      // Characters above U+FFFF take a surrogate pair: U+1F600 leaves v = 0xF600, whose upper bits
      // give D83D and whose low ten bits give DE00.
      const uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

int64_t kztTextToInt64(std::string_view AText) {
  // The text "-1" gives the same result, so a caller cannot tell it from an empty one.
  if (AText.empty()) return -1;
  return StrToInt64(AText);
}

std::vector<std::string> kztSplitList(std::string_view AList, char ADelimiter) {
  std::vector<std::string> items;
  kztFindListItem(AList, ADelimiter, [&](std::string_view AItem) {
    items.emplace_back(AItem);
    // False keeps the walk going, so every item is collected instead of stopping at a match.
    return false;
  });
  return items;
}

bool kztHoldsLineBreak(std::string_view AText) {
  return AText.find_first_of("\r\n") != std::string_view::npos;
}

int32_t kztPortFromText(const std::string& AText) {
  // Zero and negative numbers parse without an error, so the range test below has to refuse them.
  const int32_t port = StrToInt(AText);  // raises for a text that is no number
  if (port < 1 || port > 65535)
    throw EConvertError("'" + AText + "' is not a valid port number (1 to 65535)");
  return port;
}

// ---- Bytes, hex and encodings ----------------------------------------------------

TBytes kztStringToUTF8Bytes(std::string_view AText) {
  // The bytes are copied unchecked; malformed UTF-8 is replaced only on the way back, in
  // kztUTF8BytesToString.
  return TBytes(AText.begin(), AText.end());
}

std::string kztUTF8BytesToString(const TBytes& ABytes) {
  return Utf8Sanitize(
      std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
}

std::string kztBytesToString(const TBytes& ABytes) {
  return kztUTF8BytesToString(ABytes);
}

std::string kztUTF8StreamToString(TMemoryStream& AStream) {
  const auto size = static_cast<size_t>(AStream.GetSize());
  return Utf8Sanitize(std::string_view(reinterpret_cast<const char*>(AStream.Memory()), size));
}

TBytes kztHexToBytes(std::string_view AHex) {
  TBytes out;
  out.reserve(AHex.size() / 2);
  // Written as i + 1 < size because size() - 1 would wrap round for an empty text. The same test
  // leaves out an odd last digit.
  for (size_t i = 0; i + 1 < AHex.size(); i += 2) {
    const int hi = HexDigit(AHex[i]), lo = HexDigit(AHex[i + 1]);
    if (hi < 0 || lo < 0)
      throw EConvertError("'" + std::string(AHex.substr(i, 2)) +
                          "' is not a valid hexadecimal value");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string kztHexToString(std::string_view AHex) {
  const TBytes b = kztHexToBytes(AHex);
  // Unlike kztUTF8BytesToString this does not sanitise, so the result may hold bytes that are not
  // valid UTF-8.
  return std::string(b.begin(), b.end());
}

std::string kztHexToBase64(std::string_view AHex) {
  const TBytes b = kztHexToBytes(AHex);
  return Base64OfBytes(b.data(), b.size());
}

std::string kztEncodeBase64(std::string_view AText, bool /*AUTF8*/) {
  return Base64OfBytes(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

std::string kztDecodeBase64(std::string_view AText) {
  std::string out;
  out.reserve(AText.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : AText) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;  // padding ends the data
    else
      continue;
    // acc collects six bits per character, and a byte is taken whenever eight are waiting. For
    // "TQ==", T (19) and Q (16) make 1232 with 12 bits; shifted right by 4 that is 77, "M", and
    // the four bits left over are dropped. Bits already used stay above the waiting ones until
    // they shift out, hence the 0xFF mask.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bytes are kept as they came: for a sender that wrote UTF-8 this is
  // the text itself, and nothing is lost or merged when it did not.
  return out;
}

void kztAppendBytes(const TBytes& ASource, TBytes& ADest) {
  if (ASource.empty()) return;
  // A vector must not be given a range of itself to insert, as growing it would invalidate the
  // iterators, so appending a list to itself goes through a copy.
  if (&ASource == &ADest) {
    const TBytes copy = ASource;
    ADest.insert(ADest.end(), copy.begin(), copy.end());
    return;
  }
  ADest.insert(ADest.end(), ASource.begin(), ASource.end());
}

void kztMoveBytes(const void* ASource, void* ADest, int64_t ACount) {
  // memmove allows the two ranges to overlap. A negative count would turn into a huge size_t, so
  // it must not get past the test.
  if (ACount > 0) std::memmove(ADest, ASource, static_cast<size_t>(ACount));
}

// ---- Files -----------------------------------------------------------------------

std::string kztProgramFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return "./";
  // readlink adds no NUL and returns the length, so the buffer is cut to it. "/opt/app/server"
  // then yields "/opt/app/".
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

void kztSetOpenSSLFolder(const std::string& AFolder) {
  kztSetOpenSSLLibraryFolder(AFolder);
}

// ---- Streams ---------------------------------------------------------------------

namespace {
// Tied to the "%.10llu" format and the 9999999999 limit in kztWriteStreamHeader; change all three
// together.
constexpr int64_t kHeaderDigits = 10;

// Leaves the position behind the bytes read, so callers must set or restore it themselves.
TBytes ReadRange(TStream& AStream, int64_t AFrom, int64_t ACount) {
  TBytes out(static_cast<size_t>(ACount));
  AStream.SetPosition(AFrom);
  AStream.ReadBuffer(out.data(), ACount);
  return out;
}

void ReplaceContent(TStream& AStream, const TBytes& AContent) {
  AStream.SetPosition(0);
  AStream.WriteBuffer(AContent);
  // Cuts off what is left of the old content when the new one is shorter.
  AStream.SetSize(static_cast<int64_t>(AContent.size()));
}
}  // namespace

void kztKeepStreamTail(TStream& AStream, int64_t ACount) {
  const int64_t size = AStream.GetSize();
  ACount = std::clamp<int64_t>(ACount, 0, size);
  // ReadRange has copied the tail before ReplaceContent starts overwriting. With 10 bytes and
  // ACount 4 it reads from offset 6; a count of 0 empties the stream.
  ReplaceContent(AStream, ReadRange(AStream, size - ACount, ACount));
  AStream.SetPosition(ACount);
}

void kztWriteStreamHeader(const std::string& AHeader, TStream& AStream) {
  if (AHeader.size() > 9999999999ULL) throw EStreamError("Stream header too long");
  const TBytes payload = ReadRange(AStream, 0, AStream.GetSize());
  TBytes content;
  content.reserve(kHeaderDigits + AHeader.size() + payload.size());
  // Zero-padded to a fixed width so that the reader knows where the header starts: "abc" is stored
  // as "0000000003abc".
  const std::string length = Format("%.10llu", static_cast<unsigned long long>(AHeader.size()));
  content.insert(content.end(), length.begin(), length.end());
  content.insert(content.end(), AHeader.begin(), AHeader.end());
  content.insert(content.end(), payload.begin(), payload.end());
  ReplaceContent(AStream, content);
  AStream.SetPosition(0);
}

void kztReadStreamHeader(TStream& AStream, std::string& AHeader) {
  AHeader.clear();
  // Saved because reading the digits moves the position, which must be put back if they turn out
  // to be no header.
  const int64_t position = AStream.GetPosition();
  const int64_t size = AStream.GetSize();
  if (size < kHeaderDigits) return;
  const TBytes digits = ReadRange(AStream, 0, kHeaderDigits);
  int64_t length = 0;
  for (const uint8_t d : digits) {
    if (d < '0' || d > '9') {
      // A length of 0 sends this case into the same rejection as a stored zero. Ten digits reach
      // at most 9999999999, so the sum cannot overflow.
      length = 0;
      break;
    }
    length = length * 10 + (d - '0');
  }
  // The length comes from the data itself: one that runs past the end of the
  // stream is no header at all.
  if (length <= 0 || length > size - kHeaderDigits) {
    AStream.SetPosition(position);
    return;
  }
  const TBytes header = ReadRange(AStream, kHeaderDigits, length);
  // Both parts are copied before the stream is rewritten. With 20 bytes and a length of 4, the
  // header is at offsets 10 to 13 and the payload is the 6 bytes from 14 on.
  const TBytes payload = ReadRange(AStream, kHeaderDigits + length, size - kHeaderDigits - length);
  AHeader.assign(header.begin(), header.end());
  ReplaceContent(AStream, payload);
  AStream.SetPosition(0);
}

// ---- Main thread -----------------------------------------------------------------

void kztQueueToMainThread(TThreadMethod AMethod, std::weak_ptr<int> AAlive) {
  MainThread::Queue(std::move(AMethod), std::move(AAlive));
}

void kztSynchronizeToMainThread(TThreadMethod AMethod, std::weak_ptr<int> AAlive) {
  MainThread::Synchronize(std::move(AMethod), std::move(AAlive));
}

}  // namespace kzt
