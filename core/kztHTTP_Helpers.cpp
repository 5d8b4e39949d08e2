/*
 * Answers questions about an HTTP request head and takes URLs and Content-Type values apart.
 * kztSplitHeaderLines turns a raw head into lines; the lookups read such lines through the
 * TkztHeaderLines view, going to the request line for HTTP/1.x and to the ":method" and ":path"
 * fields for HTTP/2. The internal helpers hand on views into the caller's text, and the public
 * string getters copy just the final piece. No state is kept between calls. A missing part comes
 * back as an empty string or nullopt, while a malformed Content-Length raises.
 */
#include "core/kztHTTP_Helpers.h"

#include <algorithm>
#include <limits>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers_Text.h"
#include "platform/SysUtils.h"

namespace kzt {

namespace t = kzt::text;

namespace {

// The request target of a request line: after the method, up to " HTTP".
// Empty when the line has no " HTTP" after its method.
std::string_view RequestLinePath(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  // The search starts at the space itself, so "GET HTTP/1.1" gives an empty target. For "GET /a
  // HTTP/1.1" the space is at 3 and the end at 6, and the trimmed slice is "/a".
  size_t end = line.find(" HTTP", space);
  if (end == std::string_view::npos) return {};
  return kztTrim(line.substr(space, end - space));
}

std::string_view RequestLineMethod(std::string_view line) {
  return line.substr(0, std::min(line.find(' '), line.size()));
}

std::string_view FirstLine(TkztHeaderLines lines) {
  return lines.Empty() ? std::string_view{} : lines[0];
}

// Another method gives an empty view, which RequestLinePath turns into an empty path, so the
// getters built on this need no check of their own.
std::string_view GETLine(TkztHeaderLines lines) {
  std::string_view line = FirstLine(lines);
  return t::StartsText(line, "GET ") ? line : std::string_view{};
}

std::string_view POSTLine(TkztHeaderLines lines) {
  std::string_view line = FirstLine(lines);
  return t::StartsText(line, "POST ") ? line : std::string_view{};
}

// An authorization header's credentials when its scheme is `scheme`.
std::optional<std::string_view> AuthorizationCredentials(std::string_view value,
                                                         std::string_view scheme) {
  size_t end = value.find_first_of(" \t");
  // The whole first word must equal the scheme, so "Basics abc" is not Basic. A value of one word
  // leaves end at npos and yields credentials that are present but empty.
  if (!t::SameText(value.substr(0, std::min(end, value.size())), scheme)) return std::nullopt;
  return end == std::string_view::npos ? std::string_view{} : kztTrim(value.substr(end));
}

// An Authorization line of another scheme is passed over, so a Bearer token is found even when a
// Basic line comes before it.
std::optional<std::string_view> FirstAuthorization(TkztHeaderLines lines, std::string_view scheme) {
  for (size_t i = 0; i < lines.Count(); ++i) {
    auto value = t::HeaderLineValue(lines[i], "Authorization");
    if (!value) continue;
    if (auto credentials = AuthorizationCredentials(*value, scheme)) return credentials;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> kztSplitHeaderLines(std::string_view head) {
  // Each line up to the first empty one, without its line break.
  auto forEachLine = [head](auto AVisit) {
    // Works on its own copy of the view, so the counting pass and the copying pass both start at
    // the beginning of the head.
    std::string_view rest = head;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, std::min(end, rest.size()));
      // One CR before the LF is dropped, so a lone CR LF becomes the empty line that ends the
      // head.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      AVisit(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  };
  // Sized exactly: a connection keeps its request's lines for its whole life.
  size_t count = 0;
  forEachLine([&count](std::string_view) { ++count; });
  std::vector<std::string> lines;
  lines.reserve(count);
  forEachLine([&lines](std::string_view ALine) { lines.emplace_back(ALine); });
  return lines;
}

// The returned view points into the strings behind lines and must not outlive them.
std::optional<std::string_view> kztGetHeaderValue(TkztHeaderLines lines, std::string_view name) {
  for (size_t i = 0; i < lines.Count(); ++i)
    if (auto value = t::HeaderLineValue(lines[i], name)) return value;
  return std::nullopt;
}

std::string kztGetGETLine(TkztHeaderLines lines) {
  return std::string(GETLine(lines));
}

std::string kztGetPOSTLine(TkztHeaderLines lines) {
  return std::string(POSTLine(lines));
}

std::string kztGetGETPath(TkztHeaderLines lines) {
  return std::string(RequestLinePath(GETLine(lines)));
}

std::string kztGetGETQuery(TkztHeaderLines lines) {
  std::string_view path = RequestLinePath(GETLine(lines));
  size_t q = path.find('?');
  return q == std::string_view::npos ? std::string{} : std::string(kztTrim(path.substr(q + 1)));
}

std::string kztGetRequestResource(std::string_view getLine) {
  std::string_view path = RequestLinePath(getLine);
  // "GET /ws/chat HTTP/1.1" gives "chat"; a target without a slash is returned whole.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string kztGetPOSTPath(TkztHeaderLines lines) {
  std::string_view path = RequestLinePath(POSTLine(lines));
  // An HTTP/1.x POST has its path by now. Otherwise the first line must be exactly ":method=POST",
  // case included, before ":path" is consulted.
  if (path.empty() && FirstLine(lines) == ":method=POST")
    path = kztGetHeaderValue(lines, ":path").value_or(std::string_view{});
  return std::string(path);
}

std::string kztGetRequestPath(TkztHeaderLines lines) {
  std::string_view path;
  if (kztIsHTTP1Request(lines)) path = RequestLinePath(lines[0]);
  if (path.empty()) path = kztGetHeaderValue(lines, ":path").value_or(std::string_view{});
  return std::string(path);
}

std::string kztGetRequestQueryString(TkztHeaderLines lines) {
  std::string_view source = FirstLine(lines);
  if (t::StartsText(source, ":method"))
    source = kztGetHeaderValue(lines, ":path").value_or(std::string_view{});
  size_t q = source.find('?');
  if (q == std::string_view::npos) return {};
  source.remove_prefix(q + 1);
  // In a request line the query ends at the space before the version: "GET /a?x=1 HTTP/1.1" gives
  // "x=1". A ":path" value has no version after it and is taken to its end.
  return std::string(source.substr(0, std::min(source.find(' '), source.size())));
}

int64_t kztGetContentLength(TkztHeaderLines lines) {
  int64_t result = -1;
  for (size_t i = 0; i < lines.Count(); ++i) {
    auto value = t::HeaderLineValue(lines[i], "Content-Length");
    if (!value) continue;
    int64_t length = 0;
    // An empty value is refused here, since the loop would otherwise leave it as a length of 0.
    bool valid = !value->empty();
    for (char c : *value) {
      // The limit is tested before multiplying, because signed overflow is undefined. With
      // 922337203685477580 read so far, a further 7 just reaches the 64-bit maximum and an 8 is
      // refused.
      if (c < '0' || c > '9' || length > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        valid = false;
        break;
      }
      length = length * 10 + (c - '0');
    }
    if (!valid) throw EConvertError("'" + std::string(*value) + "' is not a valid integer value");
    // Two different lengths leave the body's end open to interpretation.
    if (result >= 0 && result != length) throw EConvertError("Conflicting Content-Length values");
    result = length;
  }
  return result;
}

bool kztIsHTTP1Request(TkztHeaderLines lines) {
  return !lines.Empty() && t::ContainsText(lines[0], "HTTP/1.");
}

bool kztMatchesRequest(TkztHeaderLines lines, std::string_view path, std::string_view method) {
  if (lines.Empty()) return false;
  if (kztIsHTTP1Request(lines)) {
    std::string_view line = lines[0];
    return (method.empty() || t::SameText(RequestLineMethod(line), method)) &&
           t::ContainsText(RequestLinePath(line), path);
  }
  // An empty path matches whatever target is present, as ContainsText finds empty text everywhere,
  // but a head without ":path" still does not match.
  auto h2path = kztGetHeaderValue(lines, ":path");
  if (!h2path || !t::ContainsText(*h2path, path)) return false;
  if (method.empty()) return true;
  auto h2method = kztGetHeaderValue(lines, ":method");
  return h2method && t::SameText(*h2method, method);
}

bool kztHasAuthorization(TkztHeaderLines lines) {
  return kztGetHeaderValue(lines, "Authorization").has_value();
}

bool kztHasBasicAuthorization(TkztHeaderLines lines) {
  return FirstAuthorization(lines, "Basic").has_value();
}

std::string kztGetBasicCredentials(TkztHeaderLines lines) {
  auto encoded = FirstAuthorization(lines, "Basic");
  if (!encoded) return {};
  return kztDecodeBase64(*encoded);
}

std::string kztGetBearerToken(TkztHeaderLines lines) {
  return std::string(FirstAuthorization(lines, "Bearer").value_or(std::string_view{}));
}

void kztParseURL(std::string_view url, std::string* protocol, std::string* host, std::string* port,
                 std::string* path, std::string* params) {
  // The outputs are cleared before url is read, so url must not be a view into one of them.
  for (std::string* out : {protocol, host, port, path, params})
    if (out) out->clear();

  size_t hash = url.find('#');
  if (hash != std::string_view::npos) url = url.substr(0, hash);
  size_t q = url.find('?');
  if (q != std::string_view::npos) {
    if (params) *params = url.substr(q + 1);
    url = url.substr(0, q);
  }

  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    if (path) *path = url;
    return;
  }
  if (protocol) *protocol = url.substr(0, scheme);
  url.remove_prefix(scheme + 3);

  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, std::min(slash, url.size()));
  std::string_view rest = slash == std::string_view::npos ? "/" : url.substr(slash);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view hostPart = authority, portPart;
  if (!authority.empty() && authority[0] == '[') {
    // The colons inside the brackets must not be taken for the port separator: "[::1]:8080" gives
    // host "::1" and port "8080". Without a closing bracket the remainder is all host.
    size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      hostPart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] == ':') portPart = after.substr(1);
    } else {
      hostPart = authority.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
  }
  if (host) *host = hostPart;
  // Stays empty when the URL names no port; no default is derived from the protocol.
  if (port) *port = portPart;
  if (path) *path = rest;
}

