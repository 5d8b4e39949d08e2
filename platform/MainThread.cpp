#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kzt::MainThread {
namespace {

// One call waiting for the main thread. A synchronous call's waiter shares it.
struct TCall {
  TThreadMethod Method;
  std::weak_ptr<int> Alive;
  bool HasAlive = false;
  bool Synchronous = false;
  // guarded by Dispatcher::Lock:
  bool Done = false;
  bool Cancelled = false;
  std::exception_ptr Error;
};

struct Dispatcher {
  std::mutex Lock;               // guards every field below
  std::condition_variable Wake;  // new work or terminate, for the main thread
  std::condition_variable Done;  // a synchronous call finished or was cancelled
  std::deque<std::shared_ptr<TCall>> Pending;
  std::deque<std::shared_ptr<TCall>> Urgent;  // the operator's: run before Pending
  std::thread::id MainId{};
  bool Running = false;
  bool TerminateRequested = false;
};

Dispatcher& D() {
  static Dispatcher d;
  return d;
}

// A default-constructed weak_ptr means "no owner to outlive": never dropped.
bool IsNoToken(const std::weak_ptr<int>& w) {
  std::weak_ptr<int> none;
  return !w.owner_before(none) && !none.owner_before(w);
}

bool Expired(const TCall& c) {
  return c.HasAlive && c.Alive.expired();
}

std::shared_ptr<TCall> MakeCall(TThreadMethod m, std::weak_ptr<int> alive, bool sync) {
  auto c = std::make_shared<TCall>();
  c->Method = std::move(m);
  c->HasAlive = !IsNoToken(alive);
  c->Alive = std::move(alive);
  c->Synchronous = sync;
  return c;
}

}  // namespace

void Install() {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.Lock);
  d.MainId = std::this_thread::get_id();
  d.Running = true;
  d.TerminateRequested = false;
}

void Shutdown() {
  auto& d = D();
  std::deque<std::shared_ptr<TCall>> dropped;
  {
    std::lock_guard<std::mutex> lock(d.Lock);
    d.Running = false;
    d.MainId = std::thread::id{};
    dropped.swap(d.Pending);
    dropped.insert(dropped.end(), d.Urgent.begin(), d.Urgent.end());
    d.Urgent.clear();
    for (auto& c : dropped) c->Cancelled = true;
    d.Done.notify_all();
    d.Wake.notify_all();
  }
  // The dropped calls' functions (and what they captured) die here, outside the lock.
}

bool Installed() {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.Lock);
  return d.Running;
}

bool IsMainThread() {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.Lock);
  return d.Running && d.MainId == std::this_thread::get_id();
}

namespace {

void QueueTo(std::deque<std::shared_ptr<TCall>> Dispatcher::*AQueue, TThreadMethod AMethod,
             std::weak_ptr<int> AAlive) {
  auto c = MakeCall(std::move(AMethod), std::move(AAlive), false);
  auto& d = D();
  {
    std::lock_guard<std::mutex> lock(d.Lock);
    if (d.Running) {
      (d.*AQueue).push_back(std::move(c));
      d.Wake.notify_all();
      return;
    }
  }
  if (!Expired(*c)) c->Method();
}

}  // namespace

void Queue(TThreadMethod AMethod, std::weak_ptr<int> AAlive) {
  QueueTo(&Dispatcher::Pending, std::move(AMethod), std::move(AAlive));
}

void QueueUrgent(TThreadMethod AMethod, std::weak_ptr<int> AAlive) {
  QueueTo(&Dispatcher::Urgent, std::move(AMethod), std::move(AAlive));
}

void Synchronize(TThreadMethod AMethod, std::weak_ptr<int> AAlive) {
  auto c = MakeCall(std::move(AMethod), std::move(AAlive), true);
  auto& d = D();
  {
    std::unique_lock<std::mutex> lock(d.Lock);
    if (d.Running && d.MainId != std::this_thread::get_id()) {
      // Checked under the lock so that an owner's Cancel either sees this call
      // in the queue or this check sees the expired token.
      if (Expired(*c)) return;
      d.Pending.push_back(c);
      d.Wake.notify_all();
      d.Done.wait(lock, [&] { return c->Done || c->Cancelled; });
      if (c->Cancelled) throw EMainThreadShutdown("The main thread stopped before the call ran");
      if (c->Error) std::rethrow_exception(c->Error);
      return;
    }
  }
  if (!Expired(*c)) c->Method();
}

void Cancel(const std::weak_ptr<int>& AAlive) {
  if (IsNoToken(AAlive)) return;
  auto& d = D();
  std::deque<std::shared_ptr<TCall>> dropped;
  {
    std::lock_guard<std::mutex> lock(d.Lock);
    for (auto* queue : {&d.Pending, &d.Urgent})
      for (auto it = queue->begin(); it != queue->end();) {
        const auto& c = **it;
        if (c.HasAlive && !c.Alive.owner_before(AAlive) && !AAlive.owner_before(c.Alive)) {
          (*it)->Done = true;  // dropped like any call of a destroyed owner
          dropped.push_back(std::move(*it));
          it = queue->erase(it);
        } else {
          ++it;
        }
      }
    if (!dropped.empty()) d.Done.notify_all();
  }
  // The dropped calls' functions die here, outside the lock.
}

int PendingCount() {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.Lock);
  return static_cast<int>(d.Pending.size() + d.Urgent.size());
}

int Pump(int ATimeoutMs) {
  auto& d = D();
  int ran = 0;
  std::unique_lock<std::mutex> lock(d.Lock);
  if (!d.Running || d.MainId != std::this_thread::get_id()) return 0;
  d.Wake.wait_for(lock, std::chrono::milliseconds(ATimeoutMs < 0 ? 0 : ATimeoutMs), [&] {
    return !d.Pending.empty() || !d.Urgent.empty() || d.TerminateRequested || !d.Running;
  });
  // The calls waiting now all run; calls queued meanwhile run too, for a
  // short slice, then Pump returns so that its caller's loop (the operator's
  // input, the window's events) is never starved by work that keeps coming.
  size_t budget = d.Pending.size();
  const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (d.Running) {
    std::deque<std::shared_ptr<TCall>>* queue = nullptr;
    if (!d.Urgent.empty()) {
      queue = &d.Urgent;
    } else if (!d.Pending.empty()) {
      if (budget > 0)
        --budget;
      else if (std::chrono::steady_clock::now() >= sliceEnd)
        break;
      queue = &d.Pending;
    } else {
      break;
    }
    auto c = std::move(queue->front());
    queue->pop_front();
    lock.unlock();
    std::exception_ptr error;
    {
      // Taken out of the call so that what it captured dies here, outside the
      // lock: a capture's destructor may call into the dispatcher again.
      TThreadMethod method = std::move(c->Method);
      if (!Expired(*c)) {
        try {
          method();
        } catch (...) {
          error = std::current_exception();
        }
        ++ran;
      }
    }
    // An asynchronous call's failure surfaces here.
    if (!c->Synchronous && error) std::rethrow_exception(error);
    lock.lock();
    if (c->Synchronous) {
      c->Error = error;
      c->Done = true;
      d.Done.notify_all();
    }
  }
  return ran;
}

void Run() {
  auto& d = D();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.Lock);
      if (d.TerminateRequested || !d.Running) {
        d.TerminateRequested = false;
        return;
      }
    }
    Pump(100);
  }
}

void Terminate() {
  auto& d = D();
  std::lock_guard<std::mutex> lock(d.Lock);
  d.TerminateRequested = true;
  d.Wake.notify_all();
}

}  // namespace kzt::MainThread
