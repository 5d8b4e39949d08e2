#include "platform/net/IdIOHandler.h"

#include <utility>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {

namespace {

// Bytes a receive that waits for input takes at once (on the reader's stack).
constexpr size_t kWaitingReadArea = 4096;

using Clock = std::chrono::steady_clock;

// A deadline for ATimeoutMS (0 or less: none) and the wait left before it.
struct TDeadline {
  explicit TDeadline(int ATimeoutMS)
      : Infinite(ATimeoutMS <= 0), At(Clock::now() + std::chrono::milliseconds(ATimeoutMS)) {}
  int Left() const {
    if (Infinite) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(At - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }
  bool Infinite;
  Clock::time_point At;
};

// The spare read area of this thread (see TIdBuffer::ShareSpareArea).
struct TSpareArea {
  std::unique_ptr<uint8_t[]> Data;
  size_t Capacity = 0;
};
thread_local TSpareArea tSpareArea;
constexpr size_t kSpareAreaMax = 256 * 1024;

// The spare write batch of this thread (see TIdIOHandler::ShareSpareWriteArea).
thread_local TIdBytes tSpareBatch;
constexpr size_t kSpareBatchMax = 64 * 1024;

// Keeps a written batch's memory for the thread's next batch.
void KeepSpareBatch(TIdBytes& ABatch) {
  if (ABatch.capacity() > kSpareBatchMax || ABatch.capacity() <= tSpareBatch.capacity()) return;
  ABatch.clear();
  tSpareBatch.swap(ABatch);
}

}  // namespace

// ---- TIdBuffer ----

void TIdBuffer::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FHead = FTail = 0;
  AfterConsume();
}

uint8_t TIdBuffer::PeekByte(size_t AIndex) const {
  std::lock_guard<std::mutex> lock(FLock);
  if (AIndex >= FTail - FHead) throw EListError("Index out of bounds");
  return FData.get()[FHead + AIndex];
}

std::string TIdBuffer::AsString() const {
  std::lock_guard<std::mutex> lock(FLock);
  return std::string(reinterpret_cast<const char*>(FData.get() + FHead), FTail - FHead);
}

std::string TIdBuffer::PeekString(size_t AMax) const {
  std::lock_guard<std::mutex> lock(FLock);
  return std::string(reinterpret_cast<const char*>(FData.get() + FHead),
                     std::min(AMax, FTail - FHead));
}

TIdBytes TIdBuffer::AsBytes() const {
  std::lock_guard<std::mutex> lock(FLock);
  return TIdBytes(FData.get() + FHead, FData.get() + FTail);
}

ptrdiff_t TIdBuffer::IndexOf(const std::string& ANeedle, size_t AStart) const {
  std::lock_guard<std::mutex> lock(FLock);
  size_t size = FTail - FHead;
  if (ANeedle.empty() || AStart >= size) return -1;
  const uint8_t* begin = FData.get() + FHead;
  const uint8_t* end = begin + size;
  auto* needle = reinterpret_cast<const uint8_t*>(ANeedle.data());
  auto it = std::search(begin + AStart, end, needle, needle + ANeedle.size());
  return it == end ? -1 : it - begin;
}

void TIdBuffer::ExtractToBytes(TIdBytes& ADest, size_t ACount, bool AAppend) {
  std::lock_guard<std::mutex> lock(FLock);
  ACount = std::min(ACount, FTail - FHead);
  if (!AAppend) ADest.clear();
  ADest.insert(ADest.end(), FData.get() + FHead, FData.get() + FHead + ACount);
  FHead += ACount;
  AfterConsume();
}

std::string TIdBuffer::ExtractToString(size_t ACount) {
  std::lock_guard<std::mutex> lock(FLock);
  ACount = std::min(ACount, FTail - FHead);
  std::string result(reinterpret_cast<const char*>(FData.get() + FHead), ACount);
  FHead += ACount;
  AfterConsume();
  return result;
}

void TIdBuffer::Remove(size_t ACount) {
  std::lock_guard<std::mutex> lock(FLock);
  FHead += std::min(ACount, FTail - FHead);
  AfterConsume();
}

