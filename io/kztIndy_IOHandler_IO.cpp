#include "io/kztIndy_IOHandler_IO.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/kztBase_Helpers.h"
#include "io/kztIndy_IOHandler_IO_Engine.h"
#include "io/kztIndy_IO_Throttle.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

// ---- TkztIndy_IO_WriteWatch ----

TkztIndy_IO_WriteWatch::TkztIndy_IO_WriteWatch() {
  FHandle = ::epoll_create1(EPOLL_CLOEXEC);
  if (FHandle < 0) throw EIdSocketError(errno);
}

TkztIndy_IO_WriteWatch::~TkztIndy_IO_WriteWatch() {
  Close();
}

void TkztIndy_IO_WriteWatch::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FHandlers.clear();
}

bool TkztIndy_IO_WriteWatch::Arm(TkztIndy_IOHandler_IO& AHandler, int ASocket, uint64_t& AToken) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FHandle < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  if (AToken != 0) {
    ev.data.u64 = AToken;
    if (::epoll_ctl(FHandle, EPOLL_CTL_MOD, ASocket, &ev) == 0) return true;
    FHandlers.erase(AToken);
    AToken = 0;
  }
  const uint64_t token = FNext++;
  ev.data.u64 = token;
  if (::epoll_ctl(FHandle, EPOLL_CTL_ADD, ASocket, &ev) != 0) return false;
  FHandlers.emplace(token, AHandler.TimerLink.Self);
  AToken = token;
  return true;
}

void TkztIndy_IO_WriteWatch::Forget(int ASocket, uint64_t& AToken) {
  if (AToken == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  FHandlers.erase(AToken);
  AToken = 0;
  if (FHandle >= 0 && ASocket >= 0) ::epoll_ctl(FHandle, EPOLL_CTL_DEL, ASocket, nullptr);
}

std::shared_ptr<TkztIndy_IOHandler_IO> TkztIndy_IO_WriteWatch::Find(uint64_t AToken) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FHandlers.find(AToken);
  return it == FHandlers.end() ? nullptr : it->second.lock();
}

// ---- TkztIndy_IOHandler_IO ----

TkztIndy_IOHandler_IO::TkztIndy_IOHandler_IO(TIdYarn* AYarn)
    : FYarn(AYarn), FYarnOfIO(dynamic_cast<TIdYarnOfIO*>(AYarn)) {
  Operation.State = ioRead;
  Operation.IOHandler = this;
  // An idle connection keeps no receive memory: the input buffer gives its
  // memory back whenever a pass has consumed everything.
  InputBuffer.RetainCapacity = 0;
  // A pass's read area goes back to its thread, not to the system: the next
  // connection served there takes it instead of allocating one.
  InputBuffer.ShareSpareArea = true;
  ShareSpareWriteArea = true;
}

TkztIndy_IOHandler_IO::~TkztIndy_IOHandler_IO() {
  CancelDeadlines();
  ForgetWriteWatch();
}

void TkztIndy_IOHandler_IO::ForgetWriteWatch() {
  std::lock_guard<std::mutex> lock(FOutLock);
  if (FWatchToken == 0 || !WriteWatch) return;
  TIdSocketHandle* binding = Binding();
  int handle = -1;
  if (binding) {
    TIdSocketUse use(*binding);
    if (use) handle = binding->Handle();
  }
  WriteWatch->Forget(handle, FWatchToken);
}

int TkztIndy_IOHandler_IO::WriterBound(int AHandle) {
  const int all = WriteTimeout.load(std::memory_order_relaxed);
  if (all > 0) return all;
  // The socket's own send time-out (the server's WriteTimeOut).
  timeval tv{};
  socklen_t size = sizeof(tv);
  if (::getsockopt(AHandle, SOL_SOCKET, SO_SNDTIMEO, &tv, &size) == 0 &&
      (tv.tv_sec > 0 || tv.tv_usec > 0))
    return std::max(1, static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000));
  if (FPassThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    const int foreign = ForeignWriteTimeout.load(std::memory_order_relaxed);
    if (foreign > 0) return foreign;
  }
  return std::max(WriteTimeOut, 1);
}

