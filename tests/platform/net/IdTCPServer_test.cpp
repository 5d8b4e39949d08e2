// threads
#include "platform/net/IdTCPServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPClient.h"
#include "tests/support/kztIdTestServer.h"
#include "tests/support/kztTestProcess.h"
#include "tests/support/kztTestThreads.h"
#include "tests/support/kztTestWait.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KZT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KZT_TSAN 1
#endif

namespace kzt {
namespace {

using kzt::test::WaitUntil;
using namespace std::chrono_literals;

using test::BindLoopback;
using test::CountEntries;
using test::EchoLines;

std::unique_ptr<TIdTCPClient> Connect(const std::string& AHost, TIdPort APort,
                                      TIdIPVersion AVersion = Id_IPv4) {
  auto client = std::make_unique<TIdTCPClient>();
  client->SetIPVersion(AVersion);
  client->ReadTimeout = 10000;
  client->Connect(AHost, APort);
  return client;
}

bool HaveIPv6Loopback() {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

enum class TSchedulerKind { ThreadPerConnection, Pool };

class IdTCPServerEcho : public ::testing::TestWithParam<TSchedulerKind> {};

TEST_P(IdTCPServerEcho, EchoesLinesForConcurrentClientsOverIPv4AndIPv6) {
  TIdTCPServer server;
  if (GetParam() == TSchedulerKind::Pool) {
    auto pool = std::make_shared<TIdSchedulerOfThreadPool>();
    pool->PoolSize = 2;  // fewer than the clients: the pool grows and parks
    server.Scheduler = pool;
  }
  BindLoopback(server);
  bool v6 = HaveIPv6Loopback();
  if (v6) BindLoopback(server, Id_IPv6);
  EchoLines(server);
  server.SetActive(true);
  ASSERT_NE(server.Bindings[0].Port, 0);

  for (int round = 0; round < 2; ++round) {  // the pool reuses parked threads
    std::vector<std::future<void>> clients;
    for (int i = 0; i < 6; ++i) {
      bool useV6 = v6 && i % 2 == 1;
      TIdPort port = server.Bindings[useV6 ? 1 : 0].Port;
      clients.push_back(std::async(std::launch::async, [=] {
        auto client = Connect(useV6 ? "::1" : "127.0.0.1", port, useV6 ? Id_IPv6 : Id_IPv4);
        EXPECT_EQ(client->Binding()->IPVersion, useV6 ? Id_IPv6 : Id_IPv4);
        EXPECT_EQ(client->Binding()->PeerPort, port);
        for (int n = 0; n < 20; ++n) {
          std::string text = "client " + std::to_string(i) + " line " + std::to_string(n);
          client->WriteLn(text);
          EXPECT_EQ(client->ReadLn(), text);
        }
        client->Disconnect();
      }));
    }
    for (auto& c : clients) c.get();
  }
  server.SetActive(false);
  EXPECT_EQ(server.Contexts.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, IdTCPServerEcho,
                         ::testing::Values(TSchedulerKind::ThreadPerConnection,
                                           TSchedulerKind::Pool));

TEST(IdTCPServer, ReadsInputThatArrivesOneByteAtATime) {
  TIdTCPServer server;
  BindLoopback(server);
  std::promise<std::pair<std::string, std::string>> got;
  server.OnExecute = [&](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    TIdBytes head;
    io.ReadBytes(head, 5);
    std::string line = io.ReadLn();
    got.set_value({std::string(head.begin(), head.end()), line});
    io.WriteLn("done");
  };
  server.SetActive(true);
  auto client = Connect("127.0.0.1", server.Bindings[0].Port);
  IdSetNagle(client->Binding()->Handle(), false);
  std::string text = "12345a line in pieces\r\n";
  for (char c : text) {
    client->IOHandler->Write(std::string(1, c));
    std::this_thread::sleep_for(1ms);  // spreads the bytes over separate segments
  }
  auto result = got.get_future().get();
  EXPECT_EQ(result.first, "12345");
  EXPECT_EQ(result.second, "a line in pieces");
  EXPECT_EQ(client->ReadLn(), "done");
}

// The server's side of a peer that ends the connection.
TEST(IdTCPServer, PeerCloseIsSilentAndPeerResetIsReported) {
  struct TCase {
    const char* Name;
    bool Reset;
  };
  for (TCase c : {TCase{"graceful close", false}, TCase{"reset", true}}) {
    SCOPED_TRACE(c.Name);
    TIdTCPServer server;
    BindLoopback(server);
    std::mutex lock;
    std::condition_variable changed;
    std::string received, exceptionClass;
    bool disconnected = false;
    std::atomic<bool> readable{false};
    server.OnExecute = [&](TIdContext* AContext) {
      auto& io = *AContext->Connection()->IOHandler;
      std::string line = io.ReadLn();
      std::lock_guard<std::mutex> g(lock);
      received += line;
      readable = true;
      changed.notify_all();
    };
    server.OnException = [&](TIdContext*, const std::exception& AException) {
      std::lock_guard<std::mutex> g(lock);
      auto* e = dynamic_cast<const Exception*>(&AException);
      exceptionClass = e ? e->ClassName() : "std::exception";
    };
    server.OnDisconnect = [&](TIdContext*) {
      std::lock_guard<std::mutex> g(lock);
      disconnected = true;
      changed.notify_all();
    };
    server.SetActive(true);
    auto client = Connect("127.0.0.1", server.Bindings[0].Port);
    client->WriteLn("before the end");
    {
      std::unique_lock<std::mutex> g(lock);
      ASSERT_TRUE(changed.wait_for(g, 60s, [&] { return readable.load(); }));
    }
    // A linger of 0 seconds makes the client's close abortive: a reset.
    if (c.Reset) client->IOHandler->Binding()->SetLingerState(0);
    client->Disconnect();
    {
      std::unique_lock<std::mutex> g(lock);
      ASSERT_TRUE(changed.wait_for(g, 60s, [&] { return disconnected; }));
      EXPECT_EQ(received, "before the end");
      EXPECT_EQ(exceptionClass, c.Reset ? "EIdSocketError" : "");
    }
    server.SetActive(false);
  }
}

TEST(IdTCPConnection, DisconnectFromAnotherThreadWakesABlockedReader) {
  TIdTCPServer server;
  BindLoopback(server);
  server.OnExecute = [](TIdContext* AContext) {
    // Never writes: the client's reader can only be woken locally.
    AContext->Connection()->IOHandler->CheckForDataOnSource(50);
  };
  server.SetActive(true);
  auto client = std::make_unique<TIdTCPClient>();
  client->Connect("127.0.0.1", server.Bindings[0].Port);  // no read time-out
  auto reader = std::async(std::launch::async, [&] {
    try {
      client->ReadLn();
      return std::string("returned");
    } catch (const Exception& e) {
      return std::string(e.ClassName());
    }
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);  // it really blocks
  client->Disconnect();
  ASSERT_EQ(reader.wait_for(kzt::test::kEventBound), std::future_status::ready);
  std::string what = reader.get();
  EXPECT_TRUE(what == "EIdConnClosedGracefully" || what == "EIdClosedSocket" ||
              what == "EIdNotConnected")
      << what;
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->Binding()->HandleAllocated());
}

// A thread holding a use of its socket (as a connection's own thread does
// while it reads message after message) makes no count per call, yet a close
// asked meanwhile, by another thread or by itself, still wakes its receive and
// fails its later calls; the descriptor stays open until the hold ends, so its
// number cannot be reused under the holder.
TEST(IdSocketHandle, AHeldSocketFailsItsCallsAtACloseAndShutsWhenTheHoldEnds) {
  struct TCase {
    const char* Name;
    bool ClosedByAnotherThread;  // while the holder waits in a receive
  };
  const TCase cases[] = {{"closed by another thread", true}, {"closed by the holder", false}};
  TIdTCPServer server;
  BindLoopback(server);
  server.OnExecute = [](TIdContext* AContext) {
    AContext->Connection()->IOHandler->CheckForDataOnSource(50);  // never writes
  };
  server.SetActive(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto client = std::make_unique<TIdTCPClient>();
    client->Connect("127.0.0.1", server.Bindings[0].Port);
    TIdSocketHandle& socket = *client->Binding();
    const int descriptor = socket.Handle();
    // The socket is told by its inode, not by its number: the server in this
    // process may accept a connection into a number closed here. The number is
    // looked up by name, not used: a call on a number another thread may be
    // reusing at that moment is a race of its own.
    auto nameOf = [&] {
      char link[64] = {};
      const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
    };
    const std::string ours = nameOf();
    ASSERT_EQ(ours.rfind("socket:[", 0), 0u) << ours;
    auto isOurs = [&] { return nameOf() == ours; };
    std::atomic<pid_t> holderThread{0};
    auto holder = std::async(std::launch::async, [&] {
      holderThread = kzt::test::CurrentThreadId();
      struct {
        ptrdiff_t Received = -2;
        bool Allocated = true, Open = false, LaterCallFailed = false;
      } seen;
      const TIdSocketHold hold(socket);
      if (!hold) return seen;
      uint8_t byte = 0;
      if (c.ClosedByAnotherThread)
        seen.Received =
            socket.RecvWaiting(&byte, 1, kzt::test::kEventBoundMs);  // the close ends it
      else
        socket.CloseSocket();
      seen.Allocated = socket.HandleAllocated();
      seen.Open = isOurs();
      try {
        socket.RecvWaiting(&byte, 1, 100);
      } catch (const EIdClosedSocket&) {
        seen.LaterCallFailed = true;
      }
      return seen;
    });
    if (c.ClosedByAnotherThread) {
      // The holder is asleep in its receive (and stays there: it really waits).
      EXPECT_TRUE(kzt::test::WaitUntil(
          [&] { return holderThread && kzt::test::ThreadAsleep(holderThread); },
          kzt::test::kEventBound));
      EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout);
      socket.CloseSocket();
    }
    ASSERT_EQ(holder.wait_for(kzt::test::kEventBound), std::future_status::ready);
    const auto seen = holder.get();
    if (c.ClosedByAnotherThread) {
      EXPECT_EQ(seen.Received, 0);
    }
    EXPECT_FALSE(seen.Allocated);
    EXPECT_TRUE(seen.Open);
    EXPECT_TRUE(seen.LaterCallFailed);
    EXPECT_FALSE(isOurs());  // closed when the hold ended
  }
}

TEST(IdTCPServer, MaxConnectionsClosesConnectionsBeyondTheLimit) {
  TIdTCPServer server;
  BindLoopback(server);
  server.MaxConnections = 2;
  EchoLines(server);
  server.SetActive(true);
  TIdPort port = server.Bindings[0].Port;
  auto a = Connect("127.0.0.1", port);
  auto b = Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return server.Contexts.Count() == 2; }));
  auto refused = Connect("127.0.0.1", port);  // the kernel accepts; the server then closes
  EXPECT_THROW(refused->ReadLn(), EIdConnClosedGracefully);
  a->WriteLn("still served");
  EXPECT_EQ(a->ReadLn(), "still served");
  EXPECT_EQ(server.Contexts.Count(), 2u);
  // Room again once one leaves.
  b->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return server.Contexts.Count() == 1; }));
  auto c = Connect("127.0.0.1", port);
  c->WriteLn("in");
  EXPECT_EQ(c->ReadLn(), "in");
}

