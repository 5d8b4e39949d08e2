// Tests that hand work to the main-thread dispatcher: a fixture that installs
// it on the test's thread, and a bounded pump.
#pragma once

#include <gtest/gtest.h>

#include "platform/MainThread.h"

namespace kzt::test {

struct TMainThreadTest : ::testing::Test {
  void SetUp() override { MainThread::Install(); }
  void TearDown() override { MainThread::Shutdown(); }
};

// Runs the queued work until ACondition holds (at most 1000 pumps of up to
// 10 ms each).
template <class F>
bool PumpUntil(F ACondition) {
  for (int i = 0; i < 1000 && !ACondition(); ++i) MainThread::Pump(10);
  return ACondition();
}

}  // namespace kzt::test
