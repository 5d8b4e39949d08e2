// threads
// The client program's form without a display: its layout and stored
// settings, and its handlers against a scripted server (which holds the
// upgrade answer back when the test says so) and against python3-websockets.
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/client/kztTarvenelClient_Form.h"
#include "core/kztWebSocket_Classes_Indy.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "tests/support/kztClientTestPeers.h"
#include "tests/support/kztTestWait.h"

namespace kzt {
namespace {

using namespace std::chrono_literals;

class TarvenelClientForm : public ::testing::Test {
 protected:
  void SetUp() override {
    MainThread::Install();
    Form = std::make_unique<TForm16>();
    Form->DoCreate();
  }
  void TearDown() override {
    Form.reset();
    MainThread::Shutdown();
  }

  // Runs the main thread's queued work until ADone holds (at most 60 s).
  bool PumpUntil(const std::function<bool()>& ADone) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ADone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      MainThread::Pump(10);
    }
    return true;
  }
  bool LogHas(const std::string& ALine) {
    for (const auto& line : Form->Log->Lines.Items())
      if (line == ALine) return true;
    return false;
  }
  bool LogHasPrefix(const std::string& APrefix) {
    for (const auto& line : Form->Log->Lines.Items())
      if (line.rfind(APrefix, 0) == 0) return true;
    return false;
  }
  void ExpectIdleButtons() {
    EXPECT_TRUE(Form->btnConnect->GetEnabled());
    EXPECT_FALSE(Form->btnDisconnect->GetEnabled());
    EXPECT_TRUE(Form->btnReqInfo->GetEnabled());
  }

  std::unique_ptr<TForm16> Form;
};

