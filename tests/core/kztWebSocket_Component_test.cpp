// threads
#include "core/kztWebSocket_Component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "platform/net/IdExceptions.h"
#include "tests/support/kztTestMainThread.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using kzt::test::WaitUntil;

// A connection without a socket: records what the component writes.
class TTestConnection : public TkztWSConnection {
 public:
  // ConnectionHeldByAQueuedNotificationOutlivesItsOwner reads this value back through the
  // handler's pointer, which is how it gets "hello:/".
  std::string GetURL() override { return "/"; }
  bool GetActive() override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int32_t GetLocalPort() override { return 1; }
  int32_t GetPort() override { return 2; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  void SendText(const std::string& AText, int32_t, TwsStreaming) override {
    Record("text:" + AText);
  }
  // The size stands for the whole stream, so a five-byte stream is recorded as "binary:5" and a
  // test that compares records does not notice changed bytes.
  void SendStream(TStream& AStream, int32_t, TwsStreaming) override {
    Record("binary:" + std::to_string(AStream.GetSize()));
  }
  // The base method runs as well as the recording, whereas the text and stream sends replace
  // theirs outright.
  void SendPing(const std::string& AText) override {
    TkztWSConnection::SendPing(AText);
    Record("ping:" + AText);
  }
  // Counts the drop and leaves the connection as it is. The counter is atomic because two threads
  // can report failures on the same connection at once.
  void DisconnectAfterError() override { ++Drops; }

  // The exchange hands over the list and leaves an empty one under the same lock, so each call
  // returns what was written since the previous call. The flush test relies on this to show that a
  // second flush writes nothing.
  std::vector<std::string> TakeSent() {
    std::lock_guard<std::mutex> lock(FLock);
    return std::exchange(FSent, {});
  }
  std::atomic<int> Drops{0};

 private:
  void Record(std::string AText) {
    std::lock_guard<std::mutex> lock(FLock);
    FSent.push_back(std::move(AText));
  }
  std::mutex FLock;
  std::vector<std::string> FSent;  // guarded by FLock
};

// The connection has to live in a shared_ptr: the dispatch methods are handed one, and the parking
// test calls shared_from_this inside a handler.
std::shared_ptr<TTestConnection> NewConnection() {
  return std::make_shared<TTestConnection>();
}

class TTestServer : public TkztWSComponent_Server {
 public:
  // Mode and parking are fixed before the first event. Parking is off by default, so that a
  // disconnect releases the connection at once and a test can check IsFreed without a timer.
  explicit TTestServer(TwsNotifyEvent AMode, bool AParking = false) {
    SetNotifyEvents(AMode);
    GetOptimizations().GetConnectionsFree().Enabled = AParking;
  }
  // Delivery ends here, while the overrides and fields of this class still exist. Once a base
  // destructor runs they are gone, and a late event or tick would meet a half-destroyed object.
  ~TTestServer() override { ShutdownDelivery(); }

  void CheckHeartBeatTimeouts() override {}
  void HeartBeatTimeoutException(const std::exception&) override {}
  void HeartBeatTick() override { ++HeartBeats; }
  void HeartBeatException(const std::exception&) override {}
  void WatchDogException(const std::exception&) override {}
  void Broadcast(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) override {}
  void Broadcast(TStream&, const std::string&, const std::string&, const std::string&,
                 const std::string&, int32_t, TwsStreaming) override {}
  bool WriteData(const std::string&, const std::string&) override { return false; }
  bool WriteData(const std::string&, TStream&, int32_t, TwsStreaming) override { return false; }
  // Returns the list with the lock still held, so each call needs a matching UnLockList on the
  // same thread. The mutex is recursive, which lets one thread nest these pairs.
  std::vector<std::shared_ptr<TIdContext>>& LockList() override {
    FContextsLock.lock();
    return FContexts;
  }
  void UnLockList() override { FContextsLock.unlock(); }

  std::recursive_mutex FContextsLock;
  std::vector<std::shared_ptr<TIdContext>> FContexts;  // guarded by FContextsLock
  using TkztWSComponent_Base::nkMessage;
  using TkztWSComponent_Base::PendingList;
  std::atomic<int> HeartBeats{0};
};

class TTestClient : public TkztWSComponent_Client_Indy {
 public:
  ~TTestClient() override { ShutdownDelivery(); }
  void CheckHeartBeatTimeouts() override {}
  void HeartBeatTimeoutException(const std::exception&) override {}
  void HeartBeatTick() override {}
  void HeartBeatException(const std::exception&) override {}
  void WatchDogException(const std::exception&) override {}
  void WriteData(const std::string&, int32_t, TwsStreaming) override {}
  void WriteData(TStream&, int32_t, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, int32_t) override { return {}; }
  // Keeps the address the component passes on, so that a test can see that attaching an API object
  // hands its GetURL value to the client.
  void SetURL(const std::string& AURL) override { URL = AURL; }
  bool GetActive() override { return false; }
  std::string URL;
};

using Dispatcher = test::TMainThreadTest;
using test::PumpUntil;

// What a handler saw: the event, and whether it ran on the main thread.
struct Seen {
  std::string Event;
  bool OnMain;
  // Lets the neNoSync test compare the handler's thread with the producer's id, which is stricter
  // than knowing that it was not the main thread.
  std::thread::id Thread;
};

class Recorder {
 public:
  // The thread facts are taken in the calling thread at the moment of the call, so Add must be
  // called directly from the handler. Passing the event on to another thread first would record
  // the wrong one.
  void Add(std::string AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FSeen.push_back({std::move(AEvent), MainThread::IsMainThread(), std::this_thread::get_id()});
  }
  // Returns a copy, so the caller can walk the events without holding the lock while other threads
  // may still add to the list.
  std::vector<Seen> Get() {
    std::lock_guard<std::mutex> lock(FLock);
    return FSeen;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return FSeen.size();
  }

 private:
  std::mutex FLock;
  std::vector<Seen> FSeen;  // guarded by FLock
};

// The handlers keep references to the recorder, so events must have been delivered, or delivery
// stopped, before the recorder goes out of scope. The three handlers already set on the component
// are replaced.
void Hook(TkztWSComponent_Base& AComponent, Recorder& ARecorder) {
  AComponent.OnConnect = [&](TkztWSConnection*) { ARecorder.Add("connect"); };
  AComponent.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    ARecorder.Add("message:" + AText);
  };
  // A connection released too early adds ":freed" to the text. The entry then differs from
  // "disconnect:1000", so the plain comparison with kExpectedOrder also checks the order of
  // handler and release.
  AComponent.OnDisconnect = [&](TkztWSConnection* AConnection, int32_t ACode) {
    // The connection is released only after this handler.
    ARecorder.Add("disconnect:" + std::to_string(ACode) + (AConnection->IsFreed() ? ":freed" : ""));
  };
}

