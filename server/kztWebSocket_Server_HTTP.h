// What the server answers over HTTP besides the upgrade: the built-in
// browser files, the Flash policy, the Server-Sent-Events opening, messages
// posted over HTTP, subprotocol requests, forwarding, the document root, the
// HTTP sign-in gates, the application's command handlers and the HTTP/2
// road. The execute loop's dispatcher hands requests to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/kztWebSocket_Server_Uploads.h"

namespace kzt {

class TkztServedFiles;

// Before a plain HTTP request is served: setting Forward.Enabled (and URL,
// optionally Document and TLSOptions) sends it on to that server.
using TkztWSBeforeForwardHTTPEvent =
    std::function<void(TkztWSConnection* Connection, TIdHTTPRequestInfo& ARequestInfo,
                       TkztWSServerForwardHTTP& AForward)>;
// After a forwarded request: the answer as it will be written, and the
// failure when the exchange failed (nullptr otherwise).
using TkztWSAfterForwardHTTPEvent =
    std::function<void(TkztWSConnection* Connection, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo, const std::exception* AException)>;

// The HTTP answers, a layer of the HTTP server (TkztWSHTTPServer).
class TkztWSServer_HTTP : public TkztWSServer_Uploads {
 public:
  // The charset of files served from the document root; empty: none named.
  std::string Charset;
  // The folder files are served from; empty: none. Read it with
  // GetDocumentRoot, which drops one trailing "/" or "\".
  std::string DocumentRoot;
  std::string GetDocumentRoot();
  // Milliseconds a forwarded request may take to connect and between the
  // bytes of its answer; past it the request is answered 504.
  int32_t ForwardHTTPTimeOut = 30000;

  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TkztWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
  TkztWSAfterForwardHTTPEvent OnAfterForwardHTTP;

  // --- HTTP serving.
  // Sends the request on to another server when OnBeforeForwardHTTP says so
  // and puts that server's answer into the response: True when forwarded
  // (also when it failed: 500, the other server's error status, 504 after
  // ForwardHTTPTimeOut, 501 for a method that is not forwarded).
  virtual bool ForwardHTTP(TkztWSConnectionServer* AConnection, TIdHTTPRequestInfo& ARequestInfo,
                           TIdHTTPResponseInfo& AResponseInfo);
  // A file of the document root for the request: True when answered (the
  // file, or 404 for a document that is refused: one that climbs out of the
  // root, holds a NUL or a backslash, or is not a regular file inside it).
  // False when there is no document root or no such file.
  virtual bool ServeDocumentRoot(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo);
  // Adds the connection's Alt-Svc line, when it has one, to the response.
  void AddAltSvcHeader(TkztWSConnectionServer* AConnection, TIdHTTPResponseInfo& AResponseInfo);
  // A 200 answer with that text, for subprotocol objects.
  void SendHTTPResponse(TkztWSConnectionServer* AConnection, const std::string& AText,
                        const std::string& AContentType);
  // The links pushed with the answer to a GET whose document matches the
  // mask (HTTP/2).
  void PushPromiseAddPreLoadLinks(const std::string& APathMask, const std::string& ALinks);
  void PushPromiseRemovePreLoadLinks(const std::string& APathMask);
  // The links of the first mask that the document matches; empty when none.
  std::string PushPromisePreLoadLinks(const std::string& ADocument);

  virtual void HandleCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                TIdHTTPResponseInfo& AResponseInfo);
  virtual void HandleCommandOther(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo);
  // The HTTP server's look at an "Authorization" line before the request is
  // served: bearer tokens for the token components, other schemes for
  // OnUnknownAuthentication (Basic is decoded by the HTTP server otherwise).
  virtual void HandleParseAuthentication(TIdContext* AContext, const std::string& AAuthType,
                                         const std::string& AAuthData, std::string& VUsername,
                                         std::string& VPassword, bool& VHandled);
  // The gate of a plain HTTP request; False: the request was answered (a
  // 401 that also ends the connection, or the API object's answer).
  virtual bool CheckHTTPAuthentication(TkztWSConnectionServer* AConnection,
                                       TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo);
  // The request's Basic credentials hold (user list, then OnAuthentication);
  // when not, the response carries the realm.
  virtual bool CheckHTTPBasicAuthentication(TkztWSConnectionServer* AConnection,
                                            TIdHTTPRequestInfo& ARequestInfo,
                                            TIdHTTPResponseInfo& AResponseInfo);
  // The gate of an HTTP/2 request: True to go on, False when answered;
  // EIdHTTPUnsupportedAuthorisationScheme when authentication is required
  // and the request carries no usable credentials.
  virtual bool CheckHTTP2Authentication(TkztWSConnectionServer& AConnection,
                                        TIdHTTPRequestInfo& ARequestInfo, TkztHeaderLines AHeaders);

