// The HTTP server on the TCP server: each connection's passes read one
// request (head within the parser's limits, then the body), hand it to
// OnCommandGet (GET, HEAD, POST) or OnCommandOther (every other method),
// and write the response; with KeepAlive the connection then waits for the
// next request. Sessions, when SessionState is on, follow the
// "IDHTTPSESSIONID" cookie.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdHTTPRequestInfo.h"
#include "platform/net/IdHTTPResponseInfo.h"
#include "platform/net/IdHTTPSession.h"
#include "platform/net/IdTCPServer.h"

namespace kzt {

class TStream;

using TIdHTTPCommandEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo)>;
// An "Authorization" line: the scheme (first word) and the rest. A handler
// that sets VHandled makes VUsername and VPassword the request's credentials;
// otherwise Basic credentials are decoded as usual.
using TIdHTTPParseAuthenticationEvent = std::function<void(
    TIdContext* AContext, const std::string& AAuthType, const std::string& AAuthData,
    std::string& VUsername, std::string& VPassword, bool& VHandled)>;
// A handler's refusal of a request, answered with Status (and the
// connection closed): a create-post-stream handler raises it for a body it
// will not store (413).
class EIdHTTPServerError : public EIdException {
 public:
  EIdHTTPServerError(int AStatus, std::string AMessage)
      : EIdException(std::move(AMessage)), Status(AStatus) {}
  const char* ClassName() const noexcept override { return "EIdHTTPServerError"; }
  int Status;
};

// Lets the application give the stream a request body is written into (a
// file for uploads); left empty, the body is kept in memory. It may raise
// EIdHTTPServerError to refuse the body.
using TIdHTTPCreatePostStreamEvent = std::function<void(
    TIdContext* AContext, TIdHeaderList& AHeaders, std::unique_ptr<TStream>& VPostStream)>;
// After the command handler, before the response is written (the handler
// may still change it): the stream is freed with the request unless the
// handler moves it out of ARequestInfo.PostStream.
using TIdHTTPDoneWithPostStreamEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo)>;
// A session cookie that names no live session. Clearing VContinueProcessing
// ends the request with the response as the handler left it.
using TIdHTTPInvalidSessionEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;

// A request body that arrived before the request is served, already in the
// stream the create-post-stream hook gave (an event engine collects a large
// upload over several passes): the request takes it instead of reading its
// body from the connection. Returns nothing when there is none.
using TIdHTTPTakeReceivedBodyEvent = std::function<std::unique_ptr<TStream>(TIdContext* AContext)>;

// Lets the application make the session itself (a class of its own); a
// session left empty is made by the session list.
using TIdHTTPCreateSessionEvent =
    std::function<void(TIdContext* AContext, std::shared_ptr<TIdHTTPSession>& VSession)>;

class TIdCustomHTTPServer : public TIdTCPServer {
 public:
  TIdCustomHTTPServer();
  ~TIdCustomHTTPServer() override;

  // Settings, changed while inactive.
  bool KeepAlive = false;         // serve further requests on a connection
  bool SessionState = false;      // look sessions up from the session cookie
  bool AutoStartSession = false;  // with SessionState: start one for requests without
  bool ParseParams = true;        // decode form-urlencoded bodies into Params
  std::string ServerSoftware;     // the "Server" header; empty: none
  TIdHTTPRequestLimits Limits;
  // Milliseconds a request head may take to arrive (an idle keep-alive
  // connection closes after it), and the longest wait for more body bytes.
  int ReadTimeOut = 30000;
  int64_t GetSessionTimeOut() const { return FSessionList->SessionTimeOut; }
  void SetSessionTimeOut(int64_t AMilliseconds) { FSessionList->SessionTimeOut = AMilliseconds; }
  TIdHTTPDefaultSessionList& SessionList() { return *FSessionList; }

  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPParseAuthenticationEvent OnParseAuthentication;
  TIdHTTPCreatePostStreamEvent OnCreatePostStream;
  TIdHTTPDoneWithPostStreamEvent OnDoneWithPostStream;
  TIdHTTPTakeReceivedBodyEvent OnTakeReceivedBody;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPCreateSessionEvent OnCreateSession;
  // Forwarded to the session list: they run on the thread that starts or
  // ends the session (a connection's thread, or the one stopping the server).
  TIdHTTPSessionEvent OnSessionStart;
  TIdHTTPSessionEvent OnSessionEnd;

  // Starts a session for the request and sets its cookie on the response;
  // nullptr when the session list is full.
  std::shared_ptr<TIdHTTPSession> CreateSession(TIdContext* AContext,
                                                TIdHTTPResponseInfo& AResponseInfo,
                                                TIdHTTPRequestInfo& ARequestInfo);
  bool EndSession(const std::string& ASessionName);
  // The session look-up from the request's cookie (with SessionState): an
  // unknown identifier goes to OnInvalidSession, a request without a session
  // gets a new one with AutoStartSession. False when the request ends here.
  bool LookupSession(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                     TIdHTTPResponseInfo& AResponseInfo);

  // One request and its answer; true while the connection stays for another.
  bool DoExecute(TIdContext* AContext) override;

 protected:
  void DoStartup() override;
  void DoShutdown() override;
  virtual void DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                            TIdHTTPResponseInfo& AResponseInfo);
  virtual void DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                              TIdHTTPResponseInfo& AResponseInfo);

 private:
  // Sessions and the parse-authentication event; false when the request
  // ends here (an invalid session the application refused).
  bool PrepareRequest(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                      TIdHTTPResponseInfo& AResponseInfo);
  bool ReadBody(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, int& AErrorCode);
  void WriteError(TIdContext* AContext, int AStatus, const std::string& AText);

  std::unique_ptr<TIdHTTPDefaultSessionList> FSessionList;
};

}  // namespace kzt
