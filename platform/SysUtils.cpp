/*
 * Supplies the library's basic conversions, text handling, dates, ticks, GUIDs and heap trimming.
 * Number parsing goes through ParseInteger, and the UTF-8 functions are built on Utf8Next, which
 * steps over malformed bytes one at a time. Date arithmetic takes a TDateTime through Split to
 * whole milliseconds and back through FromLinearMs, because below day zero the fraction counts
 * away from zero while time still runs forward. The only state that changes between calls is the
 * pair of atomic trim counters at the end.
 */
#include "platform/SysUtils.h"

#include <malloc.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace kzt {

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It works on a copy because a va_list that has been read cannot
  // be read again by the second pass.
  const int n = std::vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  std::string result;
  if (n > 0) {
    // One byte more than the text, since vsnprintf also writes a terminating null; the second
    // resize cuts it off. An empty or failed format gives an empty string.
    result.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(result.data(), result.size(), AFormat, args);
    result.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return result;
}

// ---- Conversions ----------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an integer into AValue within [AMin, AMax]; hexadecimal may use the
// whole unsigned range of the width (AUnsignedMax) and wraps into it.
bool ParseInteger(std::string_view s, int64_t AMin, int64_t AMax, uint64_t AUnsignedMax,
                  int64_t& AValue) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Refuses empty text, a lone sign and a bare prefix such as "$" or "0x".
  if (i >= s.size()) return false;
  uint64_t magnitude = 0;
  // The largest magnitude allowed. AMin is raised by one before it is negated, as negating it
  // directly would overflow: for 32 bits, 2147483647 + 1 gives 2147483648.
  const uint64_t limit =
      hex ? AUnsignedMax
          : (negative ? static_cast<uint64_t>(-(AMin + 1)) + 1 : static_cast<uint64_t>(AMax));
  const unsigned base = hex ? 16 : 10;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return false;
    // Tested before multiplying, so magnitude cannot overflow. With the limit 2147483647 and
    // magnitude 214748364, a digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes; a digit 8
    // gives 214748363 and fails.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<uint64_t>(d);
  }
  if (hex) {
    // Hexadecimal names the bit pattern of the width: $FFFFFFFF is -1.
    int64_t v;
    if (AUnsignedMax == UINT32_MAX)
      v = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    else
      v = static_cast<int64_t>(magnitude);
    // Negated in unsigned arithmetic, where the lowest value wraps instead of overflowing. For 32
    // bits "-$80000000" becomes 2147483648 here, and the next line wraps it back to -2147483648.
    AValue = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v;
    if (AUnsignedMax == UINT32_MAX) AValue = static_cast<int32_t>(AValue);
    return true;
  }
  AValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

[[noreturn]] void RaiseNotInteger(std::string_view s) {
  throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

}  // namespace

// AValue is written only on success. Leading blanks are accepted, but a trailing one makes the
// text invalid.
bool TryStrToInt(std::string_view S, int32_t& AValue) {
  int64_t v;
  if (!ParseInteger(S, INT32_MIN, INT32_MAX, UINT32_MAX, v)) return false;
  AValue = static_cast<int32_t>(v);
  return true;
}

bool TryStrToInt64(std::string_view S, int64_t& AValue) {
  return ParseInteger(S, INT64_MIN, INT64_MAX, UINT64_MAX, AValue);
}

int32_t StrToInt(std::string_view S) {
  int32_t v;
  if (!TryStrToInt(S, v)) RaiseNotInteger(S);
  return v;
}

int64_t StrToInt64(std::string_view S) {
  int64_t v;
  if (!TryStrToInt64(S, v)) RaiseNotInteger(S);
  return v;
}

int32_t StrToIntDef(std::string_view S, int32_t ADefault) {
  int32_t v;
  return TryStrToInt(S, v) ? v : ADefault;
}

int64_t StrToInt64Def(std::string_view S, int64_t ADefault) {
  int64_t v;
  return TryStrToInt64(S, v) ? v : ADefault;
}

