// What the kernel holds for a TCP socket of a test: bytes waiting to be read,
// bytes not yet taken by the peer, and the peer's own unread bytes when the
// peer is a socket on this machine (a server under test), read from
// /proc/net/tcp. Tests wait for these instead of for time: "the server has
// read what was sent", "the server's write is stuck in a full buffer".
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kzt::test {

// Socket descriptors this process holds: back where a test started once
// everything it opened has been released.
inline int CountSockets() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0)
        ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Bytes received on AFd that nobody has read yet; -1 on error.
inline long ReceiveQueue(int AFd) {
  int n = 0;
  return ::ioctl(AFd, SIOCINQ, &n) == 0 ? n : -1;
}

// Bytes written to AFd that the peer has not yet acknowledged (sent or not).
inline long SendQueue(int AFd) {
  int n = 0;
  return ::ioctl(AFd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// /proc/net/tcp spells an IPv4 endpoint as the address's four bytes as one
// host-order hex number, then the port: "0100007F:1F90" for 127.0.0.1:8080.
inline std::string ProcNetTCPEndpoint(const sockaddr_in& AAddress) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", unsigned(AAddress.sin_addr.s_addr),
                unsigned(ntohs(AAddress.sin_port)));
  return text;
}

// The bytes the far end of AFd (an IPv4 connection to a socket of this
// machine) has received and not read yet: its receive queue. -1 when that
// socket is not found (gone, or not on this machine).
inline long PeerReceiveQueue(int AFd) {
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  if (::getsockname(AFd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return -1;
  length = sizeof remote;
  if (::getpeername(AFd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return -1;
  // The far end's line: its local address is our remote one and the reverse.
  const std::string far = ProcNetTCPEndpoint(remote), near = ProcNetTCPEndpoint(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues;
    fields >> slot >> localField >> remoteField >> state >> queues;
    if (localField != far || remoteField != near) continue;
    // "tx_queue:rx_queue", both hex.
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) return -1;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

// The far end of AFd (a socket on this machine) has read every byte written
// to AFd so far: none waits in AFd's send queue or in the peer's receive queue.
inline bool PeerHasReadAll(int AFd) {
  return SendQueue(AFd) == 0 && PeerReceiveQueue(AFd) == 0;
}

}  // namespace kzt::test
