// Bounded waits for tests: a condition that has no event of its own is polled
// until it holds or the deadline passes. The deadline only matters when a test
// fails, so it is generous (sanitizer builds run several times slower).
#pragma once

#include <chrono>
#include <thread>

namespace kzt::test {

// The bound of every wait for an event that must happen (a connect, an accept,
// a handshake, data that must arrive, a future, a thread's end). It only costs
// time when a test fails, and a TLS handshake under a sanitizer on a loaded
// machine has been seen to take over 20 s, so it is generous.
inline constexpr std::chrono::milliseconds kEventBound{60000};
// The same bound for calls that take plain milliseconds.
inline constexpr int kEventBoundMs = 60000;

template <class F>
bool WaitUntil(F ACondition, std::chrono::milliseconds ATimeOut = kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kzt::test
