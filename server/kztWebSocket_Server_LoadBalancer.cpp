// The server's side of the load-balancer link: the link client, what the
// server announces over it, and what it does with what the balancer sends.
#include <exception>

#include "client/kztWebSocket_LoadBalancer_Message.h"
#include "core/kztWebSocket_Helpers.h"
#include "server/kztWebSocket_Server_Indy_Base.h"

namespace kzt {

namespace {

// An address a client can use: not a wildcard, not empty.
bool IsConcreteHost(const std::string& AHost) {
  // The comparison is by exact text, so a loopback address counts as concrete and is announced
  // like any other.
  return !AHost.empty() && AHost != "0.0.0.0" && AHost != "::" && AHost != "[::]";
}

// A write by identifier handed to a link that is down would vanish while
// the caller is told it went: it is refused instead.
constexpr const char* kLinkDown = "The load balancer link is down.";

// Takes the link's connection once, so that all the tests concern the same object, and tests it
// for null first. The answer holds only for that moment: a link can still drop before the write
// that follows, so callers keep that write inside their try block.
bool LinkUp(TkztWSLoadBalancerClient& AClient) {
  const auto link = AClient.GetConnection();
  return link && link->GetEnabled() && !link->Disconnected.load();
}

}  // namespace

// Making the client only configures and wires it; nothing here connects it. The lock covers the
// making, not the use: the reference returned is good until FreeClientLoadBalancer takes the
// client away. The mutex is not recursive, so this must not be called by code that already holds
// FLoadBalancerLock.
TkztWSLoadBalancerClient& TkztWSServer_Indy_Base::GetClientLoadBalancer() {
  std::lock_guard<std::mutex> lock(FLoadBalancerLock);
  if (FClientLoadBalancer) return *FClientLoadBalancer;
  auto client = std::make_unique<TkztWSLoadBalancerClient>();
  client->Host = FLoadBalancer->Host;
  client->Port = FLoadBalancer->Port;
  // With AutoRestart at 30 the link's watchdog is enabled with an interval of 30; zero or a
  // negative value leaves the client's watchdog settings untouched.
  if (FLoadBalancer->AutoRestart > 0) {
    client->GetWatchDog().Interval = FLoadBalancer->AutoRestart;
    client->GetWatchDog().Enabled = true;
  }
  // The handlers capture the bare server pointer and call virtual methods on it. The client must
  // therefore be gone before any part of the server is destroyed, which is why the most-derived
  // destructor frees it.
  client->OnConnect = [this](TkztWSConnection* c) { OnLoadBalancerConnectEvent(c); };
  client->OnWriteDataText = [this](const std::string& g, const std::string& t) {
    OnLoadBalancerWriteDataText(g, t);
  };
  client->OnWriteDataBinary = [this](const std::string& g, TStream& s) {
    OnLoadBalancerWriteDataBinary(g, s);
  };
  client->OnBroadCastText = [this](const std::string& t, const std::string& c, const std::string& p,
                                   const std::string& e, const std::string& i) {
    OnLoadBalancerBroadCastText(t, c, p, e, i);
  };
  client->OnBroadCastBinary = [this](TStream& s, const std::string& c, const std::string& p,
                                     const std::string& e, const std::string& i, int32_t n,
                                     TwsStreaming st) {
    OnLoadBalancerBroadCastBinary(s, c, p, e, i, n, st);
  };
  client->OnDisconnect = [this](TkztWSConnection* c, int32_t code) {
    OnLoadBalancerDisconnectEvent(c, code);
  };
  client->OnError = [this](TkztWSConnection* c, const std::string& e) {
    OnLoadBalancerErrorEvent(c, e);
  };
  client->OnException = [this](TkztWSConnection* c, Exception& e) {
    OnLoadBalancerExceptionEvent(c, e);
  };
  // Stored only once it is fully wired: if a step above throws, the member stays empty and the
  // next call starts afresh, so a half-configured client is never handed out.
  FClientLoadBalancer = std::move(client);
  return *FClientLoadBalancer;
}

// The client is moved out under the lock but ended outside it. Its event handlers call
// GetClientLoadBalancer, which takes the same lock, so ending the client while holding it could
// leave both sides waiting for each other. A second call finds no client and does nothing.
void TkztWSServer_Indy_Base::FreeClientLoadBalancer() {
  std::unique_ptr<TkztWSLoadBalancerClient> client;
  {
    std::lock_guard<std::mutex> lock(FLoadBalancerLock);
    client = std::move(FClientLoadBalancer);
  }
  // Destroying the client stops its threads; its events may still be
  // running into this server until then.
  if (client) {
    try {
      // An exception stops here because this runs during destruction of the server. The client
      // itself is destroyed when the local pointer goes out of scope, whether or not the
      // disconnect succeeded.
      client->Disconnect(5000);
    } catch (...) {
    }
  }
}

std::string TkztWSServer_Indy_Base::GetLoadBalancerConnectionMessage(TkztWSConnection& AConnection,
                                                                     bool AActive) {
  TkztWSLoadBalancerClientConnection record;
  record.Active = AActive;
  record.Guid = AConnection.GetGuid();
  record.IP = AConnection.GetIP();
  record.Protocol = AConnection.Protocol;
  // Each channel is followed by a line break, the last one too: subscriptions "a" and "b" give
  // "a\r\nb\r\n", and a connection without subscriptions leaves the field as it was made.
  for (const std::string& channel : AConnection.GetSubscriptions())
    record.Channel += channel + "\r\n";
  return record.Write();
}

void TkztWSServer_Indy_Base::SendLoadBalancerServerData() {
  TkztWSLoadBalancerServerData record;
  record.Guid = FLoadBalancer->Guid;
  GetClientLoadBalancer().WriteData(record.Write());
}

// Announces from two independent sources: the server's own socket bindings, when
// AutoRegisterBindings is on, and then the configured Bindings lines, which are sent whatever that
// switch says.
void TkztWSServer_Indy_Base::SendLoadBalancerBindings() {
  TkztWSLoadBalancerClient& link = GetClientLoadBalancer();
  if (FLoadBalancer->AutoRegisterBindings) {
    // A wildcard binding names no address a client could use: only the
    // concrete ones are announced (the Bindings lines name the others).
    std::vector<std::string> records;
    TIdSocketHandles& bindings = GetBindings();
    for (size_t i = 0; i < bindings.Count(); ++i) {
      const TIdSocketHandle& binding = bindings[i];
      if (!IsConcreteHost(binding.IP)) continue;
      TkztWSLoadBalancerServerBinding record;
      record.Host = binding.IP;
      record.Port = binding.Port;
      // A binding that serves TLS is announced as one, so clients sent
      // there speak TLS to it.
      bool tls = false;
      // The query answers by port alone, and with SSLOptions.Port at 0 it says yes to every port,
      // so it is asked only when TLS is on and its handler exists. With SSLOptions.Port at 443, a
      // binding on 443 is announced with SSL and one on 80 without.
      if (FSSL && FSSLIOHandler) HandleQuerySSLPort(binding.Port, tls);
      record.SSL = tls;
      records.push_back(record.Write());
    }
    for (const std::string& record : records) link.WriteData(record);
  }
  const TStringList& lines = FLoadBalancer->GetBindings();
  for (int i = 0; i < lines.Count(); ++i) {
    TkztWSLoadBalancerServerBinding record;
    bool tls = false;
    try {
      // A line that does not parse is skipped and the remaining lines are still announced. The
      // record and the TLS flag are made anew for each line, so nothing carries over from a
      // skipped one.
      if (!kztParseWSAddress(lines[i], record.Host, record.Port, tls)) continue;
    } catch (const EConvertError&) {
      continue;  // a port that is no number: not an address either
    }
    record.SSL = tls;
    link.WriteData(record.Write());
  }
}

void TkztWSServer_Indy_Base::SendLoadBalancerConnections() {
  // The records are made from a snapshot and written without the registry
  // lock, so a slow balancer never holds up connects and disconnects.
  TkztWSLoadBalancerClient& link = GetClientLoadBalancer();
  for (const TkztWSConnectionServerRef& connection : SnapshotConnections()) {
    if (!connection) continue;
    try {
      // A failure is reported against the connection whose record was being sent, and the loop
      // goes on to the next one.
      link.WriteData(GetLoadBalancerConnectionMessage(*connection, true));
    } catch (const std::exception& e) {
      ReportError(connection, e.what());
    }
  }
}

void TkztWSServer_Indy_Base::SendLoadBalancerReady() {
  GetClientLoadBalancer().WriteData(kztLBServerReady);
}

// Runs for each connect event of the link, so a balancer that is reached again is told the whole
// state anew. The ready text must stay last: an exception from the server data or the bindings
// leaves this method before it is sent.
void TkztWSServer_Indy_Base::OnLoadBalancerConnectEvent(TkztWSConnection* AConnection) {
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(AConnection);
  SendLoadBalancerServerData();
  SendLoadBalancerBindings();
  SendLoadBalancerConnections();
  SendLoadBalancerReady();
}

void TkztWSServer_Indy_Base::OnLoadBalancerDisconnectEvent(TkztWSConnection* AConnection,
                                                           int32_t ACode) {
  if (OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(AConnection, ACode);
}

// The connection passed in belongs to the link, not to one of the server's clients, so the
// application is given the server as sender instead.
void TkztWSServer_Indy_Base::OnLoadBalancerErrorEvent(TkztWSConnection*,
                                                      const std::string& AError) {
  if (OnLoadBalancerError) OnLoadBalancerError(this, AError);
}

void TkztWSServer_Indy_Base::OnLoadBalancerExceptionEvent(TkztWSConnection*,
                                                          Exception& AException) {
  if (OnLoadBalancerError) OnLoadBalancerError(this, AException.Message);
}

void TkztWSServer_Indy_Base::OnLoadBalancerWriteDataText(const std::string& aGuid,
                                                         const std::string& aText) {
  // Only a connection held here; never sent back to the balancer.
  TkztWSConnectionServerRef connection = GetConnectionByGuid(aGuid);
  // An unknown identifier or an ended connection drops the message without a report. The
  // connection may still end after this test; the write then fails inside the try block and is
  // reported for that connection rather than thrown into the link's read thread.
  if (!connection || !connection->GetEnabled() || connection->Disconnected.load()) return;
  try {
    connection->WriteData(aText);
  } catch (const std::exception& e) {
    ReportError(connection, e.what());
  }
}

void TkztWSServer_Indy_Base::OnLoadBalancerWriteDataBinary(const std::string& aGuid,
                                                           TStream& aStream) {
  TkztWSConnectionServerRef connection = GetConnectionByGuid(aGuid);
  if (!connection || !connection->GetEnabled() || connection->Disconnected.load()) return;
  try {
    // The balancer's event carries just the identifier and the stream, so there is no size or
    // streaming mode to pass on.
    connection->WriteData(aStream, 0, stmNone);
  } catch (const std::exception& e) {
    ReportError(connection, e.what());
  }
}

void TkztWSServer_Indy_Base::OnLoadBalancerBroadCastText(const std::string& aText,
                                                         const std::string& aChannel,
                                                         const std::string& aProtocol,
                                                         const std::string& aExclude,
                                                         const std::string& aInclude) {
  // Calls the local broadcast directly, because Broadcast would hand the message to the link again
  // while LoadBalancer is enabled. DoBroadcast takes its filters in another order, include,
  // exclude, protocol, channel; all are strings, so the compiler would not notice a swap.
  DoBroadcast(aText, nullptr, 0, stmNone, aInclude, aExclude, aProtocol, aChannel,
              kztBroadcastText);
}

void TkztWSServer_Indy_Base::OnLoadBalancerBroadCastBinary(TStream& aStream,
                                                           const std::string& aChannel,
                                                           const std::string& aProtocol,
                                                           const std::string& aExclude,
                                                           const std::string& aInclude,
                                                           int32_t aSize, TwsStreaming aStreaming) {
  // The text stays empty; the kind tells DoBroadcast to send the stream.
  DoBroadcast({}, &aStream, aSize, aStreaming, aInclude, aExclude, aProtocol, aChannel,
              kztBroadcastStream);
}

bool TkztWSServer_Indy_Base::LoadBalancerWriteData(const std::string& AGuid,
                                                   const std::string& AText) {
  try {
    TkztWSLoadBalancerClient& link = GetClientLoadBalancer();
    // Thrown into the catch below, so a link that is down and a write that fails end alike: one
    // OnLoadBalancerError and a result of False. A client made by this very call has not been
    // connected and takes the same path.
    if (!LinkUp(link)) throw Exception(kLinkDown);
    link.WriteData(AGuid, AText);
    return true;
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
    return false;
  }
}

bool TkztWSServer_Indy_Base::LoadBalancerWriteData(const std::string& AGuid, TStream& AStream,
                                                   int32_t ASize, TwsStreaming AStreaming) {
  try {
    TkztWSLoadBalancerClient& link = GetClientLoadBalancer();
    if (!LinkUp(link)) throw Exception(kLinkDown);
    link.WriteData(AGuid, AStream, ASize, AStreaming);
    return true;
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
    return false;
  }
}

bool TkztWSServer_Indy_Base::LoadBalancerBroadcast(const std::string& AText,
                                                   const std::string& AChannel,
                                                   const std::string& AProtocol,
                                                   const std::string& AExclude,
                                                   const std::string& AInclude) {
  // Taken in every case: the local delivery comes back from the balancer.
  try {
    GetClientLoadBalancer().Broadcast(AText, AChannel, AProtocol, AExclude, AInclude);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
  // True even after a failure, so the caller does not also send locally. The application learns of
  // the failure through OnLoadBalancerError alone.
  return true;
}

bool TkztWSServer_Indy_Base::LoadBalancerBroadcast(TStream& AStream, const std::string& AChannel,
                                                   const std::string& AProtocol,
                                                   const std::string& AExclude,
                                                   const std::string& AInclude, int32_t ASize,
                                                   TwsStreaming AStreaming) {
  try {
    GetClientLoadBalancer().Broadcast(AStream, AChannel, AProtocol, AExclude, AInclude, ASize,
                                      AStreaming);
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
  return true;
}

void TkztWSServer_Indy_Base::DispatchConnect(const TkztWSConnectionRef& AConnection) {
  TkztWSComponent_Server::DispatchConnect(AConnection);
  // Internal connections are never announced here, and the test for null must come before the
  // record is built from the connection.
  if (!FLoadBalancer->Enabled || !AConnection || AConnection->IsInternal) return;
  try {
    GetClientLoadBalancer().WriteData(GetLoadBalancerConnectionMessage(*AConnection, true));
  } catch (const std::exception& e) {
    if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
  }
}

// The reverse order of DispatchConnect: the balancer is sent the inactive record first, then the
// base delivery follows. A failed link write is caught and reported, so it cannot keep the
// application from hearing of the disconnect.
void TkztWSServer_Indy_Base::DispatchDisconnect(const TkztWSConnectionRef& AConnection) {
  if (FLoadBalancer->Enabled && AConnection && !AConnection->IsInternal) {
    try {
      GetClientLoadBalancer().WriteData(GetLoadBalancerConnectionMessage(*AConnection, false));
    } catch (const std::exception& e) {
      if (OnLoadBalancerError) OnLoadBalancerError(this, e.what());
    }
  }
  TkztWSComponent_Server::DispatchDisconnect(AConnection);
}

}  // namespace kzt