// Connect, three messages, disconnect, as a connection's thread raises them.
void RaiseConnectionEvents(TkztWSComponent& AComponent, const std::shared_ptr<TTestConnection>& C,
                           std::vector<size_t>* ASeenAfterEach, Recorder& ARecorder) {
  AComponent.DispatchConnect(C);
  // The count is taken as soon as the dispatch returns, which shows whether the handler ran before
  // the return. With waiting delivery the samples are 1, 2, 3, 4, 5; with an idle main thread and
  // queued delivery they would stay at 0. Passing null skips the sampling.
  if (ASeenAfterEach) ASeenAfterEach->push_back(ARecorder.Count());
  for (const char* text : {"m1", "m2", "m3"}) {
    AComponent.DispatchMessage(C, text);
    if (ASeenAfterEach) ASeenAfterEach->push_back(ARecorder.Count());
  }
  // Must be set before the disconnect is dispatched, because the handler's code argument is
  // expected to carry it.
  C->CloseCode = 1000;
  AComponent.DispatchDisconnect(C);
  if (ASeenAfterEach) ASeenAfterEach->push_back(ARecorder.Count());
}

// Mirrors what RaiseConnectionEvents raises and how Hook words it. Tests also use its size, five,
// as the number of events to wait for, so the three have to change together.
const std::vector<std::string> kExpectedOrder = {"connect", "message:m1", "message:m2",
                                                 "message:m3", "disconnect:1000"};

// Every handler ran, in the connection's order, on the main thread.
void ExpectInOrderOnTheMainThread(Recorder& ASeen) {
  auto all = ASeen.Get();
  // A fatal failure here leaves this helper but not the calling test. It also keeps the loop below
  // from reading past the end of kExpectedOrder when surplus events arrived.
  ASSERT_EQ(all.size(), kExpectedOrder.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Event, kExpectedOrder[i]);
    EXPECT_TRUE(all[i].OnMain);
  }
}

TEST_F(Dispatcher, NoSyncRunsEveryHandlerOnTheConnectionThreadInOrder) {
  TTestServer server(neNoSync);
  Recorder seen;
  Hook(server, seen);
  auto c = NewConnection();
  std::thread::id producer;
  std::thread t([&] {
    producer = std::this_thread::get_id();
    RaiseConnectionEvents(server, c, nullptr, seen);
  });
  // Nothing pumps the main thread in this test: after the join the events must already be there.
  // The join also makes it correct to read producer without a lock.
  t.join();
  auto all = seen.Get();
  ASSERT_EQ(all.size(), kExpectedOrder.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Event, kExpectedOrder[i]);
    EXPECT_EQ(all[i].Thread, producer);
  }
  // The test still holds the object through c. IsFreed therefore reports that the component has
  // released the connection, not that its memory is gone.
  EXPECT_TRUE(c->IsFreed());
}

TEST_F(Dispatcher, AsynchronousQueuesToTheMainThreadWithoutWaiting) {
  TTestServer server(neAsynchronous);
  Recorder seen;
  Hook(server, seen);
  auto c = NewConnection();
  // The producer ends before the main thread runs anything.
  std::thread t([&] { RaiseConnectionEvents(server, c, nullptr, seen); });
  // If a dispatch waited for the main thread, this join would hang, because the main thread does
  // not pump until further down.
  t.join();
  EXPECT_EQ(seen.Count(), 0u);
  EXPECT_FALSE(c->IsFreed());
  ASSERT_TRUE(PumpUntil([&] { return seen.Count() == kExpectedOrder.size(); }));
  // The fifth event is counted inside the disconnect handler, before the connection is released.
  // One more pump gives the remaining work its turn before IsFreed is checked, and would also
  // bring out a surplus event.
  MainThread::Pump(0);
  ExpectInOrderOnTheMainThread(seen);
  EXPECT_TRUE(c->IsFreed());
}

TEST_F(Dispatcher, SynchronousRunsOnTheMainThreadWhileTheProducerWaits) {
  TTestServer server(neSynchronous);
  Recorder seen;
  Hook(server, seen);
  auto c = NewConnection();
  std::vector<size_t> afterEach;
  std::atomic<bool> done{false};
  std::thread t([&] {
    RaiseConnectionEvents(server, c, &afterEach, seen);
    done = true;
  });
  // The producer is blocked in each dispatch until the main thread runs the handler, so the main
  // thread must pump until the producer reports that it is done. Joining first would leave each
  // waiting for the other.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  t.join();
  // Each dispatch returned only after its handler had run.
  EXPECT_EQ(afterEach, (std::vector<size_t>{1, 2, 3, 4, 5}));
  ExpectInOrderOnTheMainThread(seen);
  EXPECT_TRUE(c->IsFreed());
}

TEST_F(Dispatcher, TenMessagesWhileTheMainThreadIsBusyArriveOnceInOrder) {
  TTestServer server(neAsynchronous);
  // Needs no lock: under neAsynchronous the handler runs on the main thread, which is also the
  // thread that reads the list below.
  std::vector<std::string> got;
  server.OnMessage = [&](TkztWSConnection*, const std::string& AText) { got.push_back(AText); };
  auto c = NewConnection();
  std::thread t([&] {
    for (int i = 0; i < 10; ++i) {
      server.DispatchMessage(c, std::to_string(i));
    }
  });
  t.join();
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 10; }));
  // The wait above ends at the tenth message. This pump gives a duplicate the chance to arrive,
  // which the comparison would then reveal.
  MainThread::Pump(0);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST_F(Dispatcher, RaisingMessageHandlerPerMode) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    TTestServer server(mode);
    std::vector<std::string> got;
    server.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
      got.push_back(AText);
      if (AText == "bad") throw TkztWSException("handler failed");
    };
    auto c = NewConnection();
    std::atomic<bool> raisedInProducer{false}, done{false};
    std::thread t([&] {
      for (const char* text : {"bad", "good"}) {
        try {
          // Under neAsynchronous the call returns before the handler has run, so a raise cannot
          // come back here. In the other two modes it passes through this call into the catch, and
          // the loop goes on with "good".
          server.DispatchMessage(c, text);
        } catch (const TkztWSException& e) {
          raisedInProducer = std::string(e.Message) == "handler failed";
        }
      }
      done = true;
    });
    bool raisedInMain = false;
    // The order of the two tests matters. Under neNoSync the producer writes got, so its size is
    // read only after done is set, when the producer has finished with it. Under neAsynchronous
    // done comes early, and the size shows whether the queued messages have been handled.
    for (int i = 0; i < 1000 && !(done && got.size() == 2); ++i) {
      try {
        // A queued handler's raise leaves Pump itself. It has to be caught inside the loop, or
        // "good" would not get a further pump.
        MainThread::Pump(10);
      } catch (const TkztWSException&) {
        raisedInMain = true;
      }
    }
    t.join();
    // The raise goes where the handler was called from; the next message
    // still arrives.
    EXPECT_EQ(got, (std::vector<std::string>{"bad", "good"}));
    EXPECT_EQ(raisedInProducer.load(), mode != neAsynchronous);
    EXPECT_EQ(raisedInMain, mode == neAsynchronous);
  }
}

