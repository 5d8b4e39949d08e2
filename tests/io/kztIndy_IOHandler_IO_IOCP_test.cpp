// threads
// The epoll engine under a bare TCP server on loopback: passes, arming,
// releasing, work-operation threads, stopping, and the pieces it counts on.
#include "io/kztIndy_IOHandler_IO_IOCP.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io/kztIndy_IOHandler_IO_Classes.h"
#include "io/kztIndy_IOHandler_IO_Server_IOCP.h"
#include "io/kztIndy_Scheduler_IO.h"
#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdSocketOptions.h"
#include "platform/net/IdTCPServer.h"
#include "tests/support/kztTestProcess.h"
#include "tests/support/kztTestSockets.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using test::CountEntries;
using test::WaitUntil;
using namespace std::chrono_literals;

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(d);
  }
  return names;
}

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A blocking loopback client with bounded reads.
class TClient {
 public:
  explicit TClient(int APort) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(APort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TClient() { Close(); }
  void Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  bool Send(const std::string& AData) {
    return ::send(FSocket, AData.data(), AData.size(), MSG_NOSIGNAL) == ssize_t(AData.size());
  }
  // Reads until ASize bytes arrived, the peer closed, or the time-out.
  std::string Read(size_t ASize, std::chrono::milliseconds ATimeout = kzt::test::kEventBound) {
    auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (Received.size() < ASize) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{FSocket, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
      if (n <= 0) {
        PeerClosed = true;
        break;
      }
      Received.append(buf, size_t(n));
    }
    return Received;
  }
  bool WaitPeerClosed(std::chrono::milliseconds ATimeout = kzt::test::kEventBound) {
    Read(SIZE_MAX, ATimeout);
    return PeerClosed;
  }

  bool Connected = false;
  bool PeerClosed = false;
  std::string Received;

 private:
  int FSocket = -1;
};

struct TPassLog {
  std::mutex Lock;                               // guards Threads
  std::map<int, std::set<std::string>> Threads;  // thread names of each connection's passes, by id
  std::atomic<int> Overlaps{0};
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
};

// A TCP server on the engine that echoes what each pass finds, never waiting.
class TEngineServer {
 public:
  explicit TEngineServer(int AThreads = 2, int AWorkOpThreads = 0,
                         std::shared_ptr<TIdScheduler> AScheduler = nullptr) {
    auto& binding = Server.Bindings.Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Handler = std::make_shared<TkztIdServerIOHandlerIOCP>();
    Handler->SetThreads(AThreads);
    Handler->WorkOpThreads = AWorkOpThreads;
    Server.IOHandler = Handler;
    Server.Scheduler = AScheduler ? AScheduler : std::make_shared<TkztIdSchedulerOfIO>();
    Server.OnConnect = [this](TIdContext* AContext) {
      AContext->SetData(std::make_shared<int>(++Log.Connects));
    };
    Server.OnDisconnect = [this](TIdContext*) { Log.Disconnects++; };
    Server.OnExecute = [this](TIdContext* AContext) { Pass(AContext); };
  }
  ~TEngineServer() { Server.SetActive(false); }

  void Activate() {
    Server.SetActive(true);
    Port = Server.Bindings[0].Port;
  }

  void Pass(TIdContext* AContext) {
    {
      std::lock_guard<std::mutex> lock(FInPassLock);
      if (!FInPass.insert(AContext).second) Log.Overlaps++;
    }
    // Out of the pass also when a write raises (a peer given up).
    struct TLeave {
      TEngineServer& Server;
      TIdContext* Context;
      ~TLeave() {
        std::lock_guard<std::mutex> lock(Server.FInPassLock);
        Server.FInPass.erase(Context);
      }
    } leave{*this, AContext};
    {
      std::lock_guard<std::mutex> lock(Log.Lock);
      Log.Threads[*std::static_pointer_cast<int>(AContext->GetData())].insert(CurrentThreadName());
    }
    TIdIOHandler& io = *AContext->Connection()->IOHandler;
    io.CheckForDataOnSource(0);
    std::string data = io.InputBuffer.ExtractToString(io.InputBuffer.Size());
    if (OnData) OnData(AContext, data);
    if (!data.empty() && Echo) io.Write(data);
  }

