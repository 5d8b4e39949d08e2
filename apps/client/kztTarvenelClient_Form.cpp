#include "apps/client/kztTarvenelClient_Form.h"

#include "core/kztBase_Helpers.h"

#include <cstdlib>
#include <ctime>
#include <iterator>

#include "platform/SysUtils.h"

namespace kzt {

TForm16::TForm16() : TForm("Form16") {
  SetCaption("Tarvenel Client");
  ClientWidth = 642;
  ClientHeight = 286;
  Position = poScreenCenter;
  Font.Name = "Tahoma";
  Font.Size = 8;

  btnConnect = AddControl<TButton>("btnConnect", 24, 25, 75, 25);
  btnConnect->SetCaption("Connect");
  Label3 = AddControl<TLabel>("Label3", 114, 8);
  Label3->SetCaption("Host:");
  txtHost = AddControl<TEdit>("txtHost", 114, 27, 121, 21);
  txtHost->SetText("127.0.0.1");
  Label4 = AddControl<TLabel>("Label4", 241, 8);
  Label4->SetCaption("Port:");
  txtPort = AddControl<TEdit>("txtPort", 241, 27, 64, 21);
  txtPort->SetText("5422");
  Label1 = AddControl<TLabel>("Label1", 320, 8);
  Label1->SetCaption("User:");
  cboUser = AddControl<TComboBox>("cboUser", 320, 27, 145, 21);
  cboUser->Items.Add("user-1 (Sales)");
  cboUser->Items.Add("user-2 (Sales)");
  cboUser->Items.Add("user-3 (Accounting)");
  cboUser->Items.Add("user-4 (Accounting)");
  cboUser->SetItemIndex(0);
  btnReqInfo = AddControl<TButton>("btnReqInfo", 471, 25, 75, 25);
  btnReqInfo->SetCaption("Info");
  btnDisconnect = AddControl<TButton>("btnDisconnect", 552, 25, 75, 25);
  btnDisconnect->SetCaption("Disconnect");
  btnDisconnect->SetEnabled(false);
  Label6 = AddControl<TLabel>("Label6", 22, 56);
  Label6->SetCaption("Log");
  Log = AddControl<TMemo>("Log", 24, 75, 603, 190);

  OnCreate = [this] { FormCreate(); };
  btnConnect->OnClick = [this] { btnConnectClick(); };
  btnReqInfo->OnClick = [this] { btnReqInfoClick(); };
  btnDisconnect->OnClick = [this] { btnDisconnectClick(); };

  // The component with the form's stored settings; what is not set here
  // keeps the component's default.
  Client = std::make_unique<TkztWebSocketClient>();
  TkztWebSocketClient& c = *Client;
  c.Loading();
  c.SetNotifyEvents(neAsynchronous);
  c.Port = 80;
  c.ConnectTimeout = 0;
  c.ReadTimeout = -1;
  c.WriteTimeout = 0;
  c.TLS = false;
  c.IPVersion = Id_IPv4;
  c.GetProxy().Enabled = false;
  c.GetProxy().Port = 8080;
  c.GetProxy().ProxyType = pxyHTTP;
  c.GetHeartBeat().Enabled = false;
  c.GetHeartBeat().Interval = 300;
  c.GetHeartBeat().Timeout = 0;
  auto& auth = c.GetAuthentication();
  auth.Enabled = true;
  auth.GetBasic().Enabled = true;
  auth.GetURL().Enabled = false;
  auth.GetSession().Enabled = false;
  auth.GetToken().Enabled = false;
  auth.GetToken().AuthName = "Bearer";
  c.GetExtensions().DeflateFrame().Enabled = false;
  c.GetExtensions().PerMessage_Deflate().Enabled = false;
  c.GetExtensions().PerMessage_Deflate().MemLevel = 1;
  c.GetOptions().SetParameters("/");
  c.GetOptions().CleanDisconnect = false;
  c.GetOptions().FragmentedMessages = frgOnlyBuffer;
  c.GetOptions().RaiseDisconnectExceptions = true;
  c.GetOptions().ValidateUTF8 = false;
  c.GetSpecifications().RFC6455 = true;
  c.GetSpecifications().GetDrafts().Hixie76 = false;
  c.GetWatchDog().Enabled = false;
  c.GetWatchDog().Interval = 10;
  c.GetWatchDog().Attempts = 0;
  c.OnConnect = [this](TkztWSConnection* AConnection) { ClientConnect(AConnection); };
  c.OnMessage = [this](TkztWSConnection* AConnection, const std::string& AText) {
    ClientMessage(AConnection, AText);
  };
  c.OnDisconnect = [this](TkztWSConnection* AConnection, int32_t ACode) {
    ClientDisconnect(AConnection, ACode);
  };
  c.OnError = [this](TkztWSConnection* AConnection, const std::string& AError) {
    ClientError(AConnection, AError);
  };
  c.OnException = [this](TkztWSConnection* AConnection, Exception& E) {
    ClientException(AConnection, E);
  };
  c.Loaded();
}

TForm16::~TForm16() {
  BeginDestroy();
  // The link ends (its read thread with it) before the component goes; late
  // events find the form destroying and leave the controls alone.
  Client->SetActive(false);
  Client.reset();
}

void TForm16::FormCreate() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void TForm16::btnConnectClick() {
  Log->Lines.Clear();
  Client->Host = txtHost->GetText();
  // A port outside the TCP range would be cut to 16 bits and reach some other port.
  Client->Port = kztPortFromText(txtPort->GetText());
  auto& auth = Client->GetAuthentication();
  auth.Enabled = true;
  auth.GetBasic().Enabled = true;
  const int item = cboUser->GetItemIndex();
  if (item >= 0 && item < static_cast<int>(std::size(Credentials))) {
    auth.User = Credentials[item].User;
    auth.Password = Credentials[item].Password;
  }
  // While a link is up (or opening) this does nothing: the stored values
  // serve the next connect.
  Client->SetActive(true);
}

void TForm16::btnDisconnectClick() {
  Client->SetActive(false);
}

void TForm16::btnReqInfoClick() {
  // Only once the server has answered the upgrade: a write during the
  // opening handshake would hold the main thread until the answer came, and
  // a frame must never go out ahead of it.
  if (!FLinkUp) return;
  Client->WriteData("info", 0, stmNone);
}

void TForm16::ClientConnect(TkztWSConnection*) {
  if (Destroying()) return;
  FLinkUp = true;
  DoLog("#connected");
  btnConnect->SetEnabled(false);
  btnDisconnect->SetEnabled(true);
}

void TForm16::ClientDisconnect(TkztWSConnection*, int32_t) {
  FLinkUp = false;
  if (Destroying()) return;
  DoLog("#disconnected");
  btnConnect->SetEnabled(true);
  btnDisconnect->SetEnabled(false);
}

void TForm16::ClientError(TkztWSConnection*, const std::string& Error) {
  DoLog("#error: " + Error);
}

void TForm16::ClientException(TkztWSConnection*, Exception& E) {
  DoLog("#exception: " + E.Message);
}

void TForm16::ClientMessage(TkztWSConnection*, const std::string& Text) {
  DoLog(Text);
}

void TForm16::DoLog(const std::string& AText) {
  if (Destroying()) return;
  Log->Lines.Add(AText);
}

}  // namespace kzt
