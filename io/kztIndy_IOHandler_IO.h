// The IO handler of a connection served by the event engine. A pass of the
// connection's task runs only when the engine has seen input; the handler then
// allows exactly one receive and never waits: Readable answers at once.
// Writes go straight to the non-blocking socket; what a full socket does not
// take waits in the connection's outbox and leaves when the engine sees the
// socket writable again, so no writer ever waits for a peer. A peer that
// takes nothing for the writers' bound, or whose outbox would grow past its
// limit, loses its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "io/kztIndy_IOHandler_IO_Classes.h"
#include "io/kztIndy_IO_Timers.h"
#include "platform/net/IdIOHandler.h"

namespace kzt {

class TIdSocketHandle;
class TIdTCPServer;
class TIdYarn;
class TIdYarnOfIO;
class TkztIndy_IO_Engine;
class TkztIndy_IO_Throttle;
class TkztIndy_IOHandler_IO;

// Bytes an outbox may hold by default: the largest message a server reads
// by default can be echoed to a peer that reads slowly.
constexpr size_t kztDefaultMaxOutbox = size_t(64) << 20;

// The engine's watch on sockets whose outbox waits for room: a second epoll
// set, itself in the engine's set, where each such socket is armed one-shot
// for output. Events carry a token, never a pointer, so an event taken after
// its connection went finds nothing. Shared by the engine and its connections.
class TkztIndy_IO_WriteWatch {
 public:
  // Makes the set; raises the socket error when the system refuses.
  TkztIndy_IO_WriteWatch();
  ~TkztIndy_IO_WriteWatch();
  TkztIndy_IO_WriteWatch(const TkztIndy_IO_WriteWatch&) = delete;
  TkztIndy_IO_WriteWatch& operator=(const TkztIndy_IO_WriteWatch&) = delete;

  int Handle() const { return FHandle; }
  // Arms ASocket of AHandler for output, one-shot; the first arming adds it
  // (with a new token). False when the set refuses or is closed.
  bool Arm(TkztIndy_IOHandler_IO& AHandler, int ASocket, uint64_t& AToken);
  // Takes ASocket out of the set before its descriptor closes.
  void Forget(int ASocket, uint64_t& AToken);
  // The connection a token names, if it is still there.
  std::shared_ptr<TkztIndy_IOHandler_IO> Find(uint64_t AToken);
  // Closes the set once no thread waits on it any more.
  void Close();

 private:
  std::mutex FLock;  // guards FHandlers, FNext, FHandle
  std::unordered_map<uint64_t, std::weak_ptr<TkztIndy_IOHandler_IO>> FHandlers;
  uint64_t FNext = 1;
  int FHandle = -1;
};

class TkztIndy_IOHandler_IO : public TIdIOHandlerSocket {
 public:
  explicit TkztIndy_IOHandler_IO(TIdYarn* AYarn);
  ~TkztIndy_IOHandler_IO() override;
  // An engine pass never waits for a peer: a refused body is drained only
  // on a connection's own thread.
  void DrainBeforeClose(int AReadTimeOutMS, size_t AMaxBytes) override {
    if (!Registered.load(std::memory_order_acquire))
      TIdIOHandlerSocket::DrainBeforeClose(AReadTimeOutMS, AMaxBytes);
  }

  bool Accepted() const { return FAccepted; }
  // The connection is known to be gone; never cleared.
  bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
  // The same, read sequentially consistent: what the arming thread reads just
  // after marking the connection registered (see Close).
  bool DisconnectedNow() const { return FDisconnected.load(std::memory_order_seq_cst); }
  int ReadTimeoutSeconds() const { return FReadTimeout; }
  TIdYarn* Yarn() const { return FYarn; }
  int Socket() const { return FSocket; }
  void SetSocket(int AHandle) { FSocket = AHandle; }
  TIdSocketHandle* ListenSocket() const { return FListenSocket; }
  TIdTCPServer* Server() const { return FServer; }
  TkztIndy_IO_Pending& Pending();
  std::string Guid();

  bool GetIO() const;
  void SetIO(bool AValue);

  // Takes the accepted descriptor Socket(); false when it is not valid.
  bool Accept();
  virtual bool AcceptSocket();
  virtual void AfterAccept() {}
  virtual void Listen(TIdTCPServer* AServer, TIdSocketHandle* ASocket) = 0;

