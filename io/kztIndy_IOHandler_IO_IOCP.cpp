#include "io/kztIndy_IOHandler_IO_IOCP.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "io/kztIndy_IOHandler_IO_Server.h"
#include "io/kztIndy_IO_Throttle.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/SysUtils.h"
#include "platform/VectorState.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

// Events one wait takes when several IO threads share the set: a thread
// holding many ready connections would leave the others idle meanwhile.
constexpr int kEventsPerWait = 16;
// With one IO thread every ready connection is its to serve anyway: a wait
// that takes them all saves a system call per 16 ready connections.
constexpr int kEventsPerWaitAlone = 256;
constexpr int kMaxAcceptBatch = 1024;
// How long accepting pauses when the process or the system is out of descriptors.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(20);
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kEdgeReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Bits that say the peer has ended or the socket failed: what follows the
// bytes a receive took is an end the pass must still see.
constexpr uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// Full sockets handled per wake-up of the write watch.
constexpr int kWritableBatch = 64;

}  // namespace

std::atomic<TkztIoArmingHook> kztArmingTestHook{nullptr};

// ---- TkztIndy_IO_Engine_IOCP_Base ----

TkztIndy_IO_Engine_IOCP_Base::~TkztIndy_IO_Engine_IOCP_Base() {
  WaitForLeftovers();
  Finalize();
}

bool TkztIndy_IO_Engine_IOCP_Base::EdgeTriggeredReads() const {
  return WorkOpThreads <= 0;
}

void TkztIndy_IO_Engine_IOCP_Base::DoInitialize() {
  FEdgeTriggered = EdgeTriggeredReads();
  // No connection is served and no thread waits: slots of connections a
  // former stop released are free again.
  FSlots.Reset();
  FEventsPerWait = GetThreads() == 1 ? kEventsPerWaitAlone : kEventsPerWait;
  FWakeOperation.State = ioShutdown;
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) throw EIdSocketError(errno);
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) {
    const int error = errno;
    ::close(FEpoll);
    FEpoll = -1;
    throw EIdSocketError(error);
  }
  // Level-triggered and never read: once written, every IO thread sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &FWakeOperation;
  int error = 0;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev) != 0) error = errno;
  if (error == 0) {
    try {
      FTimers = std::make_shared<TkztIndy_IO_Timers>();
      epoll_event timer{};
      timer.events = EPOLLIN | EPOLLONESHOT;
      timer.data.ptr = &FTimerOperation;
      if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FTimers->Handle(), &timer) != 0) error = errno;
      if (error == 0) {
        FWriteWatch = std::make_shared<TkztIndy_IO_WriteWatch>();
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLONESHOT;
        watch.data.ptr = &FWriteOperation;
        if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWriteWatch->Handle(), &watch) != 0) error = errno;
      }
    } catch (const EIdSocketError& e) {
      error = e.LastError ? e.LastError : EMFILE;
    }
  }
  if (error != 0) {
    if (FTimers) FTimers->Close();
    FTimers.reset();
    if (FWriteWatch) FWriteWatch->Close();
    FWriteWatch.reset();
    ::close(FWakeFd);
    ::close(FEpoll);
    FWakeFd = FEpoll = -1;
    throw EIdSocketError(error);
  }
}

void TkztIndy_IO_Engine_IOCP_Base::WakeThreadsToStop() {
  if (FWakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(FWakeFd, &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
}

void TkztIndy_IO_Engine_IOCP_Base::DoFinalize() {
  // Only after the threads are joined: none waits on the set any more.
  if (FTimers) FTimers->Close();
  FTimers.reset();
  if (FWriteWatch) FWriteWatch->Close();
  FWriteWatch.reset();
  if (FWakeFd >= 0) ::close(FWakeFd);
  if (FEpoll >= 0) ::close(FEpoll);
  FWakeFd = FEpoll = -1;
}

void TkztIndy_IO_Engine_IOCP_Base::ListenSocket(TkztIndy_IO_ListeningSocket* ASocket) {
  TIdSocketHandle* binding = ASocket->Socket();
  const int handle = binding->Handle();
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) throw EIdSocketError(errno);
  ASocket->Operation.State = ioAccept;
  ASocket->Operation.ListeningSocket = ASocket;
  ASocket->Operation.Handoff.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &ASocket->Operation;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, handle, &ev) != 0) throw EIdSocketError(errno);
}

