// Loopback ports for tests whose peers cannot be told to pick their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kzt::test {

// A TCP port that was free a moment ago on AAddress (INADDR_LOOPBACK, or
// INADDR_ANY for a server that listens on every address); 0 when none could
// be had.
inline int FreePort(uint32_t AAddress = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(AAddress);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// True when something accepts connections on APort of 127.0.0.1.
inline bool CanConnect(int APort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(APort));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A loopback port held bound but not listening for the object's life: a
// connection to it is refused, and no other test or server can take it
// meanwhile (a port from FreePort can be handed to the next bind(0)).
class TRefusedPort {
 public:
  TRefusedPort() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TRefusedPort() {
    if (FSocket >= 0) close(FSocket);
  }
  TRefusedPort(const TRefusedPort&) = delete;
  TRefusedPort& operator=(const TRefusedPort&) = delete;

  int Port = 0;

 private:
  int FSocket = -1;
};

}  // namespace kzt::test
