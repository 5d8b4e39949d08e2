// kzt-broadcast [--engine epoll] [CLIENTS [ROUNDS [STALLED_ROUNDS [SEND_TIMEOUT_MS]]]]
// Times Broadcast of one 1 KiB text to CLIENTS (default 1000) connected
// peers on 127.0.0.1: the wall time of the call and the time until every peer
// has the whole frame, over ROUNDS (default 20) rounds. Then the same with one
// extra peer that never reads and whose socket buffers are already full, over
// STALLED_ROUNDS (default 3) rounds: a write to it can only end by the
// server's send time-out (SEND_TIMEOUT_MS, default 2000), so that bounds how
// long the reading peers may wait for their copy.
// With --engine epoll the server runs on the epoll engine; before the rounds
// the program prints the server's threads, the resident memory each idle
// peer added, and the wake-ups of the process's threads over two idle seconds.
// When the descriptor limit cannot hold both ends of every peer, the peers
// live in a child process (forked before the server starts) and the
// non-reading-peer rounds are skipped; memory figures are then the server's alone.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/kztWebSocket_Server.h"

using namespace kzt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 1024;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Connects and upgrades one peer on a blocking socket; -1 on failure. A
// receive buffer given before connecting also caps the window the peer offers.
int ConnectPeer(int APort, int ARcvBuf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (ARcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ARcvBuf, sizeof ARcvBuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    close(fd);
    return -1;
  }
  // Read the answer byte by byte so nothing after its head is taken.
  std::string head;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The server's end of the peer whose local end is APeerFd, found among this
// process's descriptors.
int ServerEndOf(int APeerFd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(APeerFd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  int found = -1;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == APeerFd) continue;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && plen == sizeof peer &&
          peer.sin_family == AF_INET && peer.sin_port == local.sin_port &&
          peer.sin_addr.s_addr == local.sin_addr.s_addr) {
        found = fd;
        break;
      }
    }
    closedir(dir);
  }
  return found;
}