void TIdBuffer::Write(const uint8_t* AData, size_t ALength) {
  if (ALength == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  std::memcpy(ReserveTail(ALength), AData, ALength);
  FTail += ALength;
  Changed();
}

uint8_t* TIdBuffer::ReserveTail(size_t ALength) {
  if (FCapacity - FTail >= ALength) return FData.get() + FTail;
  size_t used = FTail - FHead;
  if (FHead > 0 && used + ALength <= FCapacity) {
    // Room at the front: slide the content down instead of growing.
    std::memmove(FData.get(), FData.get() + FHead, used);
  } else {
    // Not zeroed: only the bytes written are ever read, and untouched pages
    // of a large read area cost no resident memory.
    const size_t capacity = std::max({FCapacity * 2, used + ALength, size_t{4096}});
    if (ShareSpareArea && used == 0 && tSpareArea.Data && tSpareArea.Capacity >= capacity) {
      FData = std::move(tSpareArea.Data);
      FCapacity = tSpareArea.Capacity;
      tSpareArea.Capacity = 0;
      FHead = FTail = 0;
      Changed();
      return FData.get();
    }
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    if (used > 0) std::memcpy(bigger.get(), FData.get() + FHead, used);
    FData = std::move(bigger);
    FCapacity = capacity;
  }
  FHead = 0;
  FTail = used;
  Changed();
  return FData.get() + FTail;
}

void TIdBuffer::AfterConsume() {
  if (FHead == FTail) {
    FHead = FTail = 0;
    if (FCapacity > RetainCapacity) {
      if (ShareSpareArea && FCapacity <= kSpareAreaMax && FCapacity > tSpareArea.Capacity) {
        tSpareArea.Data = std::move(FData);
        tSpareArea.Capacity = FCapacity;
        FCapacity = 0;
      } else {
        FreeStorage();
      }
    }
  }
  Changed();
}

void TIdBuffer::FreeStorage() {
  FData.reset();
  FCapacity = 0;
  Changed();
}

void TIdBuffer::Release() {
  std::lock_guard<std::mutex> lock(FLock);
  FHead = FTail = 0;
  FreeStorage();
}

bool TIdBuffer::ReleaseIfEmpty() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FHead != FTail || FCapacity == 0) return false;
  FHead = FTail = 0;
  FreeStorage();
  return true;
}

// ---- TIdConnectionIntercept ----

void TIdConnectionIntercept::Connect(TIdTCPConnection* AConnection) {
  if (Intercept) Intercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (Intercept) Intercept->Disconnect();
}

void TIdConnectionIntercept::Receive(TIdBytes& ABuffer) {
  if (Intercept) Intercept->Receive(ABuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& ABuffer) {
  if (Intercept) Intercept->Send(ABuffer);
}

// ---- TIdIOHandler: reading ----

void TIdIOHandler::Close() {}

void TIdIOHandler::DrainBeforeClose(int AReadTimeOutMS, size_t AMaxBytes) {
  // A peer that keeps sending is cut off after a while.
  constexpr int kMostMs = 5000;
  constexpr size_t kMostBytes = size_t(16) << 20;
  InputBuffer.Clear();
  if (TIdSocketHandle* binding = Binding())
    binding->DrainAfterShutdown(AReadTimeOutMS > 0 ? std::min(AReadTimeOutMS, kMostMs) : kMostMs,
                                std::min(AMaxBytes, kMostBytes));
}

void TIdIOHandler::ResetState() {
  FClosedGracefully.store(false, std::memory_order_release);
  FSourceFailed.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(FSourceErrorLock);
    FSourceError = nullptr;
  }
  InputBuffer.Clear();
}