std::string IntToStr(int64_t AValue) {
  return std::to_string(AValue);
}

// ADigits is a minimum width: shorter results are padded with zeros and longer ones are kept
// whole. The loop tests at its end so that zero still yields one digit.
std::string IntToHex(uint64_t AValue, int ADigits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[AValue & 15]);
    AValue >>= 4;
  } while (AValue != 0);
  if (ADigits > 0 && out.size() < static_cast<size_t>(ADigits))
    out.insert(0, static_cast<size_t>(ADigits) - out.size(), '0');
  return out;
}

// ---- UTF-8 -------------------------------------------------------------------

bool Utf8Next(std::string_view S, size_t& AIndex, char32_t& ACodePoint) {
  // AIndex must be below S.size(). Each failure reports the lead byte and moves on by one, so a
  // caller's loop always advances and tries again at the very next byte.
  const auto b0 = static_cast<uint8_t>(S[AIndex]);
  if (b0 < 0x80) {
    ACodePoint = b0;
    ++AIndex;
    return true;
  }
  int len;
  char32_t cp;
  // The smallest code point that needs this length, used below to refuse overlong forms.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ACodePoint = b0;
    ++AIndex;
    return false;
  }
  if (AIndex + static_cast<size_t>(len) > S.size()) {
    ACodePoint = b0;
    ++AIndex;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(S[AIndex + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ACodePoint = b0;
      ++AIndex;
      return false;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below 0x80), values past the end of Unicode
  // and the UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ACodePoint = b0;
    ++AIndex;
    return false;
  }
  ACodePoint = cp;
  AIndex += static_cast<size_t>(len);
  return true;
}

