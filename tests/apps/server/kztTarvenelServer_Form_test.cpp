// threads
// The server program's form without a display: its layout and settings,
// Start and Stop on a real server, and the demo protocol on in-memory
// connections driven through the form's handlers.
#include "apps/server/kztTarvenelServer_Form.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "server/kztWebSocket_Server.h"
#include "server/kztWebSocket_Server_Groups.h"
#include "tests/support/kztTestPorts.h"
#include "tests/support/kztWSMemoryConnection.h"
#include "tests/support/kztWSMemoryTexts.h"

namespace kzt {
namespace {

using TMemoryRef = std::shared_ptr<TkztWSMemoryConnection>;
using kzt::test::TakeTextMessages;
using TTexts = std::vector<std::string>;

// A port the form can be given (it takes its port as text from 1 to 65535, so not 0), free
// on every address, as the demo server listens on them all.
int FreePort() {
  const int port = test::FreePort(INADDR_ANY);
  EXPECT_NE(port, 0);
  return port;
}

class TarvenelServerForm : public ::testing::Test {
 protected:
  void SetUp() override { MainThread::Install(); }
  void TearDown() override {
    Form.reset();
    MainThread::Shutdown();
  }
  // Runs what other threads queued for the main thread.
  void Pump() {
    while (MainThread::Pump(0) > 0) {
    }
  }
  TTexts Log() const { return Form->log->Lines.Items(); }

