// threads
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/kztTestMainThread.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;

namespace {

using kzt::test::WaitUntil;

using DispatcherFixture = kzt::test::TMainThreadTest;
using kzt::test::PumpUntil;

// Calls AOnDestroy when the function holding it is destroyed.
struct DestroyProbe {
  std::function<void()> OnDestroy;
  ~DestroyProbe() {
    if (OnDestroy) OnDestroy();
  }
};

}  // namespace

TEST_F(DispatcherFixture, QueueRunsOnMainThreadInOrder) {
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) MainThread::Queue([&order, i] { order.push_back(i); });
  });
  worker.join();
  EXPECT_EQ(MainThread::PendingCount(), 3);
  EXPECT_EQ(MainThread::Pump(0), 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(MainThread::PendingCount(), 0);
}

TEST_F(DispatcherFixture, SynchronizeWaitsAndRethrows) {
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  std::string caught;
  std::thread worker([&] {
    MainThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      MainThread::Synchronize([] { throw EConvertError("bad"); });
    } catch (const EConvertError& e) {
      caught = e.Message;
    }
    done = true;
  });
  // A synchronous call's failure goes back to its caller, not out of Pump.
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(caught, "bad");
}

TEST_F(DispatcherFixture, SynchronizeOnMainThreadRunsInline) {
  int ran = 0;
  MainThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(MainThread::IsMainThread());
  EXPECT_FALSE(std::async(std::launch::async, [] { return MainThread::IsMainThread(); }).get());
}

TEST_F(DispatcherFixture, CallsOfADestroyedOwnerAreDropped) {
  int ran = 0;
  auto token = NewAliveToken();
  MainThread::Queue([&] { ++ran; }, token);
  token.reset();
  MainThread::Queue([&] { ran += 10; });
  MainThread::Pump(0);
  EXPECT_EQ(ran, 10);

  // A waiter whose owner is gone returns without the call running.
  std::atomic<bool> done{false};
  auto owner = NewAliveToken();
  std::thread worker([&, w = std::weak_ptr<int>(owner)] {
    MainThread::Synchronize([&] { ran += 100; }, w);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([] { return MainThread::PendingCount() == 1; }));
  owner.reset();
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ran, 10);
}

TEST_F(DispatcherFixture, CancelReleasesAnOwnersWaitersWithoutPumping) {
  auto owner = NewAliveToken();
  std::weak_ptr<int> weak = owner;
  int ran = 0;
  MainThread::Queue([&] { ++ran; }, weak);
  MainThread::Queue([&] { ran += 10; });  // another owner's call stays
  std::atomic<bool> done{false};
  std::thread worker([&] {
    MainThread::Synchronize([&] { ran += 100; }, weak);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([] { return MainThread::PendingCount() == 3; }));
  owner.reset();
  MainThread::Cancel(weak);
  worker.join();  // released without a single Pump
  EXPECT_TRUE(done);
  EXPECT_EQ(MainThread::PendingCount(), 1);
  MainThread::Pump(0);
  EXPECT_EQ(ran, 10);
  // Once the owner is gone and cancelled, a late Synchronize does not wait.
  std::thread late([&] { MainThread::Synchronize([&] { ran += 1000; }, weak); });
  late.join();
  EXPECT_EQ(ran, 10);
}

TEST_F(DispatcherFixture, ShutdownReleasesWaitersAndDropsPendingCalls) {
  std::atomic<bool> released{false};
  std::atomic<bool> ran{false};
  std::thread worker([&] {
    try {
      MainThread::Synchronize([&] { ran = true; });
    } catch (const EMainThreadShutdown&) {
      released = true;
    }
  });
  bool captureDestroyed = false;
  auto probe = std::make_shared<DestroyProbe>();
  probe->OnDestroy = [&] { captureDestroyed = true; };
  MainThread::Queue([probe, &ran] { ran = true; });
  probe.reset();
  EXPECT_TRUE(WaitUntil([] { return MainThread::PendingCount() == 2; }));
  MainThread::Shutdown();
  worker.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(captureDestroyed);
  EXPECT_FALSE(MainThread::Installed());
  EXPECT_EQ(MainThread::Pump(0), 0);
}

TEST_F(DispatcherFixture, AsynchronousExceptionSurfacesInPumpAndLaterCallsStillRun) {
  int ran = 0;
  MainThread::Queue([] { throw EConvertError("late"); });
  MainThread::Queue([&] { ++ran; });
  EXPECT_THROW(MainThread::Pump(0), EConvertError);
  EXPECT_EQ(MainThread::Pump(0), 1);
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherFixture, CapturesAreDestroyedOutsideTheDispatcherLock) {
  // A capture whose destructor queues again (an owner freed by its last
  // queued call) must not deadlock the pump.
  int ran = 0;
  auto probe = std::make_shared<DestroyProbe>();
  probe->OnDestroy = [&] { MainThread::Queue([&] { ++ran; }); };
  MainThread::Queue([probe] {});
  probe.reset();
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    if (!WaitUntil([&] { return finished.load(); })) std::abort();
  });
  MainThread::Pump(0);
  MainThread::Pump(0);
  finished = true;
  watchdog.join();
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherFixture, RunEndsOnTerminateFromAnyThread) {
  // From a queued call.
  int ran = 0;
  MainThread::Queue([&] {
    ++ran;
    MainThread::Terminate();
  });
  MainThread::Run();
  EXPECT_EQ(ran, 1);
  // From another thread, while Run serves a synchronous call of that thread.
  std::thread worker([&] {
    MainThread::Synchronize([&] { ++ran; });
    MainThread::Terminate();
  });
  MainThread::Run();
  worker.join();
  EXPECT_EQ(ran, 2);
}

