// The socket layer's TCP client with a lock of its own and a companion thread
// that watches the socket and calls back when input is waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/kztBase_Classes.h"
#include "core/kztWebSocket_Classes_SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/net/IdGlobal.h"
#include "platform/net/IdTCPClient.h"

namespace kzt {

// tcpmDefault: one read thread per connection, ended at disconnect.
// tcpmCommands: one read thread for the client's life; reading pauses
// between connections.
enum TkztTCPMode { tcpmDefault, tcpmCommands };

using TkztReadThreadExceptionEvent = std::function<void(const Exception& aException)>;

class TkztIdTCPClient;

// Watches its client's socket. Each pass raises OnReadThread, waits up to
// 10 ms for input (under the client's lock) and, when input is buffered,
// raises OnReadMessage (without the lock). A failed pass is reported through
// OnReadException and then ends the thread (tcpmDefault) or pauses reading
// (tcpmCommands).
class TkztTCPReadThread : public TkztIdThread {
 public:
  TkztTCPReadThread(TkztIdTCPClient* AClient, TkztTCPMode AMode);
  ~TkztTCPReadThread() override;

  // Whether a pass reads.
  std::atomic<bool> ReadSocket{false};
  // Set before Start.
  TIdNotifyEvent OnReadMessage;
  TIdNotifyEvent OnReadThread;
  TkztReadThreadExceptionEvent OnReadException;
  const TkztTCPMode TCPMode;

  // True once the first pass has begun.
  bool Executed() const { return FExecuted.load(std::memory_order_acquire); }
  TkztIdTCPClient* Client() const { return FClient.load(std::memory_order_acquire); }

  // Switches reading off and, unless called on this thread, waits until a
  // pass that was reading has left the socket and its handler.
  void PauseReading();

 protected:
  void Run() override;
  virtual void DoReadMessage();
  virtual void DoReadException(const Exception& AException);

 private:
  friend class TkztIdTCPClient;
  // The client lets go of the thread: no handler is raised after this.
  // Called after the thread has ended, or on the thread itself.
  void Detach() { FClient.store(nullptr, std::memory_order_release); }
  void HandleFailure(const Exception& AException);
  void SetReading(bool AValue);

  std::atomic<TkztIdTCPClient*> FClient;
  std::atomic<bool> FExecuted{false};
  std::mutex FPassLock;               // guards FReading
  std::condition_variable FPassIdle;  // FReading dropped to false
  bool FReading = false;              // a pass is in its reading steps
};

class TkztIdTCPClient : public TIdTCPClient {
 public:
  TkztIdTCPClient();
  // Stops and joins the read thread (or, on the read thread itself, lets it
  // free itself once the running handler returns), then disconnects.
  // A descendant that overrides the virtual operations calls
  // ReleaseReadThread() first in its own destructor, so the thread never
  // calls into a half-destroyed object.
  ~TkztIdTCPClient() override;

  // Raised on the read thread: every pass; when input is waiting; when a
  // pass fails (a graceful close by the peer arrives as
  // EIdConnClosedGracefully, a silent exception).
  TIdNotifyEvent OnThread;
  TIdNotifyEvent OnRead;
  TkztReadThreadExceptionEvent OnReadException;
  // Copied into the read thread when it is made; set before the first connect.
  TkztTCPMode TCPMode = tcpmDefault;

  // The read thread, made on first use. Owned by the client.
  TkztTCPReadThread* GetTCPRead();

  // Safe from any thread, the read thread's handlers included.
  void Connect() override;
  using TIdTCPClient::Connect;
  void Disconnect(bool ANotifyPeer = true) override;
  // Holds the client's lock, so it may wait for the read thread's current
  // wait for input (at most about 10 ms).
  bool Connected() override;

  void EnterCS() { Lock(); }
  void LeaveCS() { Unlock(); }

 protected:
  virtual void DoThread();
  virtual void DoRead();
  virtual void DoReadException(const Exception& AException);
  virtual void Lock() { FCS.Acquire(); }
  virtual void Unlock() { FCS.Release(); }
  // Makes the read thread object (not started); a hook for tests and
  // descendants.
  virtual std::unique_ptr<TkztTCPReadThread> NewReadThread();
  // Stops the read thread for good (no new one is made afterwards) and
  // waits for it, unless called on it.
  void ReleaseReadThread();

 private:
  friend class TkztTCPReadThread;
  // The read thread, made and started when there is none.
  std::shared_ptr<TkztTCPReadThread> ReadThread();
  std::shared_ptr<TkztTCPReadThread> CurrentReadThread();
  std::shared_ptr<TkztTCPReadThread> TakeReadThread();
  // Terminates the thread, waits for it unless this is the thread itself,
  // and lets it go.
  static void StopReadThread(std::shared_ptr<TkztTCPReadThread> AThread);

  // Held by the read thread while it waits for input and by Connected.
  TkztCriticalSection FCS;
  std::mutex FThreadLock;  // guards FTCPRead and FDestroying
  std::shared_ptr<TkztTCPReadThread> FTCPRead;
  bool FDestroying = false;  // no read thread is made any more
};

}  // namespace kzt