// Picks the shortest form by range, so 0xE9 becomes C3 A9. The caller must pass a valid code
// point, as surrogates and values above 0x10FFFF are not checked for.
void Utf8Append(std::string& ADest, char32_t c) {
  if (c < 0x80) {
    ADest.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    ADest.push_back(static_cast<char>(0xC0 | (c >> 6)));
    ADest.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    ADest.push_back(static_cast<char>(0xE0 | (c >> 12)));
    ADest.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    ADest.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    ADest.push_back(static_cast<char>(0xF0 | (c >> 18)));
    ADest.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    ADest.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    ADest.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view S) {
  size_t i = 0;
  char32_t c;
  while (i < S.size())
    if (!Utf8Next(S, i, c)) return false;
  return true;
}

// Each malformed byte becomes its own U+FFFD, which takes three bytes, so the result can be longer
// than S. The cut-off sequence E2 82 gives two of them.
std::string Utf8Sanitize(std::string_view S) {
  std::string out;
  out.reserve(S.size());
  size_t i = 0;
  while (i < S.size()) {
    const size_t start = i;
    char32_t c;
    if (Utf8Next(S, i, c))
      out.append(S.substr(start, i - start));
    else
      Utf8Append(out, 0xFFFD);
  }
  return out;
}

// Maps one code point to one code point from fixed ranges; anything outside them, or without a
// single-character capital such as U+00DF, comes back unchanged. U+00F7 is the division sign and
// is left out of the Latin-1 shift.
char32_t UnicodeUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;  // Latin-1
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {  // Latin Extended-A: mostly even upper, odd lower
    if (c == 0x131) return 'I';
    // In these two stretches the parity is reversed, capitals being odd: 0x13A goes to 0x139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;  // Greek
  // The final sigma shares its capital with the ordinary one, so lowering the result gives 0x3C3
  // and not 0x3C2.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 32;  // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

char32_t UnicodeLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  // The mirror of the Greek range above; 0x3A2 is an unassigned gap between the capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// ---- Text ------------------------------------------------------------------

namespace {

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Maps every code point; malformed bytes are kept as they are.
template <class F>
std::string MapUtf8(std::string_view S, F f) {
  std::string out;
  out.reserve(S.size());
  size_t i = 0;
  while (i < S.size()) {
    const size_t start = i;
    char32_t c;
    if (Utf8Next(S, i, c))
      Utf8Append(out, f(c));
    else
      out.append(S.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Changes ASCII letters only. Bytes from 0x80 up stay as they are, so UTF-8 text remains intact
// and keeps its length.
std::string UpperCase(std::string_view S) {
  std::string out(S);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string LowerCase(std::string_view S) {
  std::string out(S);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Also folds the non-ASCII letters that UnicodeUpper knows. The byte length may change: U+0131
// takes two bytes and its capital "I" takes one.
std::string AnsiUpperCase(std::string_view S) {
  return MapUtf8(S, UnicodeUpper);
}
std::string AnsiLowerCase(std::string_view S) {
  return MapUtf8(S, UnicodeLower);
}

int CompareText(std::string_view A, std::string_view B) {
  const size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, so non-ASCII text sorts after ASCII whether or not char is
    // signed. When one text is a prefix of the other, the shorter comes first: "ab" against "ABC"
    // gives -1.
    const auto a = static_cast<uint8_t>(AsciiUpper(A[i]));
    const auto b = static_cast<uint8_t>(AsciiUpper(B[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

// Returns a view into AText, which must outlive it. Only the four characters listed are removed,
// whereas Trim drops every byte up to the space.
std::string_view kztTrim(std::string_view AText) {
  constexpr std::string_view kWhiteSpace = " \t\r\n";
  const size_t first = AText.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return AText.substr(first, AText.find_last_not_of(kWhiteSpace) - first + 1);
}

bool kztListHasToken(std::string_view AList, std::string_view AToken) {
  return kztFindListItem(AList, ',',
                         [&](std::string_view AItem) { return SameText(AItem, AToken); });
}

bool AnsiSameText(std::string_view A, std::string_view B) {
  return AnsiUpperCase(A) == AnsiUpperCase(B);
}

// An empty ASubText is found in every text.
bool ContainsText(std::string_view AText, std::string_view ASubText) {
  return AnsiUpperCase(AText).find(AnsiUpperCase(ASubText)) != std::string::npos;
}

bool StartsText(std::string_view ASubText, std::string_view AText) {
  const std::string t = AnsiUpperCase(AText), s = AnsiUpperCase(ASubText);
  return t.compare(0, s.size(), s) == 0 && t.size() >= s.size();
}

bool EndsText(std::string_view ASubText, std::string_view AText) {
  const std::string t = AnsiUpperCase(AText), s = AnsiUpperCase(ASubText);
  // The size test must come first: with a longer ASubText the unsigned subtraction would wrap and
  // compare would throw.
  return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

std::string TrimLeft(std::string_view S) {
  // The loop compares unsigned bytes; where char is signed, UTF-8 bytes would count as negative
  // and be trimmed as blanks.
  size_t i = 0;
  while (i < S.size() && static_cast<uint8_t>(S[i]) <= ' ') ++i;
  return std::string(S.substr(i));
}

std::string TrimRight(std::string_view S) {
  size_t n = S.size();
  while (n > 0 && static_cast<uint8_t>(S[n - 1]) <= ' ') --n;
  return std::string(S.substr(0, n));
}

std::string Trim(std::string_view S) {
  return TrimLeft(TrimRight(S));
}

// ---- Date and time -----------------------------------------------------------

namespace {

constexpr int64_t kMSecsPerDay = 86400000;

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds towards minus infinity, so that yoe stays within 0 to 399 for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 April has month index 1 and gives (153 + 2) / 5 + 1 - 1 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365, which gives the year within
  // the era, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March: 0 becomes month 3 and 10 becomes January, for which the next line moves
  // the year on by one.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

const int64_t kDelphiEpochDays = DaysFromCivil(1899, 12, 30);

// A date-time as (day number, milliseconds into the day), rounded to the millisecond.
void Split(TDateTime dt, int64_t& days, int64_t& ms) {
  const auto total = static_cast<int64_t>(std::llround(dt * MSecsPerDay));
  days = total / kMSecsPerDay;
  // The time of day is the size of the fraction even for negative values: -1.25 splits into day -1
  // and 21600000 ms, which is 06:00 on 1899-12-29.
  ms = (total < 0 ? -total : total) % kMSecsPerDay;
}

// Milliseconds on a linear scale (the negative representation unfolded).
int64_t ToLinearMs(TDateTime dt) {
  int64_t days, ms;
  Split(dt, days, ms);
  // For -1.25 this is -86400000 + 21600000 = -64800000, eighteen hours before day zero, so sums
  // and differences come out right on this scale.
  return days * kMSecsPerDay + ms;
}

TDateTime FromLinearMs(int64_t linear) {
  int64_t days = linear / kMSecsPerDay;
  int64_t ms = linear % kMSecsPerDay;
  // Borrows a day so that ms is never negative: -64800000 becomes day -1 with 21600000 ms, and the
  // return below yields -1 - 0.25 = -1.25 again.
  if (ms < 0) {
    ms += kMSecsPerDay;
    --days;
  }
  const double t = static_cast<double>(ms) / MSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
}

TDateTime FromUnixMs(int64_t unixMs) {
  return FromLinearMs(unixMs + static_cast<int64_t>(UnixDateDelta) * kMSecsPerDay);
}

}  // namespace

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month out of range has 0 days, so EncodeDate can use the result to refuse a date.
  if (m < 1 || m > 12) return 0;
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

TDateTime EncodeDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m))
    throw EConvertError("Invalid argument to date encode");
  return static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) -
                             kDelphiEpochDays);
}

TDateTime EncodeTime(int h, int n, int s, int ms) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    throw EConvertError("Invalid argument to time encode");
  return static_cast<double>(((h * 60 + n) * 60 + s) * 1000 + ms) / MSecsPerDay;
}

TDateTime EncodeDateTime(int y, int m, int d, int h, int n, int s, int ms) {
  const TDateTime date = EncodeDate(y, m, d);
  const TDateTime time = EncodeTime(h, n, s, ms);
  // Before day zero the time is subtracted, keeping the form that Split reads: day -1 at 06:00 is
  // -1.25.
  return date >= 0 ? date + time : date - time;
}

void DecodeDate(TDateTime dt, int& y, int& m, int& d) {
  int64_t days, ms;
  Split(dt, days, ms);
  CivilFromDays(days + kDelphiEpochDays, y, m, d);
}

void DecodeTime(TDateTime dt, int& h, int& n, int& s, int& ms) {
  int64_t days, msOfDay;
  Split(dt, days, msOfDay);
  ms = static_cast<int>(msOfDay % 1000);
  s = static_cast<int>(msOfDay / 1000 % 60);
  n = static_cast<int>(msOfDay / 60000 % 60);
  h = static_cast<int>(msOfDay / 3600000);
}

void DecodeDateTime(TDateTime dt, int& y, int& m, int& d, int& h, int& n, int& s, int& ms) {
  DecodeDate(dt, y, m, d);
  DecodeTime(dt, h, n, s, ms);
}

TDateTime NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnixMs(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // tm counts years from 1900 and months from 0. A leap second can show as 60, which EncodeTime
  // would refuse, hence the cap at 59.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, std::min(local.tm_sec, 59),
                        static_cast<int>(ts.tv_nsec / 1000000));
}

int64_t DateTimeToUnix(TDateTime dt) {
  const int64_t linear = ToLinearMs(dt) - static_cast<int64_t>(UnixDateDelta) * kMSecsPerDay;
  // Rounds down on both sides of 1970: -1 ms gives -((1 + 999) / 1000) = -1, where plain division
  // would give 0.
  return linear >= 0 ? linear / 1000 : -((-linear + 999) / 1000);
}

TDateTime UnixToDateTime(int64_t AUnix) {
  return FromUnixMs(AUnix * 1000);
}

TDateTime LocalToUniversal(TDateTime ALocal) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(ALocal, y, m, d, h, n, s, ms);
  tm local{};
  local.tm_year = y - 1900;
  local.tm_mon = m - 1;
  local.tm_mday = d;
  local.tm_hour = h;
  local.tm_min = n;
  local.tm_sec = s;
  local.tm_isdst = -1;  // let the time-zone rules decide
  // mktime applies the process's time zone and works in whole seconds, so the milliseconds are
  // added back afterwards.
  const time_t t = mktime(&local);
  return FromUnixMs(static_cast<int64_t>(t) * 1000 + ms);
}

TDateTime UniversalToLocal(TDateTime AUtc) {
  const int64_t linear = ToLinearMs(AUtc) - static_cast<int64_t>(UnixDateDelta) * kMSecsPerDay;
  int64_t secs = linear / 1000;
  int64_t ms = linear % 1000;
  // Brings ms into 0 to 999, as EncodeTime raises on a negative value: -1 ms becomes second -1 and
  // 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const auto t = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&t, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, std::min(local.tm_sec, 59), static_cast<int>(ms));
}

TDateTime IncMilliSecond(TDateTime dt, int64_t AMSecs) {
  // Added on the linear scale, since adding a fraction directly to a negative TDateTime would move
  // its time of day backwards.
  return FromLinearMs(ToLinearMs(dt) + AMSecs);
}

TDateTime IncSecond(TDateTime dt, int64_t ASecs) {
  return IncMilliSecond(dt, ASecs * 1000);
}

int64_t MilliSecondsBetween(TDateTime ANow, TDateTime AThen) {
  const int64_t diff = ToLinearMs(ANow) - ToLinearMs(AThen);
  return diff < 0 ? -diff : diff;
}

// The order of the arguments does not matter, and part seconds are dropped: 1999 ms is 1.
int64_t SecondsBetween(TDateTime ANow, TDateTime AThen) {
  return MilliSecondsBetween(ANow, AThen) / 1000;
}

std::string FormatDateTime(std::string_view f, TDateTime dt) {
  static const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  static const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  int y, m, d, h, n, s, ms;
  DecodeDateTime(dt, y, m, d, h, n, s, ms);
  int64_t days, msOfDay;
  Split(dt, days, msOfDay);
  // Day 0 gives index 6, Saturday. The second modulo keeps days before it in range: day -8 gives
  // -2, then 5, a Friday.
  const int weekDay = static_cast<int>((((days + 6) % 7) + 7) % 7);  // 1899-12-30 was a Saturday

  auto lower = [](std::string_view v) { return LowerCase(v); };
  // Looked for in the whole format first, because the hour letters can stand before the am/pm
  // mark.
  const bool twelveHour = lower(f).find("am/pm") != std::string::npos;
  auto num = [](int v, int width) {
    std::string t = std::to_string(v);
    if (static_cast<int>(t.size()) < width) t.insert(0, static_cast<size_t>(width) - t.size(), '0');
    return t;
  };

  std::string out;
  char lastLetter = 0;
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {
      // Quoted text is copied without its quotes; a quote that is never closed runs to the end of
      // the format.
      const size_t end = f.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? f.size() : end;
      out.append(f.substr(i + 1, stop - i - 1));
      i = end == std::string_view::npos ? f.size() : end + 1;
      continue;
    }
    if (lower(f.substr(i, 5)) == "am/pm") {
      const std::string_view pattern = f.substr(i, 5);
      const bool upper = pattern[0] == 'A';
      out += h < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    const char u = AsciiUpper(c);
    // Counts equal letters regardless of case; the length of the run selects the form of the
    // field.
    size_t run = 1;
    while (i + run < f.size() && AsciiUpper(f[i + run]) == u) ++run;
    switch (u) {
      case 'Y':
        out += run <= 2 ? num(y % 100, 2) : num(y, 4);
        break;
      case 'M':
        // After an hour field "m" or "mm" means minutes, so "hh:mm" shows the time while "yyyy-mm"
        // shows the month.
        if (lastLetter == 'H' && run <= 2) {
          out += num(n, static_cast<int>(run));
        } else if (run <= 2) {
          out += num(m, static_cast<int>(run));
        } else {
          out += run == 3 ? kShortMonths[m - 1] : kLongMonths[m - 1];
        }
        break;
      case 'D':
        if (run <= 2)
          out += num(d, static_cast<int>(run));
        else
          out += run == 3 ? kShortDays[weekDay] : kLongDays[weekDay];
        break;
      case 'H': {
        int hour = h;
        if (twelveHour) {
          // Hours 0 and 12 both show as 12, and 13 shows as 1.
          hour = h % 12;
          if (hour == 0) hour = 12;
        }
        out += num(hour, run >= 2 ? 2 : 1);
        break;
      }
      case 'N':
        out += num(n, run >= 2 ? 2 : 1);
        break;
      case 'S':
        out += num(s, run >= 2 ? 2 : 1);
        break;
      case 'Z':
        out += num(ms, run >= 3 ? 3 : 1);
        break;
      default:
        out.append(f.substr(i, run));
        break;
    }
    // Only letters are remembered, so the colon in "hh:mm" does not break the link. Once used as
    // minutes, the "m" is stored as "N", and a following "mm" is the month again.
    if (u >= 'A' && u <= 'Z') lastLetter = u == 'M' && lastLetter == 'H' && run <= 2 ? 'N' : u;
    i += run;
  }
  return out;
}

// ---- Ticks -------------------------------------------------------------------

uint64_t GetTickCount64() {
  timespec ts{};
  // The monotonic clock does not jump when the system time is set, so differences between ticks
  // stay meaningful.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t GetTickCount() {
  // Keeps the low 32 bits, which wrap after about 49.7 days; an unsigned difference is still right
  // across one wrap.
  return static_cast<uint32_t>(GetTickCount64());
}

// ---- GUIDs -------------------------------------------------------------------

TGUID CreateGUID() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until all 16 are there.
  while (got < sizeof b) {
    const ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Exception("CreateGUID: the kernel's random generator failed");
    }
    got += static_cast<size_t>(r);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  TGUID g;
  // Built from the most significant byte down, so the text from GUIDToString shows the bytes in
  // the order they were drawn.
  g.D1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.D3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  return g;
}

std::string GUIDToString(const TGUID& g) {
  std::string out = "{" + IntToHex(g.D1, 8) + "-" + IntToHex(g.D2, 4) + "-" + IntToHex(g.D3, 4) +
                    "-" + IntToHex(g.D4[0], 2) + IntToHex(g.D4[1], 2) + "-";
  for (int i = 2; i < 8; ++i) out += IntToHex(g.D4[i], 2);
  return out + "}";
}

// ---- Freed memory --------------------------------------------------------------

namespace {
constexpr int kReleasesPerTrim = 16;
constexpr uint64_t kTrimIntervalMS = 1000;
std::atomic<int> GReleasedSinceTrim{0};
// Tick of the last trim; 0 means none yet, so the first one does not wait for the interval.
std::atomic<uint64_t> GLastTrim{0};

void TrimIfDue(int AAtLeast) {
  // Relaxed order is enough here, as the counters only decide when to trim and guard no other
  // data.
  if (GReleasedSinceTrim.load(std::memory_order_relaxed) < AAtLeast) return;
  const uint64_t now = GetTickCount64();
  uint64_t last = GLastTrim.load(std::memory_order_relaxed);
  // The count is kept when it is too early, so a later call can still act on it.
  if (last != 0 && now - last < kTrimIntervalMS) return;
  // One caller wins the turn; the others go on at once.
  if (!GLastTrim.compare_exchange_strong(last, now)) return;
  GReleasedSinceTrim.store(0, std::memory_order_relaxed);
  // Asks the C library to give free heap memory back to the system.
  malloc_trim(0);
}
}  // namespace

// Trims once 16 releases have been noted and a second has passed since the last trim; otherwise it
// only counts.
void kztNoteMemoryReleased() {
  GReleasedSinceTrim.fetch_add(1, std::memory_order_relaxed);
  TrimIfDue(kReleasesPerTrim);
}

// One noted release is enough here, but the one-second interval still applies.
void kztTrimFreedMemory() {
  TrimIfDue(1);
}

}  // namespace kzt
