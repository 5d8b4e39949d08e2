/*
 * Holds the table of demo users and turns its rows into what the server needs. A sign-in looks up
 * a row by name and password, a fresh record is made from it for the connection, and an "info"
 * request turns that record into JSON.
 */
#include "apps/server/kztTarvenelServer_Users.h"

#include "core/kztJSON.h"
#include "platform/SysUtils.h"

namespace kzt {

const std::array<TkztDemoUser, 4> kztDemoUsers = {{
    {"user-1", "kestrel-91", "Dorvak", "+00100000000001", "Sales", 22},
    {"user-2", "kestrel-92", "Lisemi", "+0010000000002", "Sales", 24},
    {"user-3", "kestrel-93", "Tobrin", "+001000000003", "Accounting", 54},
    {"user-4", "kestrel-94", "Helvor", "+00100000000004", "Accounting", 47},
}};

// The result points into the constant table, so the caller must not free it.
const TkztDemoUser* kztFindDemoUser(const std::string& AUser, const std::string& APassword) {
  for (const TkztDemoUser& row : kztDemoUsers)
    if (AUser == row.User && APassword == row.Password) return &row;
  return nullptr;
}

// Each call makes a separate record, so two connections signed in as the same user share nothing.
TkztUserRef kztNewUser(const TkztDemoUser& ARow) {
  auto user = std::make_shared<TkztUser>();
  user->Username = ARow.Username;
  user->Department = ARow.Department;
  user->Phone = ARow.Phone;
  user->Age = ARow.Age;
  return user;
}

std::string kztUserInfoJSON(const TkztUser& AUser) {
  TkztJSON json;
  // The values are data, not JSON: a quote in one must not end its string.
  json.EscapeStrings = true;
  json.AddPair("Username", AUser.Username);
  json.AddPair("Department", AUser.Department);
  json.AddPair("Phone", AUser.Phone);
  json.AddPair("Age", AUser.Age);
  return json.GetText();
}

}  // namespace kzt
