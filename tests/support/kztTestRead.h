// Bounded reads from a socket or pipe for the test peers.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace kzt::test {

// Waits at most until ADeadline for AFd to be readable and appends one read
// to AOut. True when bytes came (an interrupted wait counts too, so that the
// caller's loop goes on); false at the time-out, or at the end of the stream
// (the other side closed, or the read failed), which also sets AEnded.
inline bool ReadSome(int AFd, std::string& AOut, std::chrono::steady_clock::time_point ADeadline,
                     bool& AEnded) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ADeadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || AFd < 0) return false;
  pollfd p{AFd, POLLIN, 0};
  const int ready = poll(&p, 1, int(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buf[65536];
  const ssize_t n = read(AFd, buf, sizeof buf);
  if (n <= 0) {
    AEnded = true;
    return false;
  }
  AOut.append(buf, size_t(n));
  return true;
}

}  // namespace kzt::test
