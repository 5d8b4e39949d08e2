// Peers on plain blocking sockets for loopback tests: a raw TCP client that
// sends bytes and collects what comes back, and a minimal WebSocket client on
// top of it that upgrades and reads the server's frames. They see exactly the
// bytes on the wire, which the library's own client would hide.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kztTestWait.h"
#include "tests/support/kztTestFrames.h"
#include "tests/support/kztTestRead.h"
#include "tests/support/kztTestText.h"

namespace kzt::test {

// A masked client frame (the mask is fixed: tests compare bytes).
inline std::string ClientFrame(uint8_t AOpCode, const std::string& APayload, bool AFin = true) {
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f =
      MaskedFrameHead(uint8_t((AFin ? 0x80 : 0) | AOpCode), APayload.size(), 0x11223344);
  for (size_t i = 0; i < APayload.size(); ++i) f += char(APayload[i] ^ mask[i % 4]);
  return f;
}

class TRawClient {
 public:
  explicit TRawClient(int APort) {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(APort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  void Close() {
    if (FSocket >= 0) close(FSocket);
    FSocket = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Sends all of AData; a short or failed send fails the test.
  void Send(const std::string& AData) {
    ASSERT_EQ(send(FSocket, AData.data(), AData.size(), MSG_NOSIGNAL), ssize_t(AData.size()));
  }
  // One byte per write, with a pause that lets each byte arrive on its own.
  void SendBytewise(const std::string& AData) {
    for (char c : AData) {
      Send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Reads until AUntil is in what was received (empty: until the peer
  // closes), the peer closes, or the time-out passes (a failure detector:
  // sanitizer builds on a busy machine are slow).
  std::string ReadUntil(const std::string& AUntil,
                        std::chrono::milliseconds ATimeOut = kzt::test::kEventBound) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
    while (AUntil.empty() || !Contains(Received, AUntil))
      if (!ReadSome(FSocket, Received, deadline, PeerClosed)) break;
    return Received;
  }
  // Reads until ASize bytes have been received, the peer closes, or the time-out.
  std::string Read(size_t ASize, std::chrono::milliseconds ATimeOut = kzt::test::kEventBound) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
    while (Received.size() < ASize)
      if (!ReadSome(FSocket, Received, deadline, PeerClosed)) break;
    return Received;
  }
  // The body of a whole HTTP answer (after the blank line).
  std::string Body() const {
    size_t blank = Received.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : Received.substr(blank + 4);
  }
  int Socket() const { return FSocket; }

  bool Connected = false;
  bool PeerClosed = false;
  std::string Received;

 private:
  int FSocket = -1;
};

// A plain WebSocket upgrade request for /chat.
inline const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A raw client on APort after kUpgrade, its answer read and dropped; fails
// the test when the upgrade is refused.
inline std::unique_ptr<TRawClient> UpgradedRawClient(int APort) {
  auto client = std::make_unique<TRawClient>(APort);
  client->Send(kUpgrade);
  EXPECT_TRUE(Contains(client->ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
  client->Received.clear();
  return client;
}

// A minimal WebSocket client: the upgrade, then the server's (unmasked)
// frames as "text:<payload>", "ping:<payload>" or "op<N>:<payload>".
class TWSClient {
 public:
  TWSClient(int APort, const std::string& APath, const std::string& AProtocol) : FRaw(APort) {
    if (!FRaw.Connected) return;
    std::string request = "GET " + APath +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (!AProtocol.empty()) request += "Sec-WebSocket-Protocol: " + AProtocol + "\r\n";
    request += "\r\n";
    if (send(FRaw.Socket(), request.data(), request.size(), MSG_NOSIGNAL) !=
        ssize_t(request.size()))
      return;
    const std::string& in = FRaw.ReadUntil("\r\n\r\n");
    if (!Contains(in, "\r\n\r\n")) return;
    Open = in.rfind("HTTP/1.1 101", 0) == 0;
    FRaw.Received.erase(0, in.find("\r\n\r\n") + 4);
  }
  // Frames until one equals AUntil (included) or the time-out.
  std::vector<std::string> ReadUntil(const std::string& AUntil,
                                     std::chrono::milliseconds ATimeOut = kzt::test::kEventBound) {
    std::vector<std::string> frames;
    const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
    while (true) {
      std::string frame;
      while (!TakeFrame(frame)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const size_t before = FRaw.Received.size();
        if (left.count() <= 0 || FRaw.Read(before + 1, left).size() == before) return frames;
      }
      frames.push_back(frame);
      if (frame == AUntil) return frames;
    }
  }

  bool Open = false;

 private:
  bool TakeFrame(std::string& AFrame) {
    std::string& in = FRaw.Received;
    if (in.size() < 2) return false;
    const uint8_t b0 = uint8_t(in[0]), b1 = uint8_t(in[1]);
    size_t length = b1 & 0x7F, header = 2;
    if (length == 126) {
      if (in.size() < 4) return false;
      length = (size_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
      header = 4;
    }
    if (in.size() < header + length) return false;
    const std::string payload = in.substr(header, length);
    in.erase(0, header + length);
    const int opcode = b0 & 0x0F;
    AFrame = (opcode == 1   ? "text:"
              : opcode == 9 ? "ping:"
                            : "op" + std::to_string(opcode) + ":") +
             payload;
    return true;
  }

  TRawClient FRaw;
};

}  // namespace kzt::test
