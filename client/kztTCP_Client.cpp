#include "client/kztTCP_Client.h"

#include <utility>

#include "platform/net/IdExceptions.h"

namespace kzt {

namespace {

// Marks a pass as reading for as long as it is in scope.
class TReadingScope {
 public:
  explicit TReadingScope(std::function<void(bool)> ASet) : FSet(std::move(ASet)) {}
  ~TReadingScope() { FSet(false); }
  TReadingScope(const TReadingScope&) = delete;
  TReadingScope& operator=(const TReadingScope&) = delete;

 private:
  std::function<void(bool)> FSet;
};

}  // namespace

// --- TkztTCPReadThread ---

TkztTCPReadThread::TkztTCPReadThread(TkztIdTCPClient* AClient, TkztTCPMode AMode)
    : TkztIdThread(true), TCPMode(AMode), FClient(AClient) {}

TkztTCPReadThread::~TkztTCPReadThread() {
  if (!IsCurrentThread()) TerminateAndWaitFor();
}

void TkztTCPReadThread::SetReading(bool AValue) {
  std::lock_guard<std::mutex> lock(FPassLock);
  FReading = AValue;
  if (!AValue) FPassIdle.notify_all();
}

void TkztTCPReadThread::PauseReading() {
  std::unique_lock<std::mutex> lock(FPassLock);
  ReadSocket.store(false);
  if (IsCurrentThread()) return;
  FPassIdle.wait(lock, [this] { return !FReading; });
}

void TkztTCPReadThread::Run() {
  TkztIdThread::Run();
  FExecuted.store(true, std::memory_order_release);
  try {
    TkztIdTCPClient* client = Client();
    if (!client) return;
    if (!Terminated() && OnReadThread) OnReadThread();
    // Once stopped, the pass leaves the client alone: the handler may have
    // disconnected or freed it.
    if (Terminated()) return;
    bool reading;
    {
      // ReadSocket is tested under the pass lock, so PauseReading either
      // sees this pass as reading or this pass sees reading switched off.
      std::lock_guard<std::mutex> lock(FPassLock);
      reading = ReadSocket.load();
      FReading = reading;
    }
    if (!reading) {
      WaitForTerminate(1);
      return;
    }
    TReadingScope readingScope([this](bool AValue) { SetReading(AValue); });
    // A local reference: a handler may free the client, never the handler.
    std::shared_ptr<TIdIOHandler> io = client->IOHandler;
    if (!Terminated() && io && io->InputBufferIsEmpty()) {
      client->Lock();
      try {
        io->CheckForDataOnSource(10);
      } catch (...) {
        client->Unlock();
        throw;
      }
      client->Unlock();
    }
    if (!Terminated() && io && !io->InputBufferIsEmpty()) DoReadMessage();
    // A handler that disconnected has stopped the thread or paused reading;
    // checking the connection it closed on purpose would only report that.
    if (Terminated() || !ReadSocket.load()) return;
    if (io) client->CheckForDisconnect(true, false);
  } catch (const EIdSilentException& e) {
    HandleFailure(e);
    if (TCPMode == tcpmDefault) throw;  // ends the thread
  } catch (const Exception& e) {
    HandleFailure(e);
  } catch (const std::exception& e) {
    HandleFailure(Exception(e.what()));
  }
}

void TkztTCPReadThread::HandleFailure(const Exception& AException) {
  if (TCPMode == tcpmCommands)
    ReadSocket.store(false);
  else if (!Terminated())
    Terminate();
  DoReadException(AException);
}

void TkztTCPReadThread::DoReadMessage() {
  if (!Client() || !OnReadMessage) return;
  SetIsExecuting(true);
  try {
    OnReadMessage();
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TkztTCPReadThread::DoReadException(const Exception& AException) {
  if (!Client() || !OnReadException) return;
  SetIsExecuting(true);
  try {
    OnReadException(AException);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

// --- TkztIdTCPClient ---

TkztIdTCPClient::TkztIdTCPClient() = default;

TkztIdTCPClient::~TkztIdTCPClient() {
  ReleaseReadThread();
  // The inherited destructor disconnects.
}

void TkztIdTCPClient::ReleaseReadThread() {
  std::shared_ptr<TkztTCPReadThread> thread;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    FDestroying = true;
    thread = std::exchange(FTCPRead, nullptr);
  }
  StopReadThread(std::move(thread));
}

std::unique_ptr<TkztTCPReadThread> TkztIdTCPClient::NewReadThread() {
  return std::make_unique<TkztTCPReadThread>(this, TCPMode);
}

std::shared_ptr<TkztTCPReadThread> TkztIdTCPClient::ReadThread() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (FTCPRead) return FTCPRead;
  if (FDestroying) throw EIdException("The client is being destroyed.");
  // The last reference may go on the read thread itself (from inside one of
  // its handlers); kztFreeThread then lets the thread free itself.
  std::shared_ptr<TkztTCPReadThread> thread(NewReadThread().release(), [](TkztTCPReadThread* p) {
    std::unique_ptr<TkztTCPReadThread> owned(p);
    kztFreeThread(owned);
  });
  thread->OnReadMessage = [this] { DoRead(); };
  thread->OnReadException = [this](const Exception& e) { DoReadException(e); };
  thread->OnReadThread = [this] { DoThread(); };
  thread->Start();
  FTCPRead = thread;
  return thread;
}

TkztTCPReadThread* TkztIdTCPClient::GetTCPRead() {
  return ReadThread().get();
}

std::shared_ptr<TkztTCPReadThread> TkztIdTCPClient::CurrentReadThread() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return FTCPRead;
}

std::shared_ptr<TkztTCPReadThread> TkztIdTCPClient::TakeReadThread() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return std::exchange(FTCPRead, nullptr);
}

void TkztIdTCPClient::StopReadThread(std::shared_ptr<TkztTCPReadThread> AThread) {
  if (!AThread) return;
  AThread->Terminate();
  if (!AThread->IsCurrentThread()) AThread->WaitFor();
  // Ended, or this is its own thread: either way nobody else is inside it.
  AThread->Detach();
}

void TkztIdTCPClient::Connect() {
  // Checked before the read thread is touched, so a second Connect leaves a
  // working connection as it is.
  if (IOHandler && IOHandler->Opened()) throw EIdAlreadyConnected("Already connected.");
  if (TCPMode == tcpmCommands) {
    // A pass of the previous connection may still be under way (when the
    // disconnect came from a read handler): let it end before the socket
    // is reused.
    if (auto thread = CurrentReadThread()) thread->PauseReading();
    TIdTCPClient::Connect();
    ReadThread()->ReadSocket.store(true);
    return;
  }
  StopReadThread(TakeReadThread());
  TIdTCPClient::Connect();
  try {
    ReadThread()->ReadSocket.store(true);
  } catch (...) {
    // Without a read thread the connection is of no use: drop it and say why.
    try {
      Disconnect(true);
    } catch (...) {
    }
    throw;
  }
}

void TkztIdTCPClient::Disconnect(bool ANotifyPeer) {
  std::shared_ptr<TkztTCPReadThread> thread = CurrentReadThread();
  bool byDefault = thread && thread->TCPMode == tcpmDefault;
  if (thread) {
    if (byDefault)
      thread->Terminate();
    else
      thread->PauseReading();
  }
  TIdTCPClient::Disconnect(ANotifyPeer);  // wakes a reader waiting for input
  // Waited for before the input buffer is cleared, so the reader never sees
  // it vanish under its feet. On the read thread itself there is nothing to
  // wait for: it ends when the running handler returns.
  if (byDefault && !thread->IsCurrentThread()) thread->WaitFor();
  if (IOHandler && !IOHandler->InputBufferIsEmpty()) IOHandler->InputBuffer.Clear();
}

bool TkztIdTCPClient::Connected() {
  Lock();
  try {
    bool result = TIdTCPClient::Connected();
    Unlock();
    return result;
  } catch (...) {
    Unlock();
    throw;
  }
}

void TkztIdTCPClient::DoThread() {
  // A copy: the handler may free the client, and with it this member.
  TIdNotifyEvent handler = OnThread;
  if (handler) handler();
}

void TkztIdTCPClient::DoRead() {
  TIdNotifyEvent handler = OnRead;
  if (handler) handler();
}

void TkztIdTCPClient::DoReadException(const Exception& AException) {
  TkztReadThreadExceptionEvent handler = OnReadException;
  if (handler) handler(AException);
}

}  // namespace kzt