  TIdTCPServer Server;
  std::shared_ptr<TkztIdServerIOHandlerIOCP> Handler;
  TPassLog Log;
  int Port = 0;
  bool Echo = true;
  std::function<void(TIdContext*, const std::string&)> OnData;  // set before Activate

 private:
  std::mutex FInPassLock;  // guards FInPass
  std::set<TIdContext*> FInPass;
};

// ---- Counters and lists ----

TEST(IndyIOPending, OneReadOutstandingAndShutdownTable) {
  struct TStep {
    enum { Add, Remove, Next } Kind;
    TkztIoDataState State;
    int Expect;  // Add: 1/0 for true/false; Next: the TkztIoMethod
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    int Count;
  } cases[] = {
      {"a second read while one is armed is refused",
       {{TStep::Add, ioRead, 1}, {TStep::Add, ioRead, 0}},
       1},
      {"a finished read allows the next",
       {{TStep::Add, ioRead, 1}, {TStep::Next, ioRead, iomWaitData}, {TStep::Add, ioRead, 1}},
       1},
      {"shutting down refuses new reads and destroys when the last ends",
       {{TStep::Add, ioRead, 1},
        {TStep::Add, ioShutdown, 1},
        {TStep::Add, ioRead, 0},
        {TStep::Next, ioRead, iomWaitData},
        {TStep::Next, ioShutdown, iomDestroy}},
       0},
      {"accept and read are counted apart",
       {{TStep::Add, ioAccept, 1}, {TStep::Add, ioRead, 1}, {TStep::Remove, ioAccept, 0}},
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztIndy_IO_Pending pending;
    for (const TStep& step : c.Steps) {
      if (step.Kind == TStep::Add) {
        EXPECT_EQ(pending.AddState(step.State), step.Expect == 1);
      }
      if (step.Kind == TStep::Remove) pending.RemoveState(step.State);
      if (step.Kind == TStep::Next) {
        EXPECT_EQ(pending.WhatToDoNext(step.State), step.Expect);
      }
    }
    EXPECT_EQ(pending.Count(), c.Count);
  }
  TkztIndy_IO_Pending waiting;
  waiting.AddState(ioAccept);
  EXPECT_TRUE(waiting.Waiting());
}

TEST(IndyIOPending, ThreadsRacingForTheReadNeverHoldItTogether) {
  // The counters take no lock: two threads that both see no read armed must
  // not both win it, and every count taken is given back.
  TkztIndy_IO_Pending pending;
  std::atomic<int> inside{0}, overlap{0}, wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!pending.AddState(ioRead)) continue;
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        wins.fetch_add(1);
        inside.fetch_sub(1);
        pending.RemoveState(ioRead);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GT(wins.load(), 0);
  EXPECT_EQ(pending.Count(), 0);
  EXPECT_TRUE(pending.AddState(ioShutdown));
  EXPECT_EQ(pending.WhatToDoNext(ioShutdown), iomDestroy);
}

TEST(IndyIOListeningSockets, OneItemPerBinding) {
  TIdSocketHandle a, b;
  a.AllocateSocket();
  b.AllocateSocket();
  TkztIndy_IO_ListeningSockets list;
  TkztIndy_IO_ListeningSocket* first = list.AddSocket(&a);
  EXPECT_EQ(list.AddSocket(&a), first);
  EXPECT_NE(list.AddSocket(&b), first);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(first->GetID(), std::to_string(a.Handle()));
  EXPECT_EQ(list.GetSocket(&b)->Socket(), &b);
}

TEST(IndyIOEngine, ThreadCountsAreBounded) {
  struct {
    int Stored, Engine;
  } cases[] = {{100, 64}, {64, 64}, {3, 3}, {0, 1}, {-5, 1}};
  for (auto c : cases) {
    TkztIndy_IO_Engine_IOCP engine;
    engine.SetThreads(c.Stored);
    EXPECT_EQ(engine.GetThreads(), c.Engine) << c.Stored;
  }
  TkztIdServerIOHandlerIOCP handler;
  EXPECT_EQ(handler.GetAcceptExMultiplier(), 1);
  EXPECT_EQ(handler.GetTimeOut(), 10000);
}

// The default IO thread count follows the processors the process may run
// on (as under taskset), not the machine's.
TEST(IndyIOEngine, DefaultThreadsFollowTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  TkztIdServerIOHandlerIOCP handler;
  EXPECT_EQ(handler.GetThreads(), 2 * CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = handler.GetThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 2);
  handler.SetThreads(5);
  EXPECT_EQ(handler.GetThreads(), 5);
}

// ---- Serving ----

// IO threads and work-operation threads: with one IO thread and none of the
// others, connections stay registered edge-triggered.
struct TServingShape {
  int Threads;
  int WorkOps;
};

class IndyIOEngineServing : public ::testing::TestWithParam<TServingShape> {};

TEST_P(IndyIOEngineServing, BytesOneAtATimeFromManyPeersAreEchoedInOrder) {
  const int workOps = GetParam().WorkOps;
  TEngineServer server(GetParam().Threads, workOps);
  server.Activate();
  constexpr int kClients = 12;
  const std::string message = "the quick brown fox jumps over the lazy dog 0123456789";
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      TClient client(server.Port);
      if (!client.Connected) return;
      for (char c : message) {
        if (!client.Send(std::string(1, c))) return;
        // Each byte is echoed before the next is sent: every byte is a pass of its own.
        if (client.Read(client.Received.size() + 1).back() != c) return;
      }
      if (client.Received == message) good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_EQ(server.Log.Overlaps.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return server.Log.Disconnects.load() == kClients; }));
  EXPECT_EQ(server.Log.Connects.load(), kClients);  // the connect step runs once per connection
  std::lock_guard<std::mutex> lock(server.Log.Lock);
  EXPECT_EQ(server.Log.Threads.size(), size_t(kClients));
  for (auto& [id, names] : server.Log.Threads) {
    // With work-operation threads a connection stays on the one it drew.
    if (workOps > 0) {
      EXPECT_EQ(names.size(), 1u);
    }
    for (const std::string& name : names)
      EXPECT_EQ(name.rfind(workOps > 0 ? "Thread WorkOp " : "Thread_IO ", 0), 0u) << name;
  }
}

