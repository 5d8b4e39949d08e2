/*
 * Wraps a non-blocking eventfd whose counter Signal raises by one and Drain reads back to zero, so
 * several signals before a drain merge into one wake-up.
 */
#include "platform/net/IdWakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/net/IdExceptions.h"

namespace kzt {

TIdWakeEvent::TIdWakeEvent() : FHandle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (FHandle < 0) throw EIdSocketError(errno);
}

TIdWakeEvent::~TIdWakeEvent() {
  ::close(FHandle);
}

void TIdWakeEvent::Signal() {
  const uint64_t one = 1;
  ssize_t n;
  do n = ::write(FHandle, &one, sizeof one);
  while (n < 0 && errno == EINTR);
  // EAGAIN: the counter is full, so the sleeper is woken anyway.
}

void TIdWakeEvent::Drain() {
  uint64_t count;
  ssize_t n;
  // With nothing pending the read fails with EAGAIN, which ends the loop.
  do n = ::read(FHandle, &count, sizeof count);
  while (n < 0 && errno == EINTR);
}

}  // namespace kzt