TEST_F(Dispatcher, ReportErrorDropsTheConnectionAndSwallowsAHandlerRaise) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    TTestServer server(mode);
    // Atomic because the handler runs on the reporting thread under neNoSync and on the main
    // thread in the other two modes.
    std::atomic<int> errors{0};
    server.OnError = [&](TkztWSConnection* AConnection, const std::string& AError) {
      EXPECT_EQ(AError, "read failed");
      EXPECT_NE(AConnection, nullptr);
      ++errors;
      throw Exception("handler failed");
    };
    auto c = NewConnection();
    std::atomic<bool> done{false};
    std::thread t([&] {
      // There is no catch around this call on purpose: an exception leaving a thread's function
      // ends the process through std::terminate. The test thus depends on ReportError keeping the
      // handler's raise to itself.
      server.ReportError(c, "read failed");
      done = true;
    });
    bool raisedInMain = false;
    // Under neAsynchronous the handler counts the error and then raises out of the same Pump call.
    // The catch below therefore runs before this condition is looked at again, and raisedInMain
    // cannot be missed.
    for (int i = 0; i < 1000 && !(done && errors == 1); ++i) {
      try {
        MainThread::Pump(10);
      } catch (const Exception&) {
        raisedInMain = true;
      }
    }
    t.join();
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(c->Drops.load(), 1);
    // Only a queued delivery lets the raise reach the main loop.
    EXPECT_EQ(raisedInMain, mode == neAsynchronous);
  }
  // Without a handler the connection is still dropped.
  TTestServer quiet(neNoSync);
  auto c = NewConnection();
  quiet.ReportError(c, "read failed");
  EXPECT_EQ(c->Drops.load(), 1);
}

TEST_F(Dispatcher, ExceptionCopiesKeepOnlyTheListedClasses) {
  struct Case {
    std::exception_ptr Raised;
    const char* ClassName;
  };
  // The first three classes keep their identity on the way to the handler. EConvertError and
  // std::runtime_error arrive as plain Exception, and what survives of them is the message.
  const Case cases[] = {
      {std::make_exception_ptr(EIdConnClosedGracefully("closed")), "EIdConnClosedGracefully"},
      {std::make_exception_ptr(EIdSocketError(104, "reset")), "EIdSocketError"},
      {std::make_exception_ptr(TkztWSException("ws")), "TkztWSException"},
      {std::make_exception_ptr(EConvertError("conv")), "Exception"},
      {std::make_exception_ptr(std::runtime_error("std")), "Exception"},
  };
  for (const Case& one : cases) {
    TTestServer server(neAsynchronous);
    std::string className, message, reported;
    server.OnException = [&](TkztWSConnection*, Exception& E) {
      className = E.ClassName();
      message = E.Message;
    };
    auto c = NewConnection();
    // The text "ignored" is not expected in the handler: when an exception is handed over, its own
    // message is the one reported. The text counts when the exception is null, as in the heartbeat
    // reports of a later test.
    std::thread t([&] { server.ReportException(c, "ignored", one.Raised); });
    t.join();
    // An empty class name means that the handler has not run yet, since each row expects a
    // non-empty one. The message is set in the same handler call on this thread, so it is ready
    // too.
    ASSERT_TRUE(PumpUntil([&] { return !className.empty(); }));
    EXPECT_EQ(className, one.ClassName);
    try {
      // The content of an exception_ptr can be reached only by throwing it again. The message the
      // handler saw is compared with what() of the exception as it was first raised.
      std::rethrow_exception(one.Raised);
    } catch (const std::exception& e) {
      EXPECT_EQ(message, e.what());
    }
    EXPECT_EQ(c->Drops.load(), 1);
  }
}

// A handler on the main thread that stops the component and waits for the
// connection threads: the thread waiting for that very handler and a thread
// waiting to deliver an event of the same kind are both let go.
// Events waiting for a main thread that falls behind are bounded: past the
// bound the producing connection thread waits (nothing is dropped), a drain
// lets it go on, and so does a stop that releases the waiters.
// A heartbeat time-out is reported from its timer's thread while the
// connection's own thread delivers messages and reports its own failures.
// Each handler gets the values its report or message was raised with (none
// reads back what the other thread left on the connection), and the
// connection's last-report properties are written and read under their lock.
TEST_F(Dispatcher, ReportsAndMessagesFromTwoThreadsKeepTheirOwnValues) {
  // The main thread does not pump between its own loop and timer.join(), so the test suits modes
  // in which the reporting thread does not wait for the main thread.
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(mode);
    TTestServer server(mode);
    std::mutex lock;
    std::vector<std::string> exceptions, errors, binaries;  // guarded by lock
    server.OnException = [&](TkztWSConnection*, Exception& E) {
      std::lock_guard<std::mutex> guard(lock);
      exceptions.push_back(E.ClassName() + std::string(":") + E.Message);
    };
    server.OnError = [&](TkztWSConnection*, const std::string& AError) {
      std::lock_guard<std::mutex> guard(lock);
      errors.push_back(AError);
    };
    server.OnBinary = [&](TkztWSConnection*, TMemoryStream& S) {
      // The stream is read before the lock is taken because it belongs to this one call; the lock
      // is needed for the shared list alone.
      std::string bytes(S.GetSize(), '\0');
      S.ReadBuffer(bytes.data(), S.GetSize());
      std::lock_guard<std::mutex> guard(lock);
      binaries.push_back(bytes);
    };
    auto c = NewConnection();
    constexpr int kRounds = 200;
    std::vector<std::string> wantExceptions, wantErrors, wantBinaries;
    // This thread passes no exception, so its reports are expected as class "Exception" with the
    // given text as message. The loop below passes a TkztWSException, which makes the two sources
    // easy to tell apart in the results.
    std::thread timer([&] {
      for (int i = 0; i < kRounds; ++i)
        server.ReportException(c, "HeartBeat Timeout exceeded. " + std::to_string(i), nullptr);
    });
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      TMemoryStream binary;
      // 7 is the length of "binary " with its blank, and the digits are added to it: for round 42
      // that is 7 + 2 = 9 bytes. The temporary string lives until the call has returned.
      binary.WriteBuffer(("binary " + n).data(), 7 + static_cast<int64_t>(n.size()));
      server.DeliverReceivedBinary(c, binary);
      EXPECT_EQ(binary.GetSize(), 0);  // its bytes were kept, not copied
      server.ReportException(c, "read " + n,
                             std::make_exception_ptr(TkztWSException("read failed " + n)));
      server.ReportError(c, "error " + n);
      // What the other thread may be writing right now.
      (void)c->MsgException.Get();
      (void)c->RawException.Get();
      // Each round leads to two exceptions, one from each thread, but a single error and a single
      // binary. After 200 rounds the lists should hold 400, 200 and 200 entries.
      wantExceptions.push_back("Exception:HeartBeat Timeout exceeded. " + n);
      wantExceptions.push_back("TkztWSException:read failed " + n);
      wantErrors.push_back("error " + n);
      wantBinaries.push_back("binary " + n);
    }
    timer.join();
    // The lock is taken inside the condition and let go between checks. The handlers run during
    // the pump and need the same mutex, so holding it across the wait would block them.
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return exceptions.size() == wantExceptions.size() && errors.size() == wantErrors.size() &&
             binaries.size() == wantBinaries.size();
    }));
    std::lock_guard<std::mutex> guard(lock);
    // Exceptions come from two threads whose interleaving is not fixed, so both lists are sorted
    // first. Errors and binaries have one producer each and are compared unsorted, which checks
    // their order as well.
    std::sort(exceptions.begin(), exceptions.end());
    std::sort(wantExceptions.begin(), wantExceptions.end());
    EXPECT_EQ(exceptions, wantExceptions);
    EXPECT_EQ(errors, wantErrors);
    EXPECT_EQ(binaries, wantBinaries);
    // Three reports drop the connection in each round: the timer's exception, this thread's
    // exception and its error. That makes 3 * 200 = 600; the binary adds none.
    EXPECT_EQ(c->Drops.load(), 3 * kRounds);
    // Errors are reported by this thread alone, so the last one stays in place: "error 199" after
    // 200 rounds.
    EXPECT_EQ(c->MsgError.Get(), "error " + std::to_string(kRounds - 1));
    const TBytes last = c->GetMsgBinaryReceived();
    EXPECT_EQ(std::string(last.begin(), last.end()), "binary " + std::to_string(kRounds - 1));
  }
}