bool Readable(int AFd) {
  pollfd p{AFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::string HeaderValue(const std::string& AHead, const std::string& AName) {
  const size_t at = AHead.find("\r\n" + AName + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + 4 + AName.size();
  return AHead.substr(from, AHead.find("\r\n", from) - from);
}

std::string SwitchingProtocols(const std::string& ARequestHead) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         TkztWSHandshake::AcceptKey(HeaderValue(ARequestHead, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// The server program in its terminal view on APort; its input stays open
// until the object goes, which ends the program.
class TServerProgram {
 public:
  TServerProgram(const std::string& APath, int APort)
      : FChild({APath, "--headless", "--port", std::to_string(APort)}, false) {
    FChild.StopGrace = 10s;  // end of input closes the form
  }

  // The form runs commands only after it was created (and started its
  // server): an unknown control's error line answers once it has.
  bool Started() {
    return FChild.Running() && FChild.WriteLine("click startup-barrier") &&
           FChild.ReadUntil("error: unknown control: startup-barrier", kzt::test::kEventBound);
  }
  const std::string& Output() const { return FChild.Output; }

 private:
  test::TChild FChild;
};

TEST_F(TarvenelClientForm, LayoutTextsAndStoredSettings) {
  EXPECT_EQ(Form->GetCaption(), "Tarvenel Client");
  EXPECT_EQ(Form->ClientWidth, 642);
  EXPECT_EQ(Form->ClientHeight, 286);
  EXPECT_EQ(Form->Position, poScreenCenter);
  EXPECT_EQ(Form->Font.Name, "Tahoma");
  EXPECT_EQ(Form->Font.Size, 8);

  struct TRow {
    const char* Name;
    const char* Kind;
    int Left, Top, Width, Height;
    const char* Text;  // caption or text
    bool Enabled;
  };
  const TRow rows[] = {
      {"btnConnect", "TButton", 24, 25, 75, 25, "Connect", true},
      {"Label3", "TLabel", 114, 8, 0, 0, "Host:", true},
      {"txtHost", "TEdit", 114, 27, 121, 21, "127.0.0.1", true},
      {"Label4", "TLabel", 241, 8, 0, 0, "Port:", true},
      {"txtPort", "TEdit", 241, 27, 64, 21, "5422", true},
      {"Label1", "TLabel", 320, 8, 0, 0, "User:", true},
      {"cboUser", "TComboBox", 320, 27, 145, 21, "user-1 (Sales)", true},
      {"btnReqInfo", "TButton", 471, 25, 75, 25, "Info", true},
      {"btnDisconnect", "TButton", 552, 25, 75, 25, "Disconnect", false},
      {"Label6", "TLabel", 22, 56, 0, 0, "Log", true},
      {"Log", "TMemo", 24, 75, 603, 190, "", true},
  };
  ASSERT_EQ(Form->ControlCount(), static_cast<int>(std::size(rows)));
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TControl* c = Form->FindControl(row.Name);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ClassName(), row.Kind);
    EXPECT_EQ(c->Left, row.Left);
    EXPECT_EQ(c->Top, row.Top);
    EXPECT_EQ(c->Width, row.Width);
    EXPECT_EQ(c->Height, row.Height);
    EXPECT_EQ(c->GetEnabled(), row.Enabled);
    std::string text;
    if (auto* b = dynamic_cast<TButton*>(c)) text = b->GetCaption();
    if (auto* l = dynamic_cast<TLabel*>(c)) text = l->GetCaption();
    if (auto* e = dynamic_cast<TEdit*>(c)) text = e->GetText();
    if (auto* x = dynamic_cast<TComboBox*>(c)) text = x->GetText();
    if (auto* m = dynamic_cast<TMemo*>(c)) text = m->Lines.Text();
    EXPECT_EQ(text, row.Text);
  }
  EXPECT_EQ(Form->cboUser->Items.Items(),
            (std::vector<std::string>{"user-1 (Sales)", "user-2 (Sales)", "user-3 (Accounting)",
                                      "user-4 (Accounting)"}));

  TkztWebSocketClient& c = *Form->Client;
  EXPECT_EQ(c.GetNotifyEvents(), neAsynchronous);
  EXPECT_EQ(c.Port, 80);
  EXPECT_EQ(c.ReadTimeout, -1);
  EXPECT_FALSE(c.TLS);
  EXPECT_FALSE(c.GetActive());
  EXPECT_TRUE(c.GetAuthentication().Enabled);
  EXPECT_TRUE(c.GetAuthentication().GetBasic().Enabled);
  EXPECT_FALSE(c.GetAuthentication().GetURL().Enabled);
  EXPECT_FALSE(c.GetAuthentication().GetSession().Enabled);
  EXPECT_FALSE(c.GetAuthentication().GetToken().Enabled);
  EXPECT_EQ(c.GetOptions().GetParameters(), "/");
  EXPECT_TRUE(c.GetSpecifications().RFC6455);
  EXPECT_FALSE(c.GetSpecifications().GetDrafts().Hixie76);
  EXPECT_FALSE(c.GetHeartBeat().Enabled);
  EXPECT_FALSE(c.GetWatchDog().Enabled);
  EXPECT_FALSE(c.GetExtensions().PerMessage_Deflate().Enabled);
  EXPECT_FALSE(c.GetExtensions().DeflateFrame().Enabled);
  EXPECT_EQ(c.GetExtensions().PerMessage_Deflate().MemLevel, 1);
}

// The port must be a whole number a TCP port can have; anything else stops
// Connect after the log was cleared and the host stored.
TEST_F(TarvenelClientForm, PortOutsideOneTo65535IsRefused) {
  for (const char* port : {"", "abc", "54 22", "5422x", "0", "-1", "65536", "4294967297"}) {
    SCOPED_TRACE(port);
    Form->Log->Lines.Add("old line");
    Form->txtHost->SetText("localhost");
    Form->txtPort->SetText(port);
    EXPECT_THROW(Form->btnConnectClick(), EConvertError);
    EXPECT_EQ(Form->Log->Lines.Count(), 0);
    EXPECT_EQ(Form->Client->Host, "localhost");
    EXPECT_EQ(Form->Client->Port, 80);
    EXPECT_FALSE(Form->Client->GetActive());
  }
  // The ends of the range are ports like any other.
  Form->txtHost->SetText("127.0.0.1");
  for (const char* port : {"1", "65535"}) {
    Form->txtPort->SetText(port);
    Form->btnConnectClick();
    EXPECT_EQ(Form->Client->Port, StrToInt(port));
    Form->btnDisconnectClick();
  }
}

// Each user item signs in with its own Basic credentials; no item keeps the
// previous ones. A server that drops the link without answering leaves the
// client idle with its error lines.
TEST_F(TarvenelClientForm, CredentialsFollowTheUserItem) {
  test::TRawListener server;
  ASSERT_GT(server.Port, 0);
  Form->txtPort->SetText(std::to_string(server.Port));
  struct TRow {
    int Item;
    const char* Basic;
  };
  const TRow rows[] = {
      {0, "dXNlci0xOmtlc3RyZWwtOTE="},  {1, "dXNlci0yOmtlc3RyZWwtOTI="},
      {2, "dXNlci0zOmtlc3RyZWwtOTM="},  {3, "dXNlci00Omtlc3RyZWwtOTQ="},
      {-1, "dXNlci00Omtlc3RyZWwtOTQ="},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Item);
    Form->cboUser->SetItemIndex(row.Item);
    ASSERT_TRUE(Form->btnConnect->Click());
    const int fd = server.Accept();
    ASSERT_GE(fd, 0);
    const std::string head = test::ReadHead(fd);
    EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(HeaderValue(head, "Authorization"), std::string("Basic ") + row.Basic);
    close(fd);
    ASSERT_TRUE(PumpUntil([&] { return !Form->Client->GetActive() && LogHasPrefix("#"); }));
    EXPECT_FALSE(LogHas("#connected"));
    EXPECT_TRUE(LogHasPrefix("#error: ") || LogHasPrefix("#exception: "))
        << Form->Log->Lines.Text();
    ExpectIdleButtons();
    EXPECT_FALSE(Form->LinkUp());
  }
}

// One session: the buttons follow the link; Info sends only while the link
// is up (never during the opening handshake); a second Connect while
// connected opens nothing new; the server's texts reach the log.
TEST_F(TarvenelClientForm, SessionAgainstAScriptedServer) {
  test::TRawListener server;
  ASSERT_GT(server.Port, 0);
  Form->txtPort->SetText(std::to_string(server.Port));

  ASSERT_TRUE(Form->btnReqInfo->Click());  // disconnected: nothing happens
  EXPECT_EQ(Form->Log->Lines.Count(), 0);
  EXPECT_EQ(server.Accept(0), -1);
  EXPECT_FALSE(Form->Client->GetActive());

  Form->cboUser->SetItemIndex(2);
  ASSERT_TRUE(Form->btnConnect->Click());
  const int fd = server.Accept();
  ASSERT_GE(fd, 0);
  const std::string head = test::ReadHead(fd);
  ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);
  // The upgrade answer is not there yet: Info returns at once and writes
  // nothing (the click runs here, on the main thread, so a write would be on
  // the socket already).
  ASSERT_TRUE(Form->btnReqInfo->Click());
  EXPECT_FALSE(Readable(fd));

  test::WriteAll(fd, SwitchingProtocols(head));
  ASSERT_TRUE(PumpUntil([&] { return Form->LinkUp(); }));
  EXPECT_EQ(Form->Log->Lines.Items(), std::vector<std::string>{"#connected"});
  EXPECT_FALSE(Form->btnConnect->GetEnabled());
  EXPECT_TRUE(Form->btnDisconnect->GetEnabled());
  EXPECT_FALSE(Readable(fd));  // the early Info was not sent late either

  test::WriteAll(fd, test::ServerFrame(0x81, "Corvin Hale has logged in."));
  ASSERT_TRUE(PumpUntil([&] { return LogHas("Corvin Hale has logged in."); }));

  // Connect is disabled now; its handler run anyway (as a second press
  // during the handshake would) clears the log and stores the settings, but
  // does not connect again.
  EXPECT_FALSE(Form->btnConnect->Click());
  Form->cboUser->SetItemIndex(0);
  Form->btnConnectClick();
  EXPECT_EQ(Form->Log->Lines.Count(), 0);
  EXPECT_EQ(server.Accept(0), -1);
  EXPECT_EQ(Form->Client->GetAuthentication().User, "user-1");
  EXPECT_TRUE(Form->LinkUp());

  ASSERT_TRUE(Form->btnReqInfo->Click());
  test::TClientFrame frame;
  ASSERT_TRUE(test::ReadClientFrame(fd, frame));
  EXPECT_EQ(frame.First, 0x81);
  EXPECT_TRUE(frame.Masked);
  EXPECT_EQ(frame.Payload, "info");
  const std::string record =
      R"({"Username":"Corvin Hale","Department":"Accounting","Phone":"555-0103","Age":41})";
  test::WriteAll(fd, test::ServerFrame(0x81, record));
  ASSERT_TRUE(PumpUntil([&] { return LogHas(record); }));

  // The server ends the link: the buttons go back and Info sends nothing.
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return LogHas("#disconnected"); }));
  ExpectIdleButtons();
  EXPECT_FALSE(Form->LinkUp());
  const int before = Form->Log->Lines.Count();
  ASSERT_TRUE(Form->btnReqInfo->Click());
  EXPECT_EQ(Form->Log->Lines.Count(), before);
}