 protected:
  explicit TkztWSServer_HTTP(TkztWSHTTPServer* AServer);
  ~TkztWSServer_HTTP() override;

  // Servers of the request kinds that later parts of the server answer, in
  // the dispatcher's order. Each returns True when it answered the request
  // (or, for the HTTP/2 preface and the event stream, took the connection
  // over); False lets the request go on down and be served as plain HTTP.
  // A message posted over HTTP to the connection named in the path (its
  // head consumed); ABody holds the body on HTTP/2.
  virtual bool HandleXHRRequest(TkztWSConnectionServer& AConnection, TStream* ABody = nullptr,
                                int32_t AStreamID = 0);
  // A request for the subprotocol objects named in the path.
  virtual bool HandleProtocolRequest(TkztWSConnectionServer& AConnection, TStream* ABody = nullptr,
                                     int32_t AStreamID = 0);
  virtual bool HandleHTTP2Preface(TkztWSConnectionServer& AConnection);

  // --- The HTTP/2 road (on the connection's thread).
  // One complete request of the HTTP/2 layer.
  virtual void OnHTTP2RequestEvent(TkztWSConnectionServer& AConnection, const TStrings& AHeaders,
                                   const TBytes* ABytes, int32_t AStreamIdentifierRequest,
                                   int32_t AStreamIdentifierPush, TStream* APostStream);
  // Fills an HTTP request object from the HTTP/2 header list; False when the
  // request cannot be served (the answer is set in AResponseInfo). AUpload:
  // the body is in an upload file, bounded by HTTPUploadFiles.MaxSize alone
  // and not read here; the in-memory body limit is for ABytes or APostStream.
  virtual bool BuildHTTP2RequestInfo(TkztWSConnectionServer& AConnection,
                                     TIdHTTPRequestInfo& ARequestInfo, const TBytes* ABytes,
                                     TStream* APostStream, const TStrings& AHeaders,
                                     TIdHTTPResponseInfo& AResponseInfo, bool AUpload = false);
  virtual void WriteHTTP2Response(TkztWSConnectionServer& AConnection,
                                  TIdHTTPRequestInfo& ARequestInfo, int32_t AStreamIdentifierPush,
                                  int32_t AStreamIdentifierRequest,
                                  TIdHTTPResponseInfo& AResponseInfo);
  // True when the request is not one of the server's own endpoints.
  virtual bool HandleHTTP2Endpoints(TkztWSConnectionServer& AConnection,
                                    TIdHTTPRequestInfo& ARequestInfo,
                                    int32_t AStreamIdentifierRequest);
  virtual bool ServeHTTP2DocumentRoot(TkztWSConnectionServer& AConnection,
                                      TIdHTTPRequestInfo& ARequestInfo,
                                      TIdHTTPResponseInfo& AResponseInfo);
  virtual void DoHTTP2CommandGet(TkztWSConnectionServer& AConnection,
                                 TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo,
                                 int32_t AStreamIdentifierRequest, int32_t AStreamIdentifierPush);
  virtual void DoHTTP2CommandOther(TkztWSConnectionServer& AConnection,
                                   TIdHTTPRequestInfo& ARequestInfo,
                                   TIdHTTPResponseInfo& AResponseInfo,
                                   int32_t AStreamIdentifierRequest, int32_t AStreamIdentifierPush);
  // A built-in browser file for the request line: True when it was answered
  // (or must count as answered); AAnswer404 answers 404 for a known kind
  // whose file is missing instead of returning False.
  virtual bool HandleBuiltInFiles(TkztWSConnectionServer& AConnection, const std::string& AGETLine,
                                  int32_t AStreamID = 0, bool AAnswer404 = false);
  // The files of the comma list, one after the other, with their
  // placeholders replaced, as one 200 answer.
  virtual bool ServeBuiltInFile(TkztWSConnectionServer& AConnection, const std::string& AFileNames,
                                const std::string& AContentType, int32_t AStreamID,
                                bool AAnswer404);
  // Writes the Flash policy answer; False closes the connection unanswered.
  virtual bool WriteFlashPolicy(TkztWSConnectionServer& AConnection);
  virtual bool OpenEventStream(TkztWSConnectionServer& AConnection);
  // The event-stream fallback on an HTTP/2 stream, a connection of its own.
  virtual void OpenHTTP2EventStream(TkztWSConnectionServer& AConnection, const TStrings& AHeaders,
                                    int32_t AStreamIdentifier);

 private:
  std::mutex FPushPromiseLock;                                     // guards FPushPromises
  std::vector<std::pair<std::string, std::string>> FPushPromises;  // path mask, links
  // Document-root files kept open between answers (locks itself).
  const std::unique_ptr<TkztServedFiles> FServedFiles;
};

}  // namespace kzt
