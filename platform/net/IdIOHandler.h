// The IO handler of a connection: the input buffer, the read calls over it,
// the write calls with their batch, and the intercept chain that sees every
// byte in both directions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/IdGlobal.h"

namespace kzt {

class TIdSocketHandle;
class TIdTCPConnection;

// A byte queue: appended at the tail, consumed at the head, compacted in
// place instead of copied on every read. Internally locked, so another
// thread may ask its size or clear it while the reader works; its size and
// capacity are read without the lock.
class TIdBuffer {
 public:
  size_t Size() const { return FSize.load(std::memory_order_acquire); }
  bool Empty() const { return Size() == 0; }
  void Clear();
  // Byte at AIndex from the head; raises EListError past the end.
  uint8_t PeekByte(size_t AIndex) const;
  // The whole content, left in place.
  std::string AsString() const;
  // At most AMax bytes from the head, left in place.
  std::string PeekString(size_t AMax) const;
  TIdBytes AsBytes() const;
  // Position of ANeedle at or after AStart, or -1.
  ptrdiff_t IndexOf(const std::string& ANeedle, size_t AStart = 0) const;
  // Moves ACount bytes (all when larger than the size) to ADest.
  void ExtractToBytes(TIdBytes& ADest, size_t ACount, bool AAppend = true);
  std::string ExtractToString(size_t ACount);
  void Remove(size_t ACount);
  void Write(const uint8_t* AData, size_t ALength);
  void Write(const TIdBytes& AData) { Write(AData.data(), AData.size()); }

  // Lets AReader fill up to AMax bytes straight into the tail; AReader
  // returns how many it wrote (0 or less: none). Runs under the buffer's lock.
  template <class TReader>
  ptrdiff_t AppendFrom(size_t AMax, TReader&& AReader) {
    std::lock_guard<std::mutex> lock(FLock);
    uint8_t* tail = ReserveTail(AMax);
    ptrdiff_t n = AReader(tail, AMax);
    if (n > 0) {
      FTail += static_cast<size_t>(n);
      Changed();
    }
    return n;
  }

  // Memory kept after the buffer empties; more than this is given back.
  size_t RetainCapacity = 256 * 1024;
  // An area given back because the buffer emptied goes to a spare slot of
  // the consuming thread (one area of up to 256 KiB per thread) instead of to
  // the system, and the next buffer of this kind that needs an area on that
  // thread takes it: for buffers that empty after every pass of a few event
  // threads, which would otherwise allocate and free an area per receive.
  // Release and ReleaseIfEmpty always give the memory back.
  bool ShareSpareArea = false;
  // Empties the buffer and gives its memory back.
  void Release();
  // Gives the memory back when nothing is buffered (an idle connection).
  bool ReleaseIfEmpty();  // true when memory was given back
  // Bytes of memory held now.
  size_t Capacity() const { return FHeld.load(std::memory_order_acquire); }

 private:
  uint8_t* ReserveTail(size_t ALength);  // caller holds FLock
  void AfterConsume();                   // caller holds FLock
  void FreeStorage();                    // caller holds FLock
  // Publishes the size and capacity after a change; caller holds FLock.
  void Changed() {
    FSize.store(FTail - FHead, std::memory_order_release);
    FHeld.store(FCapacity, std::memory_order_release);
  }

  mutable std::mutex FLock;  // guards FData, FCapacity, FHead, FTail
  std::unique_ptr<uint8_t[]> FData;
  size_t FCapacity = 0;
  size_t FHead = 0;
  size_t FTail = 0;
  // Copies of FTail - FHead and FCapacity as of the last change.
  std::atomic<size_t> FSize{0};
  std::atomic<size_t> FHeld{0};
};

// A link of the intercept chain. Send sees outgoing bytes before the socket,
// Receive sees incoming bytes before the input buffer; each may change them.
// The default passes them on to the next link.
class TIdConnectionIntercept {
 public:
  virtual ~TIdConnectionIntercept() = default;
  virtual void Connect(TIdTCPConnection* AConnection);
  virtual void Disconnect();
  virtual void Receive(TIdBytes& ABuffer);
  virtual void Send(TIdBytes& ABuffer);