TEST_P(IndyIOEngineServing, AMessageLargerThanOneReceiveIsReadWithoutMoreInput) {
  // One pass receives at most one read area: what it leaves in the socket is
  // read on later passes although no further byte arrives.
  TEngineServer server(GetParam().Threads, GetParam().WorkOps);
  server.Activate();
  TClient client(server.Port);
  ASSERT_TRUE(client.Connected);
  std::string message(1 << 20, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 23);
  std::thread sender([&] { client.Send(message); });
  const std::string echoed = client.Read(message.size());
  sender.join();
  EXPECT_TRUE(echoed == message) << echoed.size() << " bytes came back";
  EXPECT_EQ(server.Log.Overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndyIOEngineServing,
                         ::testing::Values(TServingShape{2, 0}, TServingShape{2, 3},
                                           TServingShape{1, 0}));

TEST(IndyIOEngine, ThreadsCarryTheirNamesAndEndWithTheServer) {
  auto engineThreads = [] {
    size_t n = 0;
    for (const std::string& name : ThreadNames())
      if (name.rfind("Thread_IO ", 0) == 0 || name.rfind("Thread WorkOp ", 0) == 0) ++n;
    return n;
  };
  ASSERT_EQ(engineThreads(), 0u);
  {
    TEngineServer server(3, 2);
    server.Activate();
    // Each thread names itself as it starts; work-operation threads exist
    // from the start, waiting for work.
    const std::vector<std::string> expected{"Thread_IO 0", "Thread_IO 1", "Thread_IO 2",
                                            "Thread WorkOp 0", "Thread WorkOp 1"};
    EXPECT_TRUE(WaitUntil([&] {
      auto names = ThreadNames();
      for (const std::string& name : expected)
        if (names.count(name) != 1) return false;
      return true;
    }));
    EXPECT_EQ(engineThreads(), 5u);
  }
  EXPECT_EQ(engineThreads(), 0u);
}

TEST(IndyIOEngine, ClosedResetAndDisconnectedPeersAreReleasedOnce) {
  for (int threads : {2, 1}) {
    SCOPED_TRACE(threads == 1 ? "one IO thread, edge-triggered" : "two IO threads, one-shot");
    TEngineServer server(threads);
    server.Activate();
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 30; ++i) {
      clients.push_back(std::make_unique<TClient>(server.Port));
      ASSERT_TRUE(clients.back()->Send("hello"));
      ASSERT_EQ(clients.back()->Read(5), "hello");
    }
    ASSERT_EQ(server.Server.Contexts.Count(), 30u);
    // Ten close, ten reset, ten are dropped by the server from another thread
    // while the engine watches them idle.
    for (int i = 0; i < 10; ++i) clients[size_t(i)]->Close();
    for (int i = 10; i < 20; ++i) clients[size_t(i)]->Reset();
    {
      auto& contexts = server.Server.Contexts.LockList();
      std::vector<std::shared_ptr<TIdContext>> all(contexts.begin(), contexts.end());
      server.Server.Contexts.UnlockList();
      for (auto& context : all) {
        // Only those still connected: the first twenty may be ending already.
        context->Connection()->Disconnect(false);
      }
    }
    for (int i = 20; i < 30; ++i) EXPECT_TRUE(clients[size_t(i)]->WaitPeerClosed());
    EXPECT_TRUE(WaitUntil([&] { return server.Server.Contexts.Count() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return server.Server.Scheduler->ActiveYarnCount() == 0; }));
    EXPECT_EQ(server.Log.Disconnects.load(), 30);
    EXPECT_EQ(server.Log.Overlaps.load(), 0);
  }
}