  std::unique_ptr<TForm16> Form = std::make_unique<TForm16>();
};

TEST_F(TarvenelServerForm, LayoutTextsAndStoredSettings) {
  TForm16& f = *Form;
  EXPECT_EQ(f.GetCaption(), "Tarvenel Server");
  EXPECT_EQ(f.ClientWidth, 483);
  EXPECT_EQ(f.ClientHeight, 316);
  EXPECT_EQ(f.Position, poScreenCenter);
  EXPECT_EQ(f.Font.Name, "Tahoma");
  EXPECT_EQ(f.Font.Size, 8);

  struct TCase {
    const char* Name;
    const char* Kind;
    int Left, Top, Width, Height;
    const char* Text;  // caption or edit text
    bool Enabled;
  } cases[] = {
      {"btnStart", "TButton", 24, 27, 75, 25, "Start", true},
      {"Label3", "TLabel", 24, 58, 0, 0, "Host", true},
      {"txtHost", "TEdit", 24, 77, 75, 21, "127.0.0.1", true},
      {"Label1", "TLabel", 24, 104, 0, 0, "Port", true},
      {"txtPort", "TEdit", 24, 123, 75, 21, "5422", true},
      {"btnStop", "TButton", 24, 274, 75, 25, "Stop", false},
      {"cboBroadcast", "TComboBox", 128, 29, 136, 21, "All Members", true},
      {"txtMessage", "TEdit", 128, 56, 336, 21, "", true},
      {"log", "TMemo", 128, 83, 336, 216, "", true},
      {"btnBroadcast", "TButton", 344, 25, 120, 25, "Broadcast Message", true},
  };
  EXPECT_EQ(f.ControlCount(), int(std::size(cases)));
  for (const TCase& c : cases) {
    TControl* control = f.FindControl(c.Name);
    ASSERT_NE(control, nullptr) << c.Name;
    EXPECT_STREQ(control->ClassName(), c.Kind) << c.Name;
    EXPECT_EQ(control->Left, c.Left) << c.Name;
    EXPECT_EQ(control->Top, c.Top) << c.Name;
    EXPECT_EQ(control->Width, c.Width) << c.Name;
    if (c.Height) {
      EXPECT_EQ(control->Height, c.Height) << c.Name;
    }
    EXPECT_EQ(control->GetEnabled(), c.Enabled) << c.Name;
    std::string text;
    if (auto* b = dynamic_cast<TButton*>(control)) text = b->GetCaption();
    if (auto* l = dynamic_cast<TLabel*>(control)) text = l->GetCaption();
    if (auto* e = dynamic_cast<TEdit*>(control)) text = e->GetText();
    if (auto* cb = dynamic_cast<TComboBox*>(control)) text = cb->GetText();
    EXPECT_EQ(text, c.Text) << c.Name;
  }
  EXPECT_EQ(f.cboBroadcast->Items.Items(),
            (TTexts{"All Members", "Sales Deparment", "Accounting Department"}));
  EXPECT_EQ(f.log->Lines.Count(), 0);

  TkztWebSocketHTTPServer& s = *f.Server;
  EXPECT_FALSE(s.GetActive());
  EXPECT_EQ(s.GetPort(), 5422);
  EXPECT_TRUE(s.GetAuthentication().Enabled);
  EXPECT_FALSE(s.GetAuthentication().AllowNonAuth);
  EXPECT_TRUE(s.GetAuthentication().GetBasic().Enabled);
  EXPECT_FALSE(s.GetAuthentication().GetURL().Enabled);
  EXPECT_FALSE(s.GetAuthentication().GetSession().Enabled);
  EXPECT_EQ(s.GetNotifyEvents(), neAsynchronous);
  EXPECT_TRUE(s.GetOptions().HTMLFiles);
  EXPECT_EQ(s.GetOptions().GetReadTimeOut(), 10);
  EXPECT_EQ(s.GetOptions().FragmentedMessages, frgOnlyBuffer);
  EXPECT_TRUE(s.GetSpecifications().GetDrafts().Hixie76);
  EXPECT_FALSE(s.GetHeartBeat().Enabled);
  EXPECT_FALSE(s.GetExtensions().PerMessage_Deflate().Enabled);
  EXPECT_EQ(s.GetExtensions().PerMessage_Deflate().MemLevel, 1);
  EXPECT_EQ(s.GetIOHandlerOptions().GetIOCP().TimeOut, 10000);
}

TEST_F(TarvenelServerForm, StartAndStopSwapTheButtons) {
  TForm16& f = *Form;
  f.txtPort->SetText(std::to_string(FreePort()));
  // Creating the form starts the server.
  f.DoCreate();
  EXPECT_TRUE(f.Server->GetActive());
  EXPECT_FALSE(f.btnStart->GetEnabled());
  EXPECT_TRUE(f.btnStop->GetEnabled());
  EXPECT_FALSE(f.btnStart->Click());  // disabled: not pressed

  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(f.btnStop->Click());
    EXPECT_FALSE(f.Server->GetActive());
    EXPECT_TRUE(f.btnStart->GetEnabled());
    EXPECT_FALSE(f.btnStop->GetEnabled());

    f.txtPort->SetText(std::to_string(FreePort()));
    EXPECT_TRUE(f.btnStart->Click());
    EXPECT_TRUE(f.Server->GetActive());
    EXPECT_EQ(f.Server->GetPort(), std::stoi(f.txtPort->GetText()));
    EXPECT_FALSE(f.btnStart->GetEnabled());
    EXPECT_TRUE(f.btnStop->GetEnabled());
  }