TEST(MainThreadNotInstalled, CallsRunInline) {
  int ran = 0;
  MainThread::Queue([&] { ++ran; });
  MainThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(MainThread::IsMainThread());
}

// The operator's calls overtake every queued call, even calls queued before
// them and calls that keep coming.
TEST_F(DispatcherFixture, UrgentCallsRunBeforeQueuedWork) {
  std::vector<std::string> order;
  MainThread::Queue([&] { order.push_back("work 1"); });
  MainThread::Queue([&] {
    order.push_back("work 2");
    MainThread::QueueUrgent([&] { order.push_back("urgent from work 2"); });
  });
  MainThread::Queue([&] { order.push_back("work 3"); });
  std::thread operatorThread([&] { MainThread::QueueUrgent([&] { order.push_back("urgent"); }); });
  operatorThread.join();
  EXPECT_EQ(MainThread::PendingCount(), 4);
  EXPECT_EQ(MainThread::Pump(0), 5);
  EXPECT_EQ(order, (std::vector<std::string>{"urgent", "work 1", "work 2", "urgent from work 2",
                                             "work 3"}));
}

// Work that never stops coming (here a call that queues itself again) does
// not keep Pump from returning to its caller's loop, and an urgent call
// queued then runs first in the next pump.
TEST_F(DispatcherFixture, PumpReturnsWhileWorkKeepsComing) {
  bool stop = false;
  int ran = 0;
  std::function<void()> again = [&] {
    ++ran;
    if (!stop) MainThread::Queue(again);
  };
  MainThread::Queue(again);
  MainThread::Pump(0);  // returns although the chain goes on
  EXPECT_GT(ran, 1);    // calls queued meanwhile ran for a while
  EXPECT_EQ(MainThread::PendingCount(), 1);
  int ranBefore = ran;
  bool urgentFirst = false;
  MainThread::QueueUrgent([&] {
    urgentFirst = ran == ranBefore;
    stop = true;
  });
  MainThread::Pump(0);
  EXPECT_TRUE(urgentFirst);
  EXPECT_TRUE(PumpUntil([] { return MainThread::PendingCount() == 0; }));
}

TEST_F(DispatcherFixture, ShutdownAndCancelDropUrgentCallsToo) {
  auto alive = NewAliveToken();
  std::weak_ptr<int> weak = alive;
  bool ran = false;
  MainThread::QueueUrgent([&] { ran = true; }, weak);
  alive.reset();
  MainThread::Cancel(weak);
  EXPECT_EQ(MainThread::PendingCount(), 0);
  MainThread::QueueUrgent([&] { ran = true; });
  MainThread::Shutdown();
  EXPECT_EQ(MainThread::PendingCount(), 0);
  EXPECT_FALSE(ran);
}
