// The server program's demo data: the credential check, the "info" answer
// and the reading of the port text.
#include "apps/server/kztTarvenelServer_Users.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace kzt {
namespace {

// The refused rows each bend one rule: another user's password, a changed letter case, a space
// before or after, an empty field or an unknown user. A check that trimmed, folded case or matched
// only one of the two fields would return a row here and fail.
TEST(TarvenelServerUsers, CredentialsAreComparedExactly) {
  struct TCase {
    const char* User;
    const char* Password;
    const char* Username;  // nullptr: refused
  } cases[] = {
      {"user-1", "kestrel-91", "Dorvak"},
      {"user-2", "kestrel-92", "Lisemi"},
      {"user-3", "kestrel-93", "Tobrin"},
      {"user-4", "kestrel-94", "Helvor"},
      {"user-1", "kestrel-92", nullptr},
      {"User-1", "kestrel-91", nullptr},
      {"user-1", "Kestrel-91", nullptr},
      {"user-1", "kestrel-91 ", nullptr},
      {" user-1", "kestrel-91", nullptr},
      {"user-1", "", nullptr},
      {"", "", nullptr},
      {"user-5", "kestrel-95", nullptr},
  };
  for (const TCase& c : cases) {
    const TkztDemoUser* row = kztFindDemoUser(c.User, c.Password);
    if (!c.Username) {
      EXPECT_EQ(row, nullptr) << c.User << "/" << c.Password;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences row and a null must end the
    // test first.
    ASSERT_NE(row, nullptr) << c.User;
    EXPECT_STREQ(row->Username, c.Username);
  }
}

TEST(TarvenelServerUsers, InfoIsTheRecordAsCompactJSONWithANumericAge) {
  // One string for each row of kztDemoUsers, in the same order, since the loop below uses one
  // index for both.
  const char* expected[] = {
      R"({"Username":"Dorvak","Department":"Sales","Phone":"+00100000000001","Age":22})",
      R"({"Username":"Lisemi","Department":"Sales","Phone":"+0010000000002","Age":24})",
      R"({"Username":"Tobrin","Department":"Accounting","Phone":"+001000000003","Age":54})",
      R"({"Username":"Helvor","Department":"Accounting","Phone":"+00100000000004","Age":47})",
  };
  for (size_t i = 0; i < kztDemoUsers.size(); ++i)
    EXPECT_EQ(kztUserInfoJSON(*kztNewUser(kztDemoUsers[i])), expected[i]);
  // A value that holds JSON's own characters stays one string.
  TkztUser odd;
  // The name is a"b\c, so both the quote and the backslash must come out escaped. Department and
  // Phone are left unset and still appear, as empty strings.
  odd.Username = "a\"b\\c";
  odd.Age = -3;
  EXPECT_EQ(kztUserInfoJSON(odd), R"({"Username":"a\"b\\c","Department":"","Phone":"","Age":-3})");
}

TEST(TarvenelServerUsers, PortTextIsAWholeNumberFrom1To65535) {
  struct TCase {
    const char* Text;
    // 0 can serve as the mark for a refusal because it is itself refused as a port.
    int32_t Port;  // 0: EConvertError
  } cases[] = {
      {"5422", 5422}, {"1", 1},          {"65535", 65535}, {"0", 0},   {"65536", 0},
      {"70000", 0},   {"-1", 0},         {"", 0},          {"abc", 0}, {"54 22", 0},
      {"5422x", 0},   {"4294972718", 0},  // 2^32 + 5422 must not wrap to 5422
  };
  for (const TCase& c : cases) {
    if (c.Port) {
      EXPECT_EQ(kztPortFromText(c.Text), c.Port) << c.Text;
    } else {
      EXPECT_THROW(kztPortFromText(c.Text), EConvertError) << c.Text;
    }
  }
}

}  // namespace
}  // namespace kzt
