// One socket with its local and peer address: a server's binding, or the
// socket under a connection's IO handler.
//
// Descriptor life: any thread may ask for the socket to close. Each system
// call on the descriptor runs inside a use (Acquire/Release); a close asked
// while others use the socket only shuts it down, which wakes them, and the
// last use to leave closes the descriptor. So a blocked reader is woken and a
// descriptor number reused by the kernel never reaches a stale reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/IdGlobal.h"

namespace kzt {

// Two parts of one send up to this size in all are copied together and leave
// with one plain send: cheaper than a gathered send while the area copied
// into stays in the cache, as on a thread that serves many sockets.
constexpr size_t IdJoinedSendSize = 2048;
// A socket written from its own thread copies into its thread's stack, which
// the other connections' threads have pushed out of the cache by its next
// message: past this size the gathered send costs less.
constexpr size_t IdJoinedSendSizeOwnThread = 640;

// One send of a descriptor's bytes, as the socket calls here make it (with
// no cancellation bookkeeping of libc): for IO handlers that write their
// descriptor themselves. AFlags as for send; the result as send's (-1 with
// errno set). IdSendCall is one plain send; IdSendPairCall gathers two
// pieces into one send (either may be empty).
ptrdiff_t IdSendCall(int AHandle, const void* ABuffer, size_t ALength, int AFlags);
ptrdiff_t IdSendPairCall(int AHandle, const void* AFirst, size_t AFirstLength, const void* ASecond,
                         size_t ASecondLength, int AFlags);

class TIdSocketHandle {
 public:
  TIdSocketHandle() = default;
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
  ~TIdSocketHandle();

  // Settings and addresses. Written by the socket's owner before the socket
  // is shared with other threads (bind, connect, accept), read afterwards.
  std::string IP;  // local address; empty binds to any
  TIdPort Port = 0;
  std::string PeerIP;
  TIdPort PeerPort = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  TIdPort ClientPortMin = 0;  // a bound port range for outgoing sockets
  TIdPort ClientPortMax = 0;
  bool ReuseSocket = false;
  bool UseNagle = true;
  bool IO = false;  // driven by an event engine rather than blocking calls

  int Handle() const { return FHandle.load(std::memory_order_acquire); }
  bool HandleAllocated() const;

  void AllocateSocket();
  // Takes over a descriptor (an accepted socket) and reads its addresses.
  void AssignHandle(int AHandle, TIdIPVersion AIPVersion);
  void Bind();
  void Listen(int AQueueCount);
  // Blocking connect with a time-out in milliseconds (0 or less: none).
  void Connect(const std::string& AHost, TIdPort APort, int ATimeoutMS);
  // Next connection of a listening socket, or -1 when the wait timed out or
  // the socket was closed. Failures other than transient ones raise.
  int Accept(int ATimeoutMS);

  void UpdateBindingLocal();
  void UpdateBindingPeer();

  // Waits up to ATimeoutMS (negative: for ever) for input or a hang-up.
  // Returns false on time-out; raises EIdClosedSocket when closed.
  bool Readable(int ATimeoutMS);
  // As Readable, but also returns (with AWoken set) once AWakeFd becomes
  // readable; AWakeFd below 0 is not watched.
  bool ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken);
  // Reads what is there without blocking: bytes read, 0 at end of stream,
  // -1 when nothing is waiting. Raises EIdSocketError on errors.
  ptrdiff_t Recv(void* ABuffer, size_t ALength);
  // As Recv, but waits in the receive until input, end of stream or an error
  // comes: one call where a wait and a read would take two. ATimeoutMS above
  // 0 bounds the wait (the socket's receive time-out, set only when it
  // changes) and -1 comes back when it ran out; 0 does not wait; below 0
  // waits for ever (a non-blocking socket waits on as well). A close from
  // another thread shuts the socket down, which ends the wait. Raises
  // EIdClosedSocket when closed. One waiting reader at a time.
  ptrdiff_t RecvWaiting(void* ABuffer, size_t ALength, int ATimeoutMS = -1);
  // Sends everything (MSG_NOSIGNAL, partial writes looped, EINTR retried).
  // With AStallTimeoutMS above 0, a send that can make no progress for that
  // long raises EIdSocketError(ETIMEDOUT) with part of the data sent.
  void Send(const void* ABuffer, size_t ALength, int AStallTimeoutMS = 0) {
    Send(ABuffer, ALength, nullptr, 0, AStallTimeoutMS);
  }
  // As Send, for two pieces that leave together as if joined (one gathered
  // send, so a small first piece is not held back apart from the second).
  void Send(const void* AFirst, size_t AFirstLength, const void* ASecond, size_t ASecondLength,
            int AStallTimeoutMS = 0);

