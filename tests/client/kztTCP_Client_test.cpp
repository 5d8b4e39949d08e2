// threads
#include "client/kztTCP_Client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdTCPServer.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::WaitUntil;

using namespace std::chrono_literals;

// Counts the threads of this process: Linux keeps one entry per thread in /proc/self/task, and the
// "." and ".." entries are skipped. Gives 0 if the directory can't be opened. Tests take a count
// before starting anything and compare it at the end to find threads that were left running.
size_t TaskCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The kernel's id for the calling thread, the same kind of number that ThreadId() of the read
// thread gives, so the two can be compared directly.
uint32_t OsThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// A server on 127.0.0.1 (kernel-chosen port) that keeps its peers so the
// test can write to them and close them.
class TLoopbackServer {
 public:
  // The handlers are set before SetActive(true), because a server thread may call them as soon as
  // the server listens.
  TLoopbackServer() {
    auto& binding = Server.Bindings.Add();
    binding.IP = "127.0.0.1";
    binding.Port = 0;
    Server.OnConnect = [this](TIdContext* AContext) {
      std::lock_guard<std::mutex> lock(FLock);
      // The shared pointer keeps the connection object usable by the test after the server is done
      // with it. Entries are never removed, so indexes run on over reconnects: the third
      // connection to one server is Peer(2), even when the first two are closed.
      FPeers.push_back(AContext->ConnectionPtr());
      FChanged.notify_all();
    };
    // Drops whatever the client sends. CheckForDisconnect raises once the client has closed its
    // end; that ends the loop for this connection and leads to OnDisconnect, which WaitDisconnects
    // relies on.
    Server.OnExecute = [](TIdContext* AContext) {
      auto& io = *AContext->Connection()->IOHandler;
      io.CheckForDataOnSource(20);
      io.InputBuffer.Clear();
      io.CheckForDisconnect();
    };
    Server.OnDisconnect = [this](TIdContext*) {
      std::lock_guard<std::mutex> lock(FLock);
      ++FDisconnects;
      FChanged.notify_all();
    };
    Server.SetActive(true);
  }
  // Stops the server by hand because Server is declared first and so destroyed last, after the
  // lock, the condition and the list that its handlers use.
  ~TLoopbackServer() { Server.SetActive(false); }

  TIdPort Port() const { return Server.Bindings[0].Port; }

  // The Nth peer that connected (from 0), once it has.
  std::shared_ptr<TIdTCPConnection> Peer(size_t AIndex) {
    std::unique_lock<std::mutex> lock(FLock);
    // The condition is tested before sleeping, so a peer that connected earlier is returned at
    // once. After 60 seconds without it the result is null.
    if (!FChanged.wait_for(lock, 60s, [&] { return FPeers.size() > AIndex; })) return nullptr;
    return FPeers[AIndex];
  }
  // ACount is the total since the server was made, not the number of further disconnects: a loop
  // that closes one connection per round passes round + 1.
  bool WaitDisconnects(int ACount) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, 60s, [&] { return FDisconnects >= ACount; });
  }

  TIdTCPServer Server;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::shared_ptr<TIdTCPConnection>> FPeers;  // guarded by FLock
  int FDisconnects = 0;                                   // guarded by FLock
};

// What a client's events reported.
struct TRecorder {
  std::mutex Lock;
  std::condition_variable Changed;
  std::string Data;                     // guarded by Lock
  int Reads = 0;                        // guarded by Lock
  std::vector<std::string> Exceptions;  // guarded by Lock: class names
  bool LastWasSilent = false;           // guarded by Lock
  // Not under Lock, and OnThread does not notify Changed, so waiting for passes means polling, as
  // WaitPasses does, and not Wait.
  std::atomic<int> Passes{0};
  std::atomic<uint32_t> PassThread{0};