// What the arming seam below does: which side of the registered mark it
// closes at, and how many connections it has closed.
struct TArmingRace {
  std::atomic<bool> Marked{false};
  std::atomic<int> Closes{0};
};
TArmingRace gArmingRace;

// Disconnects the connection being armed from another thread, as a server's
// Disconnect or a broadcast giving up would, once per connection.
void DisconnectWhileArming(TkztIndy_IOHandler_IO& AIOHandler, bool AMarked) {
  if (AMarked != gArmingRace.Marked.load() || AIOHandler.Disconnected()) return;
  auto* yarn = dynamic_cast<TIdYarnOfIO*>(AIOHandler.Yarn());
  auto* context = yarn ? dynamic_cast<TIdContext*>(yarn->Task.get()) : nullptr;
  if (!context) return;
  std::thread foreign([context] { context->Connection()->Disconnect(false); });
  foreign.join();
  gArmingRace.Closes++;
}

// An IO scheduler that counts the yarns it hands out and the releases asked
// of it: each connection's yarn is released exactly once.
class TCountingSchedulerOfIO : public TkztIdSchedulerOfIO {
 public:
  TIdYarn* AcquireYarn() override {
    Acquired++;
    return TkztIdSchedulerOfIO::AcquireYarn();
  }
  void ReleaseYarn(TIdYarn* AYarn) override {
    Released++;
    TkztIdSchedulerOfIO::ReleaseYarn(AYarn);
  }
  std::atomic<int> Acquired{0};
  std::atomic<int> Released{0};
};