std::string kztPercentEncode(std::string_view value, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(value.size());
  // Bytes are taken as unsigned so that the shift below gives an index from 0 to 15; a plain char
  // may be negative. A space becomes %20.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != keep.npos) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += kHex[c >> 4];
      result += kHex[c & 15];
    }
  }
  return result;
}

std::string kztEncodeScopeURL(std::string_view value) {
  return kztPercentEncode(value);
}

std::string kztGetMultipartBoundary(std::string_view contentType) {
  // Parameters follow the media type: ";" name "=" value, where a value may be
  // a quoted string with backslash escapes.
  const size_t n = contentType.size();
  size_t i = contentType.find(';');
  // At the top of each turn i stands on a ';' or is at or past the end; each branch below must
  // restore that. A value without parameters starts at npos and skips the loop.
  while (i < n) {
    ++i;  // past ";"
    size_t nameEnd = i;
    while (nameEnd < n && contentType[nameEnd] != '=' && contentType[nameEnd] != ';') ++nameEnd;
    std::string_view name = kztTrim(contentType.substr(i, nameEnd - i));
    if (nameEnd >= n || contentType[nameEnd] == ';') {  // a parameter without a value
      i = nameEnd;
      continue;
    }
    i = nameEnd + 1;
    while (i < n && (contentType[i] == ' ' || contentType[i] == '\t')) ++i;
    std::string value;
    if (i < n && contentType[i] == '"') {
      for (++i; i < n && contentType[i] != '"'; ++i) {
        if (contentType[i] == '\\' && i + 1 < n) ++i;
        value += contentType[i];
      }
      // The closing quote has been reached, so a semicolon inside the quotes is already behind:
      // boundary="a;b" gives a;b.
      i = std::min(contentType.find(';', i), n);
    } else {
      size_t end = std::min(contentType.find(';', i), n);
      value = kztTrim(contentType.substr(i, end - i));
      i = end;
    }
    if (t::SameText(name, "boundary")) return value;
  }
  return {};
}

}  // namespace kzt
