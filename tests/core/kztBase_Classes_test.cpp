// threads
#include "core/kztBase_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

using namespace kzt;

namespace {

using kzt::test::WaitUntil;

constexpr auto kDeadline = kzt::test::kEventBound;

// Pumps the dispatcher (bounded) until ACondition holds. Exceptions that
// queued calls raise are counted instead of leaving the loop.
template <class F>
bool PumpUntil(F ACondition, int* AThrown = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    try {
      MainThread::Pump(10);
    } catch (const std::exception&) {
      if (!AThrown) throw;
      ++*AThrown;
    }
  }
  return true;
}

// Pumps for about AMilliseconds (to show that nothing happens meanwhile).
void PumpFor(int AMilliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
  while (std::chrono::steady_clock::now() < end) MainThread::Pump(10);
}

// Aborts the test program when a step that could deadlock does not finish.
class Watchdog {
 public:
  explicit Watchdog(const char* AWhat)
      : FThread([this, AWhat] {
          if (!WaitUntil([this] { return FDone.load(); })) {
            std::fprintf(stderr, "deadlock: %s\n", AWhat);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    FDone = true;
    FThread.join();
  }

 private:
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

const char* ModeName(TwsNotifyEvent AMode) {
  switch (AMode) {
    case neNoSync:
      return "neNoSync";
    case neAsynchronous:
      return "neAsynchronous";
    case neSynchronous:
      return "neSynchronous";
  }
  return "?";
}

struct TimerFixture : ::testing::Test {
  void SetUp() override { MainThread::Install(); }
  void TearDown() override { MainThread::Shutdown(); }
};

struct TimerModes : TimerFixture, ::testing::WithParamInterface<TwsNotifyEvent> {};

std::unique_ptr<TkztTimer> NewTimer(TwsNotifyEvent AMode, int32_t AInterval = 100) {
  auto timer = std::make_unique<TkztTimer>();
  timer->DebugName = "HeartBeat";
  timer->SetNotifyEvents(AMode);
  timer->SetInterval(AInterval);
  return timer;
}

class ProbeThread : public TkztIdThread {
 public:
  ProbeThread() : TkztIdThread(false, "probe") {}
  ~ProbeThread() override { TerminateAndWaitFor(); }
  std::atomic<uint32_t> SeenId{0};
  std::atomic<bool> WasCurrent{false};

 protected:
  void Run() override {
    TkztIdThread::Run();
    SeenId = ThreadId();
    WasCurrent = IsCurrentThread();
  }
};

}  // namespace

TEST(IdThreadBase, RecordsItsThreadIdOnTheFirstPass) {
  ProbeThread t;
  EXPECT_EQ(t.ThreadId(), 0u);
  EXPECT_FALSE(t.IsExecuting());
  t.Start();
  t.WaitFor();
  EXPECT_NE(t.SeenId, 0u);
  EXPECT_NE(t.SeenId, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(t.ThreadId(), t.SeenId);
  EXPECT_TRUE(t.WasCurrent);
  EXPECT_FALSE(t.IsCurrentThread());
}

TEST_F(TimerFixture, DefaultsAndNoFiringUntilEnabled) {
  TkztTimer fresh;
  EXPECT_EQ(fresh.GetInterval(), 60000);
  EXPECT_EQ(fresh.GetNotifyEvents(), neNoSync);
  EXPECT_FALSE(fresh.GetEnabled());

  std::atomic<int> fired{0};
  auto neverEnabled = NewTimer(neNoSync, 100);
  neverEnabled->OnTimer = [&](TkztTimer*) { ++fired; };
  auto zeroInterval = NewTimer(neNoSync, 0);
  zeroInterval->OnTimer = [&](TkztTimer*) { ++fired; };
  zeroInterval->SetEnabled(true);
  PumpFor(350);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(neverEnabled->Started());  // no periods before Enabled
  EXPECT_TRUE(zeroInterval->Started());
}

namespace {

// Voluntary context switches of one thread of this process: each is a wake-up.
long VoluntarySwitches(uint32_t ATid) {
  const std::string path = "/proc/self/task/" + std::to_string(ATid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long switches = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1) break;
  std::fclose(f);
  return switches;
}

}  // namespace

// A long period is waited for in one piece: an idle server's timers do not
// wake its process between firings, and freeing the timer still ends it.
TEST_F(TimerFixture, WaitsOutItsPeriodWithoutWakingUp) {
  auto timer = NewTimer(neNoSync, 60000);
  std::atomic<int> fired{0};
  timer->OnTimer = [&](TkztTimer*) { ++fired; };
  timer->SetEnabled(true);
  ASSERT_TRUE(kzt::test::WaitUntil([&] { return timer->ThreadId() != 0; }));
  const uint32_t tid = timer->ThreadId();
  // Into its wait.
  ASSERT_TRUE(WaitUntil([&] { return kzt::test::ThreadAsleep(pid_t(tid)); }));
  const long before = VoluntarySwitches(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the quiet spell under test
  const long after = VoluntarySwitches(tid);
  EXPECT_LE(after - before, 1) << "the timer thread woke while nothing was due";
  timer.reset();  // ends the wait at once; the test would hang otherwise
  EXPECT_EQ(fired, 0);
}

TEST_P(TimerModes, FiresInItsModeAndStopsWhenDisabled) {
  const auto mode = GetParam();
  auto timer = NewTimer(mode);
  std::atomic<int> fired{0};
  std::atomic<bool> onMainThread{true};
  std::atomic<bool> executing{true};
  timer->OnTimer = [&](TkztTimer* sender) {
    if (sender != timer.get()) ADD_FAILURE() << "wrong sender";
    if (!MainThread::IsMainThread()) onMainThread = false;
    if (!sender->IsExecuting()) executing = false;
    ++fired;
  };
  timer->SetEnabled(true);
  EXPECT_TRUE(timer->GetEnabled());
  ASSERT_TRUE(PumpUntil([&] { return fired >= 3; })) << ModeName(mode);
  EXPECT_EQ(onMainThread, mode != neNoSync);
  EXPECT_TRUE(executing);
  EXPECT_FALSE(timer->IsExecuting() && mode != neNoSync);
  EXPECT_NE(timer->ThreadId(), 0u);

  timer->SetEnabled(false);
  const int atDisable = fired;
  ASSERT_TRUE(PumpUntil([&] { return timer->Finished(); }));
  const int atEnd = fired;
  if (mode != neNoSync) {
    EXPECT_EQ(atEnd, atDisable);  // pending firings were dropped
  }
  PumpFor(150);
  EXPECT_EQ(fired, atEnd);
  timer->SetEnabled(true);  // a stopped timer never starts again
  PumpFor(150);
  EXPECT_EQ(fired, atEnd);
}

TEST_P(TimerModes, HandlerExceptionsGoToOnExceptionOrAreDropped) {
  const auto mode = GetParam();
  for (bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "with OnException" : "without OnException");
    auto timer = NewTimer(mode);
    std::atomic<int> fired{0};
    std::atomic<int> reported{0};
    std::atomic<bool> sawMessage{true};
    timer->OnTimer = [&](TkztTimer*) {
      ++fired;
      throw EConvertError("boom");
    };
    if (withHandler)
      timer->OnException = [&](TkztTimer* sender, const std::exception& e) {
        if (std::string(e.what()) != "boom" || !sender->IsExecuting()) sawMessage = false;
        ++reported;
      };
    timer->SetEnabled(true);
    int thrownInPump = 0;
    // Firing goes on after a failure.
    ASSERT_TRUE(PumpUntil([&] { return fired >= 2; }, &thrownInPump));
    kztFreeThread(timer);
    if (withHandler) {
      EXPECT_EQ(reported, fired);
      EXPECT_TRUE(sawMessage);
      EXPECT_EQ(thrownInPump, 0);
    } else if (mode == neAsynchronous) {
      EXPECT_GE(thrownInPump, 1);  // surfaces on the main thread
    } else {
      EXPECT_EQ(thrownInPump, 0);
    }
  }
}

TEST_P(TimerModes, FreedFromInsideItsOwnOnTimer) {
  const auto mode = GetParam();
  for (bool endFirst : {false, true}) {
    // Disabling first lets the thread end before the free, so the free finds
    // an ended thread under a running handler.
    SCOPED_TRACE(endFirst ? "disabled and ended first" : "running");
    // Only a queued handler can outlive its thread.
    if (endFirst && mode != neAsynchronous) continue;
    auto timer = NewTimer(mode);
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::atomic<int> fired{0};
    std::atomic<bool> returnedAtOnce{false};
    timer->OnTimer = [&, alive](TkztTimer* sender) {
      ++fired;
      if (endFirst) {
        sender->SetEnabled(false);
        if (!WaitUntil([&] { return sender->Finished(); })) ADD_FAILURE() << "did not end";
      }
      kztFreeThread(timer);
      returnedAtOnce = timer == nullptr;
    };
    alive.reset();
    timer->SetEnabled(true);
    // The handler (and so the timer) is destroyed once the timer has gone.
    ASSERT_TRUE(PumpUntil([&] { return watch.expired(); }));
    EXPECT_TRUE(returnedAtOnce);
    PumpFor(150);
    EXPECT_EQ(fired, 1);
  }
}

// Freeing from a thread that is neither the timer's nor its handler's waits
// for the running handler: what the handler uses may go right after the free.
TEST_P(TimerModes, FreedFromAnotherThreadWaitsForItsRunningHandler) {
  const auto mode = GetParam();
  auto timer = NewTimer(mode);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<int> fired{0};
  std::atomic<bool> inHandler{false}, freeing{false}, freed{false}, handlerDone{false};
  std::atomic<bool> doneWhenFreed{false};
  timer->OnTimer = [&, alive](TkztTimer*) {
    if (++fired > 1) return;
    inHandler = true;
    if (!WaitUntil([&] { return freeing.load(); })) ADD_FAILURE() << "free not called";
    // A free that does not wait returns meanwhile; one that waits does not.
    // The pause under test: the free must not return within it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!freed.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handlerDone = true;
  };
  alive.reset();
  timer->SetEnabled(true);
  std::thread other([&] {
    if (!WaitUntil([&] { return inHandler.load(); })) return;
    freeing = true;
    kztFreeThread(timer);
    doneWhenFreed = handlerDone.load();
    freed = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return watch.expired() && freed.load(); }));
  other.join();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(doneWhenFreed);
}

TEST_P(TimerModes, FreedFromTheMainThreadWithAFiringPending) {
  const auto mode = GetParam();
  if (mode == neNoSync) GTEST_SKIP() << "nothing waits for the main thread";
  auto timer = NewTimer(mode);
  std::atomic<int> fired{0};
  timer->OnTimer = [&](TkztTimer*) { ++fired; };
  timer->SetEnabled(true);
  // Not pumping: a synchronous timer's thread now waits for the main thread.
  ASSERT_TRUE(WaitUntil([] { return MainThread::PendingCount() >= 1; }));
  {
    Watchdog watchdog("freeing a timer whose thread waits for the main thread");
    kztFreeThread(timer);
  }
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(MainThread::PendingCount(), 0);  // its firing was dropped
  PumpFor(100);
  EXPECT_EQ(fired, 0);
}

TEST_F(TimerFixture, DeliveredOnTheTimerThreadWithoutADispatcher) {
  MainThread::Shutdown();
  for (auto mode : {neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(ModeName(mode));
    auto timer = NewTimer(mode);
    std::atomic<int> fired{0};
    std::atomic<bool> onTimerThread{true};
    timer->OnTimer = [&](TkztTimer* sender) {
      if (!sender->IsCurrentThread()) onTimerThread = false;
      ++fired;
    };
    timer->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return fired >= 2; }));
    kztFreeThread(timer);
    EXPECT_TRUE(onTimerThread);
  }
}

TEST(FreeThread, EmptyVariableDoesNothing) {
  std::unique_ptr<TkztTimer> none;
  kztFreeThread(none);
  EXPECT_EQ(none, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Delivery, TimerModes,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous),
                         [](const auto& info) { return std::string(ModeName(info.param)); });