  void Hook(TkztIdTCPClient& AClient) {
    AClient.OnThread = [this] {
      // The id is stored before the count goes up, so a test that has seen a new pass also finds
      // PassThread set.
      PassThread = OsThreadId();
      ++Passes;
    };
    AClient.OnRead = [this, &AClient] {
      auto& buffer = AClient.IOHandler->InputBuffer;
      // Empties the buffer, so the next call sees only newer bytes. One call may bring just part
      // of what the peer wrote, or several writes together; that is why chunks are appended and
      // Reads says nothing about the number of messages.
      std::string chunk = buffer.ExtractToString(buffer.Size());
      std::lock_guard<std::mutex> lock(Lock);
      Data += chunk;
      ++Reads;
      Changed.notify_all();
    };
    AClient.OnReadException = [this](const Exception& e) {
      std::lock_guard<std::mutex> lock(Lock);
      Exceptions.push_back(e.ClassName());
      // The exception is only borrowed for the call, so its class name is copied and its type
      // tested here rather than later on the test thread.
      LastWasSilent = dynamic_cast<const EIdSilentException*>(&e) != nullptr;
      Changed.notify_all();
    };
  }
  // AReady runs with Lock held, so it may read the guarded fields directly but must not call
  // ExceptionCount, which would lock the same non-recursive mutex again.
  template <class F>
  bool Wait(F AReady) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, 60s, AReady);
  }
  // Compares all text received since the recorder was made, so lost, doubled or reordered bytes
  // let the wait time out. After "bye" and then "hello" the caller has to ask for "byehello".
  bool WaitData(const std::string& AData) {
    return Wait([&] { return Data == AData; });
  }
  size_t ExceptionCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return Exceptions.size();
  }
  // Counts from the present value, so passes already made don't help: at 12 passes, WaitPasses(5)
  // waits for 17. It fails if the read thread has stopped.
  bool WaitPasses(int AMore) {
    int target = Passes + AMore;
    return WaitUntil([&] { return Passes >= target; });
  }
};

// Leaves the client unconnected, so that a test can set its event handlers before Connect starts
// the read thread.
std::unique_ptr<TkztIdTCPClient> NewClient(TIdPort APort, TkztTCPMode AMode = tcpmDefault) {
  auto client = std::make_unique<TkztIdTCPClient>();
  client->Host = "127.0.0.1";
  client->Port = APort;
  client->ConnectTimeout = 5000;
  client->TCPMode = AMode;
  return client;
}

TEST(TCPClient, ReadThreadDeliversWhatThePeerSendsAndRunsEveryPass) {
  struct TCase {
    const char* Name;
    bool ByteAtATime;
  };
  for (TCase c : {TCase{"one block", false}, TCase{"one byte at a time", true}}) {
    SCOPED_TRACE(c.Name);
    TLoopbackServer server;
    TRecorder events;
    auto client = NewClient(server.Port());
    events.Hook(*client);
    client->Connect();
    EXPECT_TRUE(client->Connected());
    auto peer = server.Peer(0);
    ASSERT_TRUE(peer);

    // Passes run while nothing arrives, on the read thread.
    ASSERT_TRUE(events.WaitPasses(5));
    EXPECT_EQ(events.PassThread.load(), client->GetTCPRead()->ThreadId());
    EXPECT_NE(events.PassThread.load(), OsThreadId());
    EXPECT_TRUE(client->GetTCPRead()->Executed());

    std::string text = "hello from the server";
    if (c.ByteAtATime) {
      for (char ch : text) {
        peer->IOHandler->Write(std::string(1, ch));
        std::this_thread::sleep_for(1ms);  // spreads the bytes over separate segments
      }
    } else {
      peer->IOHandler->Write(text);
    }
    EXPECT_TRUE(events.WaitData(text));
    EXPECT_EQ(events.ExceptionCount(), 0u);
    client->Disconnect();
    // Checked without polling: Disconnect called from another thread returns only after the read
    // thread has ended.
    EXPECT_TRUE(client->GetTCPRead()->Finished());
    EXPECT_TRUE(server.WaitDisconnects(1));
  }
}

