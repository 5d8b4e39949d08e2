// threads
#include "platform/IdThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include "tests/support/kztTestWait.h"

using namespace kzt;

namespace {

using kzt::test::WaitUntil;

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro for the thread sanitizer, while Clang answers through __has_feature. The
// inner test is nested because a preprocessor without __has_feature could not parse it. Only the
// stack size test uses the result.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Counts its runs and records, on the first one, how the thread looks from inside. With loop set
// Run is called again and again until termination, without it once.
class CountingThread : public TIdThread {
 public:
  explicit CountingThread(bool loop, std::atomic<bool>* destroyed = nullptr)
      : TIdThread(loop, "CountingThreadWithALongName"), FDestroyed(destroyed) {}
  // Waiting here, in the derived destructor, matters: Run uses members of this class, which are
  // gone once the base destructor starts. When the thread deletes itself this runs on that same
  // thread.
  ~CountingThread() override {
    TerminateAndWaitFor();
    // The flag lives outside the object, so a test can still read it after the deletion.
    if (FDestroyed) *FDestroyed = true;
  }
  std::atomic<int> Runs{0};
  std::atomic<bool> WasCurrent{false};
  std::string OsName;  // written by the thread before its first count

 protected:
  void Run() override {
    if (Runs == 0) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      OsName = name;
      WasCurrent = IsCurrentThread();
    }
    // Comes after OsName is written: whoever sees a count of 1 or more through this atomic also
    // sees the finished string.
    ++Runs;
    // Keeps a looping thread from spinning, and returns early on Terminate so that joining is
    // quick.
    WaitForTerminate(5);
  }

 private:
  std::atomic<bool>* FDestroyed;
};

class FailingThread : public TIdThread {
 public:
  // Looping is on, so a single run can only mean that the exception ended the thread.
  explicit FailingThread(bool failAgain) : TIdThread(true), FFailAgain(failAgain) {}
  ~FailingThread() override { TerminateAndWaitFor(); }
  std::atomic<int> Runs{0};
  std::string Caught;  // written by the thread before it finishes

 protected:
  void Run() override {
    ++Runs;
    throw std::runtime_error("run failed");
  }
  void DoException(std::exception_ptr e) override {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      Caught = x.what();
    }
    // Throws out of the handler itself, where no user code is left to catch it. The thread must
    // still end normally.
    if (FFailAgain) throw std::runtime_error("handler failed too");
  }

 private:
  bool FFailAgain;
};

// Stays in its first Run until the gate opens.
class GatedThread : public TIdThread {
 public:
  // Both flags are held by reference and must outlive the thread object.
  GatedThread(std::atomic<bool>& gate, std::atomic<bool>& gone)
      : TIdThread(true), FGate(gate), FGone(gone) {}
  ~GatedThread() override {
    TerminateAndWaitFor();
    FGone = true;
  }

 protected:
  // Waits on the gate alone and does not look at termination, so Terminate cannot end this run.
  void Run() override {
    WaitUntil([this] { return FGate.load(); });
  }

 private:
  std::atomic<bool>& FGate;
  std::atomic<bool>& FGone;
};

}  // namespace

TEST(IdThread, LoopsUntilTerminatedAndJoins) {
  CountingThread t(true);
  EXPECT_FALSE(t.IsCurrentThread());
  t.Start();
  EXPECT_TRUE(WaitUntil([&] { return t.Runs >= 3; }));
  // Joins before OsName is read below, since that string is not atomic.
  t.TerminateAndWaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(t.WasCurrent);
  EXPECT_FALSE(t.IsCurrentThread());
  EXPECT_EQ(t.OsName, "CountingThreadW");  // the kernel keeps 15 characters
  EXPECT_EQ(t.Name(), "CountingThreadWithALongName");
}

TEST(IdThread, RunsOnceWithoutLoopAndNeverWhenTerminatedFirst) {
  CountingThread once(false);
  once.Start();
  once.WaitFor();
  EXPECT_EQ(once.Runs, 1);
  CountingThread never(true);
  // Terminating before Start is remembered: the thread can still be started and waited for, but
  // Run is never entered.
  never.Terminate();
  never.Start();
  never.WaitFor();
  EXPECT_EQ(never.Runs, 0);
}

TEST(IdThread, WaitForTerminateWakesOnTerminate) {
  CountingThread t(true);
  EXPECT_FALSE(t.WaitForTerminate(0));
  std::thread stopper([&] { t.Terminate(); });
  // True in either order: if the stopper gets there first, the wait finds the termination already
  // requested. The thread was never started, so this works from any caller.
  EXPECT_TRUE(t.WaitForTerminate(kzt::test::kEventBoundMs));  // woken, not timed out
  stopper.join();
}