TEST_F(Dispatcher, QueuedEventsAreBoundedAndTheProducerWaits) {
  struct TCase {
    const char* Name;
    // A zero switches that bound off, so a row with one zero is limited by the other bound alone.
    int MaxCount;
    // With 10 bytes two messages fit (8) and a third would make 12. With 13 bytes three fit (12),
    // before the count of 5 is reached. With 2 bytes the first message goes into an empty queue
    // although it is too large, since otherwise it could never be delivered.
    int64_t MaxBytes;
    int Admitted;  // four-byte messages taken before the producer waits
  } cases[] = {
      {"count bound", 3, 0, 3},
      {"byte bound", 0, 10, 2},
      {"both, the byte bound first", 5, 13, 3},
      {"a single message larger than the byte bound still goes in", 0, 2, 1},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    for (bool release : {false, true}) {
      SCOPED_TRACE(release ? "released by a stop" : "drained");
      TTestServer server(neAsynchronous);
      server.MaxQueuedEvents = k.MaxCount;
      server.MaxQueuedEventBytes = k.MaxBytes;
      std::vector<std::string> got;
      server.OnMessage = [&](TkztWSConnection*, const std::string& AText) { got.push_back(AText); };
      auto c = NewConnection();
      std::atomic<int> sent{0};
      std::thread producer([&] {
        for (int i = 0; i < 8; ++i) {
          // Adding 1000 and cutting the first digit keeps the number three digits wide: 3 becomes
          // "1003", then "003", then "m003". The fixed four bytes are what the byte bounds in the
          // table are worked out from.
          server.DispatchMessage(c, "m" + std::to_string(1000 + i).substr(1));
          ++sent;
        }
      });
      // The count goes up after a dispatch returns, so it can match while the producer is merely
      // between two messages. The wait for one waiter below shows that it is really held.
      // PumpUntil would not do here, as it would deliver messages and make room.
      ASSERT_TRUE(WaitUntil([&] { return sent.load() == k.Admitted; }));
      ASSERT_TRUE(
          WaitUntil([&] { return server.PendingList(TTestServer::nkMessage).Waiters() == 1; }));
      EXPECT_EQ(sent.load(), k.Admitted);
      if (release) {
        // The producer is joined before the main thread pumps, so its remaining messages must go
        // in past the bound. The later comparison shows that the release loses none of the eight.
        server.ReleaseEventWaiters();
        producer.join();
        EXPECT_EQ(sent.load(), 8);
      }
      ASSERT_TRUE(PumpUntil([&] { return got.size() == 8; }));
      // Without a release the producer needs the drains to get on, so it can be joined only after
      // the pumping. Joining earlier would block the main thread it depends on.
      if (!release) producer.join();
      MainThread::Pump(0);
      std::vector<std::string> expected;
      for (int i = 0; i < 8; ++i) expected.push_back("m" + std::to_string(1000 + i).substr(1));
      EXPECT_EQ(got, expected);
    }
  }
}

// A main thread that falls behind holds one queued drain per kind of event,
// however many events wait: the main thread's own queue does not grow with
// them. A handler that raises leaves the events after its own to a later drain.
TEST_F(Dispatcher, OneDrainWaitsForTheMainThreadHoweverManyEvents) {
  TTestServer server(neAsynchronous);
  auto c = NewConnection();
  std::vector<std::string> got;
  server.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    got.push_back(AText);
    if (AText == "m250") throw Exception("handler failed");
  };
  // Taken before the messages are sent, so that work already waiting for the main thread does not
  // count against the limit of one further entry.
  const int before = MainThread::PendingCount();
  std::thread([&] {
    for (int i = 0; i < 500; ++i) server.DispatchMessage(c, "m" + std::to_string(i));
  }).join();
  EXPECT_LE(MainThread::PendingCount() - before, 1);
  // The raise at "m250" ends this first wait with 251 messages received. The second wait has to
  // bring the other 249, starting at "m251", without repeating the one whose handler failed.
  EXPECT_THROW(PumpUntil([&] { return got.size() == 500; }), Exception);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 500; }));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], "m" + std::to_string(i));
}

// One connection's events past its own bound make its thread wait, while
// another connection's events still go in; a drain lets the first go on.
TEST_F(Dispatcher, EachConnectionsQueuedEventsAreBounded) {
  struct TCase {
    const char* Name;
    int MaxCount;
    int64_t MaxBytes;
    // Messages such as "b100" have four bytes. With a bound of 13 three of them make 12 and a
    // fourth would make 16, so the producer waits at its fourth message.
    int Admitted;  // four-byte messages of the first connection taken before it waits
  } cases[] = {
      {"count bound", 2, 0, 2},
      {"byte bound", 0, 13, 3},
      {"a single message larger than the byte bound still goes in", 0, 2, 1},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TTestServer server(neAsynchronous);
    server.MaxQueuedEventsPerConnection = k.MaxCount;
    server.MaxQueuedEventBytesPerConnection = k.MaxBytes;
    std::vector<std::string> got;
    server.OnMessage = [&](TkztWSConnection*, const std::string& AText) { got.push_back(AText); };
    auto busy = NewConnection();
    auto other = NewConnection();
    std::atomic<int> sent{0};
    std::thread producer([&] {
      for (int i = 0; i < 6; ++i) {
        server.DispatchMessage(busy, "b" + std::to_string(100 + i));
        ++sent;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return sent.load() == k.Admitted; }));
    ASSERT_TRUE(
        WaitUntil([&] { return server.PendingList(TTestServer::nkMessage).Waiters() == 1; }));
    EXPECT_EQ(sent.load(), k.Admitted);
    // The other connection is not held up by the busy one.
    std::thread([&] { server.DispatchMessage(other, "o100"); }).join();
    // Seven is the six messages of the busy connection plus the one from the other. The pumping
    // also makes room for the busy producer, which is why its join comes afterwards.
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 7; }));
    producer.join();
    std::vector<std::string> busyGot;
    // The order between the two connections is not promised, so the busy one's messages are picked
    // out by their first letter and compared on their own.
    for (const std::string& t : got)
      if (t[0] == 'b') busyGot.push_back(t);
    EXPECT_EQ(busyGot, (std::vector<std::string>{"b100", "b101", "b102", "b103", "b104", "b105"}));
    EXPECT_NE(std::find(got.begin(), got.end(), "o100"), got.end());
  }
}