// A failed pass: the peer closes gracefully, or the read handler raises.
// By default the thread reports it once and ends; in commands mode it
// reports it once, stays, stops reading, and the next Connect reads again.
TEST(TCPClient, FailedPassEndsTheThreadOrPausesReadingByMode) {
  struct TCase {
    const char* Name;
    TkztTCPMode Mode;
    bool PeerCloses;  // else the read handler raises
    const char* ExceptionClass;
    bool Silent;
  };
  const TCase cases[] = {
      {"default, peer closes", tcpmDefault, true, "EIdConnClosedGracefully", true},
      {"default, handler raises", tcpmDefault, false, "EConvertError", false},
      {"commands, peer closes", tcpmCommands, true, "EIdConnClosedGracefully", true},
      {"commands, handler raises", tcpmCommands, false, "EConvertError", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackServer server;
    TRecorder events;
    std::atomic<bool> raised{false};
    auto client = NewClient(server.Port(), c.Mode);
    events.Hook(*client);
    if (!c.PeerCloses) {
      auto onRead = client->OnRead;
      // Records and drains the input first, then raises. The flag lets only the first call raise;
      // otherwise the "again" sent after the reconnect would fail too.
      client->OnRead = [onRead, &raised] {
        onRead();
        if (!raised.exchange(true)) throw EConvertError("bad input");
      };
    }
    client->Connect();
    auto peer = server.Peer(0);
    ASSERT_TRUE(peer);
    TkztTCPReadThread* first = client->GetTCPRead();
    // The id is 0 until the thread has started running. It is saved as a number because in default
    // mode the reconnect below destroys this thread, after which the pointer must not be followed.
    ASSERT_TRUE(WaitUntil([&] { return first->ThreadId() != 0; }));
    uint32_t firstId = first->ThreadId();
    if (c.PeerCloses)
      peer->Disconnect();
    else
      peer->IOHandler->Write("x");
    ASSERT_TRUE(events.Wait([&] { return !events.Exceptions.empty(); }));
    {
      std::lock_guard<std::mutex> lock(events.Lock);
      EXPECT_EQ(events.Exceptions[0], c.ExceptionClass);
      EXPECT_EQ(events.LastWasSilent, c.Silent);
    }
    if (c.Mode == tcpmDefault) {
      // Polled, because the exception is reported by the thread itself while it is still running.
      ASSERT_TRUE(WaitUntil([&] { return first->Finished(); }));
    } else {
      ASSERT_TRUE(events.WaitPasses(5));  // still running
      EXPECT_FALSE(first->ReadSocket);
    }
    // Looked at only after the thread has ended or made five more passes, so a second report of
    // the same failure would have had time to appear.
    EXPECT_EQ(events.ExceptionCount(), 1u);

    // Reconnect: a new thread by default, the same one reading again in
    // commands mode; either way input arrives again.
    client->Disconnect();
    EXPECT_FALSE(client->Connected());
    client->Connect();
    TkztTCPReadThread* second = client->GetTCPRead();
    ASSERT_TRUE(WaitUntil([&] { return second->ThreadId() != 0; }));
    if (c.Mode == tcpmDefault) {
      // Compares ids and not pointers, since a new thread object may be placed at the address of
      // the freed one.
      EXPECT_NE(second->ThreadId(), firstId);
    } else {
      EXPECT_EQ(second, first);
      EXPECT_EQ(second->ThreadId(), firstId);
    }
    EXPECT_TRUE(second->ReadSocket);
    auto peer2 = server.Peer(1);
    ASSERT_TRUE(peer2);
    // Holds "x" when the handler raised and is empty when the peer closed, so the text awaited
    // below is "xagain" or "again".
    std::string before;
    {
      std::lock_guard<std::mutex> lock(events.Lock);
      before = events.Data;
    }
    peer2->IOHandler->Write("again");
    EXPECT_TRUE(events.WaitData(before + "again"));
    EXPECT_EQ(events.ExceptionCount(), 1u);
  }
}

TEST(TCPClient, DisconnectFromInsideOnReadThenReconnect) {
  for (TkztTCPMode mode : {tcpmDefault, tcpmCommands}) {
    SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
    TLoopbackServer server;
    TRecorder events;
    std::atomic<int> disconnects{0};
    auto client = NewClient(server.Port(), mode);
    events.Hook(*client);
    auto onRead = client->OnRead;
    TkztIdTCPClient* raw = client.get();
    client->OnRead = [onRead, raw, &disconnects] {
      onRead();
      raw->Disconnect();
      ++disconnects;
    };
    client->Connect();
    server.Peer(0)->IOHandler->Write("bye");
    EXPECT_TRUE(events.WaitData("bye"));
    EXPECT_TRUE(server.WaitDisconnects(1));
    // The server can notice the close before Disconnect has returned on the read thread. This
    // count goes up only after it has returned.
    ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }));
    if (mode == tcpmDefault) {
      EXPECT_TRUE(WaitUntil([&] { return raw->GetTCPRead()->Finished(); }));
    }
    EXPECT_FALSE(client->Connected());

    // Back to the plain recording handler, or "hello" would cause another disconnect.
    client->OnRead = onRead;
    client->Connect();
    server.Peer(1)->IOHandler->Write("hello");
    EXPECT_TRUE(events.WaitData("byehello"));
    EXPECT_EQ(events.ExceptionCount(), 0u);  // a deliberate disconnect is no failure
  }
}