  // One pass of the connection's task: true while the connection goes on.
  // Errors end the pass with false; silent ones unreported, others reported
  // through the task.
  virtual bool ExecuteTask();
  // ExecuteTask with the connection held to its end: a stop that gives up
  // on a long pass releases the connection meanwhile. The engine's entry.
  bool ExecutePass();
  // A pass is running and the socket may still be read once.
  bool SourceIsAvailable() const { return FPendingRead.load(std::memory_order_acquire); }
  // The last pass's receive left nothing in the socket: an edge-triggered
  // registration raises a new event for the next bytes.
  bool SourceDrained() const { return FSourceDrained.load(std::memory_order_acquire); }

  bool Opened() const override;
  // From another thread while the engine watches the socket, closing only
  // shuts the socket down: the engine sees it, runs a last pass and releases
  // the connection, which closes the descriptor. A close that meets the
  // connection's first arming is seen by the arming thread, which then
  // releases it instead of arming it.
  void Close() override;

  // Engine side. Operation is this connection's entry in the epoll set;
  // Registered says it was added there (written only by the thread that owns
  // the connection's current step; Close reads it from any thread).
  TkztIoOperation Operation;
  std::atomic<bool> Registered{false};
  // Milliseconds the connection's own writes may wait in its outbox without
  // progress when neither the socket's send time-out nor WriteTimeout says
  // otherwise (other threads' writes: ForeignWriteTimeout when set).
  int WriteTimeOut = 30000;
  // The slot the engine's events name (its table's token; 0 without one):
  // set by the accepting thread before the connection is first armed,
  // cleared once by the release that gives it back.
  std::atomic<uint64_t> Slot{0};
  // Set when the connection is being released: from then on Close closes.
  void MarkReleased() { FReleased.store(true, std::memory_order_release); }
  bool Released() const { return FReleased.load(std::memory_order_acquire); }

  // Most bytes the outbox holds; a write that would pass it drops the
  // connection and raises.
  size_t MaxOutbox = kztDefaultMaxOutbox;
  // The engine's watch for full sockets (set with the timers; without it a
  // full socket is waited on in the write, up to the bound).
  std::shared_ptr<TkztIndy_IO_WriteWatch> WriteWatch;
  // Bytes waiting in the outbox.
  size_t OutboxSize() const { return FOutSize.load(std::memory_order_acquire); }
  // The socket is writable again: what waits leaves. True when the release
  // the engine put off until the outbox emptied is now due.
  bool SendOutbox();
  // The outbox deadline has passed: a connection that made no progress for
  // its bound is dropped. True as for SendOutbox.
  bool OutboxOverdue();
  // Called by the engine instead of releasing: true when bytes still wait to
  // leave, in which case the release is put off until they have left (or the
  // connection is given up).
  bool DeferReleaseUntilSent();
  bool ReleaseDeferred() const { return FReleaseWhenSent.load(std::memory_order_acquire); }
  // The most bytes the outbox has held at once.
  size_t OutboxPeak() const { return FOutPeak.load(std::memory_order_relaxed); }
  // A producer pauses while more than AMark bytes wait (OutputAboveMark) and
  // goes on from AHook, which SendOutbox calls once they have fallen to it.
  void SetDrainHook(size_t AMark, std::function<void()> AHook) override;
  bool OutputAboveMark() override;

  // Deadlines on the engine's timers (nothing happens without them).
  TkztIndy_IO_TimerLink TimerLink;
  void SetDeadline(TkztIoTimerKind AKind, int AMilliseconds);
  void SetDeadlineAt(TkztIoTimerKind AKind, TkztIndy_IO_Timers::Clock::time_point ADue);
  void CancelDeadline(TkztIoTimerKind AKind);
  void CancelDeadlines();
  // A read the throttle holds back is armed now, so that an end is seen:
  // only while its resume deadline is still set (the timer that took it
  // arms the read itself).
  void ResumeNow();
  // The engine has taken the connection on: the deadlines that run from
  // accept start here. AHeadTimeOut: milliseconds for the first request's
  // head, negative for none.
  virtual void StartDeadlines(int AHeadTimeOut);
  // A deadline that drops the connection has passed: the socket is shut
  // down, so the engine runs a last pass that sees the end and releases it.
  void DeadlineDrop();