// One epoll thread drains every reading peer and counts whole frames; it
// notes the moment the count reaches the target the main thread set.
class TReaders {
 public:
  explicit TReaders(const std::vector<int>& AFds) : FBuffers(AFds.size()) {
    FEpoll = epoll_create1(0);
    for (size_t i = 0; i < AFds.size(); ++i) {
      fcntl(AFds[i], F_SETFL, fcntl(AFds[i], F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, AFds[i], &ev);
    }
    FFds = AFds;
    FThread = std::thread([this] { Run(); });
  }
  ~TReaders() {
    FStop.store(true);
    FThread.join();
    close(FEpoll);
  }
  void Expect(long ATarget) {
    std::lock_guard<std::mutex> lock(FLock);
    FTarget = ATarget;
    FReached = false;
  }
  // The moment the target was reached, or false after ATimeOut.
  bool Wait(Clock::duration ATimeOut, Clock::time_point& AWhen) {
    std::unique_lock<std::mutex> lock(FLock);
    if (!FDone.wait_for(lock, ATimeOut, [this] { return FReached; })) return false;
    AWhen = FWhen;
    return true;
  }
  long Frames() const { return FFrames.load(); }

 private:
  void Run() {
    std::vector<epoll_event> events(256);
    char buf[16384];
    while (!FStop.load()) {
      const int n = epoll_wait(FEpoll, events.data(), int(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        ssize_t got;
        while ((got = recv(FFds[i], buf, sizeof buf, 0)) > 0) {
          FBuffers[i].append(buf, size_t(got));
          TakeFrames(FBuffers[i]);
        }
        if (got == 0) epoll_ctl(FEpoll, EPOLL_CTL_DEL, FFds[i], nullptr);
      }
    }
  }
  void TakeFrames(std::string& ABuffer) {
    size_t pos = 0;
    while (ABuffer.size() - pos >= 2) {
      const uint8_t b1 = uint8_t(ABuffer[pos + 1]);
      size_t length = b1 & 0x7F, header = 2;
      if (length == 126) {
        if (ABuffer.size() - pos < 4) break;
        length = (size_t(uint8_t(ABuffer[pos + 2])) << 8) | uint8_t(ABuffer[pos + 3]);
        header = 4;
      } else if (length == 127) {
        if (ABuffer.size() - pos < 10) break;
        length = 0;
        for (int j = 0; j < 8; ++j) length = (length << 8) | uint8_t(ABuffer[pos + 2 + j]);
        header = 10;
      }
      if (ABuffer.size() - pos < header + length) break;
      pos += header + length;
      const long frames = FFrames.fetch_add(1) + 1;
      std::lock_guard<std::mutex> lock(FLock);
      if (!FReached && frames == FTarget) {
        FWhen = Clock::now();
        FReached = true;
        FDone.notify_all();
      }
    }
    ABuffer.erase(0, pos);
  }

  int FEpoll = -1;
  std::vector<int> FFds;
  std::vector<std::string> FBuffers;  // reader thread only
  std::atomic<long> FFrames{0};
  std::atomic<bool> FStop{false};
  std::mutex FLock;  // guards FTarget, FReached, FWhen
  std::condition_variable FDone;
  long FTarget = -1;
  bool FReached = false;
  Clock::time_point FWhen;
  std::thread FThread;  // last: started once everything it reads exists
};

// Waits until the server has exactly ACount upgraded connections.
bool WaitForConnections(TkztWebSocketHTTPServer& AServer, int ACount) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    int enabled = 0;
    for (int i = 0; i < AServer.Count(); ++i)
      if (auto c = AServer.GetConnectionByIndex(i))
        if (c->GetEnabled() && !c->Disconnected.load()) ++enabled;
    if (enabled == ACount) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct TStats {
  std::vector<double> Call, All;
};

double Percentile(std::vector<double> AValues, double AFraction) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  size_t i = size_t(AFraction * double(AValues.size() - 1) + 0.5);
  return AValues[std::min(i, AValues.size() - 1)];
}

void Print(const char* ATitle, const TStats& AStats) {
  std::printf("%s (%zu rounds)\n", ATitle, AStats.Call.size());
  std::printf("  Broadcast call      median %9.3f ms   p90 %9.3f ms   max %9.3f ms\n",
              Percentile(AStats.Call, 0.5), Percentile(AStats.Call, 0.9),
              Percentile(AStats.Call, 1.0));
  std::printf("  all readers have it median %9.3f ms   p90 %9.3f ms   max %9.3f ms\n",
              Percentile(AStats.All, 0.5), Percentile(AStats.All, 0.9),
              Percentile(AStats.All, 1.0));
}

// Heap in use (allocated and not freed) in KiB.
long HeapInUseKiB() {
  return long(mallinfo2().uordblks / 1024);
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Context switches of each thread, by name ("IO" for the engine's IO threads).
struct TWakeUps {
  long IO = 0, Other = 0;
  int IOThreads = 0, Threads = 0;
};

TWakeUps ReadWakeUps() {
  TWakeUps w;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      char name[64] = {};
      if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
        if (!std::fgets(name, sizeof name, f)) name[0] = 0;
        std::fclose(f);
      }
      long switches = 0;
      if (FILE* f = std::fopen((base + "/status").c_str(), "r")) {
        char line[256];
        long v = 0;
        while (std::fgets(line, sizeof line, f))
          if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
              std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1)
            switches += v;
        std::fclose(f);
      }
      const bool io = std::strncmp(name, "Thread_IO ", 10) == 0;
      (io ? w.IO : w.Other) += switches;
      w.IOThreads += io ? 1 : 0;
      ++w.Threads;
    }
    closedir(dir);
  }
  return w;
}