// A close from another thread that lands while a new connection is armed for
// the first time, just before the arming thread marks it registered (the
// close then takes it for unwatched and closes its socket) or just after (the
// close only shuts the socket down, and both sides see each other): the
// connection is released exactly once, leaves no socket, and the engine
// serves on with sound slots.
TEST(IndyIOEngine, AForeignCloseRacingTheFirstArmingReleasesTheConnectionOnce) {
  struct TSeamGuard {
    ~TSeamGuard() { kztArmingTestHook.store(nullptr); }
  } guard;
  for (const TServingShape shape : {TServingShape{1, 0}, TServingShape{2, 0}, TServingShape{2, 2}})
    for (const bool marked : {false, true}) {
      SCOPED_TRACE(std::to_string(shape.Threads) + " IO threads, " + std::to_string(shape.WorkOps) +
                   " work-operation threads, closed " + (marked ? "after" : "before") +
                   " the registered mark");
      auto scheduler = std::make_shared<TCountingSchedulerOfIO>();
      TEngineServer server(shape.Threads, shape.WorkOps, scheduler);
      server.Activate();
      const int sockets = test::CountSockets();
      gArmingRace.Marked = marked;
      gArmingRace.Closes = 0;
      kztArmingTestHook.store(&DisconnectWhileArming);
      constexpr int kClients = 8;
      {
        std::vector<std::unique_ptr<TClient>> clients;
        for (int i = 0; i < kClients; ++i) {
          clients.push_back(std::make_unique<TClient>(server.Port));
          ASSERT_TRUE(clients.back()->Connected);
        }
        ASSERT_TRUE(WaitUntil([&] { return gArmingRace.Closes.load() == kClients; }));
        kztArmingTestHook.store(nullptr);
        for (auto& client : clients) EXPECT_TRUE(client->WaitPeerClosed());
        EXPECT_TRUE(WaitUntil([&] { return scheduler->ActiveYarnCount() == 0; }));
      }
      EXPECT_EQ(server.Server.Contexts.Count(), 0u);
      EXPECT_EQ(scheduler->Acquired.load(), kClients);
      EXPECT_EQ(scheduler->Released.load(), kClients);
      // A connection's connect step runs on its first pass, which such a
      // connection may never get: its disconnect step then does not run either.
      EXPECT_EQ(server.Log.Disconnects.load(), server.Log.Connects.load());
      EXPECT_TRUE(WaitUntil([&] { return test::CountSockets() == sockets; }));
      // New clients together, each answered alone: no slot went to two connections.
      std::vector<std::unique_ptr<TClient>> later;
      for (int i = 0; i < kClients; ++i) {
        later.push_back(std::make_unique<TClient>(server.Port));
        ASSERT_TRUE(later.back()->Send("client " + std::to_string(i)));
      }
      for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(later[size_t(i)]->Read(8), "client " + std::to_string(i));
      later.clear();
      EXPECT_TRUE(WaitUntil([&] { return scheduler->ActiveYarnCount() == 0; }));
      EXPECT_EQ(scheduler->Released.load(), 2 * kClients);
      EXPECT_EQ(server.Log.Disconnects.load(), server.Log.Connects.load());
    }
}

// Peers that keep sending and never read, ended from every side while their
// bytes keep raising events on any IO thread: the write time-out (on the
// timer's thread), a release put off until the outbox drains and then given
// up, a reset, and a Disconnect from another thread. Each connection is
// served by one thread at a time and released once.
TEST(IndyIOEngine, ConnectionsEndedWhileTheirPeersSendAreReleasedOnce) {
  for (const TServingShape shape :
       {TServingShape{2, 0}, TServingShape{4, 0}, TServingShape{2, 2}, TServingShape{1, 0}}) {
    SCOPED_TRACE(std::to_string(shape.Threads) + " IO threads, " + std::to_string(shape.WorkOps) +
                 " work-operation threads");
    TEngineServer server(shape.Threads, shape.WorkOps);
    server.Server.OnConnect = [&](TIdContext* AContext) {
      AContext->SetData(std::make_shared<int>(++server.Log.Connects));
      // The bound the write watch holds a stalled outbox to: the time-out under
      // test. A small send buffer stalls the outbox at once.
      IdSetSendTimeout(AContext->Binding()->Handle(), 200);
      int small = 4096;
      ::setsockopt(AContext->Binding()->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    };
    server.Handler->MaxOutbox.store(size_t(8) << 20);
    server.Activate();
    constexpr int kClients = 32;
    enum TEnd { endTimeOut, endHalfClose, endReset, endForeign };
    std::vector<int> sockets(kClients, -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockets[size_t(i)] = fd;
        int small = 4096;  // what the server writes stalls at once
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.Port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string block(65536, char('a' + i % 26));
        for (int k = 0; k < 4; ++k)
          if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
        switch (TEnd(i % 4)) {
          case endHalfClose:
            ::shutdown(fd, SHUT_WR);  // the server's release then waits for its outbox
            return;
          case endReset: {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
            sockets[size_t(i)] = -1;
            return;
          }
          default: {
            // Byte after byte, each an event of its own, until the server ends it.
            const auto deadline = std::chrono::steady_clock::now() + kzt::test::kEventBound;
            while (std::chrono::steady_clock::now() < deadline)
              if (::send(fd, "x", 1, MSG_NOSIGNAL) <= 0) return;
          }
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Log.Connects.load() == kClients; }));
    {
      auto& contexts = server.Server.Contexts.LockList();
      std::vector<std::shared_ptr<TIdContext>> all(contexts.begin(), contexts.end());
      server.Server.Contexts.UnlockList();
      for (auto& context : all)
        if (auto id = std::static_pointer_cast<int>(context->GetData());
            id && (*id - 1) % 4 == endForeign)
          context->Connection()->Disconnect(false);
    }
    for (auto& t : clients) t.join();
    EXPECT_TRUE(WaitUntil([&] { return server.Log.Disconnects.load() == kClients; }));
    EXPECT_TRUE(WaitUntil([&] { return server.Server.Scheduler->ActiveYarnCount() == 0; }));
    EXPECT_EQ(server.Server.Contexts.Count(), 0u);
    EXPECT_EQ(server.Log.Disconnects.load(), kClients);
    EXPECT_EQ(server.Log.Overlaps.load(), 0);
    for (int fd : sockets)
      if (fd >= 0) ::close(fd);
  }
}

