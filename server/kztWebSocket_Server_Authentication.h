// The pieces of the server's sign-in that need no socket: comparing secrets
// without leaking where they differ, the user list check, taking credentials
// apart (Basic, the URL path, the session paths), and the list of one-time
// session identifiers that a session request hands out and a session sign-in
// takes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kzt {

class TStrings;

// True when both texts are equal. The time taken depends only on the lengths,
// never on where the texts first differ.
bool kztSameSecret(std::string_view A, std::string_view B);

// True when a line of AUsers ("user=password") names AUser (any case) with
// exactly APassword. Every line is looked at, so the time taken does not tell
// whether or where the user was found.
bool kztAuthUsersAccept(const TStrings& AUsers, std::string_view AUser, std::string_view APassword);

// "user:password" split at the first colon, so a password may hold colons.
// False (both outputs cleared) when there is no colon.
bool kztSplitCredentials(std::string_view ADecoded, std::string& AUser, std::string& APassword);

// The parts of a request path split at "/", the empty part before the first
// "/" included: "/kzt/auth/url/u/p" gives "", "kzt", "auth", "url", "u", "p".
std::vector<std::string> kztSplitPathParts(std::string_view APath);

// "/kzt/auth/url/<user>/<password>[/...]", both parts percent-decoded: False
// when a part is missing or holds "/", "?" or "#" (encoded or not).
bool kztGetAuthURLCredentials(std::string_view APath, std::string& AUser, std::string& APassword);
// "/kzt/req/auth/session/<user>[/<password>[/...]]", both parts percent-decoded:
// False without a user part (an empty user part counts) or when a part holds
// "/", "?" or "#" (encoded or not). The password is empty when its part is
// missing.
bool kztGetSessionRequestCredentials(std::string_view APath, std::string& AUser,
                                     std::string& APassword);
// "/kzt/auth/session/<identifier>[/...]": the identifier, empty when missing.
std::string kztGetSessionSignInID(std::string_view APath);

// Session identifiers waiting for their one sign-in, each with the user and
// password it was handed out for. Entries expire after a time-to-live and
// their number is capped, so requests can never make the list grow without
// bound: when it is full, the oldest entry gives way. Thread-safe.
class TkztWSSessionIDList {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr int32_t DefaultTimeToLive = 60000;  // ms
  static constexpr int32_t DefaultMaxCount = 10000;

  // Limits for entries added from now on (and the cap for the next Add).
  // A time-to-live of 0 or less keeps entries until used; a cap below 1 is 1.
  void SetLimits(int32_t ATimeToLiveMs, int32_t AMaxCount);

  // Adds the entry unless one with that identifier is pending; True when added.
  bool Add(const std::string& AID, const std::string& AUser, const std::string& APassword);
  // Finds the entry and removes it in one step, so an identifier signs in at
  // most once; False for an unknown or expired identifier. Identifiers are
  // compared in constant time.
  bool Take(std::string_view AID, std::string& AUser, std::string& APassword);
  // Pending entries (expired ones are dropped first).
  int Count();
  void Clear();

  // For tests: the clock the list reads.
  void SetNowForTest(TClock::time_point ANow);

 private:
  struct TEntry {
    std::string ID, User, Password;
    TClock::time_point Expires;
    bool Expiring;
  };
  TClock::time_point Now() const;  // caller holds FLock
  void Purge();                    // caller holds FLock

  std::mutex FLock;
  std::deque<TEntry> FEntries;              // oldest first; guarded by FLock
  int32_t FTimeToLive = DefaultTimeToLive;  // guarded by FLock
  int32_t FMaxCount = DefaultMaxCount;      // guarded by FLock
  bool FFakeNow = false;                    // guarded by FLock
  TClock::time_point FNow;                  // guarded by FLock
};

}  // namespace kzt
