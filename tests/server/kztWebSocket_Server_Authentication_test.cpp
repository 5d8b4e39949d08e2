// threads
// Credential checks and the one-time session identifiers, without sockets.
#include "server/kztWebSocket_Server_Authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Classes.h"

namespace kzt {
namespace {

TEST(ServerAuthentication, SameSecretComparesWholeTexts) {
  // The unequal cases differ in letter case or in length, with the shorter text once on each side,
  // so a comparison that stops at the end of either one would fail.
  struct {
    const char* A;
    const char* B;
    bool Same;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "Secret", false},
      {"secret", "secre", false},
      {"secre", "secret", false},
      {"a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " / " + c.B);
    EXPECT_EQ(kztSameSecret(c.A, c.B), c.Same);
  }
  // Bytes after a NUL and above 0x7F count.
  EXPECT_FALSE(kztSameSecret(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_TRUE(kztSameSecret("\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));
  // These are a small and a capital e with acute accent in UTF-8, differing in the second byte
  // only. Letter case counts outside ASCII too.
  EXPECT_FALSE(kztSameSecret("\xC3\xA9", "\xC3\x89"));
}

TEST(ServerAuthentication, AuthUsersNameAnyCasePasswordExact) {
  // The first line whose name matches decides, in any letter case: bob is checked against
  // "builder" and the later "Bob" line is not tried. A line without "=" admits nobody, not even
  // with an empty password, whereas "empty=" admits that user with an empty one.
  TStringList users;
  users.Add("alice=Wonder:land");
  users.Add("bob=builder");
  users.Add("noseparator");
  users.Add("Bob=second line never decides");
  users.Add("empty=");
  struct {
    const char* User;
    const char* Password;
    bool Accepted;
  } cases[] = {
      {"alice", "Wonder:land", true},
      {"ALICE", "Wonder:land", true},
      {"alice", "wonder:land", false},
      {"alice", "Wonder:lan", false},
      {"bob", "builder", true},
      {"bob", "second line never decides", false},
      {"carol", "builder", false},
      {"noseparator", "", false},
      {"empty", "", true},
      {"empty", "x", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.User) + " / " + c.Password);
    EXPECT_EQ(kztAuthUsersAccept(users, c.User, c.Password), c.Accepted);
  }
  // An empty list accepts nobody.
  EXPECT_FALSE(kztAuthUsersAccept(TStringList(), "alice", "Wonder:land"));
}

TEST(ServerAuthentication, CredentialsFromBasicAndPaths) {
  // The first colon separates, so "user:pa:ss:" gives the password "pa:ss:". Either side may be
  // empty, but the colon must be there.
  struct {
    const char* Decoded;
    bool Ok;
    const char* User;
    const char* Password;
  } basic[] = {
      {"user:pass", true, "user", "pass"}, {"user:pa:ss:", true, "user", "pa:ss:"},
      {":pass", true, "", "pass"},         {"user:", true, "user", ""},
      {"userpass", false, "", ""},         {"", false, "", ""},
  };
  for (const auto& c : basic) {
    SCOPED_TRACE(c.Decoded);
    // The old values show that a failed split clears both outputs and doesn't leave them as they
    // were.
    std::string user = "old", password = "old";
    EXPECT_EQ(kztSplitCredentials(c.Decoded, user, password), c.Ok);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
  }

  // The path sign-in and the session request read the same way: percent-encoded by the browser
  // script or the client, and whatever would split the path is refused.
  using TParse = bool (*)(std::string_view, std::string&, std::string&);
  const TParse url = kztGetAuthURLCredentials, request = kztGetSessionRequestCredentials;
  // The path is split first and decoded afterwards: "p%3Aw%25d" becomes "p:w%d", while an encoded
  // slash, question mark or hash is refused in either part. The two parsers differ in what may be
  // absent. The sign-in needs a user and the slash after it; the session request also takes a user
  // alone, or nothing after its final slash.
  struct {
    TParse Parse;
    const char* Path;
    bool Ok;
    const char* User;
    const char* Password;
  } paths[] = {
      {url, "/kzt/auth/url/u/p", true, "u", "p"},
      {url, "/kzt/auth/url/u/p/more/parts", true, "u", "p"},
      {url, "/kzt/auth/url/u/", true, "u", ""},
      {url, "/kzt/auth/url/u", false, "", ""},
      {url, "/kzt/auth/url/", false, "", ""},
      {url, "/kzt/auth/url/user%201/p%3Aw%25d", true, "user 1", "p:w%d"},
      {url, "/kzt/auth/url/u/a%2Fb", false, "", ""},
      {url, "/kzt/auth/url/u/a%3fb", false, "", ""},
      {url, "/kzt/auth/url/u%23/p", false, "", ""},
      {url, "/kzt/auth/url/u/p?query", false, "", ""},
      {request, "/kzt/req/auth/session/u/p", true, "u", "p"},
      {request, "/kzt/req/auth/session/u", true, "u", ""},
      {request, "/kzt/req/auth/session/", true, "", ""},
      {request, "/kzt/req/auth/session", false, "", ""},
      {request, "/kzt/req/auth/session/user%201/p%3Aw%25d", true, "user 1", "p:w%d"},
      {request, "/kzt/req/auth/session/u/a%2Fb", false, "", ""},
      {request, "/kzt/req/auth/session/u%3F/p", false, "", ""},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.Path);
    std::string user, password;
    EXPECT_EQ(c.Parse(c.Path, user, password), c.Ok);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
  }

  // The identifier ends at the next slash, and an empty result stands for none.
  EXPECT_EQ(kztGetSessionSignInID("/kzt/auth/session/ABC"), "ABC");
  EXPECT_EQ(kztGetSessionSignInID("/kzt/auth/session/ABC/x"), "ABC");
  EXPECT_EQ(kztGetSessionSignInID("/kzt/auth/session/"), "");
  EXPECT_EQ(kztGetSessionSignInID("/kzt/auth/session"), "");
}

TEST(ServerAuthentication, SessionIDsSignInOnceAndExpire) {
  TkztWSSessionIDList list;
  auto now = TkztWSSessionIDList::TClock::now();
  // The clock is fixed before the first Add, so the entries' age depends on the times set here and
  // not on how long the test runs.
  list.SetNowForTest(now);
  list.SetLimits(60000, 100);
  ASSERT_TRUE(list.Add("ID1", "alice", "pa:ss"));
  EXPECT_FALSE(list.Add("ID1", "mallory", "x")) << "a pending identifier is never replaced";
  ASSERT_TRUE(list.Add("ID2", "bob", "b"));

  std::string user, password;
  // Failed attempts must not use anything up: ID1 can still be taken after these three.
  EXPECT_FALSE(list.Take("id1", user, password)) << "identifiers compare exactly";
  EXPECT_FALSE(list.Take("ID", user, password));
  EXPECT_FALSE(list.Take("", user, password));
  ASSERT_TRUE(list.Take("ID1", user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "pa:ss");
  EXPECT_FALSE(list.Take("ID1", user, password)) << "second sign-in";

  // Expiry: one millisecond before the time-to-live the entry is there, at it gone.
  list.SetNowForTest(now + std::chrono::milliseconds(59999));
  // ID1 has been taken, so the one entry left is ID2. Count leaves out expired entries without a
  // Take having to remove them first.
  EXPECT_EQ(list.Count(), 1);
  list.SetNowForTest(now + std::chrono::milliseconds(60000));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(list.Take("ID2", user, password));

  // Without a time-to-live entries wait until used.
  list.SetLimits(0, 100);
  ASSERT_TRUE(list.Add("ID3", "c", "c"));
  list.SetNowForTest(now + std::chrono::hours(24 * 365));
  EXPECT_TRUE(list.Take("ID3", user, password));
}

TEST(ServerAuthentication, SessionIDListIsCappedOldestGivesWay) {
  TkztWSSessionIDList list;
  list.SetLimits(60000, 3);
  // From the fourth Add on, each one pushes out the oldest entry, so ID0 to ID6 go and ID7 to ID9
  // stay. ID6, the last to be dropped, is the one checked below.
  for (int i = 0; i < 10; ++i) list.Add("ID" + std::to_string(i), "u" + std::to_string(i), "p");
  EXPECT_EQ(list.Count(), 3);
  std::string user, password;
  EXPECT_FALSE(list.Take("ID6", user, password));
  for (int i = 7; i < 10; ++i) {
    ASSERT_TRUE(list.Take("ID" + std::to_string(i), user, password));
    EXPECT_EQ(user, "u" + std::to_string(i));
  }
  EXPECT_EQ(list.Count(), 0);
}

TEST(ServerAuthentication, RacingSignInsTakeAnIdentifierOnce) {
  TkztWSSessionIDList list;
  constexpr int kIDs = 200;
  // No limits are set here, so the defaults have to hold all 200 entries for the final count to
  // come out.
  for (int i = 0; i < kIDs; ++i) list.Add("ID" + std::to_string(i), "u", "p");
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads try the same 200 identifiers in the same order, which makes 1600 calls of Take
  // competing for 200 successes.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The outputs are local to each thread; shared strings would be a data race of the test
      // itself.
      std::string user, password;
      for (int i = 0; i < kIDs; ++i)
        if (list.Take("ID" + std::to_string(i), user, password)) wins.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  // More wins than identifiers would mean that one was handed out twice, fewer that one was lost.
  EXPECT_EQ(wins.load(), kIDs);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace kzt