TEST(IndyIOEngine, ActivateAndDeactivateUnderLoadLeaveNoThreadOrDescriptor) {
  TEngineServer server(2, 2);
  server.Activate();  // warm-up: lazily opened process descriptors count in both figures
  const TIdPort port = server.Server.Bindings[0].Port;
  server.Server.SetActive(false);
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t tasks = CountEntries("/proc/self/task");
  for (int cycle = 0; cycle < 8; ++cycle) {
    server.Server.SetActive(true);
    ASSERT_EQ(server.Server.Bindings[0].Port, port);
    std::atomic<bool> stop{false};
    std::atomic<int> echoed{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 6; ++i) {
      load.emplace_back([&] {
        while (!stop.load()) {
          TClient client(port);
          if (!client.Connected) continue;
          for (int k = 0; k < 20 && !stop.load(); ++k) {
            if (!client.Send("ping")) break;
            if (client.Read(client.Received.size() + 4, 2s).size() % 4 != 0 || client.PeerClosed)
              break;
            echoed++;
          }
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return echoed.load() > 50; }));
    server.Server.SetActive(false);  // with connections open and passes running
    stop = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(server.Server.Contexts.Count(), 0u);
    EXPECT_EQ(server.Server.Scheduler->ActiveYarnCount(), 0u);
  }
  EXPECT_EQ(server.Log.Connects.load(), server.Log.Disconnects.load());
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
}

TEST(IndyIOEngine, APeerThatDoesNotReadCostsOnlyItsOwnConnection) {
  TEngineServer server(2);
  server.Echo = false;
  server.Server.OnConnect = [&](TIdContext* AContext) {
    AContext->SetData(std::make_shared<int>(++server.Log.Connects));
    IdSetSendTimeout(AContext->Binding()->Handle(), 300);
  };
  server.OnData = [](TIdContext* AContext, const std::string& AData) {
    TIdIOHandler& io = *AContext->Connection()->IOHandler;
    if (AData == "flood") {
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 256; ++i) io.Write(block);  // far more than the socket holds
    } else if (!AData.empty()) {
      io.Write(AData);
    }
  };
  server.Activate();
  TClient slow(server.Port);
  ASSERT_TRUE(slow.Send("flood"));
  TClient other(server.Port);
  ASSERT_TRUE(other.Send("still served"));
  EXPECT_EQ(other.Read(12), "still served");
  // The write gives up at the send time-out and the connection is released;
  // the slow peer then finds its connection closed.
  EXPECT_TRUE(WaitUntil([&] { return server.Log.Disconnects.load() == 1; }));
  ASSERT_TRUE(other.Send("!"));
  EXPECT_EQ(other.Read(13), "still served!");
}

TEST(IndyIOEngine, StoppingDoesNotWaitForAPassStuckWritingToAPeerThatDoesNotRead) {
  TEngineServer server(1);
  server.Echo = false;
  std::atomic<bool> writing{false};
  server.Server.OnConnect = [&](TIdContext* AContext) {
    AContext->SetData(std::make_shared<int>(++server.Log.Connects));
    IdSetSendTimeout(AContext->Binding()->Handle(), 60000);
  };
  server.OnData = [&](TIdContext* AContext, const std::string& AData) {
    if (AData.empty()) return;
    writing = true;
    const std::string block(1 << 20, 'x');
    TIdIOHandler& io = *AContext->Connection()->IOHandler;
    for (int i = 0; i < 256; ++i) io.Write(block);
  };
  server.Activate();
  TClient slow(server.Port);
  ASSERT_TRUE(slow.Send("flood"));
  ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.Server.SetActive(false);
    stopped = true;
  });
  // Far less than the send time-out: stopping wakes the writer.
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, kzt::test::kEventBound));
  stopper.join();
  EXPECT_EQ(server.Server.Contexts.Count(), 0u);
}

