// kzt-wsload: N WebSocket connections on loopback, each keeping one masked
// message in flight; prints messages per second and latency percentiles.
//
//   kzt-wsload --port P [--host 127.0.0.1] [--connections 64] [--size 1024]
//              [--binary | --text] [--duration 10] [--threads 4] [--tls]
//
// --tls speaks wss: TLS on each connection (the server's certificate is not
// checked: this is a load generator for loopback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// main fills this before the workers start; they then share it by const reference, so no lock is
// needed.
struct TSettings {
  // Must be a dotted IPv4 address, since Connect parses it with inet_pton and resolves no names.
  std::string Host = "127.0.0.1";
  // Zero stands for "not given", which main rejects.
  int Port = 0;
  int Connections = 64;
  size_t Size = 1024;
  bool Binary = false;
  int Duration = 10;
  int Threads = 4;
  bool TLS = false;
};

SSL_CTX* GTLSContext = nullptr;  // made before the workers start

struct TConnection {
  int Socket = -1;
  SSL* Tls = nullptr;
  // Bytes received but not yet consumed; a frame cut off by one read stays here until later reads
  // complete it.
  std::string In;
  // One timestamp is enough because the next message leaves only after the previous echo has been
  // taken.
  Clock::time_point Sent;
};

bool SendAll(int ASocket, const char* AData, size_t ALength) {
  while (ALength > 0) {
    // The socket stays blocking without TLS, so a full send buffer makes this wait instead of
    // failing. MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a
    // SIGPIPE that would end the process.
    ssize_t n = send(ASocket, AData, ALength, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AData += n;
    ALength -= size_t(n);
  }
  return true;
}

// Sends everything on a connection, through TLS when it has it.
bool SendAll(TConnection& C, const char* AData, size_t ALength) {
  if (!C.Tls) return SendAll(C.Socket, AData, ALength);
  while (ALength > 0) {
    int n = SSL_write(C.Tls, AData, int(ALength));
    if (n > 0) {
      AData += n;
      ALength -= size_t(n);
      continue;
    }
    // A non-blocking TLS write may need the socket to become readable as well as writable, so the
    // wait follows the direction OpenSSL asks for. AData and ALength stay unchanged until the
    // retry, as SSL_write requires after such a result.
    int err = SSL_get_error(C.Tls, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{C.Socket, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 100);
  }
  return true;
}

// Bytes read, 0 when nothing more is ready now, -1 when the connection ended.
ssize_t RecvSome(TConnection& C, char* ABuffer, size_t ALength) {
  if (!C.Tls) {
    // MSG_DONTWAIT makes this one read non-blocking while sends on the same socket still block. An
    // orderly end, where recv returns 0, is mapped to -1 because 0 already means "nothing ready".
    ssize_t n = recv(C.Socket, ABuffer, ALength, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n <= 0 ? -1 : n;
  }
  int n = SSL_read(C.Tls, ABuffer, int(ALength));
  if (n > 0) return n;
  int err = SSL_get_error(C.Tls, n);
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// TLS over a connected socket, then non-blocking for the poll loop.
SSL* StartTLS(int ASocket) {
  SSL* tls = SSL_new(GTLSContext);
  if (!tls) return nullptr;
  SSL_set_fd(tls, ASocket);
  // The handshake runs while the socket is still blocking, so a single call completes it or fails;
  // switching to non-blocking first would need a retry loop here.
  if (SSL_connect(tls) != 1) {
    SSL_free(tls);
    return nullptr;
  }
  fcntl(ASocket, F_SETFL, fcntl(ASocket, F_GETFL) | O_NONBLOCK);
  return tls;
}

// Returns a socket whose WebSocket upgrade is complete, or -1 with everything it opened released.
// ATls is written only on success, so the caller's pointer stays null after a failure or without
// TLS.
int Connect(const TSettings& S, SSL** ATls) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  // Without this, Nagle's algorithm could hold back small messages and distort the measured
  // latency.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(S.Port));
  if (inet_pton(AF_INET, S.Host.c_str(), &addr.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  TConnection c;
  c.Socket = s;
  // StartTLS has freed its own session when it returns null, so only the socket is left to close;
  // later errors go through fail, which releases both.
  if (S.TLS && !(c.Tls = StartTLS(s))) {
    close(s);
    return -1;
  }
  auto fail = [&] {
    if (c.Tls) SSL_free(c.Tls);
    close(s);
    return -1;
  };
  std::string request = "GET /load HTTP/1.1\r\nHost: " + S.Host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!SendAll(c, request.data(), request.size())) return fail();
  std::string answer;
  char buf[1024];
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = RecvSome(c, buf, sizeof buf);
    if (n < 0 || Clock::now() > deadline) return fail();
    if (n == 0) {
      pollfd p{s, POLLIN, 0};
      // Bytes that OpenSSL has already decrypted are invisible to poll, so it is skipped while
      // some are pending. The 100 ms slices let the five-second deadline be checked even if the
      // server stays silent.
      if (!c.Tls || SSL_pending(c.Tls) == 0) poll(&p, 1, 100);
      continue;
    }
    answer.append(buf, size_t(n));
  }
  // The answer must end exactly at the blank line: bytes after it would be lost with this local
  // buffer, and the first frame would then be parsed from the wrong place.
  if (answer.rfind("HTTP/1.1 101", 0) != 0 || answer.size() != answer.find("\r\n\r\n") + 4)
    return fail();
  *ATls = c.Tls;
  return s;
}

// One masked frame with the given payload (a fresh mask per message).
std::string Frame(bool ABinary, const std::string& APayload, std::mt19937& ARandom) {
  std::string f;
  // The high bit marks a final frame, so a message is never fragmented: 0x81 for text, 0x82 for
  // binary.
  f += char(0x80 | (ABinary ? 2 : 1));
  size_t n = APayload.size();
  // The shortest length form is chosen, with 0x80 as the mask bit. A size of 125 gives the single
  // byte 0xFD; 1024 gives 0xFE 0x04 0x00; 65536 gives 0xFF and eight big-endian bytes ending in 01
  // 00 00.
  if (n < 126) {
    f += char(0x80 | n);
  } else if (n < 65536) {
    f += char(0x80 | 126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xFF);
  }
  uint32_t m = ARandom();
  char mask[4];
  // The same four bytes go into the header and into the XOR below, so the machine's byte order
  // does not matter.
  std::memcpy(mask, &m, 4);
  f.append(mask, 4);
  size_t at = f.size();
  f += APayload;
  for (size_t i = 0; i < n; ++i) f[at + i] ^= mask[i & 3];
  return f;
}

// Length of the first whole server frame in AIn, 0 when not whole yet.
size_t WholeFrame(const std::string& AIn, size_t& APayloadSize) {
  if (AIn.size() < 2) return 0;
  // Server frames carry no mask, so the payload follows the length directly. For example, 0x7E
  // 0x04 0x00 after the first byte gives len 1024 and header 4, and the result is 1028 once that
  // many bytes are there. An empty payload still returns 2, so 0 stays unambiguous.
  size_t len = uint8_t(AIn[1]) & 0x7F;
  size_t header = 2;
  if (len == 126) {
    if (AIn.size() < 4) return 0;
    len = (size_t(uint8_t(AIn[2])) << 8) | uint8_t(AIn[3]);
    header = 4;
  } else if (len == 127) {
    if (AIn.size() < 10) return 0;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(AIn[i]);
    header = 10;
  }
  if (AIn.size() < header + len) return 0;
  APayloadSize = len;
  return header + len;
}

struct TResult {
  // One entry per echo, in microseconds. Each worker writes its own TResult, and main reads it
  // after the join.
  std::vector<uint32_t> LatenciesUs;
  uint64_t Messages = 0;
  bool Failed = false;
};

// Connects its share of the connections, waits for the common start, then runs a closed loop: each
// whole echo is timed and triggers the next message on that connection. A failure ends this
// worker's loop but not the others'.
void Worker(const TSettings& S, int ACount, std::atomic<bool>& AStart, Clock::time_point& AEnd,
            TResult& AResult, std::atomic<int>& AReady) {
  std::mt19937 random(std::random_device{}());
  std::vector<TConnection> connections(static_cast<size_t>(ACount));
  for (auto& c : connections) {
    c.Socket = Connect(S, &c.Tls);
    if (c.Socket < 0) AResult.Failed = true;
  }
  // Counted even when a connection failed, because main waits for this number of workers before it
  // starts the clock.
  ++AReady;
  while (!AStart.load()) std::this_thread::yield();
  if (AResult.Failed) {
    for (auto& c : connections)
      if (c.Socket >= 0) close(c.Socket);
    return;
  }
  const std::string payload(S.Size, 'x');
  std::vector<pollfd> polls(connections.size());
  for (size_t i = 0; i < connections.size(); ++i) {
    // polls and connections share their indexes, which is how a ready entry finds its connection
    // below.
    polls[i] = {connections[i].Socket, POLLIN, 0};
    std::string f = Frame(S.Binary, payload, random);
    // Taken after the frame is built, so masking the payload does not count as latency.
    connections[i].Sent = Clock::now();
    if (!SendAll(connections[i], f.data(), f.size())) AResult.Failed = true;
  }
  char buf[65536];
  while (!AResult.Failed && Clock::now() < AEnd) {
    // The time-out bounds how long a silent server can delay the check against AEnd.
    int ready = poll(polls.data(), polls.size(), 100);
    if (ready <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      TConnection& c = connections[i];
      ssize_t n;
      bool ended = false;
      // Reads until nothing is left. With TLS this is required: decrypted bytes left inside
      // OpenSSL would not wake the next poll, and the connection would stall.
      while ((n = RecvSome(c, buf, sizeof buf)) != 0) {
        if (n < 0) {
          ended = true;
          break;
        }
        c.In.append(buf, size_t(n));
      }
      if (ended) {
        AResult.Failed = true;
        // Leaves the loop over the sockets; the Failed flag then ends the outer loop.
        break;
      }
      size_t payloadSize = 0;
      while (size_t whole = WholeFrame(c.In, payloadSize)) {
        c.In.erase(0, whole);
        if (payloadSize != S.Size) AResult.Failed = true;
        auto now = Clock::now();
        // Measured from just before the send to the moment the whole echo was seen, so time spent
        // serving this worker's other connections is included.
        AResult.LatenciesUs.push_back(
            uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now - c.Sent).count()));
        ++AResult.Messages;
        // An echo arriving at or after the end is still counted, but no new message follows it.
        if (now >= AEnd) break;
        std::string f = Frame(S.Binary, payload, random);
        c.Sent = Clock::now();
        if (!SendAll(c, f.data(), f.size())) AResult.Failed = true;
      }
    }
  }
  for (auto& c : connections) {
    // A masked close frame with a two-byte payload: 0x03E8 is status 1000, normal closure. The
    // mask is zero, so the code goes out as it is. The server's reply is not awaited.
    static const char close_frame[] = {char(0x88), char(0x82), 0, 0, 0, 0, 0x03, char(0xE8)};
    SendAll(c, close_frame, sizeof close_frame);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
    if (c.Tls) SSL_free(c.Tls);
    close(c.Socket);
  }
}

}  // namespace

