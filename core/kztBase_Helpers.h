// Stateless helpers every unit of the library uses: releasing objects,
// digests and identifiers, ticks, text tests, hex, Base64, UTF-8, JSON string
// escaping, stream reshaping and running code on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"

namespace kzt {

// ---- Object release ------------------------------------------------------------

// Empties the variable first, then destroys what it held; an empty variable does nothing.
template <class T>
void kztFreeAndNil(std::unique_ptr<T>& AObject) {
  std::unique_ptr<T> object = std::move(AObject);
  object.reset();
}

// The same, swallowing whatever the destructor raises: for teardowns that must go on.
template <class T>
void kztTryFreeAndNil(std::unique_ptr<T>& AObject) noexcept {
  // unique_ptr::reset is noexcept, so a throwing destructor is run by hand here.
  T* object = AObject.release();
  try {
    delete object;
  } catch (...) {
  }
}

// ---- Digests and identifiers ----------------------------------------------------

TBytes kztHashSHA256(const TBytes& AData);
TBytes kztHashSHA384(const TBytes& AData);
TBytes kztHashSHA512(const TBytes& AData);
// MD5 of the bytes given in hex, as upper-case hex.
std::string kztMD5OfHex(std::string_view AHex);
// A new random GUID as 32 upper-case hexadecimal digits, no braces or dashes.
std::string kztNewGuid();

// ---- Time ------------------------------------------------------------------------

// Monotonic milliseconds.
uint64_t kztGetTicks();
// Milliseconds from AOldTicks to ANewTicks on a 32-bit counter that may have wrapped once.
uint32_t kztGetTickDiff(uint32_t AOldTicks, uint32_t ANewTicks);
// Whole seconds since 1970-01-01 UTC of a local date-time (negative before),
// followed by the three millisecond digits when AWithMilliseconds is set.
std::string kztDateTimeToUnixText(TDateTime ADateTime, bool AWithMilliseconds);

// ---- Text ------------------------------------------------------------------------

// Every non-overlapping occurrence, left to right, case-sensitive. An empty
// pattern leaves the text as it is.
std::string kztReplaceAll(std::string_view AText, std::string_view AOldPattern,
                          std::string_view ANewPattern);
bool kztContainsText(std::string_view AText, std::string_view ASubText);
bool kztStartsText(std::string_view AText, std::string_view APrefix);
// Case-insensitive wildcard match ("*", "?", "[set]", "[!set]").
bool kztMatchesMask(std::string_view AText, std::string_view AMask);
// JSON string escaping: \b \t \n \f \r, \" \/ \\, and \uXXXX (upper-case
// UTF-16 code units) for every other character below 32 or above 126.
// Malformed UTF-8 bytes are written as U+FFFD.
std::string kztEscapeJSONString(std::string_view AText);
// -1 for an empty text, else its value; EConvertError when it is not a number.
int64_t kztTextToInt64(std::string_view AText);

// The items of a delimited list ("chat, echo"), each trimmed; empty items are
// dropped (kztFindListItem's rule). Quotes are not special: lists written in
// the quoted form of the string lists are read back with TkztDelimitedStringList.
std::vector<std::string> kztSplitList(std::string_view AList, char ADelimiter = ',');
// True when AText holds a CR or an LF: a value that would end a header line
// early and start another.
bool kztHoldsLineBreak(std::string_view AText);

// The port in an operator's text: a whole number from 1 to 65535. Anything
// else raises EConvertError (a larger number is refused, never wrapped).
int32_t kztPortFromText(const std::string& AText);

// ---- Bytes, hex and encodings ----------------------------------------------------

TBytes kztStringToUTF8Bytes(std::string_view AText);
// Decodes UTF-8; malformed sequences become U+FFFD.
std::string kztUTF8BytesToString(const TBytes& ABytes);
std::string kztBytesToString(const TBytes& ABytes);
// All bytes of the stream from its start, whatever its position, decoded as UTF-8.
std::string kztUTF8StreamToString(TMemoryStream& AStream);
// One byte per pair of hex digits (either case); a trailing odd digit is
// ignored; a pair that is not hex raises EConvertError.
TBytes kztHexToBytes(std::string_view AHex);
// The same pairs as a text of those byte values.
std::string kztHexToString(std::string_view AHex);
// Standard Base64 with "=" padding, one line, of the bytes given in hex.
std::string kztHexToBase64(std::string_view AHex);
// Base64 of the text's bytes (UTF-8 either way: the flag is kept for callers
// written against a platform where texts had a separate 8-bit form).
std::string kztEncodeBase64(std::string_view AText, bool AUTF8);
// Decodes Base64 (blanks, line breaks and other characters outside the
// alphabet are skipped) to the text those bytes hold, taken as UTF-8.
std::string kztDecodeBase64(std::string_view AText);
void kztAppendBytes(const TBytes& ASource, TBytes& ADest);
// Copies ACount bytes only when ACount is positive.
void kztMoveBytes(const void* ASource, void* ADest, int64_t ACount);

// ---- Files -----------------------------------------------------------------------

// The running program's folder with a trailing "/".
std::string kztProgramFolder();
// The folder the OpenSSL loader loads the libraries from (empty: the
// system's search order); kztGetOpenSSLFolder is the loader's.
void kztSetOpenSSLFolder(const std::string& AFolder);
std::string kztGetOpenSSLFolder();

// ---- Streams ---------------------------------------------------------------------

// Keeps only the last ACount bytes (clamped to the stream's size); the
// position ends after them.
void kztKeepStreamTail(TStream& AStream, int64_t ACount);
// Rewrites the stream as ten decimal digits (the header's byte length), the
// header and then the former content; position 0 afterwards.
void kztWriteStreamHeader(const std::string& AHeader, TStream& AStream);
// Reads a header written by kztWriteStreamHeader: on success the header text
// is returned in AHeader and the stream holds only the payload, position 0.
// When the first ten bytes are not all digits, the length is 0, or the length
// runs past the end of the stream, AHeader is empty and the stream is left as
// it was.
void kztReadStreamHeader(TStream& AStream, std::string& AHeader);

// ---- Main thread -----------------------------------------------------------------

// Runs AMethod later on the main thread; dropped when AAlive's owner is gone.
void kztQueueToMainThread(TThreadMethod AMethod, std::weak_ptr<int> AAlive = {});
// Runs AMethod on the main thread and waits; its exception is raised again here.
void kztSynchronizeToMainThread(TThreadMethod AMethod, std::weak_ptr<int> AAlive = {});

// ---- List ------------------------------------------------------------------------

// A string list that splits only at its delimiter ("," unless changed), so
// blanks stay inside the items.
class TkztDelimitedStringList : public TStringList {
 public:
  TkztDelimitedStringList() {
    Delimiter = ',';
    StrictDelimiter = true;
  }
};

}  // namespace kzt