ptrdiff_t TIdIOHandler::ReadFromSource(bool ARaiseExceptionIfDisconnected, int ATimeoutMS,
                                       bool ARaiseExceptionOnTimeout) {
  if (!Opened() || ClosedGracefully() || FSourceFailed.load(std::memory_order_acquire)) {
    if (ARaiseExceptionIfDisconnected) CheckForDisconnect(true, true);
    return -1;
  }
  bool ready;
  try {
    ready = Readable(ATimeoutMS);
  } catch (const EIdClosedSocket&) {  // closed by another thread meanwhile
    if (ARaiseExceptionIfDisconnected) throw;
    return -1;
  }
  if (!ready) {
    if (ARaiseExceptionOnTimeout) throw EIdReadTimeout("Read timed out.");
    return 0;
  }
  return ReadSome(ARaiseExceptionIfDisconnected, ATimeoutMS != 0);
}

ptrdiff_t TIdIOHandler::ReadSome(bool ARaiseExceptionIfDisconnected, bool AWaitForReader,
                                 bool AWaitInRead, int AWaitMS) {
  // One reader at a time: a second one (a Connected() check from another
  // thread) would share the scratch array and could reorder the bytes. A
  // check that finds the reader at work leaves the reading to it.
  std::unique_lock<std::mutex> reading(FReadLock, std::defer_lock);
  if (!reading.try_lock()) {
    if (!AWaitForReader) return 0;
    reading.lock();
  }
  return Received(ARaiseExceptionIfDisconnected, [&]() -> ptrdiff_t {
    if (Intercept) {
      // The intercepts may change the bytes, so they go through a scratch array.
      FReceiveScratch.resize(RecvBufferSize);
      ptrdiff_t n = ReadDataFromSource(FReceiveScratch.data(), FReceiveScratch.size());
      if (n > 0) {
        FReceiveScratch.resize(static_cast<size_t>(n));
        Intercept->Receive(FReceiveScratch);
        InputBuffer.Write(FReceiveScratch);
      }
      return n;
    }
    if (AWaitInRead) {
      // The receive waits here, so it fills an area of its own: the input
      // buffer stays free for others to look at, and an idle connection
      // holds no read area meanwhile.
      uint8_t first[kWaitingReadArea];
      ptrdiff_t n = ReadDataFromSourceWaiting(first, sizeof first, AWaitMS);
      if (n > 0) InputBuffer.Write(first, static_cast<size_t>(n));
      return n;
    }
    return InputBuffer.AppendFrom(RecvBufferSize, [this](uint8_t* ATail, size_t AMax) {
      return ReadDataFromSource(ATail, AMax);
    });
  });
}

KZT_HOT_PATH ptrdiff_t TIdIOHandler::ReceiveInto(uint8_t* AArea, size_t ALength, int AWaitMS) {
  if (!Opened() || ClosedGracefully() || FSourceFailed.load(std::memory_order_acquire)) return -1;
  std::unique_lock<std::mutex> reading(FReadLock);
  // Another thread (a Connected() check) may have moved the next bytes into
  // the input buffer since the caller looked: they come before anything the
  // socket holds, so nothing is received past them.
  if (!InputBuffer.Empty()) return 0;
  return Received(false, [&] { return ReadDataFromSourceWaiting(AArea, ALength, AWaitMS); });
}

bool TIdIOHandler::WaitForInput(int ATimeoutMS) {
  if (!Opened() || ClosedGracefully() || FSourceFailed.load(std::memory_order_acquire)) return true;
  try {
    return Readable(ATimeoutMS < 0 ? -1 : ATimeoutMS);
  } catch (const EIdClosedSocket&) {  // closed by another thread meanwhile
    return true;
  }
}

template <class TReceive>
ptrdiff_t TIdIOHandler::Received(bool ARaiseExceptionIfDisconnected, TReceive&& AReceive) {
  ptrdiff_t n;
  try {
    n = AReceive();
  } catch (const EIdClosedSocket&) {
    if (ARaiseExceptionIfDisconnected) throw;
    return -1;
  } catch (const EIdSocketError& E) {
    {
      // A copy, not the object in flight: the thread that raises it later
      // then shares no exception object with this one.
      std::lock_guard<std::mutex> lock(FSourceErrorLock);
      FSourceError = std::make_exception_ptr(E);
    }
    FSourceFailed.store(true, std::memory_order_release);  // reset: no more input will come
    throw;
  }
  if (n == 0) {
    FClosedGracefully.store(true, std::memory_order_release);
    if (ARaiseExceptionIfDisconnected) CheckForDisconnect(true, true);
    return -1;
  }
  return n < 0 ? 0 : n;  // a wake-up without data counts as nothing read
}