// A handler on the main thread that raises further events is never held up
// by the bound (it is the one that would drain them).
TEST_F(Dispatcher, EventsRaisedOnTheMainThreadIgnoreTheBound) {
  TTestServer server(neAsynchronous);
  // With room for one event, the second of the three raised inside the handler would already be
  // past the bound.
  server.MaxQueuedEvents = 1;
  auto c = NewConnection();
  std::vector<std::string> got;
  server.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    got.push_back(AText);
    if (AText == "first")
      for (const char* more : {"a", "b", "c"}) server.DispatchMessage(c, more);
  };
  std::thread([&] { server.DispatchMessage(c, "first"); }).join();
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 4; }));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "a", "b", "c"}));
}

TEST_F(Dispatcher, HandlerThatStopsAndJoinsConnectionThreadsCompletes) {
  TTestServer server(neSynchronous);
  auto c = NewConnection();
  std::vector<std::string> got;
  std::thread a, b;
  std::atomic<bool> handlerDone{false};
  server.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    got.push_back(AText);
    if (AText != "first") return;
    // The main thread is still inside the "first" handler when this thread starts, so "second"
    // cannot be handled yet and its sender has to wait.
    b = std::thread([&] {
      auto other = NewConnection();
      server.DispatchMessage(other, "second");
    });
    ASSERT_TRUE(
        WaitUntil([&] { return server.PendingList(TTestServer::nkMessage).Waiters() == 1; }));
    // Both joins below depend on this call. Thread a waits for the "first" handler, which is the
    // code running here, and b waits for "second", which the main thread cannot run before it gets
    // out of here.
    server.ReleaseEventWaiters();
    b.join();
    a.join();
    handlerDone = true;
  };
  // The handler runs when the main thread pumps, which happens after this assignment, so the
  // a.join() inside it finds a started thread.
  a = std::thread([&] { server.DispatchMessage(c, "first"); });
  // Asking for two messages shows that the release let the sender of "second" go without dropping
  // its message.
  ASSERT_TRUE(PumpUntil([&] { return handlerDone && got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Dispatcher, HandlerThatFreesTheComponentCompletes) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    auto server = std::make_unique<TTestServer>(mode);
    std::atomic<int> calls{0};
    std::thread producer;
    std::atomic<bool> freed{false};
    server->OnMessage = [&](TkztWSConnection*, const std::string&) {
      ++calls;
      server.reset();
      producer.join();  // waits for this handler under neSynchronous
      freed = true;
    };
    // The plain pointer is copied into the thread because the handler resets server on the main
    // thread; reading the unique_ptr from here would race with that.
    producer = std::thread([&, raw = server.get()] {
      for (const char* text : {"one", "two"}) {
        auto c = NewConnection();
        raw->DispatchMessage(c, text);
        if (mode == neSynchronous) break;  // the component is gone after the first
      }
    });
    if (mode == neAsynchronous) {
      // Both messages are queued before the main thread frees the component
      // in the first handler; the second is dropped.
      ASSERT_TRUE(
          WaitUntil([&] { return server->PendingList(TTestServer::nkMessage).Count() == 2; }));
    }
    ASSERT_TRUE(PumpUntil([&] { return freed.load(); }));
    // Gives the second message time to turn up wrongly before the calls are counted. Under
    // neSynchronous there is no second message, so one call is expected in both modes.
    MainThread::Pump(20);
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST_F(Dispatcher, ConnectionHeldByAQueuedNotificationOutlivesItsOwner) {
  TTestServer server(neAsynchronous);
  std::string text;
  server.OnMessage = [&](TkztWSConnection* AConnection, const std::string& AText) {
    text = AText + ":" + AConnection->GetURL();
  };
  {
    // The inner scope gives up the test's own reference before the main thread pumps. From then on
    // the queued notification has to keep the connection alive, and the handler's GetURL call uses
    // it.
    auto c = NewConnection();
    std::thread t([&] { server.DispatchMessage(c, "hello"); });
    t.join();
  }
  ASSERT_TRUE(PumpUntil([&] { return !text.empty(); }));
  EXPECT_EQ(text, "hello:/");
}

TEST_F(Dispatcher, HeldMessagesAreReleasedMessagesThenBinariesThenFragments) {
  TTestServer server(neNoSync);
  std::vector<std::string> got;
  server.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    got.push_back("m:" + AText);
  };
  server.OnBinary = [&](TkztWSConnection*, TMemoryStream& S) {
    got.push_back("b:" + std::to_string(S.GetSize()));
  };
  server.OnFragmented = [&](TkztWSConnection*, TMemoryStream& S, TOpcode, bool AMore) {
    got.push_back("f:" + std::to_string(S.GetSize()) + (AMore ? "+" : ""));
  };
  // Holding starts before the first event. Under neNoSync the handlers would otherwise run inside
  // the dispatch calls, so the empty list further down shows that the hold works.
  server.SetQueueMessages(true);
  auto c = NewConnection();
  TMemoryStream frag;
  frag.Write("abc", 3);
  // The events go in as fragment, binary, text, the reverse of the expected release order, so
  // simple arrival order would fail the comparison. The flag true adds the "+" in "f:3+".
  server.DispatchFragmented(c, frag, opText, true);
  TMemoryStream binary;
  binary.Write("xy", 2);
  server.DispatchBinary(c, binary);
  server.DispatchMessage(c, "t1");
  server.DispatchMessage(c, "t2");
  EXPECT_TRUE(got.empty());
  // Switching the hold off delivers on the calling thread before the call returns, so the result
  // can be compared without pumping.
  server.SetQueueMessages(false);
  EXPECT_EQ(got, (std::vector<std::string>{"m:t1", "m:t2", "b:2", "f:3+"}));
}

TEST_F(Dispatcher, NotifyFlagsAndInternalConnections) {
  TTestServer server(neNoSync);
  Recorder seen;
  Hook(server, seen);
  auto quiet = NewConnection();
  quiet->NotifyConnection = false;
  quiet->NotifyDisconnection = false;
  server.DispatchConnect(quiet);
  server.DispatchDisconnect(quiet);
  auto internal = NewConnection();
  // This one flag silences connect, message and disconnect together, while the two flags above
  // cover one event each. Silenced or not, the disconnect still has to release the connection.
  internal->IsInternal = true;
  server.DispatchConnect(internal);
  server.DispatchMessage(internal, "x");
  server.DispatchDisconnect(internal);
  EXPECT_EQ(seen.Count(), 0u);
  EXPECT_TRUE(quiet->IsFreed());
  EXPECT_TRUE(internal->IsFreed());
}

// ---- Parking ----

TEST_F(Dispatcher, ParkedConnectionIsReleasedAfterTheIntervalAndAHolderStaysSafe) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(mode);
    TTestServer server(mode, /*AParking=*/true);
    server.GetOptimizations().GetConnectionsFree().Interval = 1;
    server.StartConnectionsFreeTimer();
    ASSERT_TRUE(server.ConnectionsFreeTimerRunning());
    std::shared_ptr<TkztWSConnection> held;
    // The handler takes a reference of its own. It keeps the object's memory alive after the
    // component has let the connection go, so the test can go on looking at it.
    server.OnDisconnect = [&](TkztWSConnection* AConnection, int32_t) {
      held = AConnection->shared_from_this();
    };
    auto c = NewConnection();
    const std::string guid = c->GetGuid();
    std::thread t([&] {
      server.DispatchConnect(c);
      EXPECT_EQ(server.GetConnectionCache().GetConnection(guid), c);
      // The channel entry is made by hand so that there is something for the disconnect to take
      // out of the index.
      auto item = std::make_shared<TkztQueueItemChannel>();
      item->Queue = "news";
      item->SetConnection(c);
      server.GetChannelIndex().AddItem(item);
      server.DispatchDisconnect(c);
    });
    t.join();
    // With the test's reference gone, what can still be seen of the connection comes through the
    // reference taken in the handler.
    c.reset();
    ASSERT_TRUE(PumpUntil([&] { return held != nullptr; }));
    // This is the state between disconnect and release: the connection is parked and not yet
    // freed, but can no longer be found by its guid or through the channel.
    EXPECT_EQ(server.ParkedCount(), 1);
    EXPECT_FALSE(held->IsFreed());
    EXPECT_EQ(server.GetConnectionCache().GetConnection(guid), nullptr);
    std::vector<TkztWSConnectionRef> inChannel;
    server.GetChannelIndex().GetConnections("news", inChannel);
    EXPECT_TRUE(inChannel.empty());
    // Released by the next tick, on the timer thread or the main thread.
    ASSERT_TRUE(PumpUntil([&] { return held->IsFreed(); }));
    EXPECT_EQ(server.ParkedCount(), 0);
    // The handler's reference is still a whole object.
    EXPECT_EQ(held->GetGuid(), guid);
    held->MsgError = "still usable";
    server.StopConnectionsFreeTimer();
  }
}

