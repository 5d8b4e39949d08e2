// The response record the application fills in an HTTP handler, and its
// writing as HTTP/1.1 bytes. Header values never reach the wire with CR, LF
// or NUL in them (those bytes are dropped), and lines with a malformed name
// are left out, so nothing set by a handler can add header lines or split
// the response. The framing headers (Content-Length, Transfer-Encoding,
// Connection) are always the writer's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/IdCookie.h"
#include "platform/net/IdHeaderList.h"

namespace kzt {

class TStream;

// Where WriteHeader and WriteContent put their bytes (a socket, a buffer).
using TIdHTTPWriteSink = std::function<void(std::string_view ABytes)>;

class TIdHTTPResponseInfo {
 public:
  TIdHTTPResponseInfo();
  ~TIdHTTPResponseInfo();
  TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
  TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

  int ResponseNo = 200;
  std::string ResponseText;  // empty: the standard reason phrase of ResponseNo
  std::string ContentType;   // empty with content: "text/html" and CharSet
  std::string CharSet;       // added to ContentType as "; charset=" when it has none; default utf-8
  std::string ContentText;
  std::unique_ptr<TStream> ContentStream;  // used when ContentText is empty; sent from its position
  // -1: the size of the content. A handler may set it for a HEAD answer that
  // carries no content; with content the real size is always written.
  int64_t ContentLength = -1;
  std::string Location;
  std::string ServerSoftware;
  std::string AuthRealm;        // not empty: 401 with "WWW-Authenticate: Basic realm=..."
  TIdHeaderList CustomHeaders;  // extra lines written after the standard ones
  TIdHeaderList RawHeaders;     // the standard lines, built by SetHeaders
  TIdCookies Cookies;           // one "Set-Cookie" line each

  bool CloseConnection = false;  // "Connection: close", and the server closes after the answer
  bool SendBody = true;          // false for an answer to HEAD: headers only
  TIdHTTPWriteSink Sink;

  // 302 to the address.
  void Redirect(std::string_view AURL);
  // Builds RawHeaders from the properties; an error status without content
  // gets a small HTML page that names it.
  void SetHeaders();
  // The status line, RawHeaders, CustomHeaders, cookies and the empty line.
  std::string HeaderText();
  // SetHeaders, then the head through Sink (once; later calls do nothing).
  void WriteHeader();
  // The body through Sink (after WriteHeader). False when a content stream
  // ended before the length announced in the head: the connection must close.
  bool WriteContent();
  bool HeaderHasBeenWritten() const { return FHeaderWritten; }
  // The length announced in the head (after SetHeaders).
  int64_t AnnouncedLength() const { return FLength; }

 private:
  bool BodyAllowed() const;

  bool FHeaderWritten = false;
  int64_t FLength = 0;
};

}  // namespace kzt