void TkztIndy_IO_Engine_IOCP_Base::ArmListening(TkztIndy_IO_ListeningSocket* ASocket) {
  if (StopListening.load()) return;
  TIdSocketUse use(*ASocket->Socket());
  if (!use) return;  // closed: the server is stopping
  ASocket->Operation.Handoff.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &ASocket->Operation;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, ASocket->Socket()->Handle(), &ev) != 0)
    throw EIdSilentException(Format("Accept Error %d", errno));
}

bool TkztIndy_IO_Engine_IOCP_Base::CompletionLoopStep() {
  epoll_event events[kEventsPerWaitAlone];
  // The wait may sleep: switched out, the thread is cheaper without wide
  // vector registers in use.
  ShedWideVectorState();
  const int count = ::epoll_wait(FEpoll, events, FEventsPerWait, -1);
  if (count < 0) {
    if (errno == EINTR) return true;
    throw EIdSocketError(errno);
  }
  bool goOn = true;
  // The write watch and the timers may release connections: they come after
  // the connections' own events of this wait, which are then served first
  // (an event naming a connection released before it would only be dropped).
  bool timers = false;
  bool writable = false;
  for (int i = 0; i < count; ++i) {
    const uint64_t token = events[i].data.u64;
    if ((token & 1) != 0) {
      // A connection's event: it names a slot, served by the thread that claims it.
      if (StopListening.load()) continue;
      try {
        HandleConnectionEvent(token, events[i].events);
      } catch (const std::exception& e) {
        if (!kztEngineThreadAbandoned()) DoException(nullptr, e);
      }
      if (kztEngineThreadAbandoned()) return false;
      continue;
    }
    auto* operation = static_cast<TkztIoOperation*>(events[i].data.ptr);
    if (!operation) continue;
    operation->Handoff.load(std::memory_order_acquire);
    if (operation->State == ioShutdown) {
      goOn = false;
      continue;
    }
    if (operation == &FTimerOperation) {
      timers = true;
      continue;
    }
    if (operation == &FWriteOperation) {
      writable = true;
      continue;
    }
    // While stopping, events are dropped: the connections they belong to are
    // released by the server's shut-down once this thread has ended.
    if (StopListening.load()) continue;
    try {
      if (operation->State == ioAccept) HandleAccept(*operation);
    } catch (const std::exception& e) {
      // Reported, and the other events of this wait are still handled.
      if (!kztEngineThreadAbandoned()) DoException(nullptr, e);
    }
    // A stop gave up on this thread while an application handler held it:
    // the engine has stopped, and nothing of it is touched any more.
    if (kztEngineThreadAbandoned()) return false;
  }
  for (const bool isTimers : {false, true}) {
    if (!(isTimers ? timers : writable) || StopListening.load()) continue;
    try {
      if (isTimers)
        HandleTimers();
      else
        HandleWritable();
    } catch (const std::exception& e) {
      if (!kztEngineThreadAbandoned()) DoException(nullptr, e);
    }
    if (kztEngineThreadAbandoned()) return false;
  }
  return goOn;
}