  std::shared_ptr<TIdConnectionIntercept> Intercept;  // next link
};

// Makes a connection intercept for every connection a server accepts.
class TIdServerIntercept {
 public:
  virtual ~TIdServerIntercept() = default;
  virtual std::shared_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) = 0;
};

class TIdIOHandler {
 public:
  TIdIOHandler() = default;
  TIdIOHandler(const TIdIOHandler&) = delete;
  TIdIOHandler& operator=(const TIdIOHandler&) = delete;
  virtual ~TIdIOHandler() = default;

  TIdBuffer InputBuffer;
  bool InputBufferIsEmpty() const { return InputBuffer.Empty(); }

  // Settings, set by the owner before the handler is used.
  int ReadTimeout = 0;  // milliseconds; 0 or less waits for ever
  int MaxLineLength = IdMaxLineLengthDefault;
  size_t RecvBufferSize = 32 * 1024;  // most bytes one read takes from the source
  size_t MaxCaptureSize = 1024 * 1024;
  std::shared_ptr<TIdConnectionIntercept> Intercept;
  // A write batch, once written, goes to a spare slot of the writing thread
  // (one of up to 64 KiB per thread) and the next batch opened there takes
  // it: for handlers served by a few event threads, which would otherwise
  // allocate and free a batch per message. Off for a thread per connection.
  bool ShareSpareWriteArea = false;

  // Set by ReadLn when it returned because of its time-out.
  bool ReadLnTimedOut() const { return FReadLnTimedOut; }

  // Transport, replaced by socket and TLS handlers.
  virtual bool Opened() const = 0;
  virtual bool BindingAllocated() const = 0;
  // Ends the transport; from another thread it wakes a blocked reader.
  virtual void Close();
  virtual TIdSocketHandle* Binding() { return nullptr; }
  // Before a close while the peer may still be sending (a refused request
  // body): ends the sending direction after what was written and drops what
  // still comes, so the peer reads the answer instead of a reset. Bounded by
  // the shorter of AReadTimeOutMS (none when 0 or less) and 5 s, and by
  // AMaxBytes (at most 16 MiB). A handler whose reads must not wait (an event
  // engine's) does nothing.
  virtual void DrainBeforeClose(int AReadTimeOutMS, size_t AMaxBytes);

