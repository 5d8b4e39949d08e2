// Test helpers for the client: an independent WebSocket server in a child
// process (python3-websockets or node 'ws'), and a crafted-answer server on
// a loopback socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kztTestChild.h"
#include "tests/support/kztTestWait.h"

namespace kzt::test {

using namespace std::chrono_literals;

inline bool NodePeerInstalled() {
  struct stat st;
  return stat((std::string(KZT_SOURCE_DIR) + "/tests/peers/node_modules/ws").c_str(), &st) == 0 &&
         stat("/usr/bin/node", &st) == 0;
}

// A peer server; Port is 0 when it did not start. Closing its standard
// input stops it.
class TPeerServer {
 public:
  // AKind "python", "node" or "h2" (WebSocket over HTTP/2 on python3-h2);
  // AArgs after "server".
  TPeerServer(const std::string& AKind, std::vector<std::string> AArgs = {}) {
    std::vector<std::string> argv;
    if (AKind == "node")
      argv = {"/usr/bin/node", std::string(KZT_SOURCE_DIR) + "/tests/peers/ws_peer.js"};
    else if (AKind == "h2")
      argv = {"/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/h2_ws_peer.py"};
    else
      argv = {"/usr/bin/python3", std::string(KZT_SOURCE_DIR) + "/tests/peers/ws_peer.py"};
    argv.push_back("server");
    for (auto& a : AArgs) argv.push_back(a);
    FChild = std::make_unique<TChild>(std::move(argv), false);
    FChild->StopGrace = 3s;
    if (FChild->Running()) Port = FChild->ReadPort();
  }

  void Stop() { FChild->Stop(); }

  int Port = 0;

 private:
  std::unique_ptr<TChild> FChild;
};

// A listening socket on 127.0.0.1; Accept hands out one peer's descriptor.
class TRawListener {
 public:
  explicit TRawListener(int APort = 0) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(APort));
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FFd, 16) != 0) {
      close(FFd);
      FFd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~TRawListener() {
    if (FFd >= 0) close(FFd);
  }
  TRawListener(const TRawListener&) = delete;
  TRawListener& operator=(const TRawListener&) = delete;

  // A peer within ATimeout ms, or -1.
  int Accept(int ATimeout = kzt::test::kEventBoundMs) {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, ATimeout) <= 0) return -1;
    return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  }

  int Port = 0;

 private:
  int FFd = -1;
};

// Reads up to the end of an HTTP head (bounded).
inline std::string ReadHead(int AFd, int ATimeout = kzt::test::kEventBoundMs) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{AFd, POLLIN, 0};
    if (poll(&p, 1, ATimeout) <= 0) break;
    char c;
    if (read(AFd, &c, 1) != 1) break;
    head += c;
  }
  return head;
}

inline void WriteAll(int AFd, const std::string& AText) {
  size_t at = 0;
  while (at < AText.size()) {
    ssize_t n = send(AFd, AText.data() + at, AText.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

// Reads exactly ACount bytes (bounded wait); false when the link ends first.
inline bool ReadExactly(int AFd, std::string& AOut, size_t ACount,
                        int ATimeout = kzt::test::kEventBoundMs) {
  AOut.clear();
  while (AOut.size() < ACount) {
    pollfd p{AFd, POLLIN, 0};
    if (poll(&p, 1, ATimeout) <= 0) return false;
    char buf[4096];
    ssize_t n = read(AFd, buf, std::min(sizeof buf, ACount - AOut.size()));
    if (n <= 0) return false;
    AOut.append(buf, size_t(n));
  }
  return true;
}

// One frame from a client: its first byte, whether it was masked, and the
// unmasked payload (at most 64 KiB).
struct TClientFrame {
  uint8_t First = 0;
  bool Masked = false;
  std::string Payload;
};

inline bool ReadClientFrame(int AFd, TClientFrame& AFrame) {
  std::string head;
  if (!ReadExactly(AFd, head, 2)) return false;
  AFrame.First = uint8_t(head[0]);
  AFrame.Masked = (uint8_t(head[1]) & 0x80) != 0;
  size_t length = uint8_t(head[1]) & 0x7f;
  if (length == 126) {
    if (!ReadExactly(AFd, head, 2)) return false;
    length = (size_t(uint8_t(head[0])) << 8) | uint8_t(head[1]);
  } else if (length == 127) {
    return false;
  }
  std::string key;
  if (AFrame.Masked && !ReadExactly(AFd, key, 4)) return false;
  if (!ReadExactly(AFd, AFrame.Payload, length)) return false;
  if (AFrame.Masked)
    for (size_t i = 0; i < length; ++i) AFrame.Payload[i] = char(AFrame.Payload[i] ^ key[i % 4]);
  return true;
}

// An unmasked server frame with a short payload (below 126 bytes).
inline std::string ServerFrame(uint8_t AFirst, const std::string& APayload) {
  return std::string(1, char(AFirst)) + char(APayload.size()) + APayload;
}

}  // namespace kzt::test