void TkztIndy_IO_Engine_IOCP_Base::HandleAccept(TkztIoOperation& AOperation) {
  TkztIndy_IO_ListeningSocket* socket = AOperation.ListeningSocket;
  if (!socket) return;
  const int batch = std::clamp(GetThreads() * GetAcceptExMultiplier(), 1, kMaxAcceptBatch);
  int failure = 0;
  bool backOff = false;
  {
    TIdSocketUse use(*socket->Socket());
    if (!use) return;  // closed: the server is stopping
    const int listening = socket->Socket()->Handle();
    for (int i = 0; i < batch && !StopListening.load(); ++i) {
      const int handle = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (handle < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          backOff = true;
          break;
        }
        failure = error;
        break;
      }
      TkztIndy_IO_Connection connection = socket->NewConnection(handle);
      if (kztEngineThreadAbandoned()) return;  // held past a stop by the connect handler
      if (!connection.IOHandler) continue;
      StartDeadlines(socket, connection.IOHandler);
      // The connection's slot, owned by this thread until it is armed.
      const uint64_t slot = FSlots.Take(connection.IOHandler.get());
      connection.IOHandler->Slot.store(slot, std::memory_order_relaxed);
      if (slot != 0)
        PostWaitData(connection.IOHandler.get());
      else
        ReleaseConnection(connection.IOHandler.get());  // more connections than the table holds
    }
  }
  // Out of descriptors: the waiting peers stay queued, and accepting goes on
  // after a short pause instead of spinning on the same error.
  if (backOff) std::this_thread::sleep_for(kAcceptBackOff);
  ArmListening(socket);
  if (failure != 0) throw EIdSilentException(Format("Accept Error %d", failure));
}

void TkztIndy_IO_Engine_IOCP_Base::StartDeadlines(
    TkztIndy_IO_ListeningSocket* ASocket,
    const std::shared_ptr<TkztIndy_IOHandler_IO>& AIOHandler) {
  if (!FTimers) return;
  // No other thread knows the connection yet: it is armed after this.
  AIOHandler->TimerLink.Timers = FTimers;
  AIOHandler->TimerLink.Self = AIOHandler;
  AIOHandler->WriteWatch = FWriteWatch;
  const TkztIdServerIOHandlerIO* server = ASocket->IOHandler();
  if (server) AIOHandler->MaxOutbox = server->MaxOutbox.load(std::memory_order_relaxed);
  AIOHandler->StartDeadlines(server ? server->HeadTimeOut.load(std::memory_order_relaxed) : -1);
}

void TkztIndy_IO_Engine_IOCP_Base::HandleWritable() {
  epoll_event events[kWritableBatch];
  int count;
  do {
    count = ::epoll_wait(FWriteWatch->Handle(), events, kWritableBatch, 0);
  } while (count < 0 && errno == EINTR);
  // Armed again first: another IO thread takes the next sockets while this
  // one sends to these.
  FWriteOperation.Handoff.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &FWriteOperation;
  const bool armed = ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FWriteWatch->Handle(), &ev) == 0;
  const int error = errno;
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<TkztIndy_IOHandler_IO> handler = FWriteWatch->Find(events[i].data.u64);
    if (!handler || handler->Released()) continue;
    try {
      if (handler->SendOutbox()) ReleaseConnection(handler.get());
    } catch (const std::exception& e) {
      if (!kztEngineThreadAbandoned()) DoException(nullptr, e);
    }
    if (kztEngineThreadAbandoned()) return;
  }
  if (!armed && !StopListening.load())
    throw EIdSilentException(Format("Write Watch Error %d", error));
}

void TkztIndy_IO_Engine_IOCP_Base::HandleTimers() {
  std::vector<TkztIndy_IO_Timers::TDue> due = FTimers->TakeDue();
  // Armed again first: another IO thread takes the next deadline while this
  // one acts on these.
  FTimerOperation.Handoff.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &FTimerOperation;
  const bool armed = ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FTimers->Handle(), &ev) == 0;
  const int error = errno;
  for (const TkztIndy_IO_Timers::TDue& item : due) {
    std::shared_ptr<TkztIndy_IOHandler_IO> handler = item.Handler.lock();
    if (!handler || handler->Released()) continue;
    try {
      switch (item.Kind) {
        case itkHandshake:
        case itkHead:
        case itkIdle:
          handler->DeadlineDrop();
          break;
        case itkResume:
          PostWaitData(handler.get());
          break;
        case itkSend:
          if (handler->Throttle) handler->Throttle->SendDue();
          break;
        case itkWrite:
          if (handler->OutboxOverdue()) ReleaseConnection(handler.get());
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      // Reported; the other deadlines are still acted on.
      if (!kztEngineThreadAbandoned()) DoException(nullptr, e);
    }
    if (kztEngineThreadAbandoned()) return;
  }
  if (!armed && !StopListening.load()) throw EIdSilentException(Format("Timer Error %d", error));
}