  // Waits up to ATimeoutMS for input and reads what is there into the input
  // buffer. A peer close marks the handler closed gracefully without raising.
  void CheckForDataOnSource(int ATimeoutMS = 0);
  // As CheckForDataOnSource, but ATimeoutMS below 0 waits for ever, and the
  // wait also ends when AWakeFd (an event descriptor, not read here) becomes
  // readable; returns true when it did.
  bool CheckForDataOnSourceOrWake(int ATimeoutMS, int AWakeFd);
  // Whether a wait with no wake-up descriptor is a single receive that waits
  // by itself, bounded or not (a plain socket without intercepts).
  bool WaitsInRead() const { return !Intercept && CanReadWaiting(); }
  virtual bool CanReadWaiting() const { return false; }
  // Whether ReceiveInto may fill any area of the caller with the bytes as
  // they came (no intercepts, a plain socket): so for a transport whose
  // receive waits, and for the event engine's plain socket.
  bool ReceivesIntoAnyArea() const { return !Intercept && CanReceiveInto(); }
  virtual bool CanReceiveInto() const { return CanReadWaiting(); }
  // One receive, waiting up to AWaitMS (below 0: for ever) where the
  // transport's receive can wait, into the caller's area instead of the
  // input buffer: for a reader that takes the socket's bytes straight into
  // its own buffer while nothing waits in the input buffer. Returns the bytes
  // received, 0 when none came or when the input buffer holds bytes (checked
  // under the lock every fill of the buffer takes: those bytes come first and
  // are the caller's to read), -1 when the source has ended (a failed source
  // raises its socket error, as every read does). Needs ReceivesIntoAnyArea().
  ptrdiff_t ReceiveInto(uint8_t* AArea, size_t ALength, int AWaitMS);
  // Waits up to ATimeoutMS (below 0: for ever) until input, its end or an
  // error is there to be read, reading nothing: a reader that has no area to
  // lend a receive while it sleeps. True when the next read will not wait
  // (also when the source has ended or the transport is closed).
  bool WaitForInput(int ATimeoutMS);
  // The reader's next wait is such a receive, which notices a peer that has
  // gone by itself: the next Connected() check skips its probe of the socket.
  void SkipNextProbe() { FSkipProbe.store(true, std::memory_order_relaxed); }
  // Gives back the input buffer's memory and the read scratch array: all of
  // it (ReleaseBuffers, an ended connection) or, with nothing buffered, what
  // an idle connection does not need until its next bytes arrive. Reader
  // thread only.
  void ReleaseBuffers();
  bool ReleaseIdleBuffers();  // true when anything was held
  // Bytes the input buffer and the read scratch array hold now; reader thread.
  size_t HeldBufferBytes() const { return InputBuffer.Capacity() + FReceiveScratch.capacity(); }
  // Reads once from the source: bytes read, 0 on time-out, -1 when the
  // source has ended (only when not raising).
  ptrdiff_t ReadFromSource(bool ARaiseExceptionIfDisconnected, int ATimeoutMS,
                           bool ARaiseExceptionOnTimeout);

