// Key fixtures of the token tests, read from tests/authorization/fixtures.
#pragma once

#include <fstream>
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

}  // namespace kzt::test