bool TkztIndy_IO_Engine_IOCP_Base::HandleRead(TkztIoOperation& AOperation) {
  TkztIndy_IOHandler_IO* handler = AOperation.IOHandler;
  if (!handler || !handler->BindingAllocated()) return false;
  if (WorkOpThreads <= 0) return DoExecuteTask(handler);
  if (TkztIndy_IO_WorkOpThreads* pool = WorkOpPool()) pool->AddWorkOp(handler);
  return true;
}

void TkztIndy_IO_Engine_IOCP_Base::HandleConnectionEvent(uint64_t AToken, uint32_t AEvents) {
  // Claimed, the connection is this thread's until it is armed again or
  // released: no other thread releases it meanwhile, so it stays alive.
  if (FSlots.Claim(AToken, AEvents) != TkztIndy_IO_Slots::clOwned) return;
  TkztIndy_IOHandler_IO* handler = FSlots.Handler(AToken);
  if (!handler) return;
  handler->Operation.Events = AEvents;
  DispatchRead(handler->Operation);
}

void TkztIndy_IO_Engine_IOCP_Base::DispatchRead(TkztIoOperation& AOperation) {
  TkztIndy_IOHandler_IO* handler = AOperation.IOHandler;
  if (!handler || handler->ReleaseDeferred()) return;
  const bool goOn = HandleRead(AOperation);
  // Given up on by a stop while the pass ran: the server has released the
  // connection, and the engine is stopped.
  if (kztEngineThreadAbandoned()) return;
  if (!goOn) {
    ReleaseConnection(handler);
    return;
  }
  if (WorkOpThreads > 0) return;  // the work-operation thread decides after its pass
  TkztIndy_IO_Pending* pending = GetPending(handler);
  if (!pending || pending->WhatToDoNext(ioRead) == iomWaitData)
    PostWaitData(handler);
  else
    ReleaseConnection(handler);
}