void TkztIndy_IOHandler_IO::SendOrQueue(const uint8_t* AFirst, size_t AFirstLength,
                                        const uint8_t* ASecond, size_t ASecondLength) {
  std::lock_guard<std::mutex> lock(FOutLock);
  TIdSocketHandle* binding = Binding();
  if (!binding) throw EIdClosedSocket("Disconnected.");
  TIdSocketUse use(*binding);
  if (!use) throw EIdClosedSocket("Disconnected.");
  // A connection given up takes nothing more: its peer would get a cut stream.
  if (FOutFailed) throw EIdSocketError(ETIMEDOUT);
  const int handle = binding->Handle();
  // Bytes that wait go first: nothing may overtake them.
  while (FOutbox.empty() && AFirstLength + ASecondLength > 0) {
    const ptrdiff_t n = IdSendPairCall(handle, AFirst, AFirstLength, ASecond, ASecondLength,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) throw EIdSocketError(error);
      if (!WriteWatch) {
        // No engine watches this socket: the write waits for room itself.
        WaitWritable(handle);
        continue;
      }
      break;
    }
    size_t sent = static_cast<size_t>(n);
    const size_t fromFirst = std::min(sent, AFirstLength);
    AFirst += fromFirst;
    AFirstLength -= fromFirst;
    sent -= fromFirst;
    ASecond += sent;
    ASecondLength -= sent;
    if (AFirstLength == 0) {
      AFirst = ASecond;
      AFirstLength = ASecondLength;
      ASecond = nullptr;
      ASecondLength = 0;
    }
  }
  if (AFirstLength + ASecondLength == 0) return;
  const int bound = WriterBound(handle);
  QueueLocked(handle, AFirst, AFirstLength, bound);
  if (ASecondLength > 0) QueueLocked(handle, ASecond, ASecondLength, bound);
}

void TkztIndy_IOHandler_IO::WaitWritable(int AHandle) {
  // Only without an engine (a handler made for tests or for a client):
  // bounded like the outbox.
  pollfd p{AHandle, POLLOUT, 0};
  const int bound = WriterBound(AHandle);
  int ready;
  do {
    ready = ::poll(&p, 1, bound);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    ::shutdown(AHandle, SHUT_RDWR);
    throw EIdSocketError(ETIMEDOUT);
  }
}

void TkztIndy_IOHandler_IO::QueueLocked(int AHandle, const uint8_t* AData, size_t ALength,
                                        int ABound) {
  const size_t waiting = FOutbox.size() - FOutHead;
  if (waiting + ALength > MaxOutbox) {
    // Part of a message may be queued already: the stream cannot go on.
    FailOutboxLocked();
    throw EIdSocketError(ENOBUFS, "The connection's outbox is full.");
  }
  const auto now = std::chrono::steady_clock::now();
  const bool first = waiting == 0;
  if (first) {
    FOutbox.clear();
    FOutHead = 0;
    FOutProgress = now;
    FOutBound = ABound;
  } else if (FOutHead > 0 && FOutHead >= FOutbox.size() / 2) {
    FOutbox.erase(FOutbox.begin(), FOutbox.begin() + static_cast<ptrdiff_t>(FOutHead));
    FOutHead = 0;
  }
  FOutbox.insert(FOutbox.end(), AData, AData + ALength);
  FOutSize.store(FOutbox.size() - FOutHead, std::memory_order_release);
  if (FOutbox.size() - FOutHead > FOutPeak.load(std::memory_order_relaxed))
    FOutPeak.store(FOutbox.size() - FOutHead, std::memory_order_relaxed);
  if (first) {
    if (!WriteWatch->Arm(*this, AHandle, FWatchToken)) {
      const int error = errno;
      FailOutboxLocked();
      throw EIdSocketError(error ? error : EBADF);
    }
    SetDeadline(itkWrite, FOutBound);
  } else if (ABound < FOutBound) {
    FOutBound = ABound;
    SetDeadlineAt(itkWrite, FOutProgress + std::chrono::milliseconds(FOutBound));
  }
}

void TkztIndy_IOHandler_IO::FailOutboxLocked() {
  FOutFailed = true;
  TIdBytes().swap(FOutbox);
  FOutHead = 0;
  FOutSize.store(0, std::memory_order_release);
  CancelDeadline(itkWrite);
  // The engine sees the end and releases the connection (or, when its
  // release waits for the outbox, the caller releases it).
  if (TIdSocketHandle* binding = Binding()) binding->Shutdown();
}

bool TkztIndy_IOHandler_IO::TakeDeferredReleaseLocked() {
  return FReleaseWhenSent.exchange(false, std::memory_order_acq_rel);
}

bool TkztIndy_IOHandler_IO::SendOutbox() {
  if (SendWaiting()) return true;
  // A producer paused above its mark goes on once the socket has taken the
  // waiting bytes down to it: on this engine thread, with no lock held.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(FOutLock);
    if (!FDrainWanted || FOutFailed || FOutbox.size() - FOutHead > FDrainMark.load()) return false;
    FDrainWanted = false;
    hook = FDrainHook;
  }
  try {
    if (hook) hook();
  } catch (...) {
    // A write that failed has given the connection up: the engine ends it.
  }
  return false;
}

void TkztIndy_IOHandler_IO::SetDrainHook(size_t AMark, std::function<void()> AHook) {
  std::lock_guard<std::mutex> lock(FOutLock);
  FDrainMark.store(AMark);
  FDrainHook = std::move(AHook);
  FDrainWanted = false;
}

