/*
 * Turns bytes into Base64 or base64url text and back, without keeping any state beyond constant
 * tables. Both encoders run through Encode and differ only in the alphabet, the padding and the
 * line breaks added afterwards. The strict decoder looks characters up in a table that inverts the
 * URL alphabet, while the lenient one hands the work to kztDecodeBase64.
 */
#include "authorization/kztHTTP_JWT_Helpers.h"

#include <array>
#include <cstdint>

#include "core/kztBase_Helpers.h"

namespace kzt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// -1 for characters outside the base64url alphabet.
constexpr std::array<int8_t, 256> URLValues() {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i)
    values[static_cast<uint8_t>(kURLAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}
// Built at compile time from kURLAlphabet, so the strict decoder and the encoder cannot drift
// apart.
constexpr std::array<int8_t, 256> kURLValues = URLValues();

std::string Encode(std::string_view ABytes, const char* AAlphabet, bool APad) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this reserves slightly too much.
  out.reserve((ABytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(ABytes.data());
  size_t n = ABytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += AAlphabet[v >> 18];
    out += AAlphabet[(v >> 12) & 63];
    out += AAlphabet[(v >> 6) & 63];
    out += AAlphabet[v & 63];
  }
  // One byte fills two characters, the second holding 2 data bits and 4 zero bits: byte 77 gives
  // the values 19 and 16, so "TQ", or "TQ==" when padded.
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += AAlphabet[v >> 18];
    out += AAlphabet[(v >> 12) & 63];
    if (APad) out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += AAlphabet[v >> 18];
    out += AAlphabet[(v >> 12) & 63];
    out += AAlphabet[(v >> 6) & 63];
    if (APad) out += '=';
  }
  return out;
}

}  // namespace

std::string kztEncodeBase64Bytes(const TBytes& ABytes) {
  const std::string flat =
      Encode(std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()),
             kAlphabet, true);
  // 57 bytes make exactly 76 characters and stay on one line; 58 bytes make 80, split as 76, CR LF
  // and 4. No break follows the last line.
  if (flat.size() <= 76) return flat;
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2);
  for (size_t i = 0; i < flat.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(flat, i, 76);
  }
  return out;
}

std::string kztBase64ToBase64URL(std::string_view AText) {
  // Breaks go before the padding is trimmed, since a line break after the "=" would otherwise hide
  // it from the loop below.
  std::string s = kztReplaceAll(AText, "\r\n", "");
  s = kztReplaceAll(s, "\r", "");
  s = kztReplaceAll(s, "\n", "");
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::string kztBase64URLToBase64(std::string_view AText) {
  std::string s(AText);
  while (s.size() % 4 != 0) s += '=';
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  return s;
}

TBytes kztDecodeBase64Bytes(std::string_view AText) {
  const std::string decoded = kztDecodeBase64(AText);
  return TBytes(decoded.begin(), decoded.end());
}

bool kztDecodeBase64URLStrict(std::string_view AText, std::string& AOut) {
  AOut.clear();
  if (AText.size() % 4 == 1) return false;
  // A remainder of 2 characters yields 1 byte and one of 3 yields 2, so 7 characters give 3 + 2 =
  // 5 bytes.
  AOut.resize(AText.size() / 4 * 3 + (AText.size() % 4 ? AText.size() % 4 - 1 : 0));
  char* out = AOut.data();
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : AText) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const int v = kURLValues[static_cast<uint8_t>(c)];
    if (v < 0) return false;
    // At most 12 low bits matter at a time, so older bits shifted out of the top do no harm. "TQ"
    // gives 19 * 64 + 16 = 1232: 1232 >> 4 is byte 77 and the 4 bits left are zero. "TR" leaves a
    // 1 there and is refused.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over in the last character must be zero: otherwise two
  // texts would decode to the same bytes.
  return bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

std::string kztEncodeBase64URL(std::string_view ABytes) {
  return Encode(ABytes, kURLAlphabet, false);
}

}  // namespace kzt