TEST(IdThread, AnExceptionEndsTheThreadThroughDoException) {
  for (bool failAgain : {false, true}) {
    SCOPED_TRACE(failAgain ? "handler raises too" : "handler returns");
    FailingThread t(failAgain);
    t.Start();
    t.WaitFor();  // the thread ended instead of looping or taking the process down
    EXPECT_EQ(t.Runs, 1);
    EXPECT_EQ(t.Caught, "run failed");
  }
}

TEST(IdThread, FreeOnTerminateDeletesRunningAndFinishedThreads) {
  std::atomic<bool> runningGone{false};
  auto running = std::make_unique<CountingThread>(true, &runningGone);
  running->Start();
  EXPECT_TRUE(WaitUntil([&] { return running->Runs >= 1; }));
  running->Terminate();
  // The pointer is given away here and the object may vanish at any moment, so from now on only
  // the outside flag is read.
  TIdThread::FreeOnTerminate(std::move(running));  // deleted by its own thread
  EXPECT_TRUE(WaitUntil([&] { return runningGone.load(); }));

  std::atomic<bool> finishedGone{false};
  auto finished = std::make_unique<CountingThread>(false, &finishedGone);
  finished->Start();
  finished->WaitFor();
  TIdThread::FreeOnTerminate(std::move(finished));  // deleted at once
  // Read without waiting, because a thread that has already ended is deleted inside the call.
  EXPECT_TRUE(finishedGone);
}

TEST(IdThread, TryFreeOnTerminateLeavesEndedThreadsToTheCaller) {
  std::unique_ptr<TIdThread> idle = std::make_unique<CountingThread>(true);
  EXPECT_FALSE(TIdThread::TryFreeOnTerminate(idle));  // never started
  EXPECT_TRUE(idle);

  std::atomic<bool> gone{false};
  std::atomic<bool> gate{false};
  std::unique_ptr<TIdThread> running = std::make_unique<GatedThread>(gate, gone);
  running->Start();
  running->Terminate();  // cannot end before the gate opens
  // True means ownership was taken and the caller's pointer emptied. The closed gate guarantees
  // that the thread is still running at this point.
  EXPECT_TRUE(TIdThread::TryFreeOnTerminate(running));
  EXPECT_FALSE(running);
  // Opened only after the checks. Earlier, the thread might have ended first and the call would
  // have returned false.
  gate = true;
  EXPECT_TRUE(WaitUntil([&] { return gone.load(); }));

  std::unique_ptr<TIdThread> ended = std::make_unique<CountingThread>(false);
  ended->Start();
  ended->WaitFor();
  // False leaves the pointer filled, and the caller's unique_ptr deletes the thread as usual.
  EXPECT_FALSE(TIdThread::TryFreeOnTerminate(ended));
  EXPECT_TRUE(ended);
}

// Reports the stack size the thread was given.
class StackThread : public TIdThread {
 public:
  StackThread() : TIdThread(false, "Stack") {}
  ~StackThread() override { TerminateAndWaitFor(); }
  size_t Size = 0;  // written by the thread, read after WaitFor

 protected:
  void Run() override {
    pthread_attr_t attr;
    // On failure Size stays 0, which the test's comparisons then report.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &Size);
    pthread_attr_destroy(&attr);
  }
};

TEST(IdThreadTest, StackSizeIsTheOneSet) {
  // What a thread started without a size gets.
  size_t systemDefault = 0;
  // Joined at once, so the measured value is ready before the table below copies it.
  std::thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &systemDefault);
    pthread_attr_destroy(&attr);
  }).join();
  struct TCase {
    const char* Name;
    size_t Set;
    size_t Expected;
  } cases[] = {
      {"none set: the system's default", 0, systemDefault},
      {"a quarter megabyte", 256 * 1024, 256 * 1024},
      {"one megabyte", size_t(1) << 20, size_t(1) << 20},
      {"below the minimum: the minimum", 1, size_t(PTHREAD_STACK_MIN)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StackThread thread;
    // Has to be set before Start, as a thread's stack is fixed when it is created.
    thread.StackSize = c.Set;
    thread.Start();
    thread.WaitFor();
    if (c.Set == 0) {
      EXPECT_EQ(thread.Size, c.Expected);
    } else {
      // The C library may hand over a cached stack of up to four times the
      // size asked for; a default one (8 MiB) would be more.
      EXPECT_GE(thread.Size, c.Expected);
      // The thread sanitizer raises small stacks to a floor of its own.
      if (!kThreadSanitizer) {
        // For 256 KiB the limit is 1 MiB and for 1 MiB it is 4 MiB, both still below the default
        // size named above.
        EXPECT_LE(thread.Size, 4 * c.Expected);
      }
    }
  }
}