int main(int argc, char** argv) {
  TSettings S;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the option loop past it.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kzt-wsload: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host")
      S.Host = next();
    else if (a == "--port")
      S.Port = std::atoi(next());
    else if (a == "--connections")
      S.Connections = std::atoi(next());
    else if (a == "--size")
      S.Size = size_t(std::atoll(next()));
    else if (a == "--duration")
      S.Duration = std::atoi(next());
    else if (a == "--threads")
      S.Threads = std::atoi(next());
    else if (a == "--binary")
      S.Binary = true;
    else if (a == "--text")
      S.Binary = false;
    else if (a == "--tls")
      S.TLS = true;
    else {
      std::fprintf(stderr,
                   "usage: kzt-wsload --port P [--host H] [--connections N] [--size BYTES] "
                   "[--binary|--text] [--duration SECONDS] [--threads T] [--tls]\n");
      return 2;
    }
  }
  if (S.Port <= 0 || S.Connections <= 0 || S.Threads <= 0 || S.Duration <= 0 ||
      S.Size > (size_t(64) << 20)) {
    std::fprintf(stderr, "kzt-wsload: bad arguments (a port is required)\n");
    return 2;
  }
  // Gives every worker at least one connection.
  S.Threads = std::min(S.Threads, S.Connections);
  if (S.TLS) {
    GTLSContext = SSL_CTX_new(TLS_client_method());
    if (!GTLSContext) {
      std::fprintf(stderr, "kzt-wsload: no TLS context\n");
      return 1;
    }
    SSL_CTX_set_verify(GTLSContext, SSL_VERIFY_NONE, nullptr);
  }

  // Sized before the threads start and not resized afterwards, since each worker holds a reference
  // to its element.
  std::vector<TResult> results(size_t(S.Threads));
  std::vector<std::thread> threads;
  std::atomic<bool> start{false};
  std::atomic<int> ready{0};
  Clock::time_point end;
  for (int t = 0; t < S.Threads; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads become 3, 3, 2 and 2.
    int count = S.Connections / S.Threads + (t < S.Connections % S.Threads ? 1 : 0);
    threads.emplace_back(Worker, std::cref(S), count, std::ref(start), std::ref(end),
                         std::ref(results[size_t(t)]), std::ref(ready));
  }
  while (ready.load() < S.Threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto begin = Clock::now();
  // Must be set before start: workers read end without a lock, and the atomic store is what makes
  // the new value visible to them.
  end = begin + std::chrono::seconds(S.Duration);
  start.store(true);
  for (auto& t : threads) t.join();
  // Runs until the last worker has closed its connections, so the rate is divided by the real
  // time, slightly more than Duration.
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<uint32_t> all;
  uint64_t messages = 0;
  bool failed = false;
  for (auto& r : results) {
    all.insert(all.end(), r.LatenciesUs.begin(), r.LatenciesUs.end());
    messages += r.Messages;
    failed |= r.Failed;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    // Picks by rank in the sorted list: with 1000 samples p50 is all[500] and p99 is all[990]. The
    // min keeps the index inside the list, and dividing by 1000 turns microseconds into
    // milliseconds.
    return all[std::min(all.size() - 1, size_t(p / 100.0 * double(all.size())))] / 1000.0;
  };
  std::printf("connections %d, %zu-byte %s messages, %d threads, %.1f s%s\n", S.Connections, S.Size,
              S.Binary ? "binary" : "text", S.Threads, seconds, S.TLS ? ", TLS" : "");
  std::printf("messages/s %.0f\n", double(messages) / seconds);
  std::printf("messages %llu\n", static_cast<unsigned long long>(messages));
  std::printf("latency ms p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f max %.3f\n", pct(50), pct(90),
              pct(99), pct(99.9), all.empty() ? 0.0 : all.back() / 1000.0);
  if (failed) std::printf("errors: a connection failed or an echo was wrong\n");
  // Scripts can tell a failed run (1) from bad arguments (2); the figures are printed in the first
  // case too.
  return failed ? 1 : 0;
}
