// The request side of the HTTP server: the request record handed to the
// application (TIdHTTPRequestInfo) and the parser that fills it from bytes.
// The parser does no I/O: the caller feeds it everything buffered so far and
// it answers "need more", "complete (consumed N bytes)" or an error carrying
// the status to answer with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/IdCookie.h"
#include "platform/net/IdHeaderList.h"

namespace kzt {

class TIdHTTPSession;
class TStream;

enum THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };

// Limits on what a peer may send. Defaults suit a general-purpose server.
struct TIdHTTPRequestLimits {
  size_t MaxRequestLineLength = 8 * 1024;  // the request line; above: 414
  size_t MaxHeaderCount = 100;             // header lines; above: 431
  size_t MaxHeaderBlockSize = 64 * 1024;   // request line and headers together; above: 431
  int64_t MaxBodySize = 16 * 1024 * 1024;  // Content-Length; above: 413
  size_t MaxParamCount = 1000;             // decoded query and form parameters; above: 400
};

enum TIdHTTPParseStatus { hpsNeedMore, hpsComplete, hpsError };

struct TIdHTTPParseResult {
  TIdHTTPParseStatus Status = hpsNeedMore;
  size_t Consumed = 0;    // hpsComplete: bytes of the request head (body not included)
  int ErrorCode = 0;      // hpsError: the status to answer (400, 413, 414, 431, 501, 505)
  std::string ErrorText;  // hpsError: what was wrong, for the answer's body and logs
};

class TIdHTTPRequestInfo {
 public:
  TIdHTTPRequestInfo();
  ~TIdHTTPRequestInfo();
  TIdHTTPRequestInfo(const TIdHTTPRequestInfo&) = delete;
  TIdHTTPRequestInfo& operator=(const TIdHTTPRequestInfo&) = delete;

  std::string Command;  // the method as sent ("GET")
  THTTPCommandType CommandType = hcUnknown;
  std::string RawHTTPCommand;  // the request line without its line end
  std::string URI;             // the target's path as sent, without the query
  std::string Document;        // URI percent-decoded
  std::string QueryParams;     // the text after the first '?', as sent
  std::string FormParams;      // a form-urlencoded body, as sent
  std::string UnparsedParams;  // FormParams and QueryParams joined by '&' (either alone when the
                               // other is empty)
  TIdHeaderList Params{"="};   // UnparsedParams decoded: '+' is a blank, %XX a byte
  std::string Version;         // "HTTP/1.1"
  int VersionMajor = 0;
  int VersionMinor = 0;
  TIdHeaderList RawHeaders;  // every header line in order, values trimmed

  // Taken from RawHeaders by ProcessHeaders.
  std::string Host;
  std::string Accept;
  std::string UserAgent;
  std::string ContentType;
  std::string Connection;
  int64_t ContentLength = -1;  // -1: no Content-Length header
  TIdCookies Cookies;

  bool AuthExists = false;  // Basic credentials were present and well formed
  std::string AuthUsername;
  std::string AuthPassword;

  std::string RemoteIP;
  uint16_t RemotePort = 0;
  std::unique_ptr<TStream> PostStream;  // the body, when there is one
  std::shared_ptr<TIdHTTPSession> Session;

  // Whether the connection may carry another request after this one: HTTP/1.1
  // unless "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
  bool KeepAlive() const;

  // Fills the named properties above from RawHeaders. False, with the status
  // and reason, for headers that make the request unsafe to serve: a bad or
  // ambiguous Content-Length (400), a body above the limit (413), several Host
  // lines (400), a transfer coding (501: bodies must carry a Content-Length).
  bool ProcessHeaders(const TIdHTTPRequestLimits& ALimits, int& AErrorCode,
                      std::string& AErrorText);
  // Decodes "Authorization: Basic" data: Base64 of user ':' password, split at
  // the first colon. Sets AuthExists, AuthUsername, AuthPassword; false (and
  // no credentials) for data that is not such a text.
  bool DecodeBasicAuthentication(std::string_view AData);
  // Appends the pairs of an '&'-separated, percent-encoded text to Params.
  // False when that would exceed AMaxCount pairs (the pairs up to it are kept).
  bool DecodeAndSetParams(std::string_view AText, size_t AMaxCount = SIZE_MAX);
  // Stores the body as PostStream; a form-urlencoded body also becomes
  // FormParams, and Params is decoded again from query and form. False when
  // the parameters exceed the limit.
  bool SetPostBody(std::string ABody, const TIdHTTPRequestLimits& ALimits);
  // Sets URI, Document and QueryParams from a request target; false for a
  // path that decodes to a NUL byte.
  bool SetTarget(std::string_view ATarget);

  // Percent-decoding; APlusAsBlank for form and query texts. Invalid escapes
  // stay as they are.
  static std::string URLDecode(std::string_view AText, bool APlusAsBlank);
  static THTTPCommandType CommandTypeOf(std::string_view ACommand);
};

// Reads one request head. Feed it the whole buffered input from the first
// byte of the request each time more bytes arrive; it resumes its search for
// the end of the head where it stopped. Reset before the next request.
class TIdHTTPRequestParser {
 public:
  explicit TIdHTTPRequestParser(TIdHTTPRequestLimits ALimits = {}) : FLimits(ALimits) {}

  TIdHTTPParseResult Parse(std::string_view AData, TIdHTTPRequestInfo& ARequest);
  void Reset() { FScanned = 0; }
  const TIdHTTPRequestLimits& Limits() const { return FLimits; }

 private:
  TIdHTTPParseResult ParseHead(std::string_view AHead, size_t AConsumed,
                               TIdHTTPRequestInfo& ARequest);

  TIdHTTPRequestLimits FLimits;
  size_t FScanned = 0;  // bytes already searched for the end of the head
};

// The standard reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view IdHTTPReasonPhrase(int AStatus);

}  // namespace kzt
