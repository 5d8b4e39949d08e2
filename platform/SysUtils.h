// Runtime-library basics shared by every unit: byte arrays, the exception
// hierarchy and the conversions that raise EConvertError.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

// Marks a function on the path every message takes, from the receive to the
// answer's send. GCC keeps such functions side by side, so a message runs
// through a few pages of code rather than dozens spread over the library: a
// connection's thread usually starts a message just woken, its caches and
// TLB taken by other threads.
#define KZT_HOT_PATH [[gnu::hot]]

namespace kzt {

using TBytes = std::vector<uint8_t>;

// Base of every failure the library raises. Some code decides by class name,
// so each class reports its own name through ClassName().
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return Message.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

  std::string Message;
};

// Declares an exception class deriving from `Base` whose ClassName() is its own name.
#define KZT_DECLARE_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

KZT_DECLARE_EXCEPTION(EConvertError, Exception);
KZT_DECLARE_EXCEPTION(EListError, Exception);
KZT_DECLARE_EXCEPTION(EStreamError, Exception);
KZT_DECLARE_EXCEPTION(EFOpenError, EStreamError);

// printf-style formatting into a std::string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

// ---- Conversions ----------------------------------------------------------
// Integers are read as the runtime library reads them: optional blanks in
// front, an optional sign, decimal digits or hexadecimal after "$" or "0x";
// nothing may follow and the value must fit. Failures raise EConvertError
// "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view S);
int64_t StrToInt64(std::string_view S);
int32_t StrToIntDef(std::string_view S, int32_t ADefault);
int64_t StrToInt64Def(std::string_view S, int64_t ADefault);
bool TryStrToInt(std::string_view S, int32_t& AValue);
bool TryStrToInt64(std::string_view S, int64_t& AValue);
std::string IntToStr(int64_t AValue);
// Upper-case hexadecimal, at least ADigits digits (leading zeros).
std::string IntToHex(uint64_t AValue, int ADigits);

// ---- Text ------------------------------------------------------------------
// ASCII case mapping, as the runtime's UpperCase/LowerCase do.
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
// Unicode-aware (for the common alphabets) case mapping of UTF-8 text.
std::string AnsiUpperCase(std::string_view S);
std::string AnsiLowerCase(std::string_view S);
// <0, 0, >0 comparing ASCII-upper-cased texts.
int CompareText(std::string_view A, std::string_view B);
bool SameText(std::string_view A, std::string_view B);
// Case-insensitive tests of UTF-8 text (folding the common alphabets).
bool AnsiSameText(std::string_view A, std::string_view B);
bool ContainsText(std::string_view AText, std::string_view ASubText);
bool StartsText(std::string_view ASubText, std::string_view AText);
bool EndsText(std::string_view ASubText, std::string_view AText);
// Trim removes every character up to and including the blank (control characters too).
std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);

// ---- Delimited lists (header tokens, subprotocols, identifiers) ----
// AText without the white space (space, tab, CR, LF) at either end.
std::string_view kztTrim(std::string_view AText);
// The items of a delimited list ("chat, echo"), each trimmed, given in turn
// to AVisit until it returns true; true when one did. Empty items are
// skipped; blanks inside an item stay. Allocates nothing.
template <class F>
bool kztFindListItem(std::string_view AList, char ADelimiter, F&& AVisit) {
  while (true) {
    const size_t at = AList.find(ADelimiter);
    const std::string_view item = kztTrim(AList.substr(0, at));
    if (!item.empty() && AVisit(item)) return true;
    if (at == std::string_view::npos) return false;
    AList.remove_prefix(at + 1);
  }
}
// True when the comma list holds AToken, ASCII letter case ignored
// ("Upgrade, keep-alive" holds "upgrade").
bool kztListHasToken(std::string_view AList, std::string_view AToken);

// UTF-8 reading and writing shared by the text helpers. Utf8Next reads the
// code point at AIndex and advances past it; a malformed or overlong sequence,
// a surrogate or a value above U+10FFFF yields false and advances one byte.
bool Utf8Next(std::string_view S, size_t& AIndex, char32_t& ACodePoint);
void Utf8Append(std::string& ADest, char32_t ACodePoint);
bool IsValidUtf8(std::string_view S);
// Replaces every malformed sequence with U+FFFD.
std::string Utf8Sanitize(std::string_view S);
// Simple (one to one) upper-case mapping for Latin, Greek and Cyrillic letters.
char32_t UnicodeUpper(char32_t C);
char32_t UnicodeLower(char32_t C);

// ---- Date and time -----------------------------------------------------------
// Days since 1899-12-30 00:00; the fraction is the time of day. Before that
// day the whole part is negative and the fraction still counts forward.
using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
constexpr TDateTime UnixDateDelta = 25569.0;  // 1970-01-01

// Local time now.
TDateTime Now();
// UTC now.
TDateTime NowUTC();
// Raise EConvertError for values out of range.
TDateTime EncodeDate(int AYear, int AMonth, int ADay);
TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec);
void DecodeDate(TDateTime ADateTime, int& AYear, int& AMonth, int& ADay);
void DecodeTime(TDateTime ADateTime, int& AHour, int& AMin, int& ASec, int& AMSec);
void DecodeDateTime(TDateTime ADateTime, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMin,
                    int& ASec, int& AMSec);
bool IsLeapYear(int AYear);
int DaysInMonth(int AYear, int AMonth);
// Whole seconds since 1970-01-01 of a date-time taken as UTC (floor), and back.
int64_t DateTimeToUnix(TDateTime ADateTime);
TDateTime UnixToDateTime(int64_t AUnix);
// Local time to UTC and back with the system's time-zone rules.
TDateTime LocalToUniversal(TDateTime ALocal);
TDateTime UniversalToLocal(TDateTime AUtc);
TDateTime IncMilliSecond(TDateTime ADateTime, int64_t AMSecs);
TDateTime IncSecond(TDateTime ADateTime, int64_t ASecs);
int64_t MilliSecondsBetween(TDateTime ANow, TDateTime AThen);
int64_t SecondsBetween(TDateTime ANow, TDateTime AThen);
// Formats with the runtime's date-time patterns: yyyy yy m mm mmm mmmm d dd
// ddd dddd h hh n nn s ss z zzz am/pm, "m" after "h" meaning minutes, and
// literal text in double or single quotes; other characters are copied.
std::string FormatDateTime(std::string_view AFormat, TDateTime ADateTime);

// ---- Ticks -------------------------------------------------------------------
// Monotonic milliseconds since an arbitrary start (boot).
uint64_t GetTickCount64();
// Low 32 bits of GetTickCount64; wraps after about 49.7 days.
uint32_t GetTickCount();

// ---- Freed memory --------------------------------------------------------------
// Counts a connection whose buffers were just given back (it ended, or went
// idle). Once enough of them have gone since the last time (and at most once
// a second), the allocator is asked to hand its free memory back to the
// system, so the resident size follows the heap after bursts of large
// messages or of traffic on many connections.
void kztNoteMemoryReleased();
// Asks the allocator now when anything was released since the last time.
void kztTrimFreedMemory();

// ---- GUIDs -------------------------------------------------------------------
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
};
// A random (version 4, RFC 4122 variant) GUID from the kernel's generator.
TGUID CreateGUID();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GUIDToString(const TGUID& AGuid);

}  // namespace kzt