  // A bad port text raises the conversion error and leaves the server stopped.
  f.btnStop->Click();
  for (const char* text : {"70000", "0", "port"}) {
    f.txtPort->SetText(text);
    EXPECT_THROW(f.btnStart->Click(), EConvertError) << text;
    EXPECT_FALSE(f.Server->GetActive());
    EXPECT_TRUE(f.btnStart->GetEnabled());
    EXPECT_FALSE(f.btnStop->GetEnabled());
  }
}

TEST_F(TarvenelServerForm, ABadPortAtCreationLeavesTheServerStopped) {
  Form->txtPort->SetText("65536");
  EXPECT_THROW(Form->DoCreate(), EConvertError);
  EXPECT_FALSE(Form->Server->GetActive());
  EXPECT_TRUE(Form->btnStart->GetEnabled());
  EXPECT_FALSE(Form->btnStop->GetEnabled());
}

// The demo protocol through the form's handlers, on in-memory connections.
class TarvenelServerProtocol : public TarvenelServerForm {
 protected:
  void SetUp() override {
    TarvenelServerForm::SetUp();
    // FormCreate without starting a server: the groups' events as it sets them.
    Form->txtPort->SetText("x");
    EXPECT_THROW(Form->DoCreate(), EConvertError);
  }
  // A connection signed in as the demo user (index 0 to 3).
  TMemoryRef SignIn(int AUser) {
    auto c = std::make_shared<TkztWSMemoryConnection>(true);
    bool authenticated = false;
    Form->ServerAuthentication(c.get(), kztDemoUsers[AUser].User, kztDemoUsers[AUser].Password,
                               authenticated);
    EXPECT_TRUE(authenticated);
    return c;
  }
  // The server's part of a disconnect, then the form's disconnect handler.
  void Disconnect(const TMemoryRef& AConnection) {
    AConnection->SetDisconnected(true);
    Form->Server->GetGroups().Remove(AConnection.get());
    Pump();
    Form->ServerDisconnect(AConnection.get(), 1000);
  }
};

TEST_F(TarvenelServerProtocol, AuthenticationAttachesTheRecordOrLeavesTheFlagAlone) {
  TMemoryRef c = SignIn(2);
  TkztUserRef user = TForm16::UserOf(c.get());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Username, "Tobrin");
  EXPECT_EQ(user->Department, "Accounting");
  EXPECT_EQ(user->Phone, "+001000000003");
  EXPECT_EQ(user->Age, 54);

  // Other credentials leave Authenticated as it came, and Data untouched.
  for (bool came : {false, true}) {
    auto other = std::make_shared<TkztWSMemoryConnection>(true);
    bool authenticated = came;
    Form->ServerAuthentication(other.get(), "user-1", "kestrel-92", authenticated);
    EXPECT_EQ(authenticated, came);
    EXPECT_EQ(other->GetData(), nullptr);
  }
}

TEST_F(TarvenelServerProtocol, NoticesInfoAndBroadcastByComboItem) {
  TForm16& f = *Form;
  TMemoryRef c[4];
  for (int i : {0, 2, 1, 3}) {
    c[i] = SignIn(i);
    f.ServerConnect(c[i].get());
  }
  EXPECT_EQ(TakeTextMessages(*c[0]), (TTexts{"Dorvak has logged in.", "Lisemi has logged in."}));
  EXPECT_EQ(TakeTextMessages(*c[1]), (TTexts{"Lisemi has logged in."}));
  EXPECT_EQ(TakeTextMessages(*c[2]), (TTexts{"Tobrin has logged in.", "Helvor has logged in."}));
  EXPECT_EQ(TakeTextMessages(*c[3]), (TTexts{"Helvor has logged in."}));
  EXPECT_EQ(Log(), (TTexts{"Dorvak has logged in.", "Tobrin has logged in.",
                           "Lisemi has logged in.", "Helvor has logged in."}));

  // "info" exactly: the caller's record; anything else: nothing.
  for (const char* text : {"INFO", "info ", " info", "Info", ""}) f.ServerMessage(c[1].get(), text);
  EXPECT_TRUE(TakeTextMessages(*c[1]).empty());
  f.ServerMessage(c[1].get(), "info");
  EXPECT_EQ(TakeTextMessages(*c[1]), (TTexts{kztUserInfoJSON(*kztNewUser(kztDemoUsers[1]))}));
  for (auto& other : {c[0], c[2], c[3]}) EXPECT_TRUE(TakeTextMessages(*other).empty());

  struct TCase {
    int Item;
    bool Reaches[4];
  } cases[] = {
      {0, {true, true, true, true}},
      {1, {true, true, false, false}},
      {2, {false, false, true, true}},
      {-1, {false, false, false, false}},
  };
  for (const TCase& k : cases) {
    f.cboBroadcast->SetItemIndex(k.Item);
    const std::string text = "message for item " + std::to_string(k.Item);
    f.txtMessage->SetText(text);
    EXPECT_TRUE(f.btnBroadcast->Click());
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(TakeTextMessages(*c[i]), k.Reaches[i] ? TTexts{text} : TTexts{})
          << "item " << k.Item << " connection " << i;
  }

  // Leaving: the remaining members hear of it; the log gets the line through
  // the main thread. The last member of Sales leaves an empty group that
  // broadcasts reach no one through.
  Disconnect(c[0]);
  EXPECT_EQ(TakeTextMessages(*c[1]), (TTexts{"Dorvak has disconnected."}));
  EXPECT_TRUE(TakeTextMessages(*c[2]).empty());
  Disconnect(c[1]);
  EXPECT_EQ(Log().back(), "Lisemi has disconnected.");
  ASSERT_NE(f.Server->GetGroups().GetGroupByName("Sales"), nullptr);
  f.cboBroadcast->SetItemIndex(1);
  f.btnBroadcast->Click();
  for (auto& gone : {c[0], c[1]}) EXPECT_TRUE(TakeTextMessages(*gone).empty());

  // A record the disconnect let go of is not answered to.
  f.ServerMessage(c[0].get(), "info");
  EXPECT_TRUE(TakeTextMessages(*c[0]).empty());
}

