/*
 * Turns the received bytes of an HTTP/1.x request into a filled request object, or into a status
 * code and text that refuse it. Parse looks for the end of the head in the bytes buffered so far
 * and remembers between calls how far it got; ParseHead then checks the lines strictly and stores
 * them. ProcessHeaders has to run before SetTarget, because the target's authority counts only
 * while Host is empty, and the query is decoded last. The body takes a separate step: SetPostBody
 * keeps it as a stream and, for a form, rebuilds the parameters from body and query together.
 */
#include "platform/net/IdHTTPRequestInfo.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "platform/net/IdHTTPSession.h"

namespace kzt {

namespace {

// The zero byte has to be ruled out before strchr, which would otherwise match it against the
// terminator of the separator list. Bytes from 0x7f up are no token characters either.
bool IsTokenChar(unsigned char C) {
  if (C <= 0x20 || C >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", C) == nullptr;
}

bool IsToken(std::string_view S) {
  if (S.empty()) return false;
  for (unsigned char c : S)
    if (!IsTokenChar(c)) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

// Returns -1 for anything but a hex digit, which URLDecode uses to tell an escape from a plain
// percent sign.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

bool StartsWithText(std::string_view S, std::string_view APrefix) {
  return S.size() >= APrefix.size() && IdSameText(S.substr(0, APrefix.size()), APrefix);
}

TIdHTTPParseResult Fail(int ACode, std::string AText) {
  TIdHTTPParseResult r;
  r.Status = hpsError;
  r.ErrorCode = ACode;
  r.ErrorText = std::move(AText);
  return r;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. A status without an
// entry gives "Unknown", so a status line built from this has a phrase in any case.
std::string_view IdHTTPReasonPhrase(int AStatus) {
  switch (AStatus) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

TIdHTTPRequestInfo::TIdHTTPRequestInfo() = default;
TIdHTTPRequestInfo::~TIdHTTPRequestInfo() = default;

// A method outside the table, PATCH for example, gives hcUnknown and is not refused here; its text
// remains available in Command.
THTTPCommandType TIdHTTPRequestInfo::CommandTypeOf(std::string_view ACommand) {
  static constexpr std::pair<std::string_view, THTTPCommandType> kTypes[] = {
      {"HEAD", hcHEAD}, {"GET", hcGET},     {"POST", hcPOST},     {"DELETE", hcDELETE},
      {"PUT", hcPUT},   {"TRACE", hcTRACE}, {"OPTIONS", hcOPTION}};
  for (const auto& [name, type] : kTypes)
    if (IdSameText(ACommand, name)) return type;
  return hcUnknown;
}

// Decodes in a single pass, so the output is not decoded again: "%2541" becomes "%41". An
// incomplete or invalid escape is kept as it stands, as in "100%" or "%zz". With APlusAsBlank,
// "a%2Bb+c" becomes "a+b c", since 2 * 16 + 11 = 43 is the plus sign.
std::string TIdHTTPRequestInfo::URLDecode(std::string_view AText, bool APlusAsBlank) {
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    // The stretch up to the next byte that may change is copied whole.
    size_t next = i;
    while (next < AText.size() && AText[next] != '%' && (AText[next] != '+' || !APlusAsBlank))
      ++next;
    out.append(AText.substr(i, next - i));
    if (next == AText.size()) break;
    i = next;
    char c = AText[i];
    // Both digits must lie inside the text: for "%41" i + 2 is 2 and the size 3, which passes,
    // while "%4" falls through and is copied literally.
    if (c == '%' && i + 2 < AText.size() && HexValue(AText[i + 1]) >= 0 &&
        HexValue(AText[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2]));
      i += 2;
    } else if (c == '+' && APlusAsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// From HTTP/1.1 on a connection persists unless "close" is listed; for HTTP/1.0 it ends unless the
// client asked for "keep-alive".
bool TIdHTTPRequestInfo::KeepAlive() const {
  if (VersionMajor == 1 && VersionMinor >= 1) return !kztListHasToken(Connection, "close");
  return kztListHasToken(Connection, "keep-alive");
}

bool TIdHTTPRequestInfo::SetTarget(std::string_view ATarget) {
  // Absolute form (a proxy-style target): keep the path; the authority stands
  // in for a missing Host line.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (StartsWithText(ATarget, scheme)) {
      std::string_view rest = ATarget.substr(scheme.size());
      size_t slash = rest.find_first_of("/?");
      if (Host.empty()) Host = std::string(rest.substr(0, slash));
      ATarget = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  // The query is cut off before decoding, so an escaped "%3F" ends up in Document as a question
  // mark and does not start a query.
  size_t q = ATarget.find('?');
  std::string_view path = ATarget.substr(0, q);
  if (path.empty()) path = "/";
  URI = std::string(path);
  QueryParams = q == std::string_view::npos ? std::string() : std::string(ATarget.substr(q + 1));
  // A plus sign means a blank only in form-encoded text, so the path keeps it. A target whose path
  // decodes to a zero byte ("%00") makes the method return False, and ParseHead answers 400.
  Document = URLDecode(URI, false);
  return Document.find('\0') == std::string::npos;
}

// Appends to Params, and the limit counts the entries already there, so callers clear the list
// first. "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y": empty pairs are
// skipped and only the first equals sign splits. On False the parameters added so far remain.
bool TIdHTTPRequestInfo::DecodeAndSetParams(std::string_view AText, size_t AMaxCount) {
  while (!AText.empty()) {
    size_t amp = AText.find('&');
    std::string_view pair = AText.substr(0, amp);
    AText = amp == std::string_view::npos ? std::string_view() : AText.substr(amp + 1);
    if (pair.empty()) continue;
    if (static_cast<size_t>(Params.Count()) >= AMaxCount) return false;
    // Name and value are separated before decoding, so an escaped "%3D" or "%26" stays part of the
    // text it occurs in.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      Params.AddValue(URLDecode(pair, true), {});
    else
      Params.AddValue(URLDecode(pair.substr(0, eq), true), URLDecode(pair.substr(eq + 1), true));
  }
  return true;
}

// Clears the old credentials first, so a failure leaves AuthExists False and both texts empty.
// "YTo=" decodes to "a:", which is user name "a" with an empty password. Only the first colon
// separates, so a password may contain colons but a user name cannot.
bool TIdHTTPRequestInfo::DecodeBasicAuthentication(std::string_view AData) {
  AuthExists = false;
  AuthUsername.clear();
  AuthPassword.clear();
  AData = TrimBlanks(AData);
  if (AData.empty() || AData.size() % 4 != 0) return false;
  size_t pad = 0;
  // The alphabet is checked here because EVP_DecodeBlock itself tolerates surrounding white space.
  // Padding may fill only the last two places, and no other character may follow it.
  for (size_t i = 0; i < AData.size(); ++i) {
    char c = AData[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < AData.size()) return false;  // padding only at the end
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  // Every four characters give three bytes, padding included: "YTo=" needs a buffer of 3, the
  // decoder returns 3, and taking off one padding character leaves 2.
  std::string decoded(AData.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(AData.data()),
                          static_cast<int>(AData.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  decoded.resize(static_cast<size_t>(n) - pad);  // the decoder counts padding as zero bytes
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  AuthUsername = decoded.substr(0, colon);
  AuthPassword = decoded.substr(colon + 1);
  AuthExists = true;
  return true;
}

// A field whose header line is absent keeps the value it had, so the request object should start
// out fresh. Returns False with the code and text of the first violation; fields set before it
// stay set.
bool TIdHTTPRequestInfo::ProcessHeaders(const TIdHTTPRequestLimits& ALimits, int& AErrorCode,
                                        std::string& AErrorText) {
  auto fail = [&](int ACode, const char* AText) {
    AErrorCode = ACode;
    AErrorText = AText;
    return false;
  };
  int hosts = 0;
  bool haveLength = false;
  for (const auto& h : RawHeaders) {
    const std::string& name = h.Name;
    const std::string& value = h.Value;
    if (IdSameText(name, "Host")) {
      if (++hosts > 1) return fail(400, "Several Host header lines");
      Host = value;
    } else if (IdSameText(name, "Content-Length")) {
      // At most 18 digits stay below the int64 limit of about 9.2 * 10^18, so stoll cannot
      // overflow or throw. The digits-only test also refuses signs, blanks and lists such as "5,
      // 5".
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return fail(400, "Invalid Content-Length");
      int64_t length = std::stoll(value);
      // Repeated lines are accepted when they agree. Two different lengths would leave it open
      // where the body ends and the next request begins. haveLength is needed because 0 is a valid
      // length.
      if (haveLength && length != ContentLength) return fail(400, "Conflicting Content-Length");
      haveLength = true;
      ContentLength = length;
    } else if (IdSameText(name, "Transfer-Encoding")) {
      // Only Content-Length tells how long a body is here, so a body framed in any other way could
      // not be delimited.
      return fail(501, "Transfer codings are not supported; send a Content-Length");
    } else if (IdSameText(name, "Accept")) {
      Accept = value;
    } else if (IdSameText(name, "User-Agent")) {
      UserAgent = value;
    } else if (IdSameText(name, "Content-Type")) {
      ContentType = value;
    } else if (IdSameText(name, "Connection")) {
      Connection = value;
    } else if (IdSameText(name, "Cookie")) {
      Cookies.AddClientCookies(value);
    } else if (IdSameText(name, "Authorization")) {
      std::string_view v = value;
      size_t blank = v.find(' ');
      // The result is ignored on purpose of the flow: malformed credentials or another scheme do
      // not refuse the request, they just leave AuthExists unset.
      if (blank != std::string_view::npos && IdSameText(v.substr(0, blank), "Basic"))
        DecodeBasicAuthentication(v.substr(blank + 1));
    }
  }
  if (ContentLength > ALimits.MaxBodySize) return fail(413, "Request body too large");
  return true;
}

// Relies on ContentType and QueryParams, so the head has to be parsed first. For a form, body
// "a=1" and query "b=2" give "a=1&b=2", body first. For other types Params keeps what ParseHead
// took from the query.
bool TIdHTTPRequestInfo::SetPostBody(std::string ABody, const TIdHTTPRequestLimits& ALimits) {
  std::string_view type =
      TrimBlanks(std::string_view(ContentType).substr(0, ContentType.find(';')));
  bool form = IdSameText(type, "application/x-www-form-urlencoded");
  if (form) FormParams = ABody;
  PostStream = std::make_unique<TStringStream>(ABody);
  if (!form) return true;
  UnparsedParams = FormParams;
  if (!FormParams.empty() && !QueryParams.empty()) UnparsedParams += '&';
  UnparsedParams += QueryParams;
  // ParseHead has already put the query's parameters here; without clearing they would appear
  // twice.
  Params.Clear();
  return DecodeAndSetParams(UnparsedParams, ALimits.MaxParamCount);
}

// Expects the same buffer from its beginning on each call, with new bytes appended, because
// FScanned is an offset into it after the skipped line breaks. Until the empty line arrives it
// returns a default result, having first applied the size limits so that an endless head is not
// buffered for ever.
TIdHTTPParseResult TIdHTTPRequestParser::Parse(std::string_view AData,
                                               TIdHTTPRequestInfo& ARequest) {
  // Empty lines before a request (left over after a previous body) are skipped.
  size_t skip = 0;
  while (skip < AData.size() && (AData[skip] == '\r' || AData[skip] == '\n')) ++skip;
  if (skip > 64) return Fail(400, "Too many empty lines before the request");
  std::string_view data = AData.substr(skip);

  // The head ends with an empty line: LF CR LF or LF LF.
  size_t from = FScanned > 2 ? FScanned - 2 : 0;
  size_t end = std::string_view::npos;
  size_t endLen = 0;
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      end = i;
      endLen = 2;
      break;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      end = i;
      endLen = 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    FScanned = data.size();
    size_t lineEnd = data.find('\n');
    size_t lineLen = lineEnd == std::string_view::npos ? data.size() : lineEnd;
    if (lineEnd != std::string_view::npos && lineEnd > 0 && data[lineEnd - 1] == '\r') --lineLen;
    if (lineLen > FLimits.MaxRequestLineLength) return Fail(414, "Request line too long");
    if (data.size() > FLimits.MaxHeaderBlockSize) return Fail(431, "Request head too large");
    return {};
  }
  size_t headSize = end + endLen;
  if (headSize > FLimits.MaxHeaderBlockSize) {
    // A head over the limit is blamed on the request line (414) if that alone is too long,
    // otherwise on the headers (431).
    size_t lineEnd = data.find('\n');
    if (lineEnd > FLimits.MaxRequestLineLength) return Fail(414, "Request line too long");
    return Fail(431, "Request head too large");
  }
  // The head is passed with the LF of its last line but without the empty line. Consumed covers
  // everything up to the body: two skipped bytes, a 16-byte request line, a 6-byte header line and
  // the closing CR LF make 26.
  return ParseHead(data.substr(0, end + 1), skip + headSize, ARequest);
}

TIdHTTPParseResult TIdHTTPRequestParser::ParseHead(std::string_view AHead, size_t AConsumed,
                                                   TIdHTTPRequestInfo& ARequest) {
  // Lines end in LF, optionally preceded by CR; a CR anywhere else is refused.
  auto nextLine = [&](std::string_view& ALine) -> bool {
    if (AHead.empty()) return false;
    size_t lf = AHead.find('\n');
    ALine = AHead.substr(0, lf);
    AHead.remove_prefix(lf + 1);
    if (!ALine.empty() && ALine.back() == '\r') ALine.remove_suffix(1);
    return true;
  };

  std::string_view line;
  nextLine(line);
  if (line.size() > FLimits.MaxRequestLineLength) return Fail(414, "Request line too long");
  size_t sp1 = line.find(' ');
  // Exactly two blanks are allowed, so no part can contain one; a missing first blank carries npos
  // over to sp2 and fails the same test.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Fail(400, "Malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "Malformed method");
  if (target.empty()) return Fail(400, "Missing request target");
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return Fail(400, "Malformed request target");
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
      version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9')
    return Fail(400, "Malformed HTTP version");
  if (version[5] != '1') return Fail(505, "Only HTTP/1.x is served here");

  ARequest.RawHTTPCommand = std::string(line);
  ARequest.Command = std::string(method);
  ARequest.CommandType = TIdHTTPRequestInfo::CommandTypeOf(method);
  ARequest.Version = std::string(version);
  ARequest.VersionMajor = version[5] - '0';
  ARequest.VersionMinor = version[7] - '0';

  ARequest.RawHeaders.Clear();
  ARequest.RawHeaders.Reserve(16);
  while (nextLine(line)) {
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Fail(400, "Folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(400, "Header line without a colon");
    std::string_view name = line.substr(0, colon);
    // The name runs right up to the colon, so a blank before it ("Host : a") is refused as well.
    if (!IsToken(name)) return Fail(400, "Malformed header name");
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(400, "Control character in a header");
    // Tested before adding, so exactly MaxHeaderCount lines are accepted and the next one fails.
    if (static_cast<size_t>(ARequest.RawHeaders.Count()) >= FLimits.MaxHeaderCount)
      return Fail(431, "Too many header lines");
    ARequest.RawHeaders.AddValue(name, value);
  }

  int code = 0;
  std::string text;
  // Comes before SetTarget so that a Host line takes precedence over the authority of an absolute
  // target.
  if (!ARequest.ProcessHeaders(FLimits, code, text)) return Fail(code, std::move(text));
  if (!ARequest.SetTarget(target)) return Fail(400, "Malformed request target");
  ARequest.UnparsedParams = ARequest.QueryParams;
  ARequest.Params.Clear();
  if (!ARequest.DecodeAndSetParams(ARequest.QueryParams, FLimits.MaxParamCount))
    return Fail(400, "Too many parameters");

  TIdHTTPParseResult r;
  r.Status = hpsComplete;
  r.Consumed = AConsumed;
  return r;
}

}  // namespace kzt