TEST(IdTCPServer, ThousandConcurrentConnectionsOnThreadPerConnection) {
#ifdef KZT_TSAN
  const int count = 200;  // the race detector's per-thread cost makes 1,000 too slow
#else
  const int count = 1000;
#endif
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t need = static_cast<rlim_t>(count) * 2 + 100;
  if (limit.rlim_cur < need) {
    limit.rlim_cur = std::min(need, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < need) GTEST_SKIP() << "descriptor limit too low";

  TIdTCPServer server;
  BindLoopback(server);
  EchoLines(server);
  server.SetActive(true);
  TIdPort port = server.Bindings[0].Port;
  std::vector<std::unique_ptr<TIdTCPClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(Connect("127.0.0.1", port));
  ASSERT_TRUE(
      WaitUntil([&] { return server.Contexts.Count() == static_cast<size_t>(count); }, 60s));
  for (int i = 0; i < count; ++i) clients[i]->WriteLn(std::to_string(i));
  for (int i = 0; i < count; ++i) ASSERT_EQ(clients[i]->ReadLn(), std::to_string(i));
  server.SetActive(false);  // with every connection still open
  EXPECT_EQ(server.Contexts.Count(), 0u);
  for (auto& c : clients) EXPECT_THROW(c->ReadLn(), EIdConnClosedGracefully);
}

TEST(IdTCPServer, StartStopFiftyTimesOnOnePortLeavesNoDescriptorOrThread) {
  TIdTCPServer server;
  BindLoopback(server);
  EchoLines(server);
  // One warm-up cycle so lazily opened process descriptors are counted in both figures.
  server.SetActive(true);
  TIdPort port = server.Bindings[0].Port;
  server.SetActive(false);
  size_t fdsBefore = CountEntries("/proc/self/fd");
  size_t tasksBefore = CountEntries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    server.SetActive(true);
    ASSERT_EQ(server.Bindings[0].Port, port);
    auto client = Connect("127.0.0.1", port);
    client->WriteLn("cycle");
    ASSERT_EQ(client->ReadLn(), "cycle");
    server.SetActive(false);  // the client is still connected: the server drops it
    EXPECT_THROW(client->ReadLn(), EIdConnClosedGracefully);
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
  EXPECT_EQ(CountEntries("/proc/self/task"), tasksBefore);
}

TEST(IdTCPServer, StartFailsCleanlyWhenThePortIsTaken) {
  TIdTCPServer first;
  BindLoopback(first);
  first.SetActive(true);
  TIdTCPServer second;
  BindLoopback(second);
  second.Bindings[0].Port = first.Bindings[0].Port;
  second.ReuseSocket = false;
  EXPECT_THROW(second.SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(second.GetActive());
}

TEST(IdIOHandler, WriteBatchesOfTwoThreadsNeverInterleave) {
  TIdTCPServer server;
  BindLoopback(server);
  std::promise<std::string> all;
  const size_t perBatch = 200, batches = 50;
  server.OnExecute = [&](TIdContext* AContext) {
    std::string s = AContext->Connection()->IOHandler->ReadString(perBatch * batches * 2);
    all.set_value(s);
  };
  server.SetActive(true);
  auto client = Connect("127.0.0.1", server.Bindings[0].Port);
  auto writer = [&](char AMark) {
    for (size_t b = 0; b < batches; ++b) {
      client->IOHandler->WriteBufferOpen();
      for (size_t i = 0; i < perBatch; ++i) client->IOHandler->Write(std::string(1, AMark));
      client->IOHandler->WriteBufferClose();
    }
  };
  std::thread t1(writer, 'A'), t2(writer, 'B');
  t1.join();
  t2.join();
  std::string s = all.get_future().get();
  ASSERT_EQ(s.size(), perBatch * batches * 2);
  for (size_t at = 0; at < s.size(); at += perBatch)
    EXPECT_EQ(s.substr(at, perBatch), std::string(perBatch, s[at])) << "batch at " << at;
}

// Records what each send of the intercept chain carries.
class TSendRecorder : public TIdConnectionIntercept {
 public:
  void Send(TIdBytes& ABuffer) override {
    Sends.emplace_back(ABuffer.begin(), ABuffer.end());
    TIdConnectionIntercept::Send(ABuffer);
  }
  std::vector<std::string> Sends;
};

// A frame header and its payload written as two pieces must reach the peer
// as if joined: whole, in order, after what an open batch held (the batch
// staying open for what follows), also when the payload is far larger than
// the socket takes in one send; an intercept sees them as one write.
TEST(IdIOHandler, WriteAndFlushSendsBothPiecesWholeAndInOrder) {
  struct TCase {
    const char* Name;
    bool Batch;           // the pieces are written inside an open batch
    std::string Batched;  // what the batch holds before them
    size_t Head, Body;
    bool Intercept;
  } cases[] = {
      {"two small pieces", false, "", 2, 5, false},
      {"empty head", false, "", 0, 7, false},
      {"empty body", false, "", 4, 0, false},
      {"nothing at all", false, "", 0, 0, false},
      {"body larger than the socket's buffers", false, "", 10, 6 << 20, false},
      {"after bytes waiting in an open batch", true, "batched ", 2, 1000, false},
      {"in an open batch still empty", true, "", 2, 1000, false},
      {"through an intercept", false, "", 4, 3000, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool batch = c.Batch;
    std::string head(c.Head, 'h'), body;
    for (size_t i = 0; i < c.Body; ++i) body += static_cast<char>('a' + i % 26);
    const std::string tail = batch ? "tail" : "";
    const std::string expected = c.Batched + head + body + tail;
    TIdTCPServer server;
    BindLoopback(server);
    std::promise<std::string> got;
    server.OnExecute = [&](TIdContext* AContext) {
      auto& io = *AContext->Connection()->IOHandler;
      got.set_value(io.ReadString(expected.size()));
      AContext->Connection()->Disconnect();
    };
    server.SetActive(true);
    auto client = Connect("127.0.0.1", server.Bindings[0].Port);
    auto recorder = std::make_shared<TSendRecorder>();
    if (c.Intercept) client->IOHandler->Intercept = recorder;
    TIdIOHandler& io = *client->IOHandler;
    if (batch) {
      io.WriteBufferOpen();
      io.Write(c.Batched);
    }
    io.WriteAndFlush(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                     reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (batch) {
      EXPECT_TRUE(io.WriteBufferingActive());
      io.Write(tail);
      io.WriteBufferClose();
    }
    if (expected.empty()) {
      client->Disconnect();
      server.SetActive(false);
      continue;
    }
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(kzt::test::kEventBound), std::future_status::ready);
    const std::string received = future.get();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    if (c.Intercept) {
      EXPECT_EQ(recorder->Sends, std::vector<std::string>{head + body});
    }
    client->Disconnect();
    server.SetActive(false);
  }
}

// A read that waits in the receive itself, bounded or not, one after another
// on the same socket: a bounded wait ends empty once its time has passed, a
// wait for ever is not cut short by an earlier bound, and input or the
// peer's end ends either at once.
TEST(IdIOHandler, WaitingReadsKeepEachOnesBound) {
  TIdTCPServer server;
  BindLoopback(server);
  // Each line asks for an answer after a pause: "<ms> <text>"; "end" closes.
  server.OnExecute = [](TIdContext* AContext) {
    auto& io = *AContext->Connection()->IOHandler;
    const std::string line = io.ReadLn();
    if (io.ReadLnTimedOut()) return;
    if (line == "end") {
      AContext->Connection()->Disconnect();
      return;
    }
    const size_t space = line.find(' ');
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(0, space))));
    io.Write(line.substr(space + 1));
  };
  server.SetActive(true);
  auto client = Connect("127.0.0.1", server.Bindings[0].Port);
  TIdIOHandler& io = *client->IOHandler;
  ASSERT_TRUE(io.WaitsInRead());
  struct TStep {
    const char* Name;
    const char* Ask;  // line sent before the wait, nullptr: none
    int Wait;         // the wait's bound in ms, below 0: none
    const char* Got;  // what the wait must leave in the input buffer
    bool Ended;       // the peer's end was seen
  } steps[] = {
      {"bounded wait, nothing comes", nullptr, 60, "", false},
      {"wait for ever after a bound: input after a pause", "150 late", -1, "late", false},
      {"bounded wait after one for ever, nothing comes", nullptr, 40, "", false},
      {"bounded wait, input comes in time", "0 soon", 5000, "soon", false},
      {"no wait, nothing there", nullptr, 0, "", false},
      {"wait for ever, the peer ends", "end", -1, "", true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    if (step.Ask) client->WriteLn(step.Ask);
    const std::string want = step.Got;
    auto waited = std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      // Input may come in pieces: wait again until all of it is there.
      do {
        io.CheckForDataOnSourceOrWake(step.Wait, -1);
      } while (io.InputBuffer.Size() < want.size() && !io.ClosedGracefully());
      return std::chrono::steady_clock::now() - start;
    });
    ASSERT_EQ(waited.wait_for(kzt::test::kEventBound), std::future_status::ready);
    const auto took = waited.get();
    EXPECT_EQ(io.InputBuffer.ExtractToString(io.InputBuffer.Size()), want);
    EXPECT_EQ(io.ClosedGracefully(), step.Ended);
    if (want.empty() && !step.Ended && step.Wait > 0) {
      EXPECT_GE(took, std::chrono::milliseconds(step.Wait) - 5ms);  // it did wait
    }
  }
  client->Disconnect();
  server.SetActive(false);
}

