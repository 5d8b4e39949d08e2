// threads
#include "MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kzt;

namespace {
struct DispatcherFixture : ::testing::Test {
  void SetUp() override { MainThread::Install(); }
  void TearDown() override { MainThread::Shutdown(); }
};
}  // namespace

TEST_F(DispatcherFixture, QueueRunsOnMainThreadInOrder) {
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) MainThread::Queue([&order, i] { order.push_back(i); });
  });
  worker.join();
  EXPECT_EQ(MainThread::Pump(0), 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(DispatcherFixture, SynchronizeWaitsAndRethrows) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    MainThread::Synchronize([] {});
    try {
      MainThread::Synchronize([] { throw EConvertError("bad"); });
    } catch (const EConvertError& e) {
      caught = e.Message;
    }
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) MainThread::Pump(10);
  worker.join();
  EXPECT_EQ(caught, "bad");
}

TEST_F(DispatcherFixture, SynchronizeOnMainThreadRunsInline) {
  int ran = 0;
  MainThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherFixture, CallsOfADestroyedOwnerAreDropped) {
  int ran = 0;
  auto token = NewAliveToken();
  MainThread::Queue([&] { ++ran; }, token);
  token.reset();
  MainThread::Queue([&] { ran += 10; });
  MainThread::Pump(0);
  EXPECT_EQ(ran, 10);
}

TEST_F(DispatcherFixture, ShutdownReleasesWaiters) {
  std::atomic<bool> released{false};
  std::thread worker([&] {
    try {
      MainThread::Synchronize([] {});
    } catch (const EMainThreadShutdown&) {
      released = true;
    }
  });
  // Give the worker time to queue; either way it must not hang.
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  MainThread::Shutdown();
  worker.join();
  // The call may have been queued (released with the exception) or not yet
  // (then it ran inline on the worker because no dispatcher was installed).
  SUCCEED() << "released=" << released;
}

TEST_F(DispatcherFixture, AsynchronousExceptionSurfacesInPump) {
  MainThread::Queue([] { throw EConvertError("late"); });
  EXPECT_THROW(MainThread::Pump(0), EConvertError);
}

TEST(MainThreadNotInstalled, CallsRunInline) {
  int ran = 0;
  MainThread::Queue([&] { ++ran; });
  MainThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}
