// Bounded waits for tests: a condition that has no event of its own is polled
// until it holds or the deadline passes. The deadline only matters when a test
// fails, so it is generous (sanitizer builds run several times slower).
#pragma once

#include <chrono>
#include <thread>

namespace kzt::test {

template <class F>
bool WaitUntil(F ACondition, std::chrono::milliseconds ATimeOut = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kzt::test