bool TkztIndy_IOHandler_IO::OutputAboveMark() {
  // Most calls find the outbox (nearly) empty: they take no lock.
  if (FOutSize.load(std::memory_order_acquire) <= FDrainMark.load(std::memory_order_relaxed))
    return false;
  std::lock_guard<std::mutex> lock(FOutLock);
  // Without a hook nothing would resume the producer; a connection given up
  // takes no more writes anyway.
  if (!FDrainHook || FOutFailed || FOutbox.size() - FOutHead <= FDrainMark.load()) return false;
  FDrainWanted = true;
  return true;
}

bool TkztIndy_IOHandler_IO::SendWaiting() {
  std::lock_guard<std::mutex> lock(FOutLock);
  if (FOutFailed || FOutHead == FOutbox.size()) return TakeDeferredReleaseLocked();
  TIdSocketHandle* binding = Binding();
  if (!binding) return TakeDeferredReleaseLocked();
  TIdSocketUse use(*binding);
  if (!use) {
    FailOutboxLocked();
    return TakeDeferredReleaseLocked();
  }
  const int handle = binding->Handle();
  bool progress = false;
  while (FOutHead < FOutbox.size()) {
    const ptrdiff_t n = IdSendCall(handle, FOutbox.data() + FOutHead, FOutbox.size() - FOutHead,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      FOutHead += static_cast<size_t>(n);
      progress = progress || n > 0;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    FailOutboxLocked();
    return TakeDeferredReleaseLocked();
  }
  FOutSize.store(FOutbox.size() - FOutHead, std::memory_order_release);
  if (FOutHead == FOutbox.size()) {
    TIdBytes().swap(FOutbox);  // an idle connection keeps no send memory
    FOutHead = 0;
    CancelDeadline(itkWrite);
    return TakeDeferredReleaseLocked();
  }
  if (progress) {
    FOutProgress = std::chrono::steady_clock::now();
    SetDeadline(itkWrite, FOutBound);
  }
  if (!WriteWatch || !WriteWatch->Arm(*this, handle, FWatchToken)) {
    FailOutboxLocked();
    return TakeDeferredReleaseLocked();
  }
  return false;
}

bool TkztIndy_IOHandler_IO::OutboxOverdue() {
  std::lock_guard<std::mutex> lock(FOutLock);
  if (FOutFailed || FOutHead == FOutbox.size()) return false;
  const auto due = FOutProgress + std::chrono::milliseconds(FOutBound);
  if (std::chrono::steady_clock::now() < due) {
    SetDeadlineAt(itkWrite, due);  // progress came after the deadline was taken
    return false;
  }
  FailOutboxLocked();
  return TakeDeferredReleaseLocked();
}

bool TkztIndy_IOHandler_IO::DeferReleaseUntilSent() {
  std::lock_guard<std::mutex> lock(FOutLock);
  if (FOutFailed || FOutHead == FOutbox.size()) return false;
  FReleaseWhenSent.store(true, std::memory_order_release);
  return true;
}

void TkztIndy_IOHandler_IO::SetDeadline(TkztIoTimerKind AKind, int AMilliseconds) {
  if (!TimerLink.Timers) return;
  TimerLink.Timers->Set(*this, AKind,
                        TkztIndy_IO_Timers::Clock::now() +
                            std::chrono::milliseconds(AMilliseconds < 0 ? 0 : AMilliseconds));
}

void TkztIndy_IOHandler_IO::SetDeadlineAt(TkztIoTimerKind AKind,
                                          TkztIndy_IO_Timers::Clock::time_point ADue) {
  if (TimerLink.Timers) TimerLink.Timers->Set(*this, AKind, ADue);
}

bool TkztIndy_IOHandler_IO::DeferRead() {
  // A connection closed from elsewhere is armed at once, to see its end.
  if (!Throttle || !TimerLink.Timers || Disconnected()) return false;
  const auto ready = TkztIndy_IO_Timers::Clock::time_point(
      std::chrono::duration_cast<TkztIndy_IO_Timers::Clock::duration>(
          std::chrono::nanoseconds(Throttle->ReadyAt())));
  if (ready <= TkztIndy_IO_Timers::Clock::now()) return false;
  SetDeadlineAt(itkResume, ready);
  return true;
}

void TkztIndy_IOHandler_IO::CancelDeadline(TkztIoTimerKind AKind) {
  if (TimerLink.Timers) TimerLink.Timers->Cancel(*this, AKind);
}

void TkztIndy_IOHandler_IO::ResumeNow() {
  // Setting it again when the bit was seen would race the timer taking it:
  // two resumes would arm the read twice, the second maybe after a release.
  if (TimerLink.Timers)
    TimerLink.Timers->Hasten(*this, itkResume, TkztIndy_IO_Timers::Clock::now());
}

void TkztIndy_IOHandler_IO::CancelDeadlines() {
  if (TimerLink.Timers) TimerLink.Timers->CancelAll(*this);
}

void TkztIndy_IOHandler_IO::StartDeadlines(int AHeadTimeOut) {
  if (AHeadTimeOut >= 0) SetDeadline(itkHead, AHeadTimeOut);
}

void TkztIndy_IOHandler_IO::DeadlineDrop() {
  if (Released()) return;
  // Only a shut-down: the descriptor stays with whoever owns the connection's
  // current step, and the release that follows happens once, on the engine.
  if (TIdSocketHandle* binding = Binding()) binding->Shutdown();
  ResumeNow();
}

TkztIndy_IO_Pending& TkztIndy_IOHandler_IO::Pending() {
  return FPending;
}

std::string TkztIndy_IOHandler_IO::Guid() {
  std::call_once(FGuidOnce, [this] { FGuid = kztNewGuid(); });
  return FGuid;
}

bool TkztIndy_IOHandler_IO::GetIO() const {
  return FIO;
}

void TkztIndy_IOHandler_IO::SetIO(bool AValue) {
  FIO = AValue;
  if (TIdSocketHandle* binding = const_cast<TkztIndy_IOHandler_IO*>(this)->Binding())
    binding->IO = AValue;
}

bool TkztIndy_IOHandler_IO::Accept() {
  Binding()->IO = true;
  return AcceptSocket();
}

bool TkztIndy_IOHandler_IO::AcceptSocket() {
  if (FSocket < 0) return false;
  // The binding takes the descriptor and reads both addresses.
  Open(FSocket, FListenSocket ? FListenSocket->IPVersion : Id_IPv4);
  Binding()->IO = true;
  FAccepted = true;
  return true;
}

bool TkztIndy_IOHandler_IO::ExecutePass() {
  TIdYarnOfIO* const yarn = FYarnOfIO;
  if (!yarn) return false;
  // The last owner may be this copy once a stop has released the yarn: then
  // this handler goes with it, after the pass, and is not touched again.
  const std::shared_ptr<TIdTask> keep = yarn->Task;
  return ExecuteTask();
}

bool TkztIndy_IOHandler_IO::ExecuteTask() {
  TIdYarnOfIO* const yarn = FYarnOfIO;
  if (!yarn) return false;
  // Held by ExecutePass; the yarn itself may be freed by a stop meanwhile.
  TIdTask* const task = yarn->Task.get();
  FSourceDrained.store(false, std::memory_order_release);
  FPendingRead.store(true, std::memory_order_release);
  FPassThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  bool result = false;
  try {
    result = yarn->ExecuteTask();
  } catch (const EIdSilentException&) {
    result = false;
  } catch (const std::exception& e) {
    // Reported as the threaded road reports it, then the connection ends.
    try {
      if (task) task->HandleException(e);
    } catch (...) {
    }
    result = false;
  } catch (...) {
    result = false;
  }
  FPendingRead.store(false, std::memory_order_release);
  FPassThread.store(std::thread::id(), std::memory_order_relaxed);
  return result;
}

bool TkztIndy_IOHandler_IO::Opened() const {
  return !Disconnected() && TIdIOHandlerSocket::Opened();
}

bool TkztIndy_IOHandler_IO::Readable(int) {
  // Never waits: the engine starts a pass only when input is there. Once the
  // pass has read, nothing more is ready, so no receive memory is set aside.
  return !Disconnected() && SourceIsAvailable();
}

void TkztIndy_IOHandler_IO::SendThrottled() {
  if (!Throttle) return;
  try {
    Throttle->SendAll();
  } catch (...) {
  }
}

void TkztIndy_IOHandler_IO::Close() {
  SendThrottled();
  // Sequentially consistent, as the arming thread marks Registered and then
  // reads this: at least one of the two sees the other, so a connection
  // closed here while it is first armed is never added to the set unseen.
  FDisconnected.store(true, std::memory_order_seq_cst);
  if (Registered.load(std::memory_order_seq_cst) && !Released()) {
    // Bytes still waiting to leave keep the sending side open: the engine
    // sees the end of input, and the release waits for them.
    if (TIdSocketHandle* binding = Binding()) {
      if (OutboxSize() > 0)
        binding->ShutdownRead();
      else
        binding->Shutdown();
    }
    ResumeNow();
    return;
  }
  if (FIOEngine) FIOEngine->SocketBeforeClose(this);
  ForgetWriteWatch();  // before the descriptor closes
  TIdIOHandlerSocket::Close();
}

}  // namespace kzt