TEST(TCPClient, DisconnectFromTheCallerWhileThePeerStreams) {
  TLoopbackServer server;
  TRecorder events;
  auto client = NewClient(server.Port());
  events.Hook(*client);
  for (int round = 0; round < 5; ++round) {
    client->Connect();
    auto peer = server.Peer(static_cast<size_t>(round));
    ASSERT_TRUE(peer);
    std::atomic<bool> stop{false};
    // Keeps input coming so that Disconnect meets a busy read thread. Write raises once the client
    // is gone, and the exception has to be caught here because one that leaves a thread function
    // ends the whole program.
    std::thread writer([&] {
      try {
        while (!stop) peer->IOHandler->Write(std::string(512, 'a'));
      } catch (const Exception&) {  // the client went away
      }
    });
    // Makes sure the read thread is handling input in this round before the connection is cut.
    ASSERT_TRUE(events.Wait([&] { return events.Reads > 0; }));
    client->Disconnect();  // waits for the read thread
    EXPECT_TRUE(client->GetTCPRead()->Finished());
    EXPECT_FALSE(client->Connected());
    stop = true;
    // Closing the peer releases a writer that is blocked inside Write and would not look at the
    // stop flag; only then can join return.
    peer->Disconnect();
    writer.join();
    {
      std::lock_guard<std::mutex> lock(events.Lock);
      // The read thread has ended by now, so nothing counts a late read, and the next round's wait
      // is met only by its own reads.
      events.Reads = 0;
    }
  }
}

// Disconnect from the caller and from inside the read handler at once.
TEST(TCPClient, ConcurrentDisconnectsFromCallerAndHandler) {
  TLoopbackServer server;
  TRecorder events;
  auto client = NewClient(server.Port());
  events.Hook(*client);
  TkztIdTCPClient* raw = client.get();
  auto onRead = client->OnRead;
  client->OnRead = [onRead, raw] {
    onRead();
    raw->Disconnect();
  };
  for (int round = 0; round < 10; ++round) {
    client->Connect();
    auto peer = server.Peer(static_cast<size_t>(round));
    ASSERT_TRUE(peer);
    peer->IOHandler->Write("x");
    // Nothing is awaited after the write, so either side may get to disconnect first, and the
    // handler may not run at all in some rounds. That is why the received text is not checked,
    // only the end state that holds in both orders.
    client->Disconnect();
    EXPECT_TRUE(client->GetTCPRead()->Finished());
    EXPECT_TRUE(server.WaitDisconnects(round + 1));
  }
}

