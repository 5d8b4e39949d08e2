// threads
#include "IdThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace kzt;

namespace {

class CountingThread : public TIdThread {
 public:
  explicit CountingThread(bool loop) : TIdThread(loop, "CountingThreadWithALongName") {}
  ~CountingThread() override { TerminateAndWaitFor(); }
  std::atomic<int> Runs{0};

 protected:
  void Run() override {
    ++Runs;
    WaitForTerminate(5);
  }
};

}  // namespace

TEST(IdThread, LoopsUntilTerminatedAndJoins) {
  CountingThread t(true);
  t.Start();
  while (t.Runs < 3) std::this_thread::yield();
  t.TerminateAndWaitFor();
  EXPECT_TRUE(t.Finished());
}

TEST(IdThread, RunsOnceWithoutLoop) {
  CountingThread t(false);
  t.Start();
  t.WaitFor();
  EXPECT_EQ(t.Runs, 1);
}

TEST(IdThread, FreeOnTerminateDeletesRunningAndFinishedThreads) {
  auto running = std::make_unique<CountingThread>(true);
  running->Start();
  running->Terminate();
  TIdThread::FreeOnTerminate(std::move(running));  // deleted by its own thread
  auto finished = std::make_unique<CountingThread>(false);
  finished->Start();
  finished->WaitFor();
  TIdThread::FreeOnTerminate(std::move(finished));  // deleted at once
  SUCCEED();
}
