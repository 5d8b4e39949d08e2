// Key fixtures of the token tests, read from tests/authorization/fixtures, and
// a check of the texts that key failures raise.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>

#include "platform/SysUtils.h"

namespace kzt::test {

inline std::string ReadFixture(const std::string& AName) {
  std::ifstream in(std::string(KZT_SOURCE_DIR) + "/tests/authorization/fixtures/" + AName,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline TBytes Bytes(const std::string& AText) {
  return TBytes(AText.begin(), AText.end());
}

inline std::string Text(const TBytes& ABytes) {
  return std::string(ABytes.begin(), ABytes.end());
}

// A call that must raise the library's Exception with exactly Message.
struct TRaiseCase {
  std::function<void()> Call;
  const char* Message;
};

inline void ExpectEachRaises(std::span<const TRaiseCase> ACases) {
  for (const TRaiseCase& c : ACases) {
    try {
      c.Call();
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.Message);
    }
  }
}

}  // namespace kzt::test