  // Closes from any thread (see the header comment). Safe to call twice.
  void CloseSocket();
  // Shuts down both directions without giving up the descriptor.
  void Shutdown();
  // Shuts down the receiving side only: a reader waiting on the socket wakes
  // and sees the end of input, while writes still go out.
  void ShutdownRead();
  // Shuts down the sending direction only: the peer reads the end after
  // what was sent, and this side can still read.
  void ShutdownWrite();
  // Ends the sending direction after what was sent, then reads and drops what
  // the peer still sends until it ends, ATimeoutMS pass or AMaxBytes came.
  // For a close while the peer may still be sending (a refused request
  // body): closing with unread input makes the kernel answer with a reset,
  // which can destroy the answer before the peer has read it. Never raises.
  void DrainAfterShutdown(int ATimeoutMS, size_t AMaxBytes);

  void SetSockOpt(int ALevel, int AOptName, int AValue);
  // How this socket closes (see IdCloseSocketHandle): the value of the
  // component that owns it, never another's. -1 by default.
  void SetLingerState(int32_t AValue);
  int32_t GetLingerState() const { return FLingerState.load(std::memory_order_relaxed); }

  // The use gate around system calls on the descriptor.
  bool Acquire();
  void Release();

 private:
  void FinalClose();
  void Reset();

  static constexpr uint32_t kClosing = 0x80000000u;
  std::atomic<int> FHandle{-1};
  std::atomic<uint32_t> FUse{0};  // count of uses, kClosing once a close was asked
  // The receive time-out RecvWaiting last gave the socket (0: none), so that
  // a reader waiting with the same bound again makes no system call for it.
  std::atomic<int> FRecvTimeout{0};
  std::atomic<int32_t> FLingerState{-1};
};

// Holds one use of a socket for a scope. Inside a TIdSocketHold of the same
// socket on the same thread the use is not counted again: it only checks that
// no close was asked.
class TIdSocketUse {
 public:
  explicit TIdSocketUse(TIdSocketHandle& AHandle);
  ~TIdSocketUse() {
    if (FCounted) FHandle.Release();
  }
  TIdSocketUse(const TIdSocketUse&) = delete;
  TIdSocketUse& operator=(const TIdSocketUse&) = delete;
  explicit operator bool() const { return FOk; }

 private:
  TIdSocketHandle& FHandle;
  bool FOk;
  bool FCounted;
};

// Holds one use of a socket while a thread keeps working with it, such as a
// connection's own thread reading message after message: the uses inside it
// on that thread then cost no atomic update each. A close asked meanwhile
// fails those uses and shuts the socket down, as with any use in progress;
// the descriptor is closed when the hold ends. Holds nest, one socket each.
class TIdSocketHold {
 public:
  explicit TIdSocketHold(TIdSocketHandle& AHandle);
  ~TIdSocketHold();
  TIdSocketHold(const TIdSocketHold&) = delete;
  TIdSocketHold& operator=(const TIdSocketHold&) = delete;
  explicit operator bool() const { return FOk; }

 private:
  TIdSocketHandle& FHandle;
  const TIdSocketHandle* FOuter;  // the hold this one nests in, given back at the end
  bool FOk;
};

// A server's list of bindings.
class TIdSocketHandles {
 public:
  TIdSocketHandle& Add();
  size_t Count() const { return FItems.size(); }
  TIdSocketHandle& operator[](size_t AIndex) { return *FItems.at(AIndex); }
  const TIdSocketHandle& operator[](size_t AIndex) const { return *FItems.at(AIndex); }
  void Clear() { FItems.clear(); }
  TIdPort DefaultPort = 0;

 private:
  std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
};

}  // namespace kzt
