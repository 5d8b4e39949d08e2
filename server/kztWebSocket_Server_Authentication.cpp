#include "server/kztWebSocket_Server_Authentication.h"

#include "platform/net/IdHTTPRequestInfo.h"

#include <algorithm>
#include <optional>

#include "core/kztBase_Helpers.h"
#include "core/kztHTTP_Helpers.h"
#include "core/kztWebSocket_Helpers.h"
#include "platform/Classes.h"
#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

unsigned char Lower(unsigned char c) {
  // Branch-free ASCII lower-casing, so the case-insensitive compare below
  // takes the same path for every byte.
  unsigned char upper = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u);
  return static_cast<unsigned char>(c | (upper << 5));
}

// Compares every byte of the longer text; the result depends on nothing
// else. AFold: ASCII letters compare without case.
bool SameBytes(std::string_view A, std::string_view B, bool AFold) {
  const size_t n = std::max(A.size(), B.size());
  unsigned diff = A.size() == B.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
    unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
    if (AFold) {
      a = Lower(a);
      b = Lower(b);
    }
    diff |= static_cast<unsigned>(a ^ b);
  }
  // Keeps the compiler from ending the loop early on a known difference.
  volatile unsigned result = diff;
  return result == 0;
}

}  // namespace

bool kztSameSecret(std::string_view A, std::string_view B) {
  return SameBytes(A, B, false);
}

bool kztAuthUsersAccept(const TStrings& AUsers, std::string_view AUser,
                        std::string_view APassword) {
  bool found = false;
  bool accepted = false;
  for (const std::string& line : AUsers) {
    size_t eq = line.find(AUsers.NameValueSeparator);
    if (eq == std::string::npos) continue;
    // The first line with the name decides, as a name/value look-up would;
    // later lines are still compared so the time does not tell which matched.
    bool nameMatches = SameBytes(std::string_view(line).substr(0, eq), AUser, true);
    bool passwordMatches = kztSameSecret(std::string_view(line).substr(eq + 1), APassword);
    if (nameMatches && !found) {
      found = true;
      accepted = passwordMatches;
    }
  }
  return accepted;
}

bool kztSplitCredentials(std::string_view ADecoded, std::string& AUser, std::string& APassword) {
  size_t colon = ADecoded.find(':');
  if (colon == std::string_view::npos) {
    AUser.clear();
    APassword.clear();
    return false;
  }
  AUser.assign(ADecoded.substr(0, colon));
  APassword.assign(ADecoded.substr(colon + 1));
  return true;
}

std::vector<std::string> kztSplitPathParts(std::string_view APath) {
  std::vector<std::string> parts;
  while (true) {
    size_t slash = APath.find('/');
    parts.emplace_back(APath.substr(0, std::min(slash, APath.size())));
    if (slash == std::string_view::npos) break;
    APath.remove_prefix(slash + 1);
  }
  return parts;
}

namespace {

// A user name and password taken from two path parts. Clients percent-encode
// them; a "/", "?" or "#" in either (decoded or not) would have split the
// path elsewhere: refused.
bool DecodeCredentialParts(const std::string& AUserPart, const std::string& APasswordPart,
                           std::string& AUser, std::string& APassword) {
  std::string user = TIdHTTPRequestInfo::URLDecode(AUserPart, false);
  std::string password = TIdHTTPRequestInfo::URLDecode(APasswordPart, false);
  for (const std::string* part :
       {&AUserPart, &APasswordPart, static_cast<const std::string*>(&user),
        static_cast<const std::string*>(&password)})
    if (part->find_first_of("/?#") != std::string::npos) return false;
  AUser = std::move(user);
  APassword = std::move(password);
  return true;
}

}  // namespace

bool kztGetAuthURLCredentials(std::string_view APath, std::string& AUser, std::string& APassword) {
  std::vector<std::string> parts = kztSplitPathParts(APath);
  if (parts.size() < 6) return false;
  return DecodeCredentialParts(parts[4], parts[5], AUser, APassword);
}

bool kztGetSessionRequestCredentials(std::string_view APath, std::string& AUser,
                                     std::string& APassword) {
  std::vector<std::string> parts = kztSplitPathParts(APath);
  if (parts.size() <= 5) return false;
  return DecodeCredentialParts(parts[5], parts.size() > 6 ? parts[6] : std::string(), AUser,
                               APassword);
}

std::string kztGetSessionSignInID(std::string_view APath) {
  std::vector<std::string> parts = kztSplitPathParts(APath);
  return parts.size() >= 5 ? parts[4] : std::string();
}

// ---- TkztWSSessionIDList ----

void TkztWSSessionIDList::SetLimits(int32_t ATimeToLiveMs, int32_t AMaxCount) {
  std::lock_guard<std::mutex> lock(FLock);
  FTimeToLive = ATimeToLiveMs;
  FMaxCount = std::max<int32_t>(AMaxCount, 1);
}

TkztWSSessionIDList::TClock::time_point TkztWSSessionIDList::Now() const {
  return FFakeNow ? FNow : TClock::now();
}

void TkztWSSessionIDList::Purge() {
  const TClock::time_point now = Now();
  std::erase_if(FEntries, [&](const TEntry& e) { return e.Expiring && e.Expires <= now; });
}

bool TkztWSSessionIDList::Add(const std::string& AID, const std::string& AUser,
                              const std::string& APassword) {
  std::lock_guard<std::mutex> lock(FLock);
  Purge();
  for (const TEntry& e : FEntries)
    if (e.ID == AID) return false;
  while (FEntries.size() >= static_cast<size_t>(FMaxCount)) FEntries.pop_front();
  TEntry entry{AID, AUser, APassword, Now() + std::chrono::milliseconds(FTimeToLive),
               FTimeToLive > 0};
  FEntries.push_back(std::move(entry));
  return true;
}

bool TkztWSSessionIDList::Take(std::string_view AID, std::string& AUser, std::string& APassword) {
  if (AID.empty()) return false;
  std::lock_guard<std::mutex> lock(FLock);
  Purge();
  // Every pending identifier is compared, so the time does not depend on
  // which one (if any) matched, nor on how much of it did.
  size_t found = FEntries.size();
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (kztSameSecret(FEntries[i].ID, AID) && found == FEntries.size()) found = i;
  if (found == FEntries.size()) return false;
  AUser = std::move(FEntries[found].User);
  APassword = std::move(FEntries[found].Password);
  FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(found));
  return true;
}

int TkztWSSessionIDList::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  Purge();
  return static_cast<int>(FEntries.size());
}

void TkztWSSessionIDList::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FEntries.clear();
}

void TkztWSSessionIDList::SetNowForTest(TClock::time_point ANow) {
  std::lock_guard<std::mutex> lock(FLock);
  FFakeNow = true;
  FNow = ANow;
}

}  // namespace kzt
