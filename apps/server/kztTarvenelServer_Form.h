// The server program's main form: a WebSocket server on port 5422 that signs
// in the demo users by Basic credentials, puts each into the group of its
// department, tells the group who arrives and leaves, answers "info" with the
// caller's record, and broadcasts what the operator types to all members or
// to one department.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/server/kztTarvenelServer_Users.h"
#include "platform/Forms.h"
#include "platform/MainThread.h"

namespace kzt {

class TkztWebSocketHTTPServer;
class TkztWSServer_Indy_Base;
class TkztWSConnection;
class TkztWSServerGroups;
class TkztWSServerGroupItem;

class TForm16 : public TForm {
 public:
  // Builds the controls and the server with its settings; FormCreate runs
  // when a view (or a test) calls DoCreate.
  TForm16();
  // Frees the server first, which stops it.
  ~TForm16() override;

  TButton* btnStart;
  TLabel* Label3;
  TEdit* txtHost;  // shown only: the server listens on every address
  TLabel* Label1;
  TEdit* txtPort;
  TButton* btnStop;
  TComboBox* cboBroadcast;
  TEdit* txtMessage;
  TMemo* log;
  TButton* btnBroadcast;
  const std::unique_ptr<TkztWebSocketHTTPServer> Server;

  // Handlers (all on the main thread unless said otherwise).
  void FormCreate();
  // Raises EConvertError for a port text that is not 1 to 65535.
  void btnStartClick();
  void btnStopClick();
  void btnBroadcastClick();
  void ServerStartup(TkztWSServer_Indy_Base* Sender);
  void ServerShutdown(TkztWSServer_Indy_Base* Sender);
  // On the connection's thread.
  void ServerAuthentication(TkztWSConnection* Connection, const std::string& User,
                            const std::string& Password, bool& Authenticated);
  void ServerConnect(TkztWSConnection* Connection);
  void ServerMessage(TkztWSConnection* Connection, const std::string& Text);
  void ServerDisconnect(TkztWSConnection* Connection, int32_t Code);
  void GroupsClientAdded(TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                         TkztWSConnection* aConnection);
  // On the connection's thread, while the server takes a leaving connection
  // out of its groups.
  void GroupsClientRemoved(TkztWSServerGroups* Sender, TkztWSServerGroupItem* aGroup,
                           TkztWSConnection* aConnection);
  // Adds a line to the log; from another thread the line is handed to the
  // main thread, keeping the order in which lines were produced.
  void DoLog(const std::string& AText);

  // The user record a connection signed in with, or none.
  static TkztUserRef UserOf(TkztWSConnection* AConnection);

 private:
  // Runs AMethod now on the main thread, or queues it there from another.
  void OnMainThread(std::function<void()> AMethod);

  // Calls queued to the main thread are dropped once the form is gone.
  const TAliveToken FAlive = NewAliveToken();
};

}  // namespace kzt