// A read thread that counts itself out when it is destroyed.
class TTrackedReadThread : public TkztTCPReadThread {
 public:
  TTrackedReadThread(TkztIdTCPClient* AClient, TkztTCPMode AMode, std::atomic<int>* AGone)
      : TkztTCPReadThread(AClient, AMode), FGone(AGone) {}
  // The thread is stopped while this object is still whole, before the base destructor runs. A
  // thread that destroys its own object can't wait for itself, so it skips that step. The counter
  // must outlive the thread object.
  ~TTrackedReadThread() override {
    if (!IsCurrentThread()) TerminateAndWaitFor();
    ++*FGone;
  }

 private:
  std::atomic<int>* FGone;
};

class TTrackedClient : public TkztIdTCPClient {
 public:
  explicit TTrackedClient(std::atomic<int>* AGone) : FGone(AGone) {}
  // Releases the read thread while the derived part of the client still exists, since the thread
  // works with the client until it is released.
  ~TTrackedClient() override { ReleaseReadThread(); }
  std::atomic<bool> FailNextThread{false};

 protected:
  std::unique_ptr<TkztTCPReadThread> NewReadThread() override {
    // The exchange clears the flag, so one request makes exactly one start fail and the next
    // Connect gets a thread.
    if (FailNextThread.exchange(false)) throw EIdException("no thread");
    return std::make_unique<TTrackedReadThread>(this, TCPMode, FGone);
  }

 private:
  std::atomic<int>* FGone;
};

// The mode is handed to the thread when NewReadThread makes it, so it is set here, before any
// Connect. AGone is kept as a pointer and has to outlive the client and its threads.
std::unique_ptr<TTrackedClient> NewTrackedClient(TIdPort APort, TkztTCPMode AMode,
                                                 std::atomic<int>* AGone) {
  auto client = std::make_unique<TTrackedClient>(AGone);
  client->Host = "127.0.0.1";
  client->Port = APort;
  client->ConnectTimeout = 5000;
  client->TCPMode = AMode;
  return client;
}

TEST(TCPClient, DestructionWhileConnectedJoinsEveryThread) {
  // Taken before the server exists, because the server's threads count as well; the inner block
  // ends the server before the count is compared.
  size_t baseline = TaskCount();
  {
    TLoopbackServer server;
    // Both modes share one server, so peer numbers run on: the default mode uses 0 and 1, commands
    // mode 2 and 3, and four disconnects are awaited at the end.
    int peers = 0;
    for (TkztTCPMode mode : {tcpmDefault, tcpmCommands}) {
      SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
      std::atomic<int> gone{0};
      TRecorder events;
      auto client = NewTrackedClient(server.Port(), mode, &gone);
      events.Hook(*client);
      client->Connect();
      server.Peer(static_cast<size_t>(peers++))->IOHandler->Write("data");
      ASSERT_TRUE(events.WaitData("data"));
      // By default a reconnect replaces the thread, joining the old one.
      client->Disconnect();
      client->Connect();
      EXPECT_EQ(gone.load(), mode == tcpmDefault ? 1 : 0);
      server.Peer(static_cast<size_t>(peers++))->IOHandler->Write("more");
      ASSERT_TRUE(events.WaitData("datamore"));
      client.reset();  // still connected and reading
      // Destroying the client frees its current thread before reset returns, so no polling is
      // needed: 1 + 1 = 2 by default, 0 + 1 = 1 in commands mode, where the reconnect kept the
      // thread.
      EXPECT_EQ(gone.load(), mode == tcpmDefault ? 2 : 1);
    }
    EXPECT_TRUE(server.WaitDisconnects(peers));
  }
  // Polled, since a thread's entry in /proc can outlast the join for a moment.
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= baseline; }));
  EXPECT_EQ(TaskCount(), baseline);
}

