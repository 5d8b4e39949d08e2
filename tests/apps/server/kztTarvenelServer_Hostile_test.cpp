// threads
// The server program under hostile load on loopback: a signed-in user that
// asks for answers and never reads them, and a flood of requests while the
// operator presses Stop. Other users and the operator must not wait on them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/kztTarvenelServer_Form.h"
#include "platform/FormsTerminal.h"
#include "platform/MainThread.h"
#include "platform/net/IdSocketHandle.h"
#include "platform/net/IdTCPConnection.h"
#include "server/kztWebSocket_Server.h"
#include "tests/support/kztTestPorts.h"
#include "tests/support/kztTestRawClient.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;
using test::ClientFrame;
using test::Contains;
using test::TRawClient;
using test::WaitUntil;

// Basic credentials of the four demo users.
const char* const kCredentials[] = {"dXNlci0xOmtlc3RyZWwtOTE=", "dXNlci0yOmtlc3RyZWwtOTI=",
                                    "dXNlci0zOmtlc3RyZWwtOTM=", "dXNlci00Omtlc3RyZWwtOTQ="};

// A port the form can be given (it takes its port as text from 1 to 65535, so not 0).
int FreePort() {
  const int port = test::FreePort();
  EXPECT_NE(port, 0);
  return port;
}

// A signed-in user of the program; AReceiveBuffer above 0 shrinks its window.
std::unique_ptr<TRawClient> SignIn(int APort, int AUser, int AReceiveBuffer = 0) {
  auto client = std::make_unique<TRawClient>(APort);
  if (AReceiveBuffer > 0)
    setsockopt(client->Socket(), SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
  client->Send(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") +
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               "Sec-WebSocket-Version: 13\r\nAuthorization: Basic " + kCredentials[AUser] +
               "\r\n\r\n");
  EXPECT_TRUE(Contains(client->ReadUntil("\r\n\r\n"), "101 Switching Protocols"));
  return client;
}

class TarvenelServerHostile : public ::testing::Test {
 protected:
  void SetUp() override { MainThread::Install(); }
  // Creates the form, whose Start runs at once, on a free port; another
  // program may take the port between the probe and the start: then again.
  void Start() {
    for (int attempt = 0; attempt < 5 && !Form->Server->GetActive(); ++attempt) {
      Port = FreePort();
      Form->txtPort->SetText(std::to_string(Port));
      try {
        if (attempt == 0)
          Form->DoCreate();
        else
          Form->btnStart->Click();
      } catch (const std::exception&) {
      }
    }
    ASSERT_TRUE(Form->Server->GetActive());
  }
  void TearDown() override {
    Form.reset();
    MainThread::Shutdown();
  }
  // Pumps the main thread until ADone holds (bounded).
  template <class F>
  bool PumpUntil(F ADone, std::chrono::milliseconds ATimeOut = kzt::test::kEventBound) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeOut;
    while (!ADone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      try {
        MainThread::Pump(5);
      } catch (const std::exception&) {
        // A handler's failure (an answer to a dropped user); the program
        // reports it and goes on, and so does this loop.
      }
    }
    return true;
  }

  std::unique_ptr<TForm16> Form = std::make_unique<TForm16>();
  int Port = 0;
};

