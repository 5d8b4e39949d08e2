// Questions and extractors over the lines of an HTTP request head.
//
// HTTP/1.x heads arrive as the request line followed by the header lines as
// received ("Name: value"); HTTP/2 heads as one "name=value" line per field,
// pseudo-header fields first. Both forms are accepted wherever a header is
// looked up: a header line matches when it begins with the name (any case)
// followed directly by ":" or "=", and its value is trimmed of white space.
//
// These run on every request, so the questions never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kzt {

// A non-owning view of a list of text lines: any container with size() (or
// the string lists' Count()) and operator[] giving something convertible to std::string_view. Valid
// while the container is neither changed nor freed; meant to be passed straight into a call.
class TkztHeaderLines {
 public:
  TkztHeaderLines() = default;

  template <class C>
  requires(!std::is_same_v<std::remove_cvref_t<C>, TkztHeaderLines> &&
           (
               requires(const C& c) {
                 { c.size() } -> std::convertible_to<std::size_t>;
               } ||
               requires(const C& c) {
                 { c.Count() } -> std::convertible_to<int>;
               }) &&
           requires(const C& c) {
             { c[0] } -> std::convertible_to<std::string_view>;
           }) TkztHeaderLines(const C& lines)  // NOLINT: implicit by design
      : FList(&lines), FCount(CountOf(lines)), FAt([](const void* list, std::size_t i) {
          using Index = std::conditional_t < requires(const C& c) {
            c.size();
          }
          , std::size_t, int > ;
          return std::string_view((*static_cast<const C*>(list))[static_cast<Index>(i)]);
        }) {}

  std::size_t Count() const { return FCount; }
  bool Empty() const { return FCount == 0; }
  std::string_view operator[](std::size_t i) const { return FAt(FList, i); }

 private:
  template <class C>
  static std::size_t CountOf(const C& lines) {
    if constexpr (requires { lines.size(); })
      return lines.size();
    else
      return static_cast<std::size_t>(lines.Count());
  }

  const void* FList = nullptr;
  std::size_t FCount = 0;
  std::string_view (*FAt)(const void*, std::size_t) = nullptr;
};

// Splits a raw head ("line CR LF line CR LF ... CR LF CR LF") into its lines,
// without the blank line that ends it. A bare LF also ends a line.
std::vector<std::string> kztSplitHeaderLines(std::string_view head);

// The trimmed value of the first header line named `name` (":" or "=" form),
// or nothing when no line carries that header.
std::optional<std::string_view> kztGetHeaderValue(TkztHeaderLines lines, std::string_view name);

// Request line and path.
std::string kztGetGETLine(TkztHeaderLines lines);
std::string kztGetPOSTLine(TkztHeaderLines lines);
std::string kztGetGETPath(TkztHeaderLines lines);
std::string kztGetGETQuery(TkztHeaderLines lines);
std::string kztGetRequestResource(std::string_view getLine);
std::string kztGetPOSTPath(TkztHeaderLines lines);
std::string kztGetRequestPath(TkztHeaderLines lines);
std::string kztGetRequestQueryString(TkztHeaderLines lines);
// The "Content-Length" value; -1 when absent. Raises EConvertError for a value
// that is not a plain decimal number within 64 bits (signs included) and for
// two lines that disagree, so no caller ever sees a negative length it must guard.
int64_t kztGetContentLength(TkztHeaderLines lines);

// Request kinds.
bool kztIsHTTP1Request(TkztHeaderLines lines);
// The request's method is `method` (any case; empty: any method) and its path
// contains `path` (any case). Only the request line, or ":method" and ":path",
// are looked at.
bool kztMatchesRequest(TkztHeaderLines lines, std::string_view path, std::string_view method);

// Authentication.
bool kztHasAuthorization(TkztHeaderLines lines);
bool kztHasBasicAuthorization(TkztHeaderLines lines);
// "user:password" decoded from the first Basic authorization; empty without one.
std::string kztGetBasicCredentials(TkztHeaderLines lines);
// The token of the first Bearer authorization; empty without one.
std::string kztGetBearerToken(TkztHeaderLines lines);

// Addresses and URLs. Every output that is given is cleared first. A host given
// as a bracketed IPv6 literal comes back without its brackets.
void kztParseURL(std::string_view url, std::string* protocol, std::string* host = nullptr,
                 std::string* port = nullptr, std::string* path = nullptr,
                 std::string* params = nullptr);
// Percent-encodes every byte except letters, digits, "-._~" and the bytes of
// AKeep (in upper-case hex).
std::string kztPercentEncode(std::string_view value, std::string_view keep = {});
// Percent-encodes every byte except letters, digits and "-._~", so a scope list
// can travel inside a query parameter.
std::string kztEncodeScopeURL(std::string_view value);
// The "boundary" parameter of a Content-Type value, unquoted; empty when absent.
std::string kztGetMultipartBoundary(std::string_view contentType);

}  // namespace kzt