TEST_F(TarvenelServerProtocol, ALateConnectOfAGoneConnectionJoinsNoGroup) {
  TForm16& f = *Form;
  TMemoryRef stays = SignIn(0);
  f.ServerConnect(stays.get());
  TakeTextMessages(*stays);
  // The peer left before its queued connect handler ran: the server has
  // marked it and taken it out of the groups already.
  TMemoryRef gone = SignIn(1);
  gone->SetDisconnected(true);
  f.Server->GetGroups().Remove(gone.get());
  f.ServerConnect(gone.get());
  EXPECT_TRUE(TakeTextMessages(*stays).empty());
  EXPECT_TRUE(TakeTextMessages(*gone).empty());
  EXPECT_EQ(Log(), TTexts{"Dorvak has logged in."});
  f.txtMessage->SetText("all");
  f.btnBroadcast->Click();
  EXPECT_EQ(TakeTextMessages(*stays), TTexts{"all"});
  EXPECT_TRUE(TakeTextMessages(*gone).empty());
}

TEST_F(TarvenelServerProtocol, RecordOutlivesTheDisconnectForAHandlerThatHoldsIt) {
  TMemoryRef c = SignIn(3);
  TkztUserRef held = TForm16::UserOf(c.get());
  std::weak_ptr<TkztUser> watch = held;
  Form->ServerDisconnect(c.get(), 1000);
  EXPECT_EQ(TForm16::UserOf(c.get()), nullptr);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(held->Username, "Helvor");
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(TarvenelServerProtocol, LinesFromConnectionThreadsReachTheLogInOrder) {
  TForm16& f = *Form;
  TMemoryRef c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = SignIn(i);
    f.ServerConnect(c[i].get());
  }
  // The removals run on another thread, as the server's connection threads do.
  std::thread leaving([&] {
    for (int i : {2, 0, 3, 1}) {
      c[i]->SetDisconnected(true);
      f.Server->GetGroups().Remove(c[i].get());
    }
  });
  leaving.join();
  EXPECT_EQ(Log().size(), 4u);  // nothing added off the main thread
  Pump();
  EXPECT_EQ(Log(),
            (TTexts{"Dorvak has logged in.", "Lisemi has logged in.", "Tobrin has logged in.",
                    "Helvor has logged in.", "Tobrin has disconnected.", "Dorvak has disconnected.",
                    "Helvor has disconnected.", "Lisemi has disconnected."}));
  EXPECT_EQ(TakeTextMessages(*c[3]), (TTexts{"Helvor has logged in.", "Tobrin has disconnected."}));
  EXPECT_EQ(TakeTextMessages(*c[1]), (TTexts{"Lisemi has logged in.", "Dorvak has disconnected."}));
}

}  // namespace
}  // namespace kzt
