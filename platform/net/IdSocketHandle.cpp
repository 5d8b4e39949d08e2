/*
 * Opens, binds, connects, reads, writes and closes one stream socket, with IPv4 or IPv6 addresses.
 * The owner sets a socket up first (allocate, then bind and listen, or connect, or take over an
 * accepted descriptor), and only then may other threads share it. From there the transfer calls
 * enter through a use counted in FUse, whose top bit marks a requested close. Closing sets that
 * bit, wakes the threads still inside, and leaves the descriptor to whichever use ends last.
 * Failed system calls mostly become exceptions, while time-outs of waits for input come back as
 * return values.
 */
#include "platform/net/IdSocketHandle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/VectorState.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketOptions.h"

namespace kzt {

namespace {

using Clock = std::chrono::steady_clock;

// Fills a socket address for AIP (empty: any) and APort.
socklen_t MakeAddress(TIdIPVersion AVersion, const std::string& AIP, TIdPort APort,
                      sockaddr_storage& AAddr) {
  std::memset(&AAddr, 0, sizeof(AAddr));
  if (AVersion == Id_IPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&AAddr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(APort);
    a->sin6_addr = in6addr_any;
    // inet_pton takes numeric addresses only and answers 1 for success alone, so a host name given
    // as the local address raises here.
    if (!AIP.empty() && ::inet_pton(AF_INET6, AIP.c_str(), &a->sin6_addr) != 1)
      throw EIdSocketHandleError("Invalid IPv6 address: " + AIP);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&AAddr);
  a->sin_family = AF_INET;
  a->sin_port = htons(APort);
  a->sin_addr.s_addr = htonl(INADDR_ANY);
  if (!AIP.empty() && ::inet_pton(AF_INET, AIP.c_str(), &a->sin_addr) != 1)
    throw EIdSocketHandleError("Invalid IPv4 address: " + AIP);
  return sizeof(sockaddr_in);
}

void ReadAddress(const sockaddr_storage& AAddr, std::string& AIP, TIdPort& APort) {
  // Starts zeroed, so a failed conversion gives an empty address rather than stray bytes.
  char text[INET6_ADDRSTRLEN] = {};
  if (AAddr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&AAddr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    APort = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&AAddr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    APort = ntohs(a->sin_port);
  }
  AIP = text;
}

// recv, send and sendmsg without libc's cancellation bookkeeping: the library
// never cancels a thread, and those two atomic updates of the calling thread's
// descriptor per call land on a line that is cold whenever the thread has just
// woken from its previous receive. Under the sanitizers the libc calls stay:
// ThreadSanitizer learns from them the order a socket puts between two
// threads, AddressSanitizer checks the areas the kernel reads and writes.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KZT_SOCKET_CALLS_THROUGH_LIBC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KZT_SOCKET_CALLS_THROUGH_LIBC 1
#endif
#endif

#ifdef KZT_SOCKET_CALLS_THROUGH_LIBC
ssize_t RecvCall(int AHandle, void* ABuffer, size_t ALength, int AFlags) {
  return ::recv(AHandle, ABuffer, ALength, AFlags);
}

ssize_t SendCall(int AHandle, const void* ABuffer, size_t ALength, int AFlags) {
  return ::send(AHandle, ABuffer, ALength, AFlags);
}

ssize_t SendMessageCall(int AHandle, const msghdr* AMessage, int AFlags) {
  return ::sendmsg(AHandle, AMessage, AFlags);
}
#else
// syscall reports failure as the libc wrappers do, with -1 and errno, so the callers' error
// handling is the same in both builds. Without an address, recvfrom and sendto act as recv and
// send.
ssize_t RecvCall(int AHandle, void* ABuffer, size_t ALength, int AFlags) {
  return ::syscall(SYS_recvfrom, AHandle, ABuffer, ALength, AFlags, nullptr, nullptr);
}

ssize_t SendCall(int AHandle, const void* ABuffer, size_t ALength, int AFlags) {
  return ::syscall(SYS_sendto, AHandle, ABuffer, ALength, AFlags, nullptr, 0);
}

ssize_t SendMessageCall(int AHandle, const msghdr* AMessage, int AFlags) {
  return ::syscall(SYS_sendmsg, AHandle, AMessage, AFlags);
}
#endif

// Milliseconds left until ADeadline, for poll; -1 without a deadline.
int MillisecondsLeft(bool AHasDeadline, Clock::time_point ADeadline) {
  if (!AHasDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now());
  // A passed deadline must give 0, one last look without waiting, because poll takes a negative
  // value as waiting for ever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// poll for AEvents with EINTR retried against the same deadline.
int PollFor(int AHandle, short AEvents, int ATimeoutMS, short& ARevents) {
  bool hasDeadline = ATimeoutMS >= 0;
  Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(hasDeadline ? ATimeoutMS : 0);
  for (;;) {
    pollfd p{AHandle, AEvents, 0};
    int rc = ::poll(&p, 1, MillisecondsLeft(hasDeadline, deadline));
    if (rc >= 0) {
      // Also written on a time-out, when it is 0. Hang-ups and errors are reported by poll
      // unasked, so a positive result does not prove that AEvents itself occurred.
      ARevents = p.revents;
      return rc;
    }
    if (errno != EINTR) throw EIdSocketError(errno);
  }
}

}  // namespace

ptrdiff_t IdSendCall(int AHandle, const void* ABuffer, size_t ALength, int AFlags) {
  return SendCall(AHandle, ABuffer, ALength, AFlags);
}

ptrdiff_t IdSendPairCall(int AHandle, const void* AFirst, size_t AFirstLength, const void* ASecond,
                         size_t ASecondLength, int AFlags) {
  // One piece alone is a plain send: the kernel copies no message header.
  if (ASecondLength == 0) return SendCall(AHandle, AFirst, AFirstLength, AFlags);
  if (AFirstLength == 0) return SendCall(AHandle, ASecond, ASecondLength, AFlags);
  iovec parts[2] = {{const_cast<void*>(AFirst), AFirstLength},
                    {const_cast<void*>(ASecond), ASecondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return SendMessageCall(AHandle, &message, AFlags);
}

TIdSocketHandle::~TIdSocketHandle() {
  // The use count is not consulted here, so no other thread may still be inside a call when the
  // object is destroyed.
  int h = FHandle.load();
  if (h >= 0) IdCloseSocketHandle(h, FLingerState.load(std::memory_order_relaxed));
}

// False as soon as a close is asked, although the descriptor may stay open until the last use
// leaves.
bool TIdSocketHandle::HandleAllocated() const {
  return Handle() >= 0 && (FUse.load(std::memory_order_acquire) & kClosing) == 0;
}

void TIdSocketHandle::Reset() {
  int h = FHandle.exchange(-1);
  if (h >= 0) IdCloseSocketHandle(h, FLingerState.load(std::memory_order_relaxed));
  // Clears the closing mark together with the count, so that an object closed before can take a
  // new descriptor. This is valid only while no other thread uses the socket.
  FUse.store(0, std::memory_order_release);
}

void TIdSocketHandle::AllocateSocket() {
  Reset();
  int h = ::socket(IPVersion == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h < 0) throw EIdSocketError(errno);
  if (IPVersion == Id_IPv6) {
    int on = 1;  // an IPv6 socket serves IPv6 alone; IPv4 has its own binding
    ::setsockopt(h, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  FHandle.store(h, std::memory_order_release);
}

void TIdSocketHandle::AssignHandle(int AHandle, TIdIPVersion AIPVersion) {
  Reset();
  IPVersion = AIPVersion;
  // The descriptor must be stored before the two updates, since they query it through Handle().
  // The local one also replaces IPVersion by the family the kernel reports.
  FHandle.store(AHandle, std::memory_order_release);
  UpdateBindingLocal();
  UpdateBindingPeer();
}

void TIdSocketHandle::Bind() {
  int h = Handle();
  if (h < 0) throw EIdClosedSocket("Disconnected.");
  if (ReuseSocket) SetSockOpt(SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_storage addr;
  // Either limit being set selects the range and leaves Port unused. A range of 5000 to 5002 tries
  // 5000, 5001 and 5002 in turn; a lower limit of 0 is refused.
  if (ClientPortMax != 0 || ClientPortMin != 0) {
    if (ClientPortMin > ClientPortMax || ClientPortMin == 0)
      throw EIdInvalidPortRange("Invalid Port Range (" + std::to_string(ClientPortMin) + " - " +
                                std::to_string(ClientPortMax) + ")");
    // The counter has 32 bits, so a range ending at 65535 stops at 65536 where a 16-bit counter
    // would wrap to 0. Any bind failure, not just a port in use, moves on to the next port.
    for (uint32_t port = ClientPortMin; port <= ClientPortMax; ++port) {
      socklen_t len = MakeAddress(IPVersion, IP, static_cast<TIdPort>(port), addr);
      if (::bind(h, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        UpdateBindingLocal();
        return;
      }
    }
    throw EIdCanNotBindPortInRange("Can not bind in port range (" + std::to_string(ClientPortMin) +
                                   " - " + std::to_string(ClientPortMax) + ")");
  }
  socklen_t len = MakeAddress(IPVersion, IP, Port, addr);
  if (::bind(h, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    if (err == EADDRINUSE)
      throw EIdCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
    throw EIdSocketError(err);
  }
  // With Port 0 the kernel chooses the port; reading the address back puts the real one into Port.
  UpdateBindingLocal();
}

void TIdSocketHandle::Listen(int AQueueCount) {
  if (::listen(Handle(), AQueueCount) != 0) throw EIdSocketError(errno);
}

void TIdSocketHandle::Connect(const std::string& AHost, TIdPort APort, int ATimeoutMS) {
  int h = Handle();
  if (h < 0) throw EIdClosedSocket("Disconnected.");
  addrinfo hints{};
  hints.ai_family = IPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(APort);
  int rc = ::getaddrinfo(AHost.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found)
    throw EIdSocketError(rc == EAI_SYSTEM ? errno : EHOSTUNREACH,
                         "Could not resolve host '" + AHost + "': " + ::gai_strerror(rc));
  sockaddr_storage target{};
  // Only the first address found is tried. It is copied because the list that holds it is freed
  // before the connect.
  std::memcpy(&target, found->ai_addr, found->ai_addrlen);
  socklen_t targetLen = found->ai_addrlen;
  ::freeaddrinfo(found);

  // A blocking connect could not be bounded by ATimeoutMS, so the socket is non-blocking for the
  // attempt and gets its former flags back afterwards.
  int flags = ::fcntl(h, F_GETFL);
  ::fcntl(h, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(h, reinterpret_cast<sockaddr*>(&target), targetLen) != 0) {
    err = errno;
    // An interrupted connect goes on in the kernel, so it is waited for like one in progress
    // instead of being called again.
    if (err == EINPROGRESS || err == EINTR) {
      short revents = 0;
      if (PollFor(h, POLLOUT, ATimeoutMS > 0 ? ATimeoutMS : -1, revents) == 0) {
        ::fcntl(h, F_SETFL, flags);
        throw EIdConnectTimeout("Connect timed out.");
      }
      // Writable means the attempt has ended, not that it succeeded. SO_ERROR replaces the
      // EINPROGRESS in err by the outcome, 0 for a connection.
      socklen_t len = sizeof(err);
      ::getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::fcntl(h, F_SETFL, flags);
  if (err != 0) throw EIdSocketError(err);
  UpdateBindingLocal();
  UpdateBindingPeer();
}

int TIdSocketHandle::Accept(int ATimeoutMS) {
  TIdSocketUse use(*this);
  if (!use) return -1;
  int h = Handle();
  short revents = 0;
  if (PollFor(h, POLLIN, ATimeoutMS, revents) == 0) return -1;
  int client = ::accept4(h, nullptr, nullptr, SOCK_CLOEXEC);
  if (client >= 0) return client;
  switch (errno) {
    // The connection seen by poll may be gone by the time it is accepted. Such cases look like a
    // time-out to the caller, whose accept loop can simply go on.
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EINVAL:  // shut down while waiting
      return -1;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Out of descriptors or memory: back off instead of spinning on a ready socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return -1;
    default:
      throw EIdSocketError(errno);
  }
}

void TIdSocketHandle::UpdateBindingLocal() {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  // On failure the fields keep their former values.
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ReadAddress(addr, IP, Port);
    IPVersion = addr.ss_family == AF_INET6 ? Id_IPv6 : Id_IPv4;
  }
}

void TIdSocketHandle::UpdateBindingPeer() {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(Handle(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    ReadAddress(addr, PeerIP, PeerPort);
}

bool TIdSocketHandle::Readable(int ATimeoutMS) {
  TIdSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  short revents = 0;
  // True also at the end of the stream or on a socket error: it means a read would not wait, not
  // that bytes are there.
  return PollFor(Handle(), POLLIN, ATimeoutMS, revents) > 0;
}

ptrdiff_t TIdSocketHandle::Recv(void* ABuffer, size_t ALength) {
  TIdSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  for (;;) {
    // The flag makes this one call non-blocking whatever the mode of the socket, so the
    // descriptor's flags need no change.
    ssize_t n = RecvCall(Handle(), ABuffer, ALength, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw EIdSocketError(errno);
  }
}

KZT_HOT_PATH ptrdiff_t TIdSocketHandle::RecvWaiting(void* ABuffer, size_t ALength, int ATimeoutMS) {
  // Zero needs its own path, because a receive time-out of 0 means no limit to the kernel.
  if (ATimeoutMS == 0) return Recv(ABuffer, ALength);
  TIdSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  const int h = Handle();
  // Every negative bound becomes 0, the kernel's value for waiting without limit. A bound of 1500
  // ms becomes 1 second and 500000 microseconds below.
  const int timeout = std::max(ATimeoutMS, 0);
  if (FRecvTimeout.load(std::memory_order_relaxed) != timeout) {
    timeval tv{};
    tv.tv_sec = timeout / 1000;
    tv.tv_usec = (timeout % 1000) * 1000;
    if (::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw EIdSocketError(errno);
    // Stored only after the kernel took the value, so a failed call is tried again next time. The
    // option belongs to the socket, not to the call, hence the limit of one waiting reader.
    FRecvTimeout.store(timeout, std::memory_order_relaxed);
  }
  // The thread most likely sleeps in the receive: its switch out and back
  // is cheaper without wide vector registers in use.
  ShedWideVectorState();
  for (;;) {
    ssize_t n = RecvCall(h, ABuffer, ALength, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The bound ran out (or the socket does not block: the caller waits
      // again later, as after a time-out). Without a bound: wait without
      // spinning, then read again.
      if (timeout > 0) return -1;
      short revents = 0;
      PollFor(h, POLLIN, -1, revents);
      continue;
    }
    throw EIdSocketError(errno);
  }
}

bool TIdSocketHandle::ReadableOrWoken(int ATimeoutMS, int AWakeFd, bool& AWoken) {
  AWoken = false;
  if (AWakeFd < 0) return Readable(ATimeoutMS);
  TIdSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  for (;;) {
    pollfd p[2] = {{Handle(), POLLIN, 0}, {AWakeFd, POLLIN, 0}};
    int rc = ::poll(p, 2, ATimeoutMS < 0 ? -1 : ATimeoutMS);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw EIdSocketError(errno);
    }
    // Both descriptors can be ready in the same round, so a true result may come with AWoken set;
    // false with AWoken clear is the time-out.
    AWoken = p[1].revents != 0;
    return p[0].revents != 0;
  }
}

KZT_HOT_PATH void TIdSocketHandle::Send(const void* AFirst, size_t AFirstLength,
                                        const void* ASecond, size_t ASecondLength,
                                        int AStallTimeoutMS) {
  TIdSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  uint8_t joined[IdJoinedSendSizeOwnThread];
  // Pieces of 200 and 400 bytes make 600, fit into the 640 and are copied; 200 and 500 go out
  // gathered, without a copy. A single piece is never copied, as it is a plain send already.
  const bool join = AFirstLength + ASecondLength <= sizeof joined && ASecondLength > 0;
  if (join) {
    if (AFirstLength > 0) std::memcpy(joined, AFirst, AFirstLength);
    std::memcpy(joined + AFirstLength, ASecond, ASecondLength);
  }
  iovec parts[2] = {{const_cast<void*>(AFirst), AFirstLength},
                    {const_cast<void*>(ASecond), ASecondLength}};
  if (join) {
    parts[0] = {joined, AFirstLength + ASecondLength};
    parts[1] = {nullptr, 0};
  }
  iovec* part = parts;
  size_t count = join || ASecondLength == 0 ? 1 : 2;
  // Without a stall limit the send itself blocks until there is room. With one it must return at
  // once, so that the wait happens in PollFor, where it can be bounded. MSG_NOSIGNAL turns a write
  // to a closed peer into an error instead of a SIGPIPE.
  const int flags = MSG_NOSIGNAL | (AStallTimeoutMS > 0 ? MSG_DONTWAIT : 0);
  for (;;) {
    // Drops empty pieces, so that the single-piece path is used when it can be. It is also the way
    // out once everything is sent, and an empty message makes no system call at all.
    while (count > 0 && part->iov_len == 0) {
      ++part;
      --count;
    }
    if (count == 0) return;
    ssize_t n;
    if (count == 1) {
      n = SendCall(Handle(), part->iov_base, part->iov_len, flags);
    } else {
      msghdr message{};
      message.msg_iov = part;
      message.msg_iovlen = count;
      n = SendMessageCall(Handle(), &message, flags);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (AStallTimeoutMS > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        short revents = 0;
        // The limit starts anew at each wait, so it bounds a standstill and not the whole send: a
        // slow peer that keeps taking data never trips it.
        if (PollFor(Handle(), POLLOUT, AStallTimeoutMS, revents) == 0)
          throw EIdSocketError(ETIMEDOUT, "Write timed out.");
        continue;
      }
      throw EIdSocketError(errno);
    }
    // What left is skipped: whole pieces, then the start of the next one.
    for (size_t sent = static_cast<size_t>(n); sent > 0;) {
      // If 800 bytes left from pieces of 700 and 300, the first round takes 700 and moves on, and
      // the second takes 100, leaving 200 to send from offset 100.
      const size_t take = std::min(sent, part->iov_len);
      part->iov_base = static_cast<uint8_t*>(part->iov_base) + take;
      part->iov_len -= take;
      sent -= take;
      if (part->iov_len == 0) {
        ++part;
        --count;
      }
    }
  }
}

bool TIdSocketHandle::Acquire() {
  uint32_t u = FUse.load(std::memory_order_acquire);
  for (;;) {
    if ((u & kClosing) != 0 || FHandle.load(std::memory_order_acquire) < 0) return false;
    // A compare-and-exchange, not a plain add, so that no use can be counted after the closing bit
    // is set. On failure u holds the fresh value and both checks run again.
    if (FUse.compare_exchange_weak(u, u + 1, std::memory_order_acq_rel)) return true;
  }
}

void TIdSocketHandle::Release() {
  uint32_t left = FUse.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Equality means the bit is set and the count is zero. With two uses left under a close, the
  // first to leave yields 0x80000001 and the second 0x80000000, so exactly one of them closes.
  if (left == kClosing) FinalClose();  // the last use after a close request
}

namespace {
// The socket this thread holds a use of (TIdSocketHold), if any.
thread_local const TIdSocketHandle* tHeldSocket = nullptr;
}  // namespace

KZT_HOT_PATH TIdSocketUse::TIdSocketUse(TIdSocketHandle& AHandle)
    : FHandle(AHandle), FOk(false), FCounted(tHeldSocket != &AHandle) {
  // Under a hold of the same socket the descriptor cannot go away, so a look at the closing bit is
  // enough. Only the innermost hold is compared; a use of an outer held socket is counted as
  // usual.
  FOk = FCounted ? AHandle.Acquire() : AHandle.HandleAllocated();
  // A refused use was never counted, so the destructor must not release it.
  FCounted = FCounted && FOk;
}

TIdSocketHold::TIdSocketHold(TIdSocketHandle& AHandle)
    : FHandle(AHandle), FOuter(tHeldSocket), FOk(AHandle.Acquire()) {
  // The mark is per thread, so a hold must end on the thread that began it, and nested holds in
  // reverse order.
  if (FOk) tHeldSocket = &AHandle;
}

TIdSocketHold::~TIdSocketHold() {
  if (!FOk) return;
  // The mark goes back before the release, since this release may close the descriptor and later
  // uses must be counted again.
  tHeldSocket = FOuter;
  FHandle.Release();
}

void TIdSocketHandle::Shutdown() {
  TIdSocketUse use(*this);
  if (use) ::shutdown(Handle(), SHUT_RDWR);
}

void TIdSocketHandle::ShutdownRead() {
  TIdSocketUse use(*this);
  if (use) ::shutdown(Handle(), SHUT_RD);
}

void TIdSocketHandle::ShutdownWrite() {
  TIdSocketUse use(*this);
  if (use) ::shutdown(Handle(), SHUT_WR);
}

void TIdSocketHandle::DrainAfterShutdown(int ATimeoutMS, size_t AMaxBytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
  try {
    ShutdownWrite();
    char scratch[16384];
    size_t drained = 0;
    // The limit is checked before each read, so the total can pass it by almost one buffer: with
    // 20000 allowed, a second full read ends at 32768.
    while (drained < AMaxBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // The wait shrinks with the time left, so a peer sending single bytes cannot stretch the
      // drain past ATimeoutMS.
      if (left <= 0 || !Readable(int(left))) break;
      const ptrdiff_t n = Recv(scratch, sizeof scratch);
      if (n == 0) break;  // the peer's end
      if (n > 0) drained += size_t(n);
    }
  } catch (const std::exception&) {
    // The socket is gone or failed: closing it is all that is left.
  }
}

void TIdSocketHandle::CloseSocket() {
  // The closer takes a use of its own, so the descriptor cannot be closed, and its number reused,
  // before the shutdown below.
  if (!Acquire()) return;  // never opened, or already closing
  uint32_t prev = FUse.fetch_or(kClosing, std::memory_order_acq_rel);
  // The count includes this call's own use, hence more than 1 for others. Of several closers at
  // once, only the one that set the bit shuts the socket down.
  if ((prev & kClosing) == 0 && (prev & ~kClosing) > 1) {
    // Others are inside a call (and no new one can start now): wake them;
    // the last of them to leave closes the descriptor.
    ::shutdown(Handle(), SHUT_RDWR);
  }
  // With nobody else inside, this closes the descriptor at once. A thread closing a socket it
  // holds itself only shuts it down here; the close follows when the hold ends.
  Release();
}

void TIdSocketHandle::FinalClose() {
  // FUse keeps its closing bit, so later uses are refused until Reset prepares the object for a
  // new descriptor.
  int h = FHandle.exchange(-1, std::memory_order_acq_rel);
  if (h >= 0) IdCloseSocketHandle(h, FLingerState.load(std::memory_order_relaxed));
}

void TIdSocketHandle::SetSockOpt(int ALevel, int AOptName, int AValue) {
  TIdSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  if (::setsockopt(Handle(), ALevel, AOptName, &AValue, sizeof(AValue)) != 0)
    throw EIdSocketError(errno);
}

void TIdSocketHandle::SetLingerState(int32_t AValue) {
  // Makes no system call: the value is read when the descriptor is closed, so it must be set
  // before then.
  FLingerState.store(AValue, std::memory_order_relaxed);
}

TIdSocketHandle& TIdSocketHandles::Add() {
  // Each socket is allocated on its own, so the returned reference stays valid while the list
  // grows, until Clear or the end of the list. No descriptor is opened yet.
  FItems.push_back(std::make_unique<TIdSocketHandle>());
  FItems.back()->Port = DefaultPort;
  return *FItems.back();
}

}  // namespace kzt
