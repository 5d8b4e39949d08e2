// The exception that carries an HTTP/2 protocol violation with the answer it
// calls for, the description of a request (used for server-pushed streams)
// and the server's push configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/kztHTTP2_Types.h"
#include "core/kztWebSocket_Classes_Queues.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

// The only exception the HTTP/2 layer answers on the wire: GOAWAY with
// ErrorCode, or RST_STREAM on StreamIdentifier.
class TkztHTTP2Exception : public Exception {
 public:
  TkztHTTP2Exception(Th2ErrorCodes AErrorCode, std::string AMsg,
                     Th2ErrorResponse AErrorResponse = h2errGO_AWAY, int32_t AStreamIdentifier = 0)
      : Exception(std::move(AMsg)),
        ErrorCode(AErrorCode),
        ErrorResponse(AErrorResponse),
        StreamIdentifier(AStreamIdentifier) {}
  const char* ClassName() const noexcept override { return "TkztHTTP2Exception"; }

  Th2ErrorCodes ErrorCode;
  Th2ErrorResponse ErrorResponse;
  int32_t StreamIdentifier;  // 0 for the connection
};

[[noreturn]] void kztRaiseHTTP2Exception(Th2ErrorCodes AErrorCode, const std::string& AMsg,
                                         Th2ErrorResponse AErrorResponse = h2errGO_AWAY,
                                         int32_t AStreamIdentifier = 0);

// One request as the HTTP/2 layer describes it (a pushed stream's request).
class TkztHTTP2Request {
 public:
  TkztHTTP2Request() = default;
  TkztHTTP2Request(const TkztHTTP2Request& ASource) { Assign(ASource); }
  TkztHTTP2Request& operator=(const TkztHTTP2Request& ASource) {
    Assign(ASource);
    return *this;
  }

  // Copies every property and the lines of CustomHeaders and Cookies.
  void Assign(const TkztHTTP2Request& ASource);

  void SetCustomHeaders(const TStrings& AValue) { CustomHeaders.Assign(AValue); }
  // Appends the line AName=AValue to Cookies.
  void AddCookie(const std::string& AName, const std::string& AValue);
  void ClearCookies() { Cookies.Clear(); }
  // The cookie lines joined by ";" without blanks; empty when there are none.
  std::string GetCookiesHeader() const;

  std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  bool BasicAuthentication = false;
  bool BearerAuthentication = false;
  std::string BearerToken;
  std::string CacheControl;
  std::string CharSet;
  std::string Connection;
  std::string ContentDisposition;
  std::string ContentType;
  std::string ContentVersion;
  TStringList CustomHeaders;
  TDateTime Date = 0;
  std::string ETag;
  TDateTime Expires = 0;
  std::string From;
  std::string Host;
  std::string ID;
  TDateTime LastModified = 0;
  std::string Password;
  std::string Referer;
  std::string TransferEncoding;
  std::string UserAgent = "Mozilla/5.0 (kztWebSockets 2023.2.0)";
  std::string Username;

  Th2Methods Method = h2meHead;
  std::string URL;
  TStringList Cookies;  // name=value lines
  bool Redirect = false;
};

// One path of the push configuration: requesting Path pushes Links.
class TkztHTTP2PushPromiseItem : public TkztQueueItemBase {
 public:
  const std::string& Path() const { return ID; }
  TStringList Links;
};

// The server's push configuration, path to links.
class TkztHTTP2PushPromiseList : public TkztQueue {
 public:
  TkztHTTP2PushPromiseList() { SetOwnObjects(true); }

  // Appends an item for APath holding a copy of ALinks' lines.
  void AddPushPromise(const std::string& APath, const TStrings& ALinks);
  // The links of the first item whose path equals APath exactly, or null when
  // there is none or its list is empty. The item stays owned by the list.
  const TStringList* GetPushPromiseLinks(const std::string& APath);
};

}  // namespace kzt