TEST_F(Dispatcher, WithoutParkingOrOnStopTheConnectionIsReleasedAtOnce) {
  TTestServer direct(neNoSync, /*AParking=*/false);
  auto c = NewConnection();
  direct.DispatchDisconnect(c);
  EXPECT_TRUE(c->IsFreed());

  TTestServer parking(neNoSync, /*AParking=*/true);
  parking.StartConnectionsFreeTimer();
  auto d = NewConnection();
  parking.DispatchDisconnect(d);
  EXPECT_FALSE(d->IsFreed());
  // Stopping the timer releases what is parked at once. Without that, a connection parked shortly
  // before the stop would wait for a tick that no longer comes.
  parking.StopConnectionsFreeTimer();
  EXPECT_TRUE(d->IsFreed());
  EXPECT_FALSE(parking.ConnectionsFreeTimerRunning());
}

// ---- Routing ----

TEST(ComponentRouting, ProtocolMatching) {
  TTestServer server(neNoSync);
  TkztWSProtocol object;
  // One object answers to several names. Each matches on its own or behind the Guid and a dot, in
  // either letter case, so "B" and "g.b" both match. The list as a whole, "a,b", is not a name.
  object.Protocol = "a,b";
  object.Guid = "G";
  struct Case {
    const char* Protocol;
    bool Matches;
  };
  for (const Case& one : {Case{"a", true}, Case{"B", true}, Case{"G.a", true}, Case{"g.b", true},
                          Case{"c", false}, Case{"G.c", false}, Case{"a,b", false}}) {
    EXPECT_EQ(server.MatchesProtocol(one.Protocol, object), one.Matches) << one.Protocol;
  }
  // A list written with blanks after the commas names the same protocols, and
  // the component offers them without the blanks.
  object.Protocol = "a, b";
  EXPECT_TRUE(server.MatchesProtocol("b", object));
  EXPECT_TRUE(server.MatchesProtocol("G.b", object));
  TkztWSProtocol spaced;
  spaced.Protocol = "chat, echo";
  server.RegisterProtocol(&spaced);
  EXPECT_EQ(server.SupportedProtocols(), "chat,echo");
  server.UnRegisterProtocol(&spaced);
}

TEST(ComponentRouting, RegistrationAndSupportedProtocols) {
  TTestServer server(neNoSync);
  TkztWSProtocol chat;
  chat.Protocol = "chat";
  TkztWSProtocol broker;
  broker.Protocol = kztBrokerProtocolId;
  server.RegisterProtocol(&chat);
  server.RegisterProtocol(&broker);
  server.RegisterProtocol("echo");
  // The repeated name adds nothing: three objects remain, namely chat, broker and one for "echo".
  // In the list of names the broker comes first although it was registered second.
  server.RegisterProtocol("echo");
  EXPECT_EQ(server.GetProtocolObjects().size(), 3u);
  EXPECT_EQ(server.SupportedProtocols(), std::string(kztBrokerProtocolId) + ",chat,echo");

  // Removing by name frees only what the component made; the application's
  // object just forgets the component.
  server.RemoveProtocolByName("chat");
  server.RemoveProtocolByName("echo");
  EXPECT_EQ(chat.GetComponent(), nullptr);
  EXPECT_EQ(server.GetProtocolObjects().size(), 1u);
  // Writing to the object after its removal by name shows that it still belongs to the test and
  // was not deleted by the component.
  chat.Protocol = "still-here";
  server.UnRegisterProtocol(&broker);
  EXPECT_TRUE(server.GetProtocolObjects().empty());

  // An object freed before the component takes itself out of the list.
  {
    TkztWSProtocol shortLived;
    shortLived.Protocol = "brief";
    server.AddProtocolObject(&shortLived);
    EXPECT_EQ(server.GetProtocolObjects().size(), 1u);
  }
  EXPECT_TRUE(server.GetProtocolObjects().empty());
}

