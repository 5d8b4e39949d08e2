// The server program's demo data: the four users it signs in, the record it
// keeps for a signed-in connection, the "info" answer built from that record,
// and the reading of the port the operator types.
#pragma once

#include "core/kztBase_Helpers.h"  // kztPortFromText

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace kzt {

// One signed-in user. Held by the connection's Data through a shared_ptr, so
// a handler that still holds it after the disconnect reads a live record.
class TkztUser {
 public:
  std::string Username;    // display name
  std::string Department;  // "Sales" or "Accounting"; also the group name
  std::string Phone;
  int32_t Age = 0;
};

using TkztUserRef = std::shared_ptr<TkztUser>;

// A row of the demo-user table: the credentials and the record they sign in as.
struct TkztDemoUser {
  const char* User;
  const char* Password;
  const char* Username;
  const char* Phone;
  const char* Department;
  int32_t Age;
};

extern const std::array<TkztDemoUser, 4> kztDemoUsers;

// The row whose user name and password both equal the given ones (exact,
// case-sensitive), or nullptr.
const TkztDemoUser* kztFindDemoUser(const std::string& AUser, const std::string& APassword);

// A new record with the row's values.
TkztUserRef kztNewUser(const TkztDemoUser& ARow);

// The compact JSON text of the record: "Username", "Department", "Phone" as
// strings and "Age" as a number, in that order.
std::string kztUserInfoJSON(const TkztUser& AUser);

}  // namespace kzt
