/*
 * Sorts an incoming request by its header lines, or by raw text for the HTTP/2 preface, and splits
 * a load-balancer address into its parts. The classifiers keep no state and can be called in any
 * order; most look only at the first line, which FirstLine supplies. IsPostTo serves both POST
 * fallbacks, covering the HTTP/1 and HTTP/2 forms of a request.
 */
#include "core/kztWebSocket_Helpers.h"

#include "core/kztHTTP_Helpers_Text.h"
#include "platform/SysUtils.h"

namespace kzt {

namespace t = kzt::text;

namespace {

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An empty list gives an empty view, so callers can compare or search the result without checking
// the count first.
std::string_view FirstLine(TkztHeaderLines lines) {
  return lines.Empty() ? std::string_view{} : lines[0];
}

bool IsHTTP2Post(TkztHeaderLines lines) {
  return FirstLine(lines) == ":method=POST";
}

// A POST to `prefix` on HTTP/1, or an HTTP/2 POST whose ":path" holds `part`.
bool IsPostTo(TkztHeaderLines lines, std::string_view prefix, std::string_view part) {
  // HTTP/1 needs the prefix at the very start of the request line, whereas on HTTP/2 the text may
  // stand anywhere in the path.
  if (t::StartsText(FirstLine(lines), prefix)) return true;
  if (!IsHTTP2Post(lines)) return false;
  auto path = kztGetHeaderValue(lines, ":path");
  return path && t::ContainsText(*path, part);
}

}  // namespace

bool kztIsWebSocketRequest(TkztHeaderLines lines) {
  if (!kztIsHTTP1Request(lines) || !t::StartsText(lines[0], "GET ")) return false;
  for (size_t i = 1; i < lines.Count(); ++i)
    if (auto value = t::HeaderLineValue(lines[i], "Upgrade");
        value && kztListHasToken(*value, "websocket"))
      return true;
  return false;
}

// Text shorter than the preface gives False, even if it matches so far.
bool kztIsHTTP2Preface(std::string_view text) {
  return text.starts_with(kHTTP2Preface);
}

bool kztIsFlashPolicyRequest(TkztHeaderLines lines) {
  return FirstLine(lines) == "<policy-file-request/>";
}

bool kztIsEventStreamRequest(TkztHeaderLines lines) {
  // The media type counts, its parameters aside ("text/event-stream;
  // charset=UTF-8", as the library's own client sends it), in any item of
  // the list.
  auto isEventStream = [](std::string_view AItem) {
    // With no ";" find returns npos and substr keeps the whole item.
    return t::SameText(kztTrim(AItem.substr(0, AItem.find(';'))), "text/event-stream");
  };
  for (size_t i = 0; i < lines.Count(); ++i) {
    // Asked of every HTTP/2 request: a line not starting with an 'a' in any
    // case is passed over without a comparison.
    const std::string_view line = lines[i];
    // The empty test must come first, since line[0] is read next. Setting bit 0x20 turns 'A'
    // (0x41) into 'a' (0x61).
    if (line.empty() || (line[0] | 0x20) != 'a') continue;
    if (auto value = t::HeaderLineValue(line, "Accept");
        value && kztFindListItem(*value, ',', isEventStream))
      return true;
  }
  return false;
}

bool kztIsXHRRequest(TkztHeaderLines lines) {
  return IsPostTo(lines, "POST /kzt/xhr/", "/kzt/xhr/");
}

bool kztIsProtocolRequest(TkztHeaderLines lines) {
  return IsPostTo(lines, "POST /kzt/protocol/", "/kzt/protocol/");
}

bool kztRequestLineHasPath(TkztHeaderLines lines, std::string_view segment) {
  std::string_view line = FirstLine(lines);
  // Tries the text after each "/" as a prefix, so "api" also matches "/v1/apiary".
  for (size_t i = line.find('/'); i != std::string_view::npos; i = line.find('/', i + 1))
    if (t::StartsText(line.substr(i + 1), segment)) return true;
  return false;
}

bool kztIsRequestAuthSession(TkztHeaderLines lines) {
  return t::StartsText(FirstLine(lines), "GET /kzt/req/auth/session/");
}

bool kztIsAuthURL(TkztHeaderLines lines) {
  return t::StartsText(FirstLine(lines), "GET /kzt/auth/url/");
}

bool kztIsAuthSession(TkztHeaderLines lines) {
  return t::StartsText(FirstLine(lines), "GET /kzt/auth/session/");
}

bool kztParseWSAddress(std::string_view value, std::string& host, int32_t& port, bool& tls) {
  size_t first = value.find(':');
  if (first == std::string_view::npos) return false;
  size_t second = value.find(':', first + 1);
  if (second == std::string_view::npos || value.find(':', second + 1) != std::string_view::npos)
    return false;
  std::string_view portText = value.substr(second + 1);
  int32_t number = 0;
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range test.
  bool valid = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') valid = false;
    if (valid) number = number * 10 + (c - '0');
  }
  // Raised before the first output is assigned, so a bad port also leaves all three unchanged.
  if (!valid || number > 65535)
    throw EConvertError("'" + std::string(portText) + "' is not a valid integer value");
  tls = t::SameText(value.substr(0, first), "WSS");
  host.clear();
  for (char c : value.substr(first + 1, second - first - 1))
    if (c != '/') host += c;
  port = number;
  return true;
}

}  // namespace kzt