TEST(ComponentRouting, ProtocolConnectionsReachOnlyTheirObjects) {
  TTestServer server(neNoSync, /*AParking=*/false);
  Recorder own, viaObject;
  Hook(server, own);
  TkztWSProtocol chat;
  chat.Protocol = "chat";
  Hook(chat, viaObject);
  server.RegisterProtocol(&chat);

  auto matched = NewConnection();
  matched->Protocol = "chat";
  RaiseConnectionEvents(server, matched, nullptr, own);
  EXPECT_EQ(viaObject.Count(), kExpectedOrder.size());
  EXPECT_TRUE(matched->IsFreed());  // by the component, after the object's handler

  // A protocol nobody registered: only the disconnect reaches the component.
  auto unknown = NewConnection();
  unknown->Protocol = "other";
  // This handler is there to show that it is not called: an error on a connection with an
  // unregistered protocol would add an entry and break the count of one.
  server.OnError = [&](TkztWSConnection*, const std::string&) { own.Add("error"); };
  RaiseConnectionEvents(server, unknown, nullptr, own);
  server.DispatchError(unknown, "x");
  // The matched connection has left nothing here either, so the single entry shows both that the
  // chat object took its events and that the unknown connection gave only its disconnect.
  auto all = own.Get();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Event, "disconnect:1000");
  EXPECT_TRUE(unknown->IsFreed());
  server.UnRegisterProtocol(&chat);
}

TEST(ComponentRouting, APIObjectSeesConnectionsWithoutProtocol) {
  TTestServer server(neNoSync);
  Recorder own, viaAPI;
  Hook(server, own);
  struct TAPI : TkztWSAPI {
    std::vector<std::string> Raw;
    bool HandleRawMessage(const std::string& AText) override {
      Raw.push_back(AText);
      return true;
    }
    bool DoHTTPRequest(const TkztHTTPRequest& R, TkztHTTPResponse& A) override {
      A.Code = 200;
      // Puts the parts of the request into one string, so a single comparison checks that method,
      // document, query and body all arrived: "POST /api?a=1 data".
      A.Content = R.Method + " " + R.Document + "?" + R.QueryParams + " " + R.Content;
      return true;
    }
  } api;
  Hook(api, viaAPI);
  server.RegisterAPI(&api);
  auto c = NewConnection();
  RaiseConnectionEvents(server, c, nullptr, own);
  EXPECT_EQ(own.Count(), 0u);
  EXPECT_EQ(viaAPI.Count(), kExpectedOrder.size());

  // With raw messages on, one message reaches two places, HandleRawMessage and the component's own
  // OnMessage. That takes own from 0 to 1.
  api.RawMessages = true;
  auto d = NewConnection();
  server.DispatchMessage(d, "raw");
  EXPECT_EQ(api.Raw, (std::vector<std::string>{"raw"}));
  EXPECT_EQ(own.Count(), 1u);

  TkztHTTPResponse response;
  TMemoryStream body;
  body.Write("data", 4);
  ASSERT_TRUE(server.HandleAPIRequest("POST", "/api", response, &body, "a=1"));
  EXPECT_EQ(response.Content, "POST /api?a=1 data");
  server.UnRegisterAPI(&api);
  EXPECT_FALSE(server.HandleAPIRequest("GET", "/", response, nullptr, ""));
}

// Each side learns when the other is freed: neither keeps a pointer to a
// freed object (AddressSanitizer reports the use otherwise).
TEST(ComponentRouting, APIObjectAndComponentForgetEachOtherWhenFreed) {
  {  // API object freed first: the server no longer routes to it.
    TTestServer server(neNoSync);
    Recorder own;
    Hook(server, own);
    auto api = std::make_unique<TkztWSAPI>();
    server.RegisterAPI(api.get());
    EXPECT_EQ(api->GetComponent(), &server);
    api.reset();
    EXPECT_EQ(server.GetAPI(), nullptr);
    auto c = NewConnection();
    server.DispatchConnect(c);
    // With an API object attached the event would have gone to that object's handlers. Once it is
    // gone the component's own handler gets the connect.
    EXPECT_EQ(own.Count(), 1u);
  }
  {  // Server freed first: the API object's destructor touches nothing.
    auto api = std::make_unique<TkztWSAPI>();
    auto server = std::make_unique<TTestServer>(neNoSync);
    server->RegisterAPI(api.get());
    server.reset();
    EXPECT_EQ(api->GetComponent(), nullptr);
  }
  {  // Client freed first, then its API object.
    struct TClientAPI : TkztWSAPI_client {};
    auto api = std::make_unique<TClientAPI>();
    auto client = std::make_unique<TTestClient>();
    client->SetNotifyEvents(neNoSync);
    api->SetClient(client.get());
    client.reset();
    EXPECT_EQ(api->GetClient(), nullptr);
    api.reset();
  }
  {  // API object freed first: the client forgets it.
    struct TClientAPI : TkztWSAPI_client {};
    TTestClient client;
    client.SetNotifyEvents(neNoSync);
    auto api = std::make_unique<TClientAPI>();
    api->SetClient(&client);
    api.reset();
    EXPECT_EQ(client.GetAPI(), nullptr);
  }
  {  // A second API object replaces the first, which forgets the server.
    TTestServer server(neNoSync);
    // Both are declared after the server and so are destroyed before it, which makes the end of
    // this block another case of the API object going first.
    TkztWSAPI first, second;
    server.RegisterAPI(&first);
    server.RegisterAPI(&second);
    EXPECT_EQ(first.GetComponent(), nullptr);
    EXPECT_EQ(server.GetAPI(), &second);
  }
}

// ---- Timers, queue flush, handshake ----

TEST(ComponentTimers, HeartBeatRunsAgainAfterStopAndStart) {
  TTestServer server(neNoSync);
  server.GetHeartBeat().Enabled = true;
  server.GetHeartBeat().Interval = 1;
  server.StartHeartBeatTimer();
  EXPECT_TRUE(server.HeartBeatTimerRunning());
  server.StopHeartBeatTimer();
  EXPECT_FALSE(server.HeartBeatTimerRunning());
  server.StartHeartBeatTimer();
  EXPECT_TRUE(server.HeartBeatTimerRunning());
  EXPECT_TRUE(WaitUntil([&] { return server.HeartBeats.load() >= 1; }));
  server.StopHeartBeatTimer();

  // No time-out timer without a time-out.
  server.StartHeartBeatTimeoutTimer();
  EXPECT_FALSE(server.HeartBeatTimeoutTimerRunning());
}

// A heartbeat tick and a time-out tick that run at the same time: the
// time-out tick stops its own timer (as a time-out does before it drops the
// link), each waits until the other has begun, then the time-out tick stops
// the heartbeat timer and the heartbeat tick restarts or stops the time-out
// timer. Neither may wait for the other's tick to return.
class TCrossingTicks : public TTestClient {
 public:
  bool HeartBeatRestartsTimeOut = false;
  std::atomic<bool> HeartBeatIn{false}, TimeOutIn{false};
  std::atomic<bool> HeartBeatDone{false}, TimeOutDone{false};

