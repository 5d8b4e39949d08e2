// The event engine on epoll, and the plain-TCP IO handler it serves.
//
// Every socket sits in one epoll set. A listening socket is armed one-shot for
// input (a batch of accepts, then armed again). A connection's entry names
// its slot in the engine's table (TkztIndy_IO_Slots), never the connection:
// the thread that takes an event claims the slot and serves the connection
// until it arms it again or releases it; an event taken while another thread
// serves it is noted, and the owner looks at the socket again as it lets go.
// So a connection has at most one pass running, only its owner arms or
// releases it, and an event taken late for a released connection is dropped.
// Without work-operation threads a connection stays registered
// edge-triggered: after a pass whose receive emptied the socket nothing is
// armed again (new bytes raise a new edge, which any IO thread may take), and
// only a pass that may have left bytes behind, or saw a note, re-arms. Such a
// connection leaves the set before its descriptor closes. With
// work-operation threads (and for TLS, and a throttled connection, so that
// bytes arriving while its read is held back start no pass) a connection is
// armed one-shot, for input or a hang-up, once per pass.
// An eventfd in the set wakes every IO thread when the engine stops, and the
// engine's timers (a timerfd, one-shot like the rest) bring the deadlines.
#pragma once

#include <atomic>
#include <memory>

#include "io/kztIndy_IOHandler_IO.h"
#include "io/kztIndy_IOHandler_IO_Classes.h"
#include "io/kztIndy_IOHandler_IO_Engine.h"

namespace kzt {

class TIdYarn;

// A seam for tests, null unless a test sets it: called on the thread that
// arms a connection, with its socket in use, just before the connection is
// marked registered (AMarked false) and just after (AMarked true), so that a
// test can run a close from another thread at exactly those points.
using TkztIoArmingHook = void (*)(TkztIndy_IOHandler_IO& AIOHandler, bool AMarked);
extern std::atomic<TkztIoArmingHook> kztArmingTestHook;

class TkztIndy_IO_Engine_IOCP_Base : public TkztIndy_IO_Engine {
 public:
  ~TkztIndy_IO_Engine_IOCP_Base() override;

  // Accepts taken per listening-socket event: Threads x AcceptExMultiplier.
  int GetAcceptExMultiplier() const { return FAcceptExMultiplier <= 0 ? 1 : FAcceptExMultiplier; }
  void SetAcceptExMultiplier(int AValue) { FAcceptExMultiplier = AValue; }
  // Milliseconds a stop waits for the threads' passes; 0 reads as 100000,
  // a negative value waits without bound.
  int GetTimeOut() const { return FTimeOut == 0 ? 100000 : FTimeOut; }
  void SetTimeOut(int AValue) { FTimeOut = AValue; }
  int CompletionPort() const { return FEpoll; }
  // Connections stay registered edge-triggered (decided when the engine starts).
  bool EdgeTriggered() const { return FEdgeTriggered; }

  void ListenSocket(TkztIndy_IO_ListeningSocket* ASocket) override;
  void SocketBeforeClose(TIdIOHandlerSocket*) override {}
  void DoExecuteTaskDone(TIdThread* ASender, TIdIOHandlerSocket* AIOHandler, bool AResult) override;

  // Steps of one event, public for the engine's tests.
  void HandleAccept(TkztIoOperation& AOperation);
  // False when the connection is to be released.
  bool HandleRead(TkztIoOperation& AOperation);
  // Arms the connection for its next input; a connection that cannot be
  // armed is released.
  void PostWaitData(TkztIndy_IOHandler_IO* AIOHandler);
  // Frees the connection's yarn (its disconnect handling runs) exactly once.
  void ReleaseConnection(TkztIndy_IOHandler_IO* AIOHandler);
  // Acts on the deadlines that are due, after arming the timers for the next.
  void HandleTimers();
  // Sends what waits in the outboxes of the sockets that became writable.
  void HandleWritable();
  // The deadlines of the connections (made by Initialize).
  TkztIndy_IO_Timers* Timers() const { return FTimers.get(); }