void TkztIndy_IO_Engine_IOCP_Base::PostWaitData(TkztIndy_IOHandler_IO* AIOHandler) {
  if (!AIOHandler || AIOHandler->ReleaseDeferred()) return;
  // A throttled connection reads again when its resume deadline comes.
  if (AIOHandler->Throttle && AIOHandler->DeferRead()) return;
  const uint64_t slot = AIOHandler->Slot.load(std::memory_order_relaxed);
  if (FEdgeTriggered && !AIOHandler->Throttle && AIOHandler->SourceDrained() &&
      (AIOHandler->Operation.Events & kEndEvents) == 0 &&
      AIOHandler->Registered.load(std::memory_order_relaxed)) {
    // Still registered and the socket is empty: the next bytes raise an
    // edge by themselves, so nothing is armed, and the thread that takes
    // that edge claims the connection.
    // An event that also reported the peer's end (or a failure) is never
    // taken as drained: the end came with the bytes, raises no new edge, and
    // the re-arming below shows it again, so the next pass sees it.
    TkztIndy_IO_Pending* pending = GetPending(AIOHandler);
    if (pending) pending->AddState(ioRead);
    uint32_t noted = 0;
    if (FSlots.Leave(slot, noted)) return;
    // An event came while this thread served the connection: what it
    // announced may have come after the receive, so the socket is looked
    // at again by arming it below.
    if (pending) pending->RemoveState(ioRead);
    AIOHandler->Operation.Events |= noted;
  }
  // Keeps the connection (and with it this handler) alive to the end of this
  // call: once armed, another IO thread may run its last pass and release it
  // before this thread has left the socket's use.
  TIdYarn* yarn = GetYarn(AIOHandler);
  const std::shared_ptr<TIdTask> keep = yarn ? yarn->Task : nullptr;
  TkztIndy_IO_Pending* pending = GetPending(AIOHandler);
  if (pending && !pending->AddState(ioRead)) {
    // Armed already, or shutting down: this thread serves it no longer.
    FSlots.Free(slot);
    return;
  }
  bool armed = false;
  bool freed = false;
  int error = 0;
  {
    TIdSocketHandle* binding = AIOHandler->Binding();
    TIdSocketUse use(*binding);
    if (use && AIOHandler->BindingAllocated()) {
      // Marked before the call: from the moment the socket is armed another
      // IO thread may own the connection, and a close from elsewhere must only
      // shut the socket down so that the engine sees it.
      const TkztIoArmingHook hook = kztArmingTestHook.load(std::memory_order_acquire);
      if (hook) hook(*AIOHandler, false);
      const bool wasRegistered = AIOHandler->Registered.exchange(true, std::memory_order_seq_cst);
      if (hook) hook(*AIOHandler, true);
      if (!wasRegistered && AIOHandler->DisconnectedNow()) {
        // A close from another thread marks the connection disconnected and
        // then reads the mark above, both sequentially consistent as here:
        // at least one side sees the other. One that found the connection
        // unwatched has closed the socket, whose descriptor would leave the
        // set silently once this use ends; one that saw the mark has only
        // shut it down. Either way it is not added, and released below, once.
        AIOHandler->Registered.store(false);
      } else {
        AIOHandler->Operation.Handoff.fetch_add(1, std::memory_order_release);
        epoll_event ev{};
        // Edge-triggered: a modification looks at the socket again, so bytes
        // a pass left behind raise an event at once.
        // A throttled connection stays one-shot: while its read is held back,
        // arriving bytes must not start a pass.
        ev.events = FEdgeTriggered && !AIOHandler->Throttle ? kEdgeReadEvents : kReadEvents;
        ev.data.u64 = slot;
        // Let go first: once armed, the next event may be another thread's.
        FSlots.Free(slot);
        freed = true;
        armed = ::epoll_ctl(FEpoll, wasRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                            binding->Handle(), &ev) == 0;
        if (!armed) {
          error = errno;
          if (!wasRegistered) AIOHandler->Registered.store(false);
        }
      }
    }
  }
  if (armed) return;  // the handler may belong to another thread already: not touched again
  // An edge-triggered registration may have brought an event meanwhile: the
  // thread that claimed it serves the connection, and decides.
  if (freed && !FSlots.Reclaim(slot)) return;
  if (pending) pending->RemoveState(ioRead);
  // A connection that cannot be armed would never be served again.
  ReleaseConnection(AIOHandler);
  if (error != 0 && !StopListening.load())
    throw EIdSilentException(Format("DoHandleIOCP_WaitData %d", error));
}

void TkztIndy_IO_Engine_IOCP_Base::ReleaseConnection(TkztIndy_IOHandler_IO* AIOHandler) {
  if (!AIOHandler) return;
  // Events still on their way for it are dropped from now on.
  FSlots.End(AIOHandler->Slot.load(std::memory_order_relaxed));
  // Bytes still waiting in the outbox leave first: the write watch releases
  // the connection once they have (or once it is given up). Input is no
  // longer wanted meanwhile.
  const bool deferred = !StopListening.load() && AIOHandler->DeferReleaseUntilSent();
  if (FEdgeTriggered && AIOHandler->Registered.load(std::memory_order_relaxed)) {
    // An edge-triggered registration stays armed: it leaves the set before
    // the descriptor closes, so no later event (the descriptor may live on
    // in a forked child meanwhile) can name the freed connection.
    if (TIdSocketHandle* binding = AIOHandler->Binding()) {
      TIdSocketUse use(*binding);
      if (use && AIOHandler->BindingAllocated())
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, binding->Handle(), nullptr);
    }
  }
  if (deferred) return;  // the handler may be released by the write watch already
  // Given back once; events naming it were dropped since End, and the next
  // connection in the slot has a generation of its own.
  const uint64_t slot = AIOHandler->Slot.exchange(0, std::memory_order_acq_rel);
  try {
    auto* yarn = dynamic_cast<TIdYarnOfIO*>(GetYarn(AIOHandler));
    if (yarn && yarn->Scheduler()) {
      yarn->Scheduler()->ReleaseYarn(yarn);
    } else {
      AIOHandler->MarkReleased();
      AIOHandler->Close();
    }
  } catch (...) {
  }
  // After the descriptor has closed: nothing can raise an event for it now.
  if (slot != 0) FSlots.Give(slot);
}

