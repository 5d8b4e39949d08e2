/*
 * Keeps the live sessions in a map by identifier, guarded by FLock. Sessions that end are moved
 * out of the map under the lock into local shared pointers, and the events run after it is
 * released, so a handler may call the list again without deadlock and its session stays alive
 * meanwhile. Where both locks are needed, FLock is taken before a session's FStampLock. No timer
 * runs here: stale sessions leave when they are looked up, when a full list needs room, or through
 * PurgeStaleSessions.
 */
#include "platform/net/IdHTTPSession.h"

#include <openssl/rand.h>

#include <chrono>

#include "platform/SysUtils.h"

namespace kzt {

namespace {

// Two digits per byte, high half first: 0xA7 gives "A7", so 16 bytes make 32 digits. A failing
// generator throws, so no predictable identifier is ever handed out.
std::string NewSessionID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw Exception("Could not make a session identifier.");
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(32);
  for (unsigned char b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace

int64_t TIdHTTPSession::LastTimeStamp() const {
  std::lock_guard<std::mutex> lock(FStampLock);
  return FLastTimeStamp;
}

// With a timeout of 1200000 and a stamp of 1000, the session is stale from 1201000 on. A stamp
// newer than ANowMs, possible because callers read the clock before locking, gives a negative age
// and counts as live.
bool TIdHTTPSession::IsSessionStale(int64_t ANowMs, int64_t ATimeOutMs) const {
  return ATimeOutMs > 0 && ANowMs - LastTimeStamp() >= ATimeOutMs;
}

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() {
  // Runs while the members still exist, so OnSessionEnd can be called.
  Clear();
}

int64_t TIdHTTPDefaultSessionList::NowMs() const {
  if (TickSource) return TickSource();
  using namespace std::chrono;
  // The steady clock does not jump when the system time is changed, which would otherwise expire
  // sessions early or keep them too long.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TIdHTTPDefaultSessionList::CollectStale(int64_t ANowMs,
                                             std::vector<std::shared_ptr<TIdHTTPSession>>& AStale) {
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (it->second->IsSessionStale(ANowMs, SessionTimeOut)) {
      // Leaves a null pointer in the map entry, so the entry must be erased at once, under the
      // same lock.
      AStale.push_back(std::move(it->second));
      it = FSessions.erase(it);
    } else {
      ++it;
    }
  }
}

void TIdHTTPDefaultSessionList::EndSessions(
    const std::vector<std::shared_ptr<TIdHTTPSession>>& ASessions) {
  if (!OnSessionEnd) return;
  for (const auto& s : ASessions) OnSessionEnd(*s);
}

std::shared_ptr<TIdHTTPSession> TIdHTTPDefaultSessionList::CreateSession(
    const std::string& ARemoteIP) {
  std::vector<std::shared_ptr<TIdHTTPSession>> stale;
  std::shared_ptr<TIdHTTPSession> session;
  int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The full scan is paid for only when the list is full; the size is then tested again, as
    // nothing may have been stale.
    if (FSessions.size() >= MaxSessions) CollectStale(now, stale);
    if (FSessions.size() < MaxSessions) {
      std::string id;
      // Draws again if the identifier is in use, since emplace would leave the old entry and the
      // new session would never be found.
      do id = NewSessionID();
      while (FSessions.count(id) != 0);
      session = std::make_shared<TIdHTTPSession>(id, ARemoteIP, now);
      FSessions.emplace(id, session);
    }
  }
  EndSessions(stale);
  if (session && OnSessionStart) OnSessionStart(*session);
  return session;
}

bool TIdHTTPDefaultSessionList::AddSession(const std::shared_ptr<TIdHTTPSession>& ASession) {
  // The identifier has to travel as a cookie value, hence the bound of 256 bytes and the ban on
  // blanks, control characters, non-ASCII bytes and cookie delimiters.
  if (!ASession || ASession->SessionID.empty() || ASession->SessionID.size() > 256) return false;
  for (unsigned char c : ASession->SessionID)
    if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  std::vector<std::shared_ptr<TIdHTTPSession>> stale;
  const int64_t now = NowMs();
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FSessions.size() >= MaxSessions) CollectStale(now, stale);
    if (FSessions.size() < MaxSessions && FSessions.count(ASession->SessionID) == 0) {
      {
        std::lock_guard<std::mutex> stamp(ASession->FStampLock);
        // The application may have made the session long ago; its idle time counts from now.
        ASession->FLastTimeStamp = now;
      }
      FSessions.emplace(ASession->SessionID, ASession);
      taken = true;
    }
  }
  EndSessions(stale);
  // The session is already in the map, so another thread may get it before this handler has run.
  if (taken && OnSessionStart) OnSessionStart(*ASession);
  return taken;
}

std::shared_ptr<TIdHTTPSession> TIdHTTPDefaultSessionList::GetSession(std::string_view ASessionID) {
  std::shared_ptr<TIdHTTPSession> found;
  int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSessions.find(ASessionID);
    if (it == FSessions.end()) return nullptr;
    found = it->second;
    if (found->IsSessionStale(now, SessionTimeOut)) {
      FSessions.erase(it);
    } else {
      std::lock_guard<std::mutex> stamp(found->FStampLock);
      // Stamped with FLock still held, so no purge can remove the session between the stale test
      // and the stamp.
      found->FLastTimeStamp = now;
      return found;
    }
  }
  EndSessions({found});
  return nullptr;
}

bool TIdHTTPDefaultSessionList::EndSession(std::string_view ASessionID) {
  std::shared_ptr<TIdHTTPSession> found;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSessions.find(ASessionID);
    if (it == FSessions.end()) return false;
    found = std::move(it->second);
    FSessions.erase(it);
  }
  // Of two threads ending the same identifier only one finds the entry, so OnSessionEnd runs once
  // for it.
  EndSessions({found});
  return true;
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions() {
  std::vector<std::shared_ptr<TIdHTTPSession>> stale;
  int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> lock(FLock);
    CollectStale(now, stale);
  }
  EndSessions(stale);
}

void TIdHTTPDefaultSessionList::Clear() {
  std::vector<std::shared_ptr<TIdHTTPSession>> all;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& [id, s] : FSessions) all.push_back(std::move(s));
    FSessions.clear();
  }
  EndSessions(all);
}

size_t TIdHTTPDefaultSessionList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSessions.size();
}

}  // namespace kzt
