// kzt-memload: drives a WebSocket server on loopback in the ways that cost it
// memory and prints the server's resident size (read from /proc/PID/status).
//
//   kzt-memload --port P --pid SERVER_PID --mode MODE [--connections N]
//               [--size BYTES] [--rounds R] [--deflate] [--threads T]
//
// Modes:
//   reset   R rounds; each round opens N connections at once, sends one binary
//           message of BYTES on each (in frames of at most 1 MiB), then resets
//           them (RST, no close frame): the server parks what it kept.
//   nearcap N connections each send one message of BYTES (default just under
//           64 MiB) and read its echo, R rounds.
//   bomb    needs --deflate: N connections each send one compressed message of
//           zeros that inflates to BYTES, and read the echo, R rounds.
//   idle    opens N connections and keeps them idle; prints the time taken to
//           establish them, the server's resident growth per connection and
//           its threads, then again after one 1 KiB echo on each.
//
// Every wait is bounded; the program stops by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kztTestFrames.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TSettings {
  int Port = 0;
  int Pid = 0;
  std::string Mode;
  int Connections = 0;
  size_t Size = 0;
  int Rounds = 1;
  bool Deflate = false;
  int Threads = 8;
};

// A field of /proc/PID/status in KiB (VmRSS, VmHWM) or as a count (Threads).
long StatusField(int APid, const char* AName) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  const size_t n = std::strlen(AName);
  while (std::getline(in, line))
    if (line.compare(0, n, AName) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return -1;
}

bool SendAll(int ASocket, const char* AData, size_t ALength) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ALength > 0) {
    ssize_t n = send(ASocket, AData, ALength, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() > deadline) return false;
      pollfd p{ASocket, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    AData += n;
    ALength -= size_t(n);
  }
  return true;
}

// Reads what is there within AWaitMS; false when the connection ended.
bool RecvSome(int ASocket, std::string& AIn, int AWaitMS) {
  pollfd p{ASocket, POLLIN, 0};
  if (poll(&p, 1, AWaitMS) <= 0) return true;
  char buf[65536];
  ssize_t n = recv(ASocket, buf, sizeof buf, 0);
  if (n <= 0) return false;
  AIn.append(buf, size_t(n));
  return true;
}

int Connect(const TSettings& S) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(S.Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  std::string request =
      "GET /mem HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (S.Deflate) request += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  request += "\r\n";
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  if (!SendAll(s, request.data(), request.size())) {
    close(s);
    return -1;
  }
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (!RecvSome(s, answer, 100) || Clock::now() > deadline) {
      close(s);
      return -1;
    }
  }
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The head of one masked frame carrying ALength bytes (the mask is zero, so
// the payload goes as it is).
std::string FrameHead(int AOpCode, bool AFin, bool ARsv1, uint64_t ALength) {
  return kzt::test::MaskedFrameHead(uint8_t((AFin ? 0x80 : 0) | (ARsv1 ? 0x40 : 0) | AOpCode),
                                    ALength);
}

// Sends one binary message of ASize bytes in frames of at most 1 MiB.
bool SendMessage(int ASocket, size_t ASize) {
  constexpr size_t kFrame = size_t(1) << 20;
  static const std::string chunk(kFrame, 'm');
  size_t left = ASize;
  bool first = true;
  do {
    const size_t n = std::min(left, kFrame);
    left -= n;
    const std::string head = FrameHead(first ? 2 : 0, left == 0, false, n);
    first = false;
    if (!SendAll(ASocket, head.data(), head.size()) || !SendAll(ASocket, chunk.data(), n))
      return false;
  } while (left > 0);
  return true;
}

// permessage-deflate payload of ASize zero bytes.
std::string DeflatedZeros(size_t ASize) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> zeros(1 << 20, 0);
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  size_t left = ASize;
  while (true) {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = zeros.data();
    z.avail_in = uInt(n);
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  if (out.size() >= 4) out.resize(out.size() - 4);  // the 00 00 FF FF tail goes
  return out;
}

// Reads until one whole data message has arrived; false on an end or time-out.
bool ReadEcho(int ASocket, int AWaitSeconds = 60) {
  std::string in;
  const auto deadline = Clock::now() + std::chrono::seconds(AWaitSeconds);
  size_t skip = 0;  // payload bytes of the current frame still to drop
  while (Clock::now() < deadline) {
    if (skip > 0 && !in.empty()) {
      const size_t n = std::min(skip, in.size());
      in.erase(0, n);
      skip -= n;
    }
    if (skip == 0 && in.size() >= 2) {
      const bool fin = (uint8_t(in[0]) & 0x80) != 0;
      const int opcode = uint8_t(in[0]) & 0x0F;
      uint64_t len = uint8_t(in[1]) & 0x7F;
      size_t header = 2;
      if (len == 126) {
        if (in.size() < 4) goto more;
        len = (uint64_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
        header = 4;
      } else if (len == 127) {
        if (in.size() < 10) goto more;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(in[i]);
        header = 10;
      }
      in.erase(0, header);
      skip = size_t(len);
      if (opcode == 8) return false;
      if (fin && opcode != 9 && opcode != 10) {
        // The last frame of the message: drop its payload and stop.
        while (skip > 0 && Clock::now() < deadline) {
          const size_t n = std::min(skip, in.size());
          in.erase(0, n);
          skip -= n;
          if (skip > 0 && !RecvSome(ASocket, in, 100)) return false;
        }
        return skip == 0;
      }
      continue;
    }
  more:
    if (!RecvSome(ASocket, in, 100)) return false;
  }
  return false;
}

void Reset(int ASocket) {
  linger l{1, 0};
  setsockopt(ASocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(ASocket);
}

void CloseOrderly(int ASocket) {
  static const char closeFrame[] = {char(0x88), char(0x82), 0, 0, 0, 0, 0x03, char(0xE8)};
  SendAll(ASocket, closeFrame, sizeof closeFrame);
  close(ASocket);
}

// Runs AJob(index) for every index below ACount on AThreads threads.
template <class TJob>
void Parallel(int ACount, int AThreads, TJob AJob) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, std::min(AThreads, ACount)); ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < ACount;) AJob(i);
    });
  for (auto& t : threads) t.join();
}