// One user asks for its record over and over and never reads: the answers,
// written on the main thread, fill its window. The program drops that user
// after the write bound, and another user keeps getting answers meanwhile.
TEST_F(TarvenelServerHostile, NonReadingUserDoesNotStallTheOthers) {
  Form->Server->GetOptions().ForeignWriteTimeOut = 500;
  // Small send buffers on the program's side, so that a user who does not
  // read fills them after a few answers, however slow the machine.
  Form->Server->OnTCPConnect = [](TkztWSConnection* c, bool&) {
    if (auto* indy = dynamic_cast<TkztWSConnection_Indy*>(c))
      if (TIdSocketHandle* binding = indy->GetTCPConnection()->IOHandler->Binding())
        binding->SetSockOpt(SOL_SOCKET, SO_SNDBUF, 4096);
  };
  Start();

  std::atomic<bool> stuckDone{false};
  std::atomic<bool> dropped{false};
  std::thread stuck([&] {
    auto client = SignIn(Port, 0, 4096);
    // Requests until the program drops this user (its answers pile up in the
    // socket buffers on both sides until the program's write gives up). The
    // program stops reading while its events wait, so the sends do not block.
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += ClientFrame(1, "info");
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = send(client->Socket(), batch.data() + sent, batch.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        dropped = true;  // the program let this user go
        break;
      }
      if (n < 0) {
        // Until the buffer has room again (or the drop ends the wait).
        pollfd room{client->Socket(), POLLOUT, 0};
        poll(&room, 1, 100);
        continue;
      }
      sent = (sent + size_t(n)) % batch.size();
    }
    stuckDone = true;
  });
  std::atomic<int> answered{0};
  std::atomic<bool> aloneAndAnswered{false};
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    auto client = SignIn(Port, 2);
    auto ask = [&] {
      client->Received.clear();
      client->Send(ClientFrame(1, "info"));
      return Contains(client->ReadUntil("Tobrin", kzt::test::kEventBound), "Tobrin");
    };
    for (int i = 0; i < 5 && ask(); ++i) ++answered;
    // Once the stuck user has been dropped, this one is still served.
    if (WaitUntil([&] { return stuckDone && Form->Server->Count() == 1; }, 40s) && ask())
      aloneAndAnswered = true;
    otherDone = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return otherDone && stuckDone; }, 90s));
  other.join();
  stuck.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(answered.load(), 5);
  EXPECT_TRUE(aloneAndAnswered);
}

// Many users flood the program with requests while the operator types
// "click btnStop": the click is not queued behind their events, so the
// server stops promptly (it used to take minutes, behind an unbounded queue).
TEST_F(TarvenelServerHostile, StopTakesEffectDuringAnEventFlood) {
  Start();  // the view's own create step then finds the form created
  int commands[2];
  ASSERT_EQ(pipe(commands), 0);
  std::ostringstream out;
  std::atomic<bool> flooding{true};
  std::atomic<long> answers{0};
  std::atomic<int> signedIn{0};
  std::chrono::steady_clock::time_point clicked, stopped;
  std::thread operatorThread([&] {
    auto type = [&](const std::string& ALine) {
      ASSERT_EQ(write(commands[1], ALine.data(), ALine.size()), ssize_t(ALine.size()));
    };
    if (!WaitUntil([&] { return Form->Server->GetActive(); }, kzt::test::kEventBound)) {
      type("close\n");
      return;
    }
    std::vector<std::thread> users;
    for (int u = 0; u < 16; ++u) {
      users.emplace_back([&, u] {
        auto client = SignIn(Port, u % 4);
        ++signedIn;
        std::string batch;
        for (int i = 0; i < 64; ++i) batch += ClientFrame(1, "info");
        // Sends batches and reads what comes, until the program stops.
        for (int round = 0; round < 5000 && flooding; ++round) {
          if (send(client->Socket(), batch.data(), batch.size(), MSG_NOSIGNAL) < 0) break;
          client->Received.clear();
          client->ReadUntil("}", 200ms);
          if (client->PeerClosed) break;
          ++answers;
        }
      });
    }
    // The flood is on: every user is in, answers flow and the main thread
    // has a backlog.
    WaitUntil([&] { return signedIn.load() == 16; }, kzt::test::kEventBound);
    WaitUntil([&] { return answers.load() > 200 && MainThread::PendingCount() >= 200; }, 20s);
    clicked = std::chrono::steady_clock::now();
    type("click btnStop\n");
    WaitUntil([&] { return !Form->Server->GetActive(); }, 60s);
    stopped = std::chrono::steady_clock::now();
    flooding = false;
    for (auto& user : users) user.join();
    type("close\n");
  });
  TFormTerminalView view(*Form, commands[0], out);
  view.Run();
  operatorThread.join();
  close(commands[0]);
  close(commands[1]);
  EXPECT_FALSE(Form->Server->GetActive());
  EXPECT_GT(answers.load(), 200);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - clicked);
  std::cout << "Stop took " << took.count() << " ms during the flood\n";
  // Behind the flood the stop took minutes; the 60 s bound of the wait above
  // is what catches that (the server is inactive once the wait has ended).
}

}  // namespace
}  // namespace kzt