// Against an independent server (python3-websockets, Basic sign-in, echo):
// the right credentials connect and Info's text comes back; Disconnect ends
// the link; wrong credentials leave the client idle with its error lines.
TEST_F(TarvenelClientForm, AgainstPythonWebsockets) {
  test::TPeerServer peer("python", {"--basic", "user-2:kestrel-92"});
  if (peer.Port == 0) GTEST_SKIP() << "python3-websockets is not installed";
  Form->txtPort->SetText(std::to_string(peer.Port));

  Form->cboUser->SetItemIndex(1);
  ASSERT_TRUE(Form->btnConnect->Click());
  ASSERT_TRUE(PumpUntil([&] { return Form->LinkUp(); })) << Form->Log->Lines.Text();
  ASSERT_TRUE(Form->btnReqInfo->Click());
  ASSERT_TRUE(PumpUntil([&] { return LogHas("info"); }));
  EXPECT_EQ(Form->Log->Lines.Items(), (std::vector<std::string>{"#connected", "info"}));
  ASSERT_TRUE(Form->btnDisconnect->Click());
  ASSERT_TRUE(PumpUntil([&] { return LogHas("#disconnected"); }));
  ExpectIdleButtons();

  Form->cboUser->SetItemIndex(0);  // user-1: not what this server takes
  ASSERT_TRUE(Form->btnConnect->Click());
  ASSERT_TRUE(PumpUntil([&] {
    return !Form->Client->GetActive() && (LogHasPrefix("#error: ") || LogHasPrefix("#exception: "));
  }));
  EXPECT_FALSE(LogHas("#connected")) << Form->Log->Lines.Text();
  ExpectIdleButtons();
}