TEST(IndyIOEngine, ConnectionsBeyondMaxConnectionsAreClosedAndLeaveNoYarn) {
  TEngineServer server;
  server.Server.MaxConnections = 1;
  server.Activate();
  TClient first(server.Port);
  ASSERT_TRUE(first.Send("a"));
  ASSERT_EQ(first.Read(1), "a");
  TClient second(server.Port);
  EXPECT_TRUE(second.WaitPeerClosed());
  EXPECT_EQ(server.Server.Contexts.Count(), 1u);
  EXPECT_EQ(server.Server.Scheduler->ActiveYarnCount(), 1u);
  EXPECT_EQ(server.Log.Connects.load(), 1);
}

TEST(IndyIOEngine, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
  TEngineServer server(1);
  server.Activate();
  // The peers' sockets are made first; then the process may open only one
  // more descriptor, and only then do the peers connect: accepting meets EMFILE.
  constexpr int kPeers = 6;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i)
    peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = CountEntries("/proc/self/fd") + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : peers) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  }
  const bool someServed =
      WaitUntil([&] { return server.Log.Connects.load() >= 1; }, kzt::test::kEventBound);
  const int servedWhileTight = server.Log.Connects.load();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(someServed);
  EXPECT_LT(servedWhileTight, kPeers);
  // Descriptors are back: every queued peer is accepted and served.
  for (int fd : peers) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    EXPECT_EQ(::poll(&p, 1, kzt::test::kEventBoundMs), 1);
    EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    ::close(fd);
  }
  EXPECT_EQ(server.Log.Connects.load(), kPeers);
}

// A scheduler derived from the IO scheduler is still one.
class TDerivedSchedulerOfIO : public TkztIdSchedulerOfIO {
 public:
  const char* ClassName() const override { return "TDerivedSchedulerOfIO"; }
};

TEST(IndyIOEngine, SchedulerIsRecognisedByTypeAndOthersAreRefused) {
  {
    TEngineServer server(1, 0, std::make_shared<TDerivedSchedulerOfIO>());
    server.Activate();
    TClient client(server.Port);
    ASSERT_TRUE(client.Send("derived"));
    EXPECT_EQ(client.Read(7), "derived");
  }
  TEngineServer refused(1, 0, std::make_shared<TIdSchedulerOfThreadDefault>());
  try {
    refused.Server.SetActive(true);
    FAIL() << "a thread scheduler was accepted";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Scheduler not a IO scheduler");
  }
  EXPECT_FALSE(refused.Server.GetActive());
  EXPECT_FALSE(refused.Server.Bindings[0].HandleAllocated());
}

TEST(IndyIOScheduler, YarnsRunTheirStepsOnce) {
  struct TTask : TIdTask {
    int Before = 0, Runs = 0, After = 0;
    void DoBeforeRun() override { ++Before; }
    bool DoRun() override { return ++Runs < 3; }
    void DoAfterRun() override { ++After; }
  };
  TkztIdSchedulerOfIO scheduler;
  EXPECT_TRUE(scheduler.ListensThroughIOHandler());
  auto task = std::make_shared<TTask>();
  auto* yarn = static_cast<TIdYarnOfIO*>(scheduler.AcquireYarn());
  EXPECT_EQ(yarn->ThreadId.load(), -1);
  EXPECT_FALSE(yarn->ExecuteTask());  // no task yet
  scheduler.StartYarn(yarn, task);
  EXPECT_TRUE(yarn->ExecuteTask());
  EXPECT_TRUE(yarn->ExecuteTask());
  EXPECT_FALSE(yarn->ExecuteTask());
  EXPECT_EQ(task->Before, 1);
  scheduler.ReleaseYarn(yarn);
  EXPECT_EQ(task->After, 1);
  EXPECT_EQ(scheduler.ActiveYarnCount(), 0u);
  // A yarn that never got its task is freed without an after-run step.
  auto* bare = scheduler.AcquireYarn();
  scheduler.TerminateYarn(bare);
  EXPECT_EQ(scheduler.ActiveYarnCount(), 0u);
  EXPECT_EQ(task->After, 1);
}

}  // namespace
}  // namespace kzt