void TIdIOHandler::ReleaseBuffers() {
  InputBuffer.Release();
  TIdBytes().swap(FReceiveScratch);
}

bool TIdIOHandler::ReleaseIdleBuffers() {
  bool held = InputBuffer.ReleaseIfEmpty();
  if (FReceiveScratch.capacity() > 0 && InputBuffer.Empty()) {
    held = true;
    TIdBytes().swap(FReceiveScratch);
  }
  return held;
}

void TIdIOHandler::CheckForDataOnSource(int ATimeoutMS) {
  ReadFromSource(false, ATimeoutMS < 0 ? 0 : ATimeoutMS, false);
}

bool TIdIOHandler::CheckForDataOnSourceOrWake(int ATimeoutMS, int AWakeFd) {
  if (!Opened() || ClosedGracefully() || FSourceFailed.load(std::memory_order_acquire))
    return false;
  if (AWakeFd < 0 && WaitsInRead()) {
    // Nothing but the socket or the time can end this wait (a close shuts
    // the socket down): the receive waits by itself, one call where a wait
    // and a read took two. A full area may mean more is waiting: that is
    // read without waiting.
    if (ReadSome(false, true, true, ATimeoutMS < 0 ? -1 : ATimeoutMS) ==
        static_cast<ptrdiff_t>(kWaitingReadArea))
      ReadSome(false, true);
    return false;
  }
  bool woken = false;
  bool ready;
  try {
    ready = ReadableOrWoken(ATimeoutMS < 0 ? -1 : ATimeoutMS, AWakeFd, woken);
  } catch (const EIdClosedSocket&) {  // closed by another thread meanwhile
    return false;
  }
  if (ready) ReadSome(false, true);
  return woken;
}

void TIdIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool ended = ClosedGracefully() || FSourceFailed.load(std::memory_order_acquire) || !Opened();
  if (!ended) return;
  if (!AIgnoreBuffer && !InputBuffer.Empty()) return;  // buffered input can still be read
  bool graceful = ClosedGracefully();
  if (Opened()) Close();
  if (!ARaiseExceptionIfDisconnected) return;
  if (graceful) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  throw EIdNotConnected("Not Connected");
}