  // Raises EIdConnClosedGracefully (peer closed) or EIdNotConnected
  // (closed here) once the source has ended and, unless AIgnoreBuffer, the
  // input buffer is empty too.
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false);
  // Open with input to come, or input still buffered.
  virtual bool Connected();
  // Raises, once, a read failure (a reset) that a check such as Connected()
  // noticed and kept instead of raising.
  void RaiseSourceError();
  bool ClosedGracefully() const { return FClosedGracefully.load(std::memory_order_acquire); }
  // No more input will come: the peer closed, a read failed (a reset) or the
  // transport was closed here. Buffered input may still be waiting.
  bool SourceEnded() const {
    return ClosedGracefully() || FSourceFailed.load(std::memory_order_acquire) || !Opened();
  }

  void ReadBytes(TIdBytes& ABuffer, size_t AByteCount, bool AAppend = true);
  uint8_t ReadByte();
  std::string ReadString(size_t AByteCount);
  // A line up to ATerminator (removed; a CR before an LF too). On time-out
  // returns an empty text and sets ReadLnTimedOut. AMaxLineLength < 0 uses
  // MaxLineLength; longer lines raise EIdReadLnMaxLineLengthExceeded.
  std::string ReadLn(const std::string& ATerminator = "\n", int ATimeoutMS = IdTimeoutDefault,
                     int AMaxLineLength = -1);
  // Reads lines up to a line equal to ADelim (an empty ADelim stops at the
  // first empty line), which is consumed but not added. With "." a leading
  // ".." is unstuffed. Raises EIdException past MaxCaptureSize bytes.
  void Capture(const std::function<void(const std::string&)>& AAddLine,
               const std::string& ADelim = ".");
  void Capture(std::vector<std::string>& ALines, const std::string& ADelim = ".");

  void Write(const uint8_t* AData, size_t ALength);
  void Write(const TIdBytes& AData) { Write(AData.data(), AData.size()); }
  void Write(const std::string& AText) {
    Write(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
  }
  void WriteLn(const std::string& AText = {});
  // Writes AHead and then ABody and sends them at once, together with what
  // this thread's open batch holds (which stays open): as a Write of the
  // joined bytes followed by WriteBufferFlush, without joining them first
  // where the transport can send both pieces in one call.
  void WriteAndFlush(const uint8_t* AHead, size_t AHeadLength, const uint8_t* ABody,
                     size_t ABodyLength);

  // Bounds on writes, in milliseconds (0: none). A write, or the wait for
  // another thread's write to finish, that cannot go on for its bound drops
  // the peer (the transport is shut down, so the reader ends the connection)
  // and raises EIdSocketError(ETIMEDOUT): a peer that does not read stalls
  // nobody for longer. WriteTimeout bounds every write; when it is 0,
  // ForeignWriteTimeout bounds the writes of threads other than the owner's.
  std::atomic<int> WriteTimeout{0};
  std::atomic<int> ForeignWriteTimeout{0};
  // The thread that reads this handler (its own writes are bounded by
  // WriteTimeout alone).
  void SetOwnerThread(std::thread::id AThread) { FOwnerThread.store(AThread); }
  // The bound of the calling thread's writes (0: none).
  int WriteBound() const;
  // Shuts the transport down so that its reader ends and writers fail; the
  // descriptor stays its owner's to close.
  virtual void AbortTransport() {}
  // Back-pressure for a producer that could make any amount of output ahead
  // of the peer (an HTTP/2 connection's DATA), on a transport whose writes
  // never wait but keep what the socket does not take (the event engine's
  // outbox). SetDrainHook names the mark and what is called, once, when the
  // waiting bytes have fallen to it after OutputAboveMark said true; the hook
  // is called on an engine thread with no lock of the handler held. A
  // transport whose writes wait for the peer has neither: never above it.
  virtual void SetDrainHook(size_t AMark, std::function<void()> AHook) {
    (void)AMark;
    (void)AHook;
  }
  virtual bool OutputAboveMark() { return false; }

  // A batch: writes of the thread that opened it are collected and leave
  // together; other threads' writes wait until it is closed or cleared.
  // AThreshold > 0 flushes whenever that many bytes are collected.
  void WriteBufferOpen(int AThreshold = -1);
  void WriteBufferFlush();
  void WriteBufferClose();
  // Drops the calling thread's open batch. From a thread without a batch it
  // does nothing: another thread's batch is that thread's to end.
  void WriteBufferClear();
  bool WriteBufferingActive() const;

 protected:
  // Non-blocking read: bytes read, 0 at end of stream, -1 when nothing waits.
  virtual ptrdiff_t ReadDataFromSource(uint8_t* ABuffer, size_t ALength) = 0;
  // A read that waits by itself for input, end of stream or an error, for a
  // transport whose receive can wait and is woken by a close from another
  // thread; CanReadWaiting tells whether it is there. ATimeoutMS bounds the
  // wait as in CheckForDataOnSourceOrWake; -1 when it ran out.
  virtual ptrdiff_t ReadDataFromSourceWaiting(uint8_t* ABuffer, size_t ALength, int ATimeoutMS) {
    (void)ATimeoutMS;
    return ReadDataFromSource(ABuffer, ALength);
  }
  // Writes every byte or raises.
  virtual void WriteDataToTarget(const uint8_t* AData, size_t ALength) = 0;
  // Writes both pieces as one (joined here; a transport that can send them
  // together without joining them does so).
  virtual void WriteDataPairToTarget(const uint8_t* AFirst, size_t AFirstLength,
                                     const uint8_t* ASecond, size_t ASecondLength);
  // Waits for input; false on time-out (ATimeoutMS < 0: for ever).
  virtual bool Readable(int ATimeoutMS) = 0;
  // Waits for input or for AWakeFd; a transport that cannot watch a second
  // descriptor waits as Readable does.
  virtual bool ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) {
    (void)AWakeFd;
    AWoken = false;
    return Readable(ATimeoutMS);
  }
  // Set while the write lock is held: the bound of the current writer.
  int FWriteBound = 0;

  // Called when the handler opens (a new transport).
  void ResetState();

  std::atomic<bool> FClosedGracefully{false};
  std::atomic<bool> FSourceFailed{false};  // reset or other read error: no more input
  std::atomic<bool> FSkipProbe{false};     // see SkipNextProbe
  std::mutex FSourceErrorLock;             // guards FSourceError
  std::exception_ptr FSourceError;         // the failure behind FSourceFailed, until raised

 private:
  void WriteOut(const uint8_t* AData, size_t ALength);  // through the intercepts
  void LockWrites();
  void UnlockWrites();

  // Reads what a wait found waiting into the input buffer; without
  // AWaitForReader it reads nothing (0) while another thread is reading.
  // AWaitInRead lets the receive itself wait for input (CanReadWaiting), up
  // to AWaitMS (below 0: for ever).
  ptrdiff_t ReadSome(bool ARaiseExceptionIfDisconnected, bool AWaitForReader,
                     bool AWaitInRead = false, int AWaitMS = -1);
  // Runs one read from the source (AReceive returns what it gave: bytes,
  // 0 for an ended source, below 0 for none yet) and records an ended or
  // failed source. Caller holds FReadLock.
  template <class TReceive>
  ptrdiff_t Received(bool ARaiseExceptionIfDisconnected, TReceive&& AReceive);
  std::mutex FReadLock;  // guards FReceiveScratch and each read from the source
  std::atomic<std::thread::id> FOwnerThread{};
  TIdBytes FReceiveScratch;  // bytes for the intercepts, under FReadLock

  // The write lock: one owning thread at a time, re-entrant for it. A free
  // lock is taken by moving FWriteDepth from 0 to 1; the holder checks and
  // nests without the mutex. Only writers that must wait use FWriteLock.
  std::mutex FWriteLock;  // pairs with FWriteFree for writers waiting on a held lock
  std::condition_variable FWriteFree;
  std::atomic<std::thread::id> FWriteOwner{};
  std::atomic<int> FWriteDepth{0};
  std::atomic<int> FWriteWaiters{0};  // writers waiting on FWriteFree
  // Batch state: touched only by the thread that owns the write lock.
  int FBatchThreshold = -1;
  bool FBatchOpen = false;
  // Beside the batch state so that no gap is left (every connection holds
  // a handler).
  bool FReadLnTimedOut = false;  // reader thread only
  TIdBytes FBatch;               // batch state, as above
};