void PrintServer(const TSettings& S, const char* AWhen) {
  std::printf("%-28s server resident %8ld KiB, peak %8ld KiB, threads %5ld\n", AWhen,
              StatusField(S.Pid, "VmRSS"), StatusField(S.Pid, "VmHWM"),
              StatusField(S.Pid, "Threads"));
  std::fflush(stdout);
}

int RunTraffic(const TSettings& S) {
  std::atomic<int> failed{0};
  std::string bomb;
  if (S.Mode == "bomb") bomb = DeflatedZeros(S.Size);
  PrintServer(S, "before");
  for (int round = 0; round < S.Rounds; ++round) {
    Parallel(S.Connections, S.Threads, [&](int) {
      int s = Connect(S);
      if (s < 0) {
        ++failed;
        return;
      }
      if (S.Mode == "reset") {
        if (!SendMessage(s, S.Size)) ++failed;
        Reset(s);
        return;
      }
      bool ok;
      if (S.Mode == "bomb") {
        const std::string head = FrameHead(2, true, true, bomb.size());
        ok = SendAll(s, head.data(), head.size()) && SendAll(s, bomb.data(), bomb.size());
      } else {
        ok = SendMessage(s, S.Size);
      }
      if (!ok || !ReadEcho(s)) ++failed;
      CloseOrderly(s);
    });
    PrintServer(S, ("after round " + std::to_string(round + 1)).c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  PrintServer(S, "one second later");
  std::printf("failed connections: %d\n", failed.load());
  return 0;
}

int RunIdle(const TSettings& S) {
  // Lets the server settle its start-up allocations first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long base = StatusField(S.Pid, "VmRSS");
  PrintServer(S, "before");
  std::vector<int> sockets(size_t(S.Connections), -1);
  const auto start = Clock::now();
  Parallel(S.Connections, S.Threads, [&](int i) { sockets[size_t(i)] = Connect(S); });
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const int established =
      int(std::count_if(sockets.begin(), sockets.end(), [](int s) { return s >= 0; }));
  std::printf("established %d of %d in %.2f s\n", established, S.Connections, took);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = StatusField(S.Pid, "VmRSS");
  PrintServer(S, "idle");
  std::atomic<int> echoFailed{0};
  Parallel(S.Connections, S.Threads, [&](int i) {
    const int s = sockets[size_t(i)];
    if (s < 0) return;
    const std::string head = FrameHead(2, true, false, 1024);
    const std::string payload(1024, 'e');
    if (!SendAll(s, head.data(), head.size()) || !SendAll(s, payload.data(), payload.size()) ||
        !ReadEcho(s, 30))
      ++echoFailed;
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long echoed = StatusField(S.Pid, "VmRSS");
  PrintServer(S, "idle after one echo each");
  const double n = std::max(1, established);
  std::printf(
      "per idle connection: %.0f bytes; after one echo each: %.0f bytes; echo failures %d\n",
      double(idle - base) * 1024 / n, double(echoed - base) * 1024 / n, echoFailed.load());
  for (int s : sockets)
    if (s >= 0) CloseOrderly(s);
  return established == S.Connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TSettings S;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kzt-memload: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      S.Port = std::atoi(next());
    else if (a == "--pid")
      S.Pid = std::atoi(next());
    else if (a == "--mode")
      S.Mode = next();
    else if (a == "--connections")
      S.Connections = std::atoi(next());
    else if (a == "--size")
      S.Size = size_t(std::atoll(next()));
    else if (a == "--rounds")
      S.Rounds = std::atoi(next());
    else if (a == "--threads")
      S.Threads = std::atoi(next());
    else if (a == "--deflate")
      S.Deflate = true;
    else {
      std::fprintf(stderr,
                   "usage: kzt-memload --port P --pid SERVER_PID --mode reset|nearcap|bomb|idle "
                   "[--connections N] [--size BYTES] [--rounds R] [--deflate] [--threads T]\n");
      return 2;
    }
  }
  const bool known =
      S.Mode == "reset" || S.Mode == "nearcap" || S.Mode == "bomb" || S.Mode == "idle";
  if (S.Port <= 0 || S.Pid <= 0 || !known || S.Rounds <= 0 || S.Threads <= 0 ||
      (S.Mode == "bomb" && !S.Deflate)) {
    std::fprintf(stderr, "kzt-memload: bad arguments (--port, --pid and a --mode are needed)\n");
    return 2;
  }
  if (S.Connections <= 0) S.Connections = S.Mode == "idle" ? 1000 : 8;
  if (S.Size == 0) S.Size = S.Mode == "reset" ? size_t(16) << 20 : (size_t(64) << 20) - 4096;
  // Many connections need many descriptors.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  return S.Mode == "idle" ? RunIdle(S) : RunTraffic(S);
}
