/*
 * Runs the demo server behind a form: the constructor wires controls and server events, and
 * FormCreate hooks the group events and starts listening. A sign-in attaches a user record to its
 * connection; the connect handler uses that record to choose a group, and the message and group
 * handlers look it up again through UserOf. Disconnecting drops the record from the connection.
 * Since some events arrive on connection threads, changes to the log and the buttons pass through
 * OnMainThread.
 */
#include "apps/server/kztTarvenelServer_Form.h"

#include "platform/SysUtils.h"
#include "server/kztWebSocket_Server.h"
#include "server/kztWebSocket_Server_Groups.h"

namespace kzt {

TForm16::TForm16() : TForm("Form16"), Server(std::make_unique<TkztWebSocketHTTPServer>()) {
  SetCaption("Tarvenel Server");
  ClientWidth = 483;
  ClientHeight = 316;
  Position = poScreenCenter;
  Font.Name = "Tahoma";
  Font.Size = 8;

  btnStart = AddControl<TButton>("btnStart", 24, 27, 75, 25);
  btnStart->SetCaption("Start");
  Label3 = AddControl<TLabel>("Label3", 24, 58);
  Label3->SetCaption("Host");
  txtHost = AddControl<TEdit>("txtHost", 24, 77, 75, 21);
  txtHost->SetText("127.0.0.1");
  Label1 = AddControl<TLabel>("Label1", 24, 104);
  Label1->SetCaption("Port");
  txtPort = AddControl<TEdit>("txtPort", 24, 123, 75, 21);
  txtPort->SetText("5422");
  btnStop = AddControl<TButton>("btnStop", 24, 274, 75, 25);
  btnStop->SetCaption("Stop");
  btnStop->SetEnabled(false);
  cboBroadcast = AddControl<TComboBox>("cboBroadcast", 128, 29, 136, 21);
  cboBroadcast->Items.Add("All Members");
  cboBroadcast->Items.Add("Sales Deparment");
  cboBroadcast->Items.Add("Accounting Department");
  cboBroadcast->SetItemIndex(0);
  txtMessage = AddControl<TEdit>("txtMessage", 128, 56, 336, 21);
  log = AddControl<TMemo>("log", 128, 83, 336, 216);
  btnBroadcast = AddControl<TButton>("btnBroadcast", 344, 25, 120, 25);
  btnBroadcast->SetCaption("Broadcast Message");

  btnStart->OnClick = [this] { btnStartClick(); };
  btnStop->OnClick = [this] { btnStopClick(); };
  btnBroadcast->OnClick = [this] { btnBroadcastClick(); };
  OnCreate = [this] { FormCreate(); };

  // The server's stored settings; everything else keeps the component's defaults.
  TkztWebSocketHTTPServer& s = *Server;
  s.Loading();
  // Only a starting value: btnStartClick replaces it with the text of txtPort before each start.
  s.SetPort(5422);
  auto& auth = s.GetAuthentication();
  auth.Enabled = true;
  auth.AllowNonAuth = false;
  auth.GetBasic().Enabled = true;
  auth.GetURL().Enabled = false;
  auth.GetSession().Enabled = false;
  s.SetNotifyEvents(neAsynchronous);
  auto& options = s.GetOptions();
  options.HTMLFiles = true;
  options.JavascriptFiles = true;
  options.SetReadTimeOut(10);
  options.WriteTimeOut = 0;
  options.RaiseDisconnectExceptions = true;
  options.ValidateUTF8 = false;
  options.CleanDisconnect = false;
  options.FragmentedMessages = frgOnlyBuffer;
  s.GetSpecifications().RFC6455 = true;
  s.GetSpecifications().GetDrafts().Hixie76 = true;
  s.GetExtensions().DeflateFrame().Enabled = false;
  s.GetExtensions().PerMessage_Deflate().Enabled = false;
  s.GetExtensions().PerMessage_Deflate().MemLevel = 1;
  s.GetHeartBeat().Enabled = false;
  s.GetHeartBeat().Interval = 300;
  s.GetHeartBeat().Timeout = 0;
  s.GetThreadPoolOptions().PoolSize = 32;
  s.GetThreadPoolOptions().MaxThreads = 0;
  s.GetIOHandlerOptions().IOHandlerType = iohDefault;
  s.GetIOHandlerOptions().GetIOCP().TimeOut = 10000;
  s.GetHTTPUploadFiles().StreamType = pstMemoryStream;
  s.GetHTTPUploadFiles().MinSize = 0;
  s.GetHTTPUploadFiles().RemoveBoundaries = true;
  s.OnStartup = [this](TkztWSServer_Indy_Base* Sender) { ServerStartup(Sender); };
  s.OnShutdown = [this](TkztWSServer_Indy_Base* Sender) { ServerShutdown(Sender); };
  s.OnConnect = [this](TkztWSConnection* Connection) { ServerConnect(Connection); };
  s.OnMessage = [this](TkztWSConnection* Connection, const std::string& Text) {
    ServerMessage(Connection, Text);
  };
  s.OnDisconnect = [this](TkztWSConnection* Connection, int32_t Code) {
    ServerDisconnect(Connection, Code);
  };
  s.OnAuthentication = [this](TkztWSConnection* Connection, const std::string& User,
                              const std::string& Password, bool& Authenticated) {
    ServerAuthentication(Connection, User, Password, Authenticated);
  };
  s.Loaded();
}

TForm16::~TForm16() {
  BeginDestroy();
  // Stops the server and joins its threads while the controls still exist:
  // its shut-down event and the last group events may still reach them.
  try {
    // An exception that left a destructor would end the program, so a failing stop is swallowed
    // here.
    Server->SetActive(false);
  } catch (const std::exception&) {
    // Nothing to report to any more; the server's own destructor cleans up.
  }
}

// Without an installed dispatcher the method runs at once on the calling thread. A queued method
// may run after its caller has returned, so it must hold its data by value; FAlive goes with it so
// that it is dropped once the form is gone.
void TForm16::OnMainThread(std::function<void()> AMethod) {
  if (!MainThread::Installed() || MainThread::IsMainThread())
    AMethod();
  else
    MainThread::Queue(std::move(AMethod), FAlive);
}

// The cast is unchecked, so a connection's Data must hold a TkztUser or nothing. The returned
// reference shares ownership: a handler can go on using the record even if ServerDisconnect clears
// Data meanwhile.
TkztUserRef TForm16::UserOf(TkztWSConnection* AConnection) {
  if (!AConnection) return nullptr;
  return std::static_pointer_cast<TkztUser>(AConnection->GetData());
}

// The group events are set before the start, so the first member to join is already logged and
// announced.
void TForm16::FormCreate() {
  TkztWSServerGroups& groups = Server->GetGroups();
  groups.OnClientAdded = [this](TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                                TkztWSConnection* aConnection) {
    GroupsClientAdded(Sender, aGroup, aConnection);
  };
  groups.OnClientRemoved = [this](TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                                  TkztWSConnection* aConnection) {
    GroupsClientRemoved(Sender, aGroup, aConnection);
  };
  // Starting through the button takes the port from txtPort, including one that the program's
  // --port option placed there before the form was created.
  btnStart->Click();
}

void TForm16::btnStartClick() {
  // The port text is converted before anything is changed. If it is refused, the exception leaves
  // both the server's port and its active state as they were.
  Server->SetPort(kztPortFromText(txtPort->GetText()));
  Server->SetActive(true);
}

void TForm16::btnStopClick() {
  Server->SetActive(false);
}

void TForm16::btnBroadcastClick() {
  // Runs parallel to the items of cboBroadcast: item 2, "Accounting Department", gives the mask
  // "Accounting". The names must equal the Department values in the user table, because those name
  // the groups. Change the order in both places or a message reaches the wrong department.
  static const char* const kMasks[] = {"*", "Sales", "Accounting"};
  const int index = cboBroadcast->GetItemIndex();
  // The index is negative when no item is selected; nothing is sent then.
  if (index < 0 || index >= static_cast<int>(std::size(kMasks))) return;
  Server->GetGroups().BroadCast(kMasks[index], txtMessage->GetText());
}

// The buttons follow the server's own events rather than the clicks, so they change when the
// server reports a new state and not when one is merely requested.
void TForm16::ServerStartup(TkztWSServer_Indy_Base*) {
  OnMainThread([this] {
    btnStart->SetEnabled(false);
    btnStop->SetEnabled(true);
  });
}

void TForm16::ServerShutdown(TkztWSServer_Indy_Base*) {
  OnMainThread([this] {
    btnStart->SetEnabled(true);
    btnStop->SetEnabled(false);
  });
}

// A pair that matches no row leaves Authenticated as the caller set it and attaches no record. On
// a match the record is attached here because ServerConnect needs it to find the department;
// without it the connection would join no group.
void TForm16::ServerAuthentication(TkztWSConnection* Connection, const std::string& User,
                                   const std::string& Password, bool& Authenticated) {
  const TkztDemoUser* row = kztFindDemoUser(User, Password);
  if (!row) return;
  Authenticated = true;
  Connection->SetData(kztNewUser(*row));
}

// The department doubles as the group name, so user-3 joins "Accounting". Joining is what leads to
// GroupsClientAdded and its announcement.
void TForm16::ServerConnect(TkztWSConnection* Connection) {
  // The groups refuse a connection that has already disconnected, so a
  // connect handler that runs late never leaves a gone member behind.
  if (TkztUserRef user = UserOf(Connection)) Server->GetGroups().Add(user->Department, Connection);
}

void TForm16::ServerMessage(TkztWSConnection* Connection, const std::string& Text) {
  // The comparison is exact: "Info" or "info " gets no answer, and neither does a connection
  // without a record.
  if (Text != "info") return;
  if (TkztUserRef user = UserOf(Connection))
    Connection->WriteData(kztUserInfoJSON(*user), 0, stmNone);
}

void TForm16::ServerDisconnect(TkztWSConnection* Connection, int32_t) {
  // The record goes with its last holder: a handler still running with it
  // keeps it alive, and later ones find none.
  if (Connection) Connection->SetData(nullptr);
}

// Uses the display name, not the sign-in name: user-1 is announced as "Dorvak has logged in." The
// log gets every such line, but the broadcast goes to the joined group alone, so Accounting hears
// nothing of an arrival in Sales.
void TForm16::GroupsClientAdded(TkztWSServerGroups*, TkztWSServerGroupItem* aGroup,
                                TkztWSConnection* aConnection) {
  TkztUserRef user = UserOf(aConnection);
  if (!user || !aGroup) return;
  const std::string text = user->Username + " has logged in.";
  DoLog(text);
  aGroup->BroadCast(text);
}

void TForm16::GroupsClientRemoved(TkztWSServerGroups*, TkztWSServerGroupItem* aGroup,
                                  TkztWSConnection* aConnection) {
  TkztUserRef user = UserOf(aConnection);
  // Without a record there is no name to announce, so the departure passes without a line.
  if (!user || !aGroup) return;
  const std::string text = user->Username + " has disconnected.";
  // The line is on its way to the log before any member hears of the
  // departure, so the log keeps the order in which members saw events.
  DoLog(text);
  aGroup->BroadCast(text);
}

void TForm16::DoLog(const std::string& AText) {
  // AText is captured by copy because the caller's string may be gone by the time a queued call
  // runs.
  OnMainThread([this, AText] { log->Lines.Add(AText); });
}

}  // namespace kzt