TEST(IdTCPClient, BindsFromAPortRangeAndRejectsBadRanges) {
  TIdTCPServer server;
  BindLoopback(server);
  EchoLines(server);
  server.SetActive(true);
  // Find two free ports next to each other by asking the kernel for one.
  TIdSocketHandle probe;
  probe.AllocateSocket();
  probe.IP = "127.0.0.1";
  probe.Bind();
  TIdPort low = probe.Port;
  probe.CloseSocket();

  TIdTCPClient client;
  client.BoundIP = "127.0.0.1";
  client.BoundPortMin = low;
  client.BoundPortMax = static_cast<TIdPort>(low + 5);
  client.Connect("127.0.0.1", server.Bindings[0].Port);
  EXPECT_GE(client.Binding()->Port, low);
  EXPECT_LE(client.Binding()->Port, low + 5);
  EXPECT_THROW(client.SetIPVersion(Id_IPv6), EIdCannotSetIPVersionWhenConnected);
  client.Disconnect();

  TIdTCPClient bad;
  bad.BoundPortMin = 2000;
  bad.BoundPortMax = 1000;
  EXPECT_THROW(bad.Connect("127.0.0.1", server.Bindings[0].Port), EIdInvalidPortRange);

  TIdTCPClient refused;
  server.SetActive(false);
  try {
    refused.Connect("127.0.0.1", server.Bindings[0].Port);
    ADD_FAILURE() << "connected to a stopped server";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError, ECONNREFUSED);
  }
}

}  // namespace
}  // namespace kzt