  // The connection's throttle, which registers itself when it is connected
  // (before the connection is first armed); owned by the intercept chain.
  TkztIndy_IO_Throttle* Throttle = nullptr;
  // True when the throttle holds the next read back: it is armed later, by
  // the resume deadline this sets.
  bool DeferRead();
  // What the throttle still holds leaves before a close (ahead of a TLS
  // close_notify): closing never loses what was written.
  void SendThrottled();
  // Bytes the throttle queued, out now past the intercepts.
  void WriteQueued(const uint8_t* AData, size_t ALength) { WriteDataToTarget(AData, ALength); }

 protected:
  bool Readable(int ATimeoutMS) override;

  // Sends AData (two pieces: ASecond may be empty) in order after what waits
  // in the outbox; what the socket does not take is queued.
  void SendOrQueue(const uint8_t* AFirst, size_t AFirstLength, const uint8_t* ASecond,
                   size_t ASecondLength);

  std::atomic<bool> FPendingRead{false};
  std::atomic<bool> FSourceDrained{false};     // cleared as each pass starts
  std::atomic<std::thread::id> FPassThread{};  // the thread running a pass, while one runs
  TkztIndy_IO_Engine* FIOEngine = nullptr;     // told before the socket closes; nothing sets it

 private:
  // The small fields first and together, leaving no gaps: every idle
  // connection holds them.
  bool FAccepted = false;  // set once by the accepting thread
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FReleased{false};
  bool FIO = false;
  const int FReadTimeout = 10;  // seconds
  TIdYarn* const FYarn;
  TIdYarnOfIO* const FYarnOfIO;  // FYarn when it is the engine's kind, found once
  TIdSocketHandle* FListenSocket = nullptr;
  TIdTCPServer* FServer = nullptr;
  int FSocket = -1;
  // Milliseconds without progress the waiting bytes may take; guarded by
  // FOutLock, with the outbox below.
  int FOutBound = 0;
  // Every served connection asks for its counters on each pass: they live in
  // the handler and take no lock.
  TkztIndy_IO_Pending FPending;
  // The milliseconds the calling writer's bytes may wait without progress.
  int WriterBound(int AHandle);
  // Appends to the outbox (caller holds FOutLock); past MaxOutbox the
  // connection is given up and this raises.
  void QueueLocked(int AHandle, const uint8_t* AData, size_t ALength, int ABound);
  // Gives the connection up: the outbox is emptied and the socket shut down,
  // so the engine ends it. Caller holds FOutLock.
  void FailOutboxLocked();
  // Whether a put-off release is due now; caller holds FOutLock.
  bool TakeDeferredReleaseLocked();
  // SendOutbox's sending; true as for SendOutbox.
  bool SendWaiting();
  // Waits in the write for room, up to the bound (no engine watch).
  void WaitWritable(int AHandle);
  void ForgetWriteWatch();

  // Guards FOutbox, FOutHead, FOutBound, FOutProgress, FOutFailed, FWatchToken,
  // FDrainMark, FDrainHook and FDrainWanted.
  std::mutex FOutLock;
  TIdBytes FOutbox;
  size_t FOutHead = 0;                                 // bytes of FOutbox already sent
  std::chrono::steady_clock::time_point FOutProgress;  // last progress (or first queueing)
  uint64_t FWatchToken = 0;                            // in WriteWatch while non-zero
  std::atomic<size_t> FOutSize{0};
  std::atomic<size_t> FOutPeak{0};    // written under FOutLock
  std::atomic<size_t> FDrainMark{0};  // written under FOutLock
  std::function<void()> FDrainHook;
  std::string FGuid;  // written once under FGuidOnce, read-only afterwards
  std::once_flag FGuidOnce;
  bool FOutFailed = false;    // given up: nothing more is written
  bool FDrainWanted = false;  // a producer paused above FDrainMark waits for the hook
  std::atomic<bool> FReleaseWhenSent{false};

  friend class TkztIndy_IOHandler_IO_IOCP;
};

}  // namespace kzt
