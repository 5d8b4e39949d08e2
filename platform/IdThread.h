// A thread object in the shape the library expects of its socket library's
// thread class: a virtual Run called once or in a loop until Terminate, a
// name, WaitFor, and free-on-terminate for threads that must outlive the
// call that stops them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kzt {

class TIdThread {
 public:
  // Threads never start from the constructor (a virtual Run cannot be called
  // before the derived object exists): the owner calls Start().
  explicit TIdThread(bool ALoop = true, std::string AName = {});
  TIdThread(const TIdThread&) = delete;
  TIdThread& operator=(const TIdThread&) = delete;
  // Terminates and joins. A derived class whose Run uses its own members must
  // call TerminateAndWaitFor() in its own destructor.
  virtual ~TIdThread();

  // Bytes of stack for the thread, set before Start; 0 takes the system's
  // default. Rounded up to the system's minimum.
  size_t StackSize = 0;

  void Start();
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Whether the TIdThread this code runs on has been told to stop (false on
  // a thread that is not one): for loops that run inside one of its passes.
  static bool CurrentTerminated();
  // Blocks until Run has returned for the last time. Never call it on the thread itself.
  void WaitFor();
  void TerminateAndWaitFor();
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  bool Finished() const;
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThreadId.load(); }
  const std::string& Name() const { return FName; }

  // Hands the thread its own ownership: it deletes itself when it ends, or at
  // once when it has already ended (and this is not its own thread).
  static void FreeOnTerminate(std::unique_ptr<TIdThread> AThread);
  // The same for a thread that is still running: true and AThread emptied.
  // When it has ended (or never started) AThread is left as it is and false
  // is returned, so the caller decides where it is destroyed.
  static bool TryFreeOnTerminate(std::unique_ptr<TIdThread>& AThread);

  // Waits up to AMilliseconds or until Terminate; true when terminated.
  bool WaitForTerminate(int AMilliseconds);
  // Waits until Run has returned for the last time or ADeadline has passed;
  // true when it has returned (or never started). Never joins.
  bool WaitForFinishedUntil(std::chrono::steady_clock::time_point ADeadline);

 protected:
  virtual void BeforeRun() {}
  virtual void Run() = 0;
  virtual void AfterRun() {}
  // Called on the thread with an exception that escaped Run; the thread then ends.
  virtual void DoException(std::exception_ptr) {}

  bool Loop;

 private:
  void Execute();
  static void* Trampoline(void* AThread);

  const std::string FName;
  // Started by Start, joined by WaitFor or detached by self-freeing.
  pthread_t FThread{};
  bool FJoinable = false;  // FThread runs and is neither joined nor detached
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  mutable std::mutex FLock;       // guards FFinished, FFreeOnTerminate, FThread and FJoinable
  std::condition_variable FWake;  // signalled by Terminate and at the end of Execute
  bool FFinished = false;
  bool FFreeOnTerminate = false;
  std::mutex FJoinLock;  // serialises joins of FThread
};

}  // namespace kzt