bool WriteAll(int AFd, const void* AData, size_t ALength) {
  const auto* p = static_cast<const char*>(AData);
  while (ALength > 0) {
    const ssize_t n = write(AFd, p, ALength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    ALength -= size_t(n);
  }
  return true;
}

bool ReadAll(int AFd, void* AData, size_t ALength) {
  auto* p = static_cast<char*>(AData);
  while (ALength > 0) {
    const ssize_t n = read(AFd, p, ALength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    ALength -= size_t(n);
  }
  return true;
}

// The peers' process: connects ACount peers to the port it is sent, then
// answers each frame target with the moment it was reached (steady-clock
// nanoseconds, the same clock in both processes; -1 on time-out).
int RunPeerProcess(int AIn, int AOut, int ACount) {
  int32_t port = 0;
  if (!ReadAll(AIn, &port, sizeof port)) return 1;
  std::vector<int> fds;
  fds.reserve(size_t(ACount));
  int64_t ready = 0;
  for (int i = 0; i < ACount; ++i) {
    const int fd = ConnectPeer(port, 0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  ready = int64_t(fds.size());
  if (!WriteAll(AOut, &ready, sizeof ready)) return 1;
  {
    TReaders readers(fds);
    int64_t target = 0;
    while (ReadAll(AIn, &target, sizeof target) && target >= 0) {
      readers.Expect(long(target));
      Clock::time_point when;
      int64_t answer = -1;
      if (readers.Wait(std::chrono::seconds(60), when))
        answer =
            std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
      if (!WriteAll(AOut, &answer, sizeof answer)) break;
    }
  }
  for (int f : fds) close(f);
  return 0;
}

long Arg(int argc, char** argv, int AIndex, long ADefault, long AMin, long AMax) {
  if (argc <= AIndex) return ADefault;
  char* end = nullptr;
  const long value = std::strtol(argv[AIndex], &end, 10);
  if (*end != '\0' || value < AMin || value > AMax) {
    std::fprintf(stderr, "kzt-broadcast: bad argument %s\n", argv[AIndex]);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  bool engine = false;
  if (argc >= 3 && std::strcmp(argv[1], "--engine") == 0) {
    if (std::strcmp(argv[2], "epoll") == 0) {
      engine = true;
    } else if (std::strcmp(argv[2], "default") != 0) {
      std::fprintf(stderr, "kzt-broadcast: unknown engine %s\n", argv[2]);
      return 2;
    }
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  const int clients = int(Arg(argc, argv, 1, 1000, 1, 100000));
  const int rounds = int(Arg(argc, argv, 2, 20, 1, 100000));
  const int stalledRounds = int(Arg(argc, argv, 3, 3, 0, 1000));
  const int sendTimeOut = int(Arg(argc, argv, 4, 2000, 1, 600000));

  // Both ends of every peer live in this process.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // A privileged run may raise the hard limit too.
    const rlim_t need = rlim_t(clients) * 2 + 256;
    if (files.rlim_max < need) {
      rlimit raised{need, need};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  // Too few descriptors for both ends: the peers go to a child process,
  // forked while this process has no other thread.
  const bool split = files.rlim_cur < rlim_t(clients) * 2 + 64;
  int toPeers = -1, fromPeers = -1;
  pid_t peersPid = -1;
  if (split) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    peersPid = fork();
    if (peersPid < 0) return 1;
    if (peersPid == 0) {
      close(down[1]);
      close(up[0]);
      _exit(RunPeerProcess(down[0], up[1], clients));
    }
    close(down[0]);
    close(up[1]);
    toPeers = down[1];
    fromPeers = up[0];
    std::printf("only %lu descriptors: the peers run in a child process\n",
                static_cast<unsigned long>(files.rlim_cur));
  }

  TkztWebSocketHTTPServer server;
  auto& binding = server.GetBindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  server.SetNotifyEvents(neNoSync);
  server.GetOptions().WriteTimeOut = sendTimeOut;
  if (engine) server.GetIOHandlerOptions().IOHandlerType = iohEPOLL;
  std::atomic<int> errors{0};
  server.OnError = [&](TkztWSConnection*, const std::string&) { errors.fetch_add(1); };
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzt-broadcast: %s\n", e.what());
    return 1;
  }
  const int port = server.GetBindings()[0].Port;

  const long residentBefore = ResidentKiB();
  const long heapBefore = HeapInUseKiB();
  std::vector<int> fds;
  fds.reserve(size_t(clients));
  const auto connectStart = Clock::now();
  if (split) {
    const int32_t p = port;
    int64_t ready = 0;
    if (!WriteAll(toPeers, &p, sizeof p) || !ReadAll(fromPeers, &ready, sizeof ready) ||
        ready != clients) {
      std::fprintf(stderr, "kzt-broadcast: only %lld peers could connect\n", (long long)ready);
      return 1;
    }
  }
  for (int i = 0; i < clients && !split; ++i) {
    const int fd = ConnectPeer(port, 0);
    if (fd < 0) {
      std::fprintf(stderr, "kzt-broadcast: peer %d could not connect\n", i);
      for (int f : fds) close(f);
      return 1;
    }
    fds.push_back(fd);
  }
  if (!WaitForConnections(server, clients)) {
    std::fprintf(stderr, "kzt-broadcast: the server did not register %d peers\n", clients);
    for (int f : fds) close(f);
    return 1;
  }
  std::printf("%d peers connected in %.1f ms; send time-out %d ms; text %zu bytes; %s\n", clients,
              Ms(Clock::now() - connectStart), sendTimeOut, kPayload,
              engine ? "epoll engine" : "a thread per connection");
  {
    // Idle: nothing is sent for two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long resident = ResidentKiB();
    const long heap = HeapInUseKiB();
    const TWakeUps before = ReadWakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const TWakeUps after = ReadWakeUps();
    std::printf("threads %d (IO threads %d); resident %ld KiB, %.2f KiB per peer (%s)\n",
                after.Threads, after.IOThreads, resident,
                double(resident - residentBefore) / clients,
                split ? "the server's end alone" : "both ends in this process");
    std::printf("heap in use %ld KiB, %.2f KiB per peer\n", heap,
                double(heap - heapBefore) / clients);
    std::printf("idle 2 s: %ld wake-ups of IO threads, %ld of the other threads\n",
                after.IO - before.IO, after.Other - before.Other);
  }

  int rc = 0;
  {
    std::unique_ptr<TReaders> local;
    if (!split) local = std::make_unique<TReaders>(fds);
    const std::string text(kPayload, 'x');
    long expected = 0;

    // One round: the call's time and the time until every reader has the frame.
    auto round = [&](TStats& AStats) {
      expected += clients;
      const int64_t target = expected;
      if (split) {
        if (!WriteAll(toPeers, &target, sizeof target)) return false;
      } else {
        local->Expect(expected);
      }
      const auto start = Clock::now();
      server.Broadcast(text, "", "", "", "");
      const auto called = Clock::now();
      Clock::time_point all;
      bool arrived;
      if (split) {
        int64_t when = -1;
        arrived = ReadAll(fromPeers, &when, sizeof when) && when >= 0;
        all = Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(when)));
      } else {
        arrived =
            local->Wait(std::chrono::milliseconds(sendTimeOut) + std::chrono::seconds(30), all);
      }
      if (!arrived) {
        std::fprintf(stderr, "kzt-broadcast: not all of %ld frames arrived\n", expected);
        return false;
      }
      AStats.Call.push_back(Ms(called - start));
      AStats.All.push_back(Ms(all - start));
      return true;
    };

    TStats plain;
    round(plain);  // warm-up, not counted
    plain = {};
    for (int r = 0; r < rounds && rc == 0; ++r)
      if (!round(plain)) rc = 1;
    if (rc == 0) Print("all peers read", plain);

    // Each stalled round takes a fresh non-reading peer: the server gives up
    // on one once a write to it timed out. It registers last, so the
    // broadcast, which walks the newest connections first, meets it before
    // any reader. Its server end is filled straight to the brim (its bytes
    // never reach a reader), so the broadcast's write to it can only end by
    // the send time-out.
    TStats stalled;
    int stalledFull = 0;
    for (int r = 0; r < stalledRounds && rc == 0 && !split; ++r) {
      const int stuck = ConnectPeer(port, 4096);
      const int serverEnd = stuck < 0 ? -1 : ServerEndOf(stuck);
      if (serverEnd < 0 || !WaitForConnections(server, clients + 1)) {
        std::fprintf(stderr, "kzt-broadcast: the non-reading peer could not be set up\n");
        if (stuck >= 0) close(stuck);
        rc = 1;
        break;
      }
      std::vector<char> junk(65536, 0);
      const auto fillDeadline = Clock::now() + std::chrono::seconds(5);
      bool full = false;
      while (!full && Clock::now() < fillDeadline) {
        const ssize_t n = send(serverEnd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The window may still be opening; full means it stays shut.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          full = send(serverEnd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                 (errno == EAGAIN || errno == EWOULDBLOCK);
        } else if (n < 0) {
          break;
        }
      }
      if (full) ++stalledFull;
      if (!round(stalled)) rc = 1;
      close(stuck);
      if (!WaitForConnections(server, clients)) {
        std::fprintf(stderr, "kzt-broadcast: the non-reading peer was not let go\n");
        rc = 1;
      }
    }
    if (rc == 0 && stalledRounds > 0 && !split) {
      std::printf("one extra peer never reads, its buffers full in %d of %d rounds\n", stalledFull,
                  stalledRounds);
      Print("readers beside a non-reading peer", stalled);
      std::printf("  (bound: send time-out %d ms)\n", sendTimeOut);
    }
    std::printf("errors reported by the server: %d\n", errors.load());
  }
  for (int f : fds) close(f);
  if (split) {
    const int64_t end = -1;
    WriteAll(toPeers, &end, sizeof end);
    close(toPeers);
    close(fromPeers);
    waitpid(peersPid, nullptr, 0);
  }
  server.SetActive(false);
  return rc;
}
