// HTTP sessions: a server-side record per browser, found again through the
// session cookie, that expires after a time without requests. The list is
// bounded: when it is full no new session is made until one ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/IdHeaderList.h"

namespace kzt {

// Name of the cookie that carries the session identifier.
inline constexpr std::string_view GSessionIDCookie = "IDHTTPSESSIONID";

class TIdHTTPSession {
 public:
  TIdHTTPSession(std::string ASessionID, std::string ARemoteHost, int64_t ANowMs)
      : SessionID(std::move(ASessionID)),
        RemoteHost(std::move(ARemoteHost)),
        FLastTimeStamp(ANowMs) {}

  const std::string SessionID;   // 32 random hexadecimal digits
  const std::string RemoteHost;  // peer address that started the session

  // Several requests of one session may run at once: take Lock around every
  // use of Content.
  std::mutex Lock;
  TIdHeaderList Content{"="};  // guarded by Lock

  // Monotonic milliseconds of the last request that used the session.
  int64_t LastTimeStamp() const;
  bool IsSessionStale(int64_t ANowMs, int64_t ATimeOutMs) const;

 private:
  friend class TIdHTTPDefaultSessionList;
  mutable std::mutex FStampLock;
  int64_t FLastTimeStamp;  // guarded by FStampLock
};

using TIdHTTPSessionEvent = std::function<void(TIdHTTPSession& ASession)>;

class TIdHTTPDefaultSessionList {
 public:
  TIdHTTPDefaultSessionList() = default;
  TIdHTTPDefaultSessionList(const TIdHTTPDefaultSessionList&) = delete;
  TIdHTTPDefaultSessionList& operator=(const TIdHTTPDefaultSessionList&) = delete;
  // Ends every session left (OnSessionEnd runs for each).
  ~TIdHTTPDefaultSessionList();

  // A new session with a fresh random identifier; nullptr when MaxSessions
  // sessions are alive (stale ones are purged first). Runs OnSessionStart.
  std::shared_ptr<TIdHTTPSession> CreateSession(const std::string& ARemoteIP);
  // Takes a session the application made (its identifier as the cookie
  // value); false when the identifier is empty, not cookie-safe or taken, or
  // MaxSessions sessions are alive. Runs OnSessionStart when taken.
  bool AddSession(const std::shared_ptr<TIdHTTPSession>& ASession);
  // The live session of that identifier, marked as used now; nullptr when
  // there is none or it has gone stale (then it is ended here).
  std::shared_ptr<TIdHTTPSession> GetSession(std::string_view ASessionID);
  // Ends the session of that identifier; false when there is none.
  bool EndSession(std::string_view ASessionID);
  void PurgeStaleSessions();
  void Clear();
  size_t Count() const;

  // Settings: change them before the server starts.
  int64_t SessionTimeOut = 20 * 60 * 1000;  // ms without a request; 0 or less: never stale
  size_t MaxSessions = 10000;
  TIdHTTPSessionEvent OnSessionStart;  // runs without the list's lock held
  TIdHTTPSessionEvent OnSessionEnd;    // runs without the list's lock held
  // Monotonic milliseconds; replaceable so that expiry can be tested without waiting.
  std::function<int64_t()> TickSource;

 private:
  int64_t NowMs() const;
  void EndSessions(const std::vector<std::shared_ptr<TIdHTTPSession>>& ASessions);
  // Moves the stale sessions out of the map into AStale. Call with FLock held.
  void CollectStale(int64_t ANowMs, std::vector<std::shared_ptr<TIdHTTPSession>>& AStale);

  mutable std::mutex FLock;
  std::map<std::string, std::shared_ptr<TIdHTTPSession>, std::less<>>
      FSessions;  // guarded by FLock
};

}  // namespace kzt