 protected:
  virtual bool DoExecuteTask(TkztIndy_IOHandler_IO* AIOHandler) = 0;
  virtual TIdYarn* GetYarn(TkztIndy_IOHandler_IO* AIOHandler) = 0;
  virtual TkztIndy_IO_Pending* GetPending(TkztIndy_IOHandler_IO* AIOHandler) = 0;

  // Whether connections may stay registered edge-triggered: only when every
  // pass runs on an IO thread (no work-operation threads) and a drained
  // socket is known as such.
  virtual bool EdgeTriggeredReads() const;

  void DoInitialize() override;
  void DoFinalize() override;
  void WakeThreadsToStop() override;
  bool CompletionLoopStep() override;
  int StopTimeOut() const override { return GetTimeOut(); }

 private:
  // A connection's event: served when this thread claims its slot.
  void HandleConnectionEvent(uint64_t AToken, uint32_t AEvents);
  void DispatchRead(TkztIoOperation& AOperation);
  void ArmListening(TkztIndy_IO_ListeningSocket* ASocket);
  // Gives a new connection its link to the timers and starts its deadlines.
  void StartDeadlines(TkztIndy_IO_ListeningSocket* ASocket,
                      const std::shared_ptr<TkztIndy_IOHandler_IO>& AIOHandler);

  int FAcceptExMultiplier = 0;
  int FTimeOut = 0;
  int FEpoll = -1;   // set by DoInitialize, closed by DoFinalize after the threads are joined
  int FWakeFd = -1;  // an eventfd, readable once the engine stops
  bool FEdgeTriggered = false;     // set by DoInitialize, before the threads start
  int FEventsPerWait = 16;         // set by DoInitialize, before the threads start
  TkztIoOperation FWakeOperation;  // its State is ioShutdown
  // Made by DoInitialize, closed by DoFinalize; connections share it, so a
  // cancel after the engine has gone still finds it.
  std::shared_ptr<TkztIndy_IO_Timers> FTimers;
  TkztIoOperation FTimerOperation;  // told apart by its address
  // Made by DoInitialize, closed by DoFinalize; shared with the connections.
  std::shared_ptr<TkztIndy_IO_WriteWatch> FWriteWatch;
  TkztIoOperation FWriteOperation;  // told apart by its address
  // What the connections' events name; lives as long as the engine, so an
  // event taken late never names freed memory.
  TkztIndy_IO_Slots FSlots;
};

class TkztIndy_IO_Engine_IOCP : public TkztIndy_IO_Engine_IOCP_Base {
 public:
  ~TkztIndy_IO_Engine_IOCP() override;

 protected:
  bool DoExecuteTask(TkztIndy_IOHandler_IO* AIOHandler) override;
  TIdYarn* GetYarn(TkztIndy_IOHandler_IO* AIOHandler) override;
  TkztIndy_IO_Pending* GetPending(TkztIndy_IOHandler_IO* AIOHandler) override;
};

class TkztIndy_IOHandler_IO_IOCP : public TkztIndy_IOHandler_IO {
 public:
  using TkztIndy_IOHandler_IO::TkztIndy_IOHandler_IO;

  void AfterAccept() override;
  void Listen(TIdTCPServer* AServer, TIdSocketHandle* ASocket) override;

 protected:
  // The one receive of a pass: bytes read, 0 at end of stream, -1 when
  // nothing is waiting or the pass has read already. A receive that found
  // nothing or less than it had room for marks the socket drained.
  ptrdiff_t ReadDataFromSource(uint8_t* ABuffer, size_t ALength) override;
  // What the socket does not take at once waits in the outbox (the write
  // never waits); a connection given up raises.
  void WriteDataToTarget(const uint8_t* AData, size_t ALength) override;
  // A frame's head and payload in one gathered send; what the socket does
  // not take at once waits in the outbox.
  void WriteDataPairToTarget(const uint8_t* AFirst, size_t AFirstLength, const uint8_t* ASecond,
                             size_t ASecondLength) override;
  // The plain socket's bytes are the connection's bytes.
  bool CanReceiveInto() const override { return true; }
};

}  // namespace kzt