  void HeartBeatTick() override {
    // The exchange sets the flag and tests it in one step. If a wait below runs out, the tick
    // returns without setting its done flag, and the test fails on that flag.
    if (HeartBeatIn.exchange(true)) return;  // the first tick only
    if (!WaitUntil([&] { return TimeOutIn.load(); })) return;
    if (HeartBeatRestartsTimeOut)
      StartHeartBeatTimeoutTimer();
    else
      StopHeartBeatTimeoutTimer();
    HeartBeatDone = true;
  }
  void CheckHeartBeatTimeouts() override {
    // The heartbeat tick may start the time-out timer again, which brings further calls here. They
    // must return at once, or they would stop the timer whose running state is checked at the end.
    if (TimeOutIn.load()) return;  // the first tick only
    // The stop has to come before TimeOutIn is set. The heartbeat tick waits for that flag before
    // it restarts the timer, so this stop cannot hit the new timer.
    StopHeartBeatTimeoutTimer();
    TimeOutIn = true;
    if (!WaitUntil([&] { return HeartBeatIn.load(); })) return;
    StopHeartBeatTimer();
    TimeOutDone = true;
  }
};

TEST(ComponentTimers, TicksThatStopEachOthersTimersBothReturn) {
  struct Case {
    const char* Name;
    bool HeartBeatRestartsTimeOut;
  };
  const Case cases[] = {
      {"the heartbeat tick replaces the stopped time-out timer", true},
      {"the heartbeat tick stops the time-out timer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCrossingTicks client;
    client.SetNotifyEvents(neNoSync);
    // A plain bool that the timer's thread reads, so it is written before either timer starts.
    client.HeartBeatRestartsTimeOut = c.HeartBeatRestartsTimeOut;
    client.GetHeartBeat().Enabled = true;
    client.GetHeartBeat().Interval = 1;
    client.GetHeartBeat().Timeout = 1;
    client.StartHeartBeatTimer();
    client.StartHeartBeatTimeoutTimer();
    EXPECT_TRUE(
        WaitUntil([&] { return client.HeartBeatDone.load() && client.TimeOutDone.load(); }));
    EXPECT_FALSE(client.HeartBeatTimerRunning());
    // The heartbeat timer ends stopped in both cases, while the time-out timer runs exactly when
    // the heartbeat tick started it again.
    EXPECT_EQ(client.HeartBeatTimeoutTimerRunning(), c.HeartBeatRestartsTimeOut);
  }
}

TEST(ComponentTimers, WatchDogStopsAfterItsAttempts) {
  TTestServer server(neNoSync);
  server.GetWatchDog().Enabled = true;
  server.GetWatchDog().Attempts = 3;
  server.StartWatchDogTimer();
  // The ticks are called directly, so the test does not wait for an interval. With three attempts
  // the timer still runs after two ticks and is stopped by the third.
  for (int i = 0; i < 2; ++i) server.WatchDogTick();
  EXPECT_TRUE(server.WatchDogTimerRunning());
  server.WatchDogTick();
  EXPECT_FALSE(server.WatchDogTimerRunning());
}

TEST(ComponentQueues, FlushWritesLevelsInOrderAndOnlyWhenEnabled) {
  TTestServer server(neNoSync);
  auto c = NewConnection();
  // The levels run against the order of writing: text goes in first with the highest level and
  // binary last with the lowest. The expected output "binary:5", "ping:p", "text:late" therefore
  // comes from the levels, not from arrival.
  c->GetQueueOptions().Text().Level = qmLevel2;
  c->GetQueueOptions().Ping().Level = qmLevel1;
  c->GetQueueOptions().Binary().Level = qmLevel0;
  c->WriteData("late");
  c->Ping("p");
  TMemoryStream data;
  data.Write("12345", 5);
  c->WriteData(data);
  server.FlushConnectionQueues(c.get());
  EXPECT_TRUE(c->TakeSent().empty());  // not enabled yet
  c->SetEnabled(true);
  server.FlushConnectionQueues(c.get());
  EXPECT_EQ(c->TakeSent(), (std::vector<std::string>{"binary:5", "ping:p", "text:late"}));
  // A second flush must find the queues empty; otherwise messages would be sent twice.
  server.FlushConnectionQueues(c.get());
  EXPECT_TRUE(c->TakeSent().empty());
}

TEST_F(Dispatcher, HandshakeRunsOnTheMainThreadBeforeTheConnectionGoesOn) {
  TTestServer server(neAsynchronous);
  bool onMain = false;
  server.OnHandshake = [&](TkztWSConnection*, TStringList& AHeaders) {
    onMain = MainThread::IsMainThread();
    AHeaders.Add("X-Test: 1");
  };
  auto c = NewConnection();
  std::atomic<bool> done{false};
  // Starts at -1 so that a count that was not taken differs from an empty header list.
  int linesAfter = -1;
  std::thread t([&] {
    server.NotifyHandshake(c);
    // Read straight after NotifyHandshake returns. Finding one line shows that the call waited for
    // the handler even under neAsynchronous, so the added header is there before the connection
    // goes on.
    linesAfter = c->GetHeadersResponse().Count();
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(linesAfter, 1);
}

// ---- Client base ----

TEST(ComponentClient, RegisterAPIRefusesServerAPIObjectsAndKeepsTheLastConnection) {
  TTestClient client;
  client.SetNotifyEvents(neNoSync);
  TkztWSAPI plain;
  try {
    client.RegisterAPI(&plain);
    FAIL() << "accepted";
  } catch (const TkztWSException& e) {
    EXPECT_EQ(e.Message, "Error API: TkztWSAPI not supported.");
  }
  struct TClientAPI : TkztWSAPI_client {
    std::string GetURL() override { return "/api"; }
  } api;
  // Setting the client from the API object's side links both: the client then returns this object
  // from GetAPI and has been given its URL. Passing null below undoes the link.
  api.SetClient(&client);
  EXPECT_EQ(client.GetAPI(), &api);
  EXPECT_EQ(client.URL, "/api");
  api.SetClient(nullptr);
  EXPECT_EQ(client.GetAPI(), nullptr);

  EXPECT_TRUE(client.GetFreeConnectionOnDestroy());
  auto first = NewConnection(), second = NewConnection();
  // The client holds on to the connection that disconnected last and releases it when another one
  // disconnects. So first is freed by the dispatch for second, and second stays unfreed.
  client.DispatchDisconnect(first);
  EXPECT_FALSE(first->IsFreed());
  client.DispatchDisconnect(second);
  EXPECT_TRUE(first->IsFreed());
  EXPECT_FALSE(second->IsFreed());
  client.SetNotifyEvents(neAsynchronous);
  // The value follows the delivery mode: it was true under neNoSync above and is expected to turn
  // false with neAsynchronous.
  EXPECT_FALSE(client.GetFreeConnectionOnDestroy());
}

}  // namespace
}  // namespace kzt
