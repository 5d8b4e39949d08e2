// The client program's main form: pick a demo user, connect to the server
// program with that user's Basic credentials, log every text the server
// sends, ask for the own user record with Info, disconnect.
#pragma once

#include <memory>
#include <string>

#include "client/kztWebSocket_Client.h"
#include "platform/Forms.h"

namespace kzt {

// Sign-in of one cboUser item.
struct TDemoCredentials {
  const char* User;
  const char* Password;
};

class TForm16 : public TForm {
 public:
  // Indexed by cboUser's items.
  static constexpr TDemoCredentials Credentials[] = {
      {"user-1", "kestrel-91"},
      {"user-2", "kestrel-92"},
      {"user-3", "kestrel-93"},
      {"user-4", "kestrel-94"},
  };

  TForm16();
  ~TForm16() override;

  TButton* btnConnect;
  TLabel* Label3;
  TEdit* txtHost;
  TLabel* Label4;
  TEdit* txtPort;
  TLabel* Label1;
  TComboBox* cboUser;
  TButton* btnReqInfo;
  TButton* btnDisconnect;
  TLabel* Label6;
  TMemo* Log;
  std::unique_ptr<TkztWebSocketClient> Client;

  void FormCreate();
  // Raises EConvertError when txtPort is not a whole number from 1 to 65535
  // (after the log was cleared and the host stored; nothing connects).
  void btnConnectClick();
  void btnDisconnectClick();
  void btnReqInfoClick();
  void ClientConnect(TkztWSConnection* Connection);
  void ClientDisconnect(TkztWSConnection* Connection, int32_t Code);
  void ClientError(TkztWSConnection* Connection, const std::string& Error);
  void ClientException(TkztWSConnection* Connection, Exception& E);
  void ClientMessage(TkztWSConnection* Connection, const std::string& Text);
  void DoLog(const std::string& AText);

  // The link's connect event has come and its disconnect event has not.
  bool LinkUp() const { return FLinkUp; }

 private:
  bool FLinkUp = false;  // main thread only
};

// The program: the form in a window, or in the terminal with --headless or
// without a display. The main-thread dispatcher is installed here.
int TarvenelClientMain(int argc, const char* const* argv);

}  // namespace kzt
