// Small text checks shared by the tests.
#pragma once

#include <string>

namespace kzt::test {

inline bool Contains(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

}  // namespace kzt::test