// An IO handler on a socket.
class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  TIdIOHandlerSocket();
  ~TIdIOHandlerSocket() override;

  bool Opened() const override;
  bool BindingAllocated() const override;
  void Close() override;
  TIdSocketHandle* Binding() override { return FBinding.get(); }
  void AbortTransport() override;
  // Takes an accepted descriptor.
  void Open(int AHandle, TIdIPVersion AIPVersion);
  // Prepares a fresh socket for an outgoing connection.
  TIdSocketHandle& OpenForConnect();
  // Runs once the client's socket reaches AHost (through a tunnel, when
  // there is one), before the connection counts as made: a TLS handler
  // starts its session here. Nothing for a plain socket.
  virtual void ConnectClient(const std::string& AHost) { (void)AHost; }

 protected:
  ptrdiff_t ReadDataFromSource(uint8_t* ABuffer, size_t ALength) override;
  void WriteDataToTarget(const uint8_t* AData, size_t ALength) override;
  bool Readable(int ATimeoutMS) override;
  bool ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) override;
  // Sends the pieces on the socket as they are, within the writer's bound.
  void SendToSocket(const uint8_t* AFirst, size_t AFirstLength, const uint8_t* ASecond,
                    size_t ASecondLength);

 private:
  std::unique_ptr<TIdSocketHandle> FBinding;
};

// The plain socket handler the servers and clients make by default. Its
// receive can wait by itself: a reader that waits for nothing but its socket
// reads at once instead of waiting first.
class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  bool CanReadWaiting() const override { return true; }

 protected:
  ptrdiff_t ReadDataFromSourceWaiting(uint8_t* ABuffer, size_t ALength, int ATimeoutMS) override;
  void WriteDataPairToTarget(const uint8_t* AFirst, size_t AFirstLength, const uint8_t* ASecond,
                             size_t ASecondLength) override;
};

}  // namespace kzt