// The server program (headless, on a free port) refuses a demo user with
// another user's password: the client stays idle with its error lines.
TEST_F(TarvenelClientForm, WrongPasswordAgainstTheServerProgram) {
  const std::string program = KZT_SERVER_PROGRAM;
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  int port = 0;
  {
    test::TRawListener probe;  // a port the kernel picked; free once closed
    port = probe.Port;
  }
  ASSERT_GT(port, 0);
  TServerProgram server(program, port);
  ASSERT_TRUE(server.Started()) << server.Output();

  Form->txtPort->SetText(std::to_string(port));
  // Without a user item Connect keeps the credentials it has.
  Form->cboUser->SetItemIndex(-1);
  Form->Client->GetAuthentication().User = "user-1";
  Form->Client->GetAuthentication().Password = "kestrel-92";
  ASSERT_TRUE(Form->btnConnect->Click());
  ASSERT_TRUE(PumpUntil([&] {
    return !Form->Client->GetActive() && (LogHasPrefix("#error: ") || LogHasPrefix("#exception: "));
  })) << Form->Log->Lines.Text();
  EXPECT_FALSE(LogHas("#connected")) << Form->Log->Lines.Text();
  ExpectIdleButtons();

  // The right password of the same user is taken.
  Form->Client->GetAuthentication().Password = "kestrel-91";
  ASSERT_TRUE(Form->btnConnect->Click());
  ASSERT_TRUE(PumpUntil([&] { return LogHas("Dorvak has logged in."); }))
      << Form->Log->Lines.Text();
  // The first attempt's own disconnect notice may still arrive after the log
  // was cleared for the second one.
  EXPECT_TRUE(LogHas("#connected")) << Form->Log->Lines.Text();
}

}  // namespace
}  // namespace kzt
