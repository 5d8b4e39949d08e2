// The IO handler of a connection served by the event engine. A pass of the
// connection's task runs only when the engine has seen input; the handler then
// allows exactly one receive and never waits: Readable answers at once.
// Writes go straight to the non-blocking socket; when the socket is full the
// writer waits for room, bounded by the write time-out, and a peer that does
// not read within it loses its connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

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

class TkztIndy_IOHandler_IO : public TIdIOHandlerSocket {
 public:
  explicit TkztIndy_IOHandler_IO(TIdYarn* AYarn);
  ~TkztIndy_IOHandler_IO() override;

  bool Accepted() const { return FAccepted; }
  // The connection is known to be gone; never cleared.
  bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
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
  // A pass is running and the socket may still be read once.
  bool SourceIsAvailable() const { return FPendingRead.load(std::memory_order_acquire); }
  // The last pass's receive left nothing in the socket: an edge-triggered
  // registration raises a new event for the next bytes.
  bool SourceDrained() const { return FSourceDrained.load(std::memory_order_acquire); }

  bool Opened() const override;
  // From another thread while the engine watches the socket, closing only
  // shuts the socket down: the engine sees it, runs a last pass and releases
  // the connection, which closes the descriptor.
  void Close() override;

  // Engine side. Operation is this connection's entry in the epoll set;
  // Registered says it was added there (touched only by the thread that owns
  // the connection's current step).
  TkztIoOperation Operation;
  std::atomic<bool> Registered{false};
  // Set when the connection is being released: from then on Close closes.
  void MarkReleased() { FReleased.store(true, std::memory_order_release); }
  bool Released() const { return FReleased.load(std::memory_order_acquire); }

  // Milliseconds a write waits for room in a full socket when the socket
  // carries no send time-out of its own.
  int WriteTimeOut = 30000;

  // Deadlines on the engine's timers (nothing happens without them).
  TkztIndy_IO_TimerLink TimerLink;
  void SetDeadline(TkztIoTimerKind AKind, int AMilliseconds);
  void SetDeadlineAt(TkztIoTimerKind AKind, TkztIndy_IO_Timers::Clock::time_point ADue);
  void CancelDeadline(TkztIoTimerKind AKind);
  void CancelDeadlines();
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

  std::atomic<bool> FPendingRead{false};
  std::atomic<bool> FSourceDrained{false};  // cleared as each pass starts
  TkztIndy_IO_Engine* FIOEngine = nullptr;  // told before the socket closes; nothing sets it

 private:
  bool FAccepted = false;  // set once by the accepting thread
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FReleased{false};
  const int FReadTimeout = 10;  // seconds
  TIdYarn* const FYarn;
  TIdYarnOfIO* const FYarnOfIO;  // FYarn when it is the engine's kind, found once
  int FSocket = -1;
  bool FIO = false;
  TIdSocketHandle* FListenSocket = nullptr;
  TIdTCPServer* FServer = nullptr;
  // Every served connection asks for its counters on each pass: they live in
  // the handler and take no lock.
  TkztIndy_IO_Pending FPending;
  std::once_flag FGuidOnce;
  std::string FGuid;  // written once under FGuidOnce, read-only afterwards

  friend class TkztIndy_IOHandler_IO_IOCP;
};

}  // namespace kzt
