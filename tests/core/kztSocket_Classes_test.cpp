// threads
#include "core/kztSocket_Classes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/kztTCP_Classes.h"
#include "platform/MainThread.h"

namespace kzt {
namespace {

// Gives fixed answers to the questions about the socket, so the identifiers, counters, locks and
// data under test are those of the base class and no network is needed.
class TestConnection : public TkztTCPConnection {
 public:
  bool GetActive() override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int32_t GetLocalPort() override { return 1; }
  int32_t GetPort() override { return 2; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
};

// 32 upper-case hexadecimal digits with no braces or dashes. The length test is needed on its own
// account: an empty string has no wrong character either and would pass the second condition.
bool IsGuidText(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(SocketConnection, GuidIsFixedUniqueAndRaceFree) {
  TestConnection a, b;
  const std::string first = a.GetGuid();
  EXPECT_TRUE(IsGuidText(first)) << first;
  EXPECT_EQ(a.GetGuid(), first);
  EXPECT_NE(b.GetGuid(), first);

  // The first read from several threads at once still yields one identifier.
  for (int round = 0; round < 20; ++round) {
    // A new connection for each round, because the race can happen just once in its life, at the
    // first read of the identifier.
    TestConnection c;
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that was sized beforehand, so the results
    // need no lock. The index is captured by value, since the loop goes on changing t while the
    // threads run.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = c.GetGuid(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  }
}

TEST(SocketConnection, CountersLocksAndData) {
  TestConnection c;
  EXPECT_EQ(c.RecBytes, 0);
  EXPECT_EQ(c.SendBytes, 0);
  EXPECT_EQ(c.GetData(), nullptr);
  EXPECT_EQ(c.Transport, trpUndefined);
  EXPECT_FALSE(c.IsFreed());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Both additions stand outside the lock, so the exact totals checked below rest on the
        // counters being atomic: 4 x 10000 x 3 = 120000 and 4 x 10000 x 1 = 40000. A lost update
        // would show as a smaller number.
        c.RecBytes += 3;
        c.SendBytes += 1;
        c.EnterLock(2);  // recursive: a second entry by the holder does not block
        c.EnterLock(2);
        // Every entry needs its own leave: after this first one the thread still holds the lock,
        // and a missing second one would block the other three threads for good.
        c.LeaveLock(2);
        c.LeaveLock(2);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.RecBytes, 120000);
  EXPECT_EQ(c.SendBytes, 40000);
  c.EnterLock(6);  // outside the six indexed locks: nothing happens
  c.LeaveLock(-1);

  auto data = std::make_shared<int>(42);
  c.SetData(data);
  // The data is kept without its type, so whoever reads it must cast back to the type that was
  // stored. The comparison is of pointers: the same object comes back, not a copy.
  EXPECT_EQ(std::static_pointer_cast<int>(c.GetData()), data);

  c.AddTCPEndOfFrame(0x0D);
  c.AddTCPEndOfFrame(0x0A);
  EXPECT_EQ(c.TCPEndOfFrame, (TBytes{0x0D, 0x0A}));
  c.ClearTCPEndOfFrame();
  EXPECT_TRUE(c.TCPEndOfFrame.empty());
  EXPECT_TRUE(c.GetMsgBinaryReceived().empty());
}

// The indexed locks are made by the first thread that enters them: threads that
// race to that first entry must still end up sharing one lock, so the counter
// each of them bumps under it loses no step (and the thread sanitizer sees no
// unguarded access). Leaving a lock nobody entered does nothing.
TEST(SocketConnection, IndexedLocksMadeOnFirstUseExcludeEachOther) {
  struct Case {
    const char* name;
    // All threads take the locks in this one order. If two threads nested the same locks in
    // opposite orders, each could wait for the lock the other holds. The list must not be empty,
    // as its front is used below.
    std::vector<int> indexes;  // entered in this order, left in reverse
  };
  const Case cases[] = {
      {"lock 0 (the subscriptions' lock)", {0}},
      {"the last lock", {5}},
      {"two locks nested", {1, 4}},
      {"every lock nested", {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 20; ++round) {
      // Must be created inside the round: the locks come into being at the first entry, so a
      // connection kept from the previous round would have nothing left to race for.
      TestConnection c;
      c.LeaveLock(k.indexes.front());  // never entered: nothing to release
      long counter = 0;                // guarded by the locks in k.indexes
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < 200; ++i) {
            for (int index : k.indexes) c.EnterLock(index);
            ++counter;
            for (auto it = k.indexes.rbegin(); it != k.indexes.rend(); ++it) c.LeaveLock(*it);
          }
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(counter, 4 * 200);
    }
  }
}

TEST(SocketComponent, NotifyEventsDefaultFollowsTheDispatcher) {
  {
    TkztTCPComponent_Base library;
    EXPECT_EQ(library.GetNotifyEvents(), neNoSync);
  }
  // The order of the blocks is the test: without a dispatcher the default is neNoSync, once it is
  // installed the default is neAsynchronous, and an explicit setting then overrides that.
  MainThread::Install();
  {
    TkztTCPComponent_Base program;
    EXPECT_EQ(program.GetNotifyEvents(), neAsynchronous);
    program.SetNotifyEvents(neSynchronous);
    EXPECT_EQ(program.GetNotifyEvents(), neSynchronous);
  }
  // Install is a static call, so its effect outlasts the component in the block above; without
  // this line later tests in the process would see a different default. The checks in between are
  // EXPECT, which do not return early, so a failed one cannot skip this call.
  MainThread::Shutdown();

  TkztTCPComponent_Base c;
  EXPECT_EQ(c.GetVersion(), "2023.2.0");
  EXPECT_TRUE(c.LockAssigned());
  EXPECT_TRUE(c.LockAssigned(5));
  EXPECT_FALSE(c.LockAssigned(6));
  EXPECT_FALSE(c.IsDesigning());
  c.Loading();
  EXPECT_TRUE(c.IsLoading());
  c.Loaded();
  EXPECT_FALSE(c.IsLoading());
  c.Destroying();
  EXPECT_TRUE(c.IsDestroying());

  auto conn = std::make_shared<TestConnection>();
  // The weak pointer shows whether the component kept a reference. FreeConnection marks the
  // connection as freed while the caller still holds it, and the object goes away with the
  // caller's pointer.
  std::weak_ptr<TestConnection> watch = conn;
  c.FreeConnection(conn);
  EXPECT_TRUE(conn->IsFreed());
  conn.reset();
  EXPECT_TRUE(watch.expired());
}

// A new options object is switched off but not blank: the watch dog, for one, is disabled yet
// already has an interval of 60. A changed default reaches all callers who leave the field alone,
// so it should fail here first.
TEST(SocketOptions, Defaults) {
  TkztTCPKeepAlive keepAlive;
  EXPECT_FALSE(keepAlive.Enabled);
  EXPECT_EQ(keepAlive.Interval, 0);
  EXPECT_EQ(keepAlive.Time, 0);
  TkztTCPWatchDog_Options watchDog;
  EXPECT_FALSE(watchDog.Enabled);
  EXPECT_EQ(watchDog.Interval, 60);
  EXPECT_EQ(watchDog.Attempts, 0);
  TkztTCPProxy_Options proxy;
  EXPECT_EQ(proxy.ProxyType, pxyHTTP);
  EXPECT_EQ(proxy.Port, 0);
  TkztTCPTLS_Options tls;
  EXPECT_EQ(tls.Version, tlsUndefined);
  EXPECT_EQ(tls.IOHandler, iohOpenSSL);
  EXPECT_EQ(tls.GetOpenSSL_Options().APIVersion, oslAPI_3_0);
  EXPECT_EQ(tls.GetOpenSSL_Options().LibPath, oslpNone);
  EXPECT_EQ(tls.GetOpenSSL_Options().UnixSymLinks, oslsSymLinksDefault);
  EXPECT_EQ(tls.GetSChannel_Options().CertStoreName, scsnMY);
  EXPECT_EQ(tls.GetSChannel_Options().CertStorePath, scspStoreCurrentUser);
  EXPECT_EQ(tls.GetALPNProtocols().Count(), 0);
  EXPECT_FALSE(tls.VerifyCertificate);
}

// The enumerations set here differ from the defaults pinned in the test above, so a field that
// Assign forgets shows up as its default instead of passing by chance. A new option field needs a
// line in both halves of this test.
TEST(SocketOptions, AssignCopiesEveryField) {
  TkztTCPTLS_Options source;
  source.CertFile = "cert.pem";
  source.KeyFile = "key.pem";
  source.Password = "secret";
  source.RootCertFile = "roots.pem";
  source.VerifyCertificate = true;
  source.VerifyDepth = 4;
  source.Version = tls1_3;
  source.IOHandler = iohSChannel;
  source.GetALPNProtocols().Add("h2");
  source.GetALPNProtocols().Add("http/1.1");
  source.GetOpenSSL_Options().APIVersion = oslAPI_1_1;
  source.GetOpenSSL_Options().LibPath = oslpCustomPath;
  source.GetOpenSSL_Options().LibPathCustom = "/opt/ssl";
  source.GetOpenSSL_Options().UnixSymLinks = oslsSymLinksLoad;
  source.GetSChannel_Options().CertStoreName = scsnCA;
  source.GetSChannel_Options().CertStorePath = scspStoreLocalMachine;
  source.GetSChannel_Options().CertHash = "AB12";
  source.GetSChannel_Options().CipherList = "AES";

  TkztSocketTLS_Options target;
  target.Assign(source);
  EXPECT_EQ(target.CertFile, "cert.pem");
  EXPECT_EQ(target.KeyFile, "key.pem");
  EXPECT_EQ(target.Password, "secret");
  EXPECT_EQ(target.RootCertFile, "roots.pem");
  EXPECT_TRUE(target.VerifyCertificate);
  EXPECT_EQ(target.VerifyDepth, 4);
  EXPECT_EQ(target.Version, tls1_3);
  EXPECT_EQ(target.IOHandler, iohSChannel);
  ASSERT_EQ(target.GetALPNProtocols().Count(), 2);
  EXPECT_EQ(target.GetALPNProtocols()[1], "http/1.1");
  EXPECT_EQ(target.GetOpenSSL_Options().APIVersion, oslAPI_1_1);
  EXPECT_EQ(target.GetOpenSSL_Options().LibPath, oslpCustomPath);
  EXPECT_EQ(target.GetOpenSSL_Options().LibPathCustom, "/opt/ssl");
  EXPECT_EQ(target.GetOpenSSL_Options().UnixSymLinks, oslsSymLinksLoad);
  EXPECT_EQ(target.GetSChannel_Options().CertStoreName, scsnCA);
  EXPECT_EQ(target.GetSChannel_Options().CertStorePath, scspStoreLocalMachine);
  EXPECT_EQ(target.GetSChannel_Options().CertHash, "AB12");
  EXPECT_EQ(target.GetSChannel_Options().CipherList, "AES");
  // Copies, not shared objects.
  source.GetALPNProtocols().Add("x");
  EXPECT_EQ(target.GetALPNProtocols().Count(), 2);

  // From the plain base: the seven base fields, the rest stays.
  TkztSocketTLS_Options_Base base;
  base.CertFile = "other.pem";
  // The target is already full at this point. VerifyCertificate goes from true back to false
  // although base never set it, so base fields are copied even when they hold defaults, while the
  // handler and the protocol list keep their earlier values.
  target.Assign(base);
  EXPECT_EQ(target.CertFile, "other.pem");
  EXPECT_FALSE(target.VerifyCertificate);
  EXPECT_EQ(target.IOHandler, iohSChannel);
  EXPECT_EQ(target.GetALPNProtocols().Count(), 2);

  // From here on each pair works alike: the source is changed, the target is fresh, and the values
  // can have reached the target just through Assign.
  TkztTCPProxy_Options proxyFrom, proxyTo;
  proxyFrom.Enabled = true;
  proxyFrom.Host = "proxy";
  proxyFrom.Password = "pw";
  proxyFrom.Port = 3128;
  proxyFrom.ProxyType = pxySocks5;
  proxyFrom.Username = "u";
  proxyTo.Assign(proxyFrom);
  EXPECT_TRUE(proxyTo.Enabled);
  EXPECT_EQ(proxyTo.Host, "proxy");
  EXPECT_EQ(proxyTo.Password, "pw");
  EXPECT_EQ(proxyTo.Port, 3128);
  EXPECT_EQ(proxyTo.ProxyType, pxySocks5);
  EXPECT_EQ(proxyTo.Username, "u");

  TkztTCPWatchDog_Options dogFrom, dogTo;
  dogFrom.Enabled = true;
  dogFrom.Interval = 5;
  dogFrom.Attempts = 3;
  dogTo.Assign(dogFrom);
  EXPECT_TRUE(dogTo.Enabled);
  EXPECT_EQ(dogTo.Interval, 5);
  EXPECT_EQ(dogTo.Attempts, 3);

  TkztTCPKeepAlive kaFrom, kaTo;
  kaFrom.Enabled = true;
  kaFrom.Interval = 1000;
  kaFrom.Time = 2000;
  kaTo.Assign(kaFrom);
  EXPECT_TRUE(kaTo.Enabled);
  EXPECT_EQ(kaTo.Interval, 1000);
  EXPECT_EQ(kaTo.Time, 2000);

  TkztTCPLogFile logFrom, logTo;
  logFrom.Enabled = true;
  logFrom.FileName = "t.log";
  logTo.Assign(logFrom);
  EXPECT_TRUE(logTo.Enabled);
  EXPECT_EQ(logTo.FileName, "t.log");

  TkztTCPThrottle thFrom, thTo;
  thFrom.Enabled = true;
  thFrom.BitsPerSec = 8000;
  thTo.Assign(thFrom);
  EXPECT_TRUE(thTo.Enabled);
  EXPECT_EQ(thTo.BitsPerSec, 8000);

  TkztSSL_Verify_Certificate_Options vFrom, vTo;
  vFrom.FailIfNoCertificate = true;
  vFrom.VerifyClientOnce = true;
  vTo.Assign(vFrom);
  EXPECT_TRUE(vTo.FailIfNoCertificate);
  EXPECT_TRUE(vTo.VerifyClientOnce);
}

}  // namespace
}  // namespace kzt