// The read handler frees the client: the thread frees itself once the
// handler has returned, and nothing of the client is used after it.
TEST(TCPClient, DestructionFromInsideTheReadHandler) {
  size_t baseline = TaskCount();
  {
    TLoopbackServer server;
    for (TkztTCPMode mode : {tcpmDefault, tcpmCommands}) {
      SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
      std::atomic<int> gone{0};
      std::unique_ptr<TTrackedClient> owner = NewTrackedClient(server.Port(), mode, &gone);
      std::atomic<bool> freed{false};
      owner->OnRead = [&owner, &freed] {
        owner.reset();
        freed = true;
      };
      owner->OnReadException = [](const Exception&) { ADD_FAILURE() << "no report expected"; };
      owner->Connect();
      server.Peer(mode == tcpmDefault ? 0 : 1)->IOHandler->Write("x");
      ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
      // The handler sets freed before it returns, and the thread destroys itself only after that,
      // so this count may lag behind and is polled.
      EXPECT_TRUE(WaitUntil([&] { return gone == 1; }));
      EXPECT_TRUE(server.WaitDisconnects(mode == tcpmDefault ? 1 : 2));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= baseline; }));
}

// Connecting again from inside the read handler replaces the thread that is
// running the handler; it frees itself once the handler returns.
TEST(TCPClient, ReconnectFromInsideTheReadHandler) {
  TLoopbackServer server;
  std::atomic<int> gone{0};
  // Declared before the client: its read thread uses them until the client is gone.
  TRecorder events;
  std::atomic<bool> reconnected{false};
  auto client = NewTrackedClient(server.Port(), tcpmDefault, &gone);
  events.Hook(*client);
  auto onRead = client->OnRead;
  TkztIdTCPClient* raw = client.get();
  client->OnRead = [onRead, raw, &reconnected] {
    onRead();
    // The new connection uses this same handler. Without the check, "second" would start another
    // reconnect.
    if (reconnected) return;
    raw->Disconnect();
    raw->Connect();
    reconnected = true;
  };
  client->Connect();
  server.Peer(0)->IOHandler->Write("first");
  // The flag is set after Connect has returned, so the new connection is up before the test goes
  // on to write to Peer(1).
  ASSERT_TRUE(WaitUntil([&] { return reconnected.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return gone == 1; }));
  EXPECT_TRUE(client->Connected());
  server.Peer(1)->IOHandler->Write("second");
  EXPECT_TRUE(events.WaitData("firstsecond"));
  EXPECT_EQ(events.ExceptionCount(), 0u);
}

TEST(TCPClient, ConnectThatCannotStartItsReadThreadFailsAndDisconnects) {
  TLoopbackServer server;
  std::atomic<int> gone{0};
  auto client = NewTrackedClient(server.Port(), tcpmDefault, &gone);
  client->FailNextThread = true;
  EXPECT_THROW(client->Connect(), EIdException);
  EXPECT_FALSE(client->Connected());
  // The connection to the server was already made when creating the thread failed, so the server
  // sees it come and go. It keeps its place as peer 0, and the later attempt is Peer(1).
  EXPECT_TRUE(server.WaitDisconnects(1));
  // A later attempt works.
  TRecorder events;
  events.Hook(*client);
  client->Connect();
  server.Peer(1)->IOHandler->Write("ok");
  EXPECT_TRUE(events.WaitData("ok"));
}

TEST(TCPClient, SecondConnectLeavesTheConnectionReading) {
  TLoopbackServer server;
  TRecorder events;
  auto client = NewClient(server.Port());
  events.Hook(*client);
  client->Connect();
  TkztTCPReadThread* thread = client->GetTCPRead();
  EXPECT_THROW(client->Connect(), EIdAlreadyConnected);
  // The refused Connect must leave the running thread in place; "still" arriving afterwards shows
  // that it also goes on reading.
  EXPECT_EQ(client->GetTCPRead(), thread);
  server.Peer(0)->IOHandler->Write("still");
  EXPECT_TRUE(events.WaitData("still"));
}

}  // namespace
}  // namespace kzt
