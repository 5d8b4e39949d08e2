/*
 * Stateless wrappers that turn millisecond and boolean settings into the structs and ints
 * setsockopt takes; none returns a result, so callers cannot learn that an option was refused.
 */
#include "platform/net/IdSocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace kzt {

namespace {

// Truncates, so 2999 gives 2; the floor lifts 999, 0 and negatives to 1, because Linux refuses
// keep-alive times below one second.
int SecondsOf(int AMilliseconds) {
  int seconds = AMilliseconds / 1000;
  return seconds < 1 ? 1 : seconds;
}

}  // namespace

void IdSetSendTimeout(int AHandle, int AMilliseconds) {
  timeval tv{};
  if (AMilliseconds > 0) {
    tv.tv_sec = AMilliseconds / 1000;
    // The remainder becomes microseconds: 1500 ms is 1 s plus 500000.
    tv.tv_usec = (AMilliseconds % 1000) * 1000;
  }
  ::setsockopt(AHandle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void IdSetKeepAlive(int AHandle, bool AEnabled, int ATimeMS, int AIntervalMS) {
  int on = AEnabled ? 1 : 0;
  ::setsockopt(AHandle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  if (!AEnabled) return;
  int idle = SecondsOf(ATimeMS);
  int interval = SecondsOf(AIntervalMS);
  ::setsockopt(AHandle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(AHandle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

void IdSetNagle(int AHandle, bool AUseNagle) {
  int noDelay = AUseNagle ? 0 : 1;
  ::setsockopt(AHandle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
}

void IdCloseSocketHandle(int AHandle, int32_t ALingerState) {
  if (AHandle < 0) return;
  const int32_t value = ALingerState;
  // The shutdown sends FIN even while a duplicate descriptor keeps the socket open.
  if (value < 0) {
    ::shutdown(AHandle, SHUT_WR);
  } else {
    linger l{};
    l.l_onoff = 1;
    // 65541 becomes 5; 0 makes close discard unsent data and reset the connection.
    l.l_linger = static_cast<int>(static_cast<uint32_t>(value) & 0xFFFF);
    ::setsockopt(AHandle, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  ::close(AHandle);  // never retried on EINTR: the descriptor is gone either way on Linux
}

}  // namespace kzt