void TIdIOHandler::RaiseSourceError() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(FSourceErrorLock);
    error = std::exchange(FSourceError, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

bool TIdIOHandler::Connected() {
  const bool probe = !FSkipProbe.exchange(false, std::memory_order_relaxed);
  if (probe && Opened() && !ClosedGracefully() && !FSourceFailed.load(std::memory_order_acquire)) {
    try {
      ReadFromSource(false, 0, false);  // notices a peer that has gone
    } catch (const Exception&) {
    }
  }
  bool live = Opened() && BindingAllocated() && !ClosedGracefully() &&
              !FSourceFailed.load(std::memory_order_acquire);
  return live || !InputBuffer.Empty();
}

void TIdIOHandler::ReadBytes(TIdBytes& ABuffer, size_t AByteCount, bool AAppend) {
  TDeadline deadline(ReadTimeout);
  while (InputBuffer.Size() < AByteCount) {
    int left = deadline.Left();
    if (!deadline.Infinite && left == 0) throw EIdReadTimeout("Read timed out.");
    ReadFromSource(true, left, true);
  }
  InputBuffer.ExtractToBytes(ABuffer, AByteCount, AAppend);
}

uint8_t TIdIOHandler::ReadByte() {
  TIdBytes b;
  ReadBytes(b, 1);
  return b[0];
}

std::string TIdIOHandler::ReadString(size_t AByteCount) {
  TDeadline deadline(ReadTimeout);
  while (InputBuffer.Size() < AByteCount) {
    int left = deadline.Left();
    if (!deadline.Infinite && left == 0) throw EIdReadTimeout("Read timed out.");
    ReadFromSource(true, left, true);
  }
  return InputBuffer.ExtractToString(AByteCount);
}

std::string TIdIOHandler::ReadLn(const std::string& ATerminator, int ATimeoutMS,
                                 int AMaxLineLength) {
  FReadLnTimedOut = false;
  if (ATimeoutMS == IdTimeoutDefault) ATimeoutMS = ReadTimeout;
  if (ATimeoutMS == IdTimeoutInfinite) ATimeoutMS = 0;
  size_t maxLength = static_cast<size_t>(AMaxLineLength < 0 ? MaxLineLength : AMaxLineLength);
  std::string terminator = ATerminator.empty() ? std::string("\n") : ATerminator;
  TDeadline deadline(ATimeoutMS);
  size_t searchFrom = 0;
  for (;;) {
    ptrdiff_t at = InputBuffer.IndexOf(terminator, searchFrom);
    if (at >= 0) {
      std::string line = InputBuffer.ExtractToString(static_cast<size_t>(at));
      InputBuffer.Remove(terminator.size());
      if (terminator == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    size_t size = InputBuffer.Size();
    if (maxLength > 0 && size > maxLength)
      throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
    searchFrom = size >= terminator.size() ? size - terminator.size() + 1 : 0;
    int left = deadline.Left();
    if ((!deadline.Infinite && left == 0) || ReadFromSource(true, left, false) == 0) {
      if (!deadline.Infinite && deadline.Left() == 0) {
        FReadLnTimedOut = true;
        return {};
      }
    }
  }
}

void TIdIOHandler::Capture(const std::function<void(const std::string&)>& AAddLine,
                           const std::string& ADelim) {
  size_t taken = 0;
  for (;;) {
    std::string line = ReadLn();
    if (FReadLnTimedOut) throw EIdReadTimeout("Read timed out.");
    if (line == ADelim) return;
    taken += line.size() + 2;
    if (taken > MaxCaptureSize) throw EIdException("Capture size limit exceeded.");
    if (ADelim == "." && line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
    AAddLine(line);
  }
}

void TIdIOHandler::Capture(std::vector<std::string>& ALines, const std::string& ADelim) {
  Capture([&ALines](const std::string& ALine) { ALines.push_back(ALine); }, ADelim);
}

// ---- TIdIOHandler: writing ----

KZT_HOT_PATH int TIdIOHandler::WriteBound() const {
  const int all = WriteTimeout.load(std::memory_order_relaxed);
  if (all > 0) return all;
  if (FOwnerThread.load() == std::this_thread::get_id()) return 0;
  return std::max(ForeignWriteTimeout.load(std::memory_order_relaxed), 0);
}

KZT_HOT_PATH void TIdIOHandler::LockWrites() {
  auto self = std::this_thread::get_id();
  // Entered again by its holder (a write inside a batch): only the holder
  // changes the depth while it holds the lock.
  if (FWriteOwner.load(std::memory_order_relaxed) == self) {
    FWriteDepth.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int bound = WriteBound();
  // A free lock is taken without the mutex; only a writer that has to wait
  // goes through it, counted in FWriteWaiters so that the holder knows to
  // wake it.
  auto take = [&] {
    int free = 0;
    return FWriteDepth.compare_exchange_strong(free, 1, std::memory_order_seq_cst);
  };
  if (!take()) {
    std::unique_lock<std::mutex> lock(FWriteLock);
    FWriteWaiters.fetch_add(1, std::memory_order_seq_cst);
    bool taken;
    if (bound > 0)
      taken = FWriteFree.wait_for(lock, std::chrono::milliseconds(bound), take);
    else
      taken = (FWriteFree.wait(lock, take), true);
    FWriteWaiters.fetch_sub(1, std::memory_order_seq_cst);
    if (!taken) {
      // The writer ahead cannot get its bytes out: the peer does not read.
      lock.unlock();
      AbortTransport();
      throw EIdSocketError(ETIMEDOUT, "Write timed out.");
    }
  }
  FWriteBound = bound;
  FWriteOwner.store(self, std::memory_order_relaxed);
}

KZT_HOT_PATH void TIdIOHandler::UnlockWrites() {
  // Called by the holder only: leaving a nested hold needs no lock.
  if (FWriteDepth.load(std::memory_order_relaxed) > 1) {
    FWriteDepth.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  FWriteOwner.store(std::thread::id(), std::memory_order_relaxed);
  FWriteDepth.store(0, std::memory_order_seq_cst);
  // A writer that counted itself in before this store waits, or is about to,
  // under the mutex: taking the mutex here makes sure it hears the notice.
  if (FWriteWaiters.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard<std::mutex> lock(FWriteLock); }
    FWriteFree.notify_all();
  }
}

void TIdIOHandler::WriteOut(const uint8_t* AData, size_t ALength) {
  if (ALength == 0) return;
  if (Intercept) {
    TIdBytes copy(AData, AData + ALength);
    Intercept->Send(copy);
    WriteDataToTarget(copy.data(), copy.size());
  } else {
    WriteDataToTarget(AData, ALength);
  }
}

void TIdIOHandler::Write(const uint8_t* AData, size_t ALength) {
  LockWrites();
  try {
    if (FBatchOpen) {
      if (ShareSpareWriteArea && FBatch.capacity() == 0) FBatch.swap(tSpareBatch);
      FBatch.insert(FBatch.end(), AData, AData + ALength);
      if (FBatchThreshold > 0 && FBatch.size() >= static_cast<size_t>(FBatchThreshold)) {
        TIdBytes out;
        out.swap(FBatch);
        WriteOut(out.data(), out.size());
      }
    } else {
      WriteOut(AData, ALength);
    }
  } catch (...) {
    UnlockWrites();
    throw;
  }
  UnlockWrites();
}

void TIdIOHandler::WriteLn(const std::string& AText) {
  // One write for the text and its line end, so they leave in one segment.
  std::string line;
  line.reserve(AText.size() + 2);
  line.append(AText).append("\r\n");
  Write(line);
}

KZT_HOT_PATH void TIdIOHandler::WriteAndFlush(const uint8_t* AHead, size_t AHeadLength,
                                              const uint8_t* ABody, size_t ABodyLength) {
  LockWrites();
  try {
    if (Intercept || (FBatchOpen && !FBatch.empty())) {
      // The intercepts see the bytes of one write, and a batch goes first:
      // both take the pieces joined.
      TIdBytes out;
      out.swap(FBatch);
      out.reserve(out.size() + AHeadLength + ABodyLength);
      out.insert(out.end(), AHead, AHead + AHeadLength);
      out.insert(out.end(), ABody, ABody + ABodyLength);
      WriteOut(out.data(), out.size());
    } else if (AHeadLength + ABodyLength > 0) {
      WriteDataPairToTarget(AHead, AHeadLength, ABody, ABodyLength);
    }
  } catch (...) {
    UnlockWrites();
    throw;
  }
  UnlockWrites();
}

void TIdIOHandler::WriteDataPairToTarget(const uint8_t* AFirst, size_t AFirstLength,
                                         const uint8_t* ASecond, size_t ASecondLength) {
  TIdBytes joined;
  joined.reserve(AFirstLength + ASecondLength);
  joined.insert(joined.end(), AFirst, AFirst + AFirstLength);
  joined.insert(joined.end(), ASecond, ASecond + ASecondLength);
  WriteDataToTarget(joined.data(), joined.size());
}

void TIdIOHandler::WriteBufferOpen(int AThreshold) {
  LockWrites();  // held until the batch is closed or cleared
  if (FBatchOpen) {
    UnlockWrites();  // already open on this thread: one batch, one lock
    return;
  }
  FBatchOpen = true;
  FBatchThreshold = AThreshold;
  FBatch.clear();
}

bool TIdIOHandler::WriteBufferingActive() const {
  // Only the holder finds its own id there, and only it touches the batch.
  return FWriteOwner.load(std::memory_order_relaxed) == std::this_thread::get_id() && FBatchOpen;
}

void TIdIOHandler::WriteBufferFlush() {
  if (!WriteBufferingActive()) return;
  TIdBytes out;
  out.swap(FBatch);
  WriteOut(out.data(), out.size());
  if (ShareSpareWriteArea) KeepSpareBatch(out);
}

void TIdIOHandler::WriteBufferClose() {
  if (!WriteBufferingActive()) return;
  FBatchOpen = false;
  TIdBytes out;
  out.swap(FBatch);
  try {
    WriteOut(out.data(), out.size());
  } catch (...) {
    UnlockWrites();
    throw;
  }
  UnlockWrites();
  if (ShareSpareWriteArea) KeepSpareBatch(out);
}

void TIdIOHandler::WriteBufferClear() {
  if (!WriteBufferingActive()) return;
  FBatchOpen = false;
  FBatch.clear();
  UnlockWrites();
}

// ---- TIdIOHandlerSocket ----

TIdIOHandlerSocket::TIdIOHandlerSocket() : FBinding(std::make_unique<TIdSocketHandle>()) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() = default;

bool TIdIOHandlerSocket::Opened() const {
  return FBinding->HandleAllocated();
}

KZT_HOT_PATH bool TIdIOHandlerSocket::BindingAllocated() const {
  return FBinding->HandleAllocated();
}

void TIdIOHandlerSocket::Close() {
  FBinding->CloseSocket();
}

void TIdIOHandlerSocket::Open(int AHandle, TIdIPVersion AIPVersion) {
  ResetState();
  FBinding->AssignHandle(AHandle, AIPVersion);
}

TIdSocketHandle& TIdIOHandlerSocket::OpenForConnect() {
  ResetState();
  return *FBinding;
}

ptrdiff_t TIdIOHandlerSocket::ReadDataFromSource(uint8_t* ABuffer, size_t ALength) {
  return FBinding->Recv(ABuffer, ALength);
}

void TIdIOHandlerSocket::WriteDataToTarget(const uint8_t* AData, size_t ALength) {
  SendToSocket(AData, ALength, nullptr, 0);
}

KZT_HOT_PATH void TIdIOHandlerSocket::SendToSocket(const uint8_t* AFirst, size_t AFirstLength,
                                                   const uint8_t* ASecond, size_t ASecondLength) {
  try {
    FBinding->Send(AFirst, AFirstLength, ASecond, ASecondLength, FWriteBound);
  } catch (const EIdSocketError& e) {
    // Part of a message may have left: the stream cannot go on.
    if (e.LastError == ETIMEDOUT || e.LastError == EAGAIN || e.LastError == EWOULDBLOCK)
      AbortTransport();
    throw;
  }
}

KZT_HOT_PATH void TIdIOHandlerStack::WriteDataPairToTarget(const uint8_t* AFirst,
                                                           size_t AFirstLength,
                                                           const uint8_t* ASecond,
                                                           size_t ASecondLength) {
  SendToSocket(AFirst, AFirstLength, ASecond, ASecondLength);
}

KZT_HOT_PATH ptrdiff_t TIdIOHandlerStack::ReadDataFromSourceWaiting(uint8_t* ABuffer,
                                                                    size_t ALength,
                                                                    int ATimeoutMS) {
  return Binding()->RecvWaiting(ABuffer, ALength, ATimeoutMS);
}

bool TIdIOHandlerSocket::Readable(int ATimeoutMS) {
  return FBinding->Readable(ATimeoutMS);
}

bool TIdIOHandlerSocket::ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) {
  return FBinding->ReadableOrWoken(ATimeoutMS, AWakeFd, AWoken);
}

void TIdIOHandlerSocket::AbortTransport() {
  // Whatever the peer still sends is not read any more: the reader ends the
  // connection with what it has, and closing then resets the peer.
  FSourceFailed.store(true, std::memory_order_release);
  FBinding->Shutdown();
}

}  // namespace kzt