void TkztIndy_IO_Engine_IOCP_Base::DoExecuteTaskDone(TIdThread*, TIdIOHandlerSocket* AIOHandler,
                                                     bool AResult) {
  auto* handler = dynamic_cast<TkztIndy_IOHandler_IO*>(AIOHandler);
  if (!handler) return;
  TkztIndy_IO_Pending* pending = GetPending(handler);
  const TkztIoMethod next = pending ? pending->WhatToDoNext(ioRead) : iomWaitData;
  if (next == iomWaitData && AResult)
    PostWaitData(handler);
  else
    ReleaseConnection(handler);
}

// ---- TkztIndy_IO_Engine_IOCP ----

TkztIndy_IO_Engine_IOCP::~TkztIndy_IO_Engine_IOCP() {
  // The threads call this class's overrides: they end before it goes, those
  // a stop left running included.
  WaitForLeftovers();
  Finalize();
}

bool TkztIndy_IO_Engine_IOCP::DoExecuteTask(TkztIndy_IOHandler_IO* AIOHandler) {
  return AIOHandler ? AIOHandler->ExecutePass() : false;
}

TIdYarn* TkztIndy_IO_Engine_IOCP::GetYarn(TkztIndy_IOHandler_IO* AIOHandler) {
  return AIOHandler ? AIOHandler->Yarn() : nullptr;
}

TkztIndy_IO_Pending* TkztIndy_IO_Engine_IOCP::GetPending(TkztIndy_IOHandler_IO* AIOHandler) {
  return AIOHandler ? &AIOHandler->Pending() : nullptr;
}

// ---- TkztIndy_IOHandler_IO_IOCP ----

void TkztIndy_IOHandler_IO_IOCP::AfterAccept() {
  timeval tv{};
  tv.tv_sec = ReadTimeoutSeconds();
  if (TIdSocketHandle* binding = Binding()) {
    TIdSocketUse use(*binding);
    if (use) ::setsockopt(binding->Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
}

void TkztIndy_IOHandler_IO_IOCP::Listen(TIdTCPServer* AServer, TIdSocketHandle* ASocket) {
  FServer = AServer;
  FListenSocket = ASocket;
}

ptrdiff_t TkztIndy_IOHandler_IO_IOCP::ReadDataFromSource(uint8_t* ABuffer, size_t ALength) {
  // One receive per pass: what is left in the socket arms the next pass.
  if (!FPendingRead.exchange(false, std::memory_order_acq_rel)) return -1;
  const ptrdiff_t received = Binding()->Recv(ABuffer, ALength);
  if (received < 0 || (received > 0 && static_cast<size_t>(received) < ALength))
    FSourceDrained.store(true, std::memory_order_release);
  return received;
}

void TkztIndy_IOHandler_IO_IOCP::WriteDataPairToTarget(const uint8_t* AFirst, size_t AFirstLength,
                                                       const uint8_t* ASecond,
                                                       size_t ASecondLength) {
  if (AFirstLength + ASecondLength <= IdJoinedSendSize) {
    uint8_t joined[IdJoinedSendSize];
    // An empty part may come without an area (an empty DATA frame's payload).
    if (AFirstLength) std::memcpy(joined, AFirst, AFirstLength);
    if (ASecondLength) std::memcpy(joined + AFirstLength, ASecond, ASecondLength);
    SendOrQueue(joined, AFirstLength + ASecondLength, nullptr, 0);
    return;
  }
  SendOrQueue(AFirst, AFirstLength, ASecond, ASecondLength);
}

void TkztIndy_IOHandler_IO_IOCP::WriteDataToTarget(const uint8_t* AData, size_t ALength) {
  SendOrQueue(AData, ALength, nullptr, 0);
}

}  // namespace kzt
