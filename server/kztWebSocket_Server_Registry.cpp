// The server's connection registry: the connection of a context, look-up by
// identifier and by index, writes to one connection, broadcasts filtered by
// channel, subprotocol and include or exclude lists, and the ping to every
// connection.
//
// Every walk over the registry only collects references under the context
// list's lock; the writes happen after it is released, so a peer that stalls
// a write holds up neither new connections, nor leaving ones, nor other walks.
#include <algorithm>
#include <unordered_set>

#include "core/kztBase_Helpers.h"
#include "platform/SysUtils.h"
#include "server/kztWebSocket_Server_Indy_Base.h"

namespace kzt {

namespace {

// Folds only a to z and leaves every other byte alone, so the result does not depend on the
// locale. Both sides of a comparison must pass through it, as the identifier lists and the
// subprotocol names below do.
std::string AsciiUpper(std::string_view AText) {
  std::string s(AText);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A comma list of connection identifiers; blanks around items are dropped and
// case is ignored (identifiers are upper-case hexadecimal).
class TGuidSet {
 public:
  explicit TGuidSet(std::string_view AList) {
    // The callback answers false even after storing an item, so no item counts as found and the
    // walk goes on to the end of the list.
    kztFindListItem(AList, ',', [this](std::string_view AItem) {
      FItems.insert(AsciiUpper(AItem));
      return false;
    });
  }
  bool Contains(const std::string& AGuid) const { return FItems.count(AsciiUpper(AGuid)) != 0; }

 private:
  std::unordered_set<std::string> FItems;
};

}  // namespace

// The cast is unchecked: a context's data must be either null, which gives a null reference, or a
// TkztWSConnectionServer.
TkztWSConnectionServerRef TkztWSServer_Indy_Base::ConnectionOf(TIdContext* AContext) {
  if (!AContext) return nullptr;
  return std::static_pointer_cast<TkztWSConnectionServer>(AContext->GetData());
}

// The references returned keep their connections alive after the lock is gone, but a connection
// may have been dropped by the time it is used. Callers that write must therefore test its state
// again.
std::vector<TkztWSConnectionServerRef> TkztWSServer_Indy_Base::SnapshotConnections() {
  std::vector<TkztWSConnectionServerRef> connections;
  TkztWSHTTPCustomServer* server = GetIndyServer();
  auto& contexts = server->Contexts.LockList();
  // The list is unlocked by hand, and both reserve and push_back can throw, so the handler has to
  // release the lock before passing the exception on.
  try {
    connections.reserve(contexts.size());
    for (const auto& context : contexts)
      if (auto connection = ConnectionOf(context.get())) connections.push_back(connection);
  } catch (...) {
    server->Contexts.UnlockList();
    throw;
  }
  server->Contexts.UnlockList();
  // Event streams are gathered after the contexts are unlocked and always stand behind them in the
  // result.
  for (auto& stream : EventStreamsOf(nullptr)) connections.push_back(std::move(stream));
  return connections;
}

// With the connection cache enabled its answer is final, and a miss does not fall back to the
// walk. The walk compares identifiers exactly, case included, unlike the include and exclude
// lists: "ab12" does not find "AB12" here.
TkztWSConnectionServerRef TkztWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
  if (GetOptimizations().GetConnections().Enabled)
    return std::dynamic_pointer_cast<TkztWSConnectionServer>(
        GetConnectionCache().GetConnection(aGuid));
  for (const TkztWSConnectionServerRef& connection : SnapshotConnections()) {
    // The try sits inside the loop, so a connection that fails to give its identifier is reported
    // and the search goes on with the next.
    try {
      if (connection->GetGuid() == aGuid) return connection;
    } catch (const std::exception& e) {
      ReportException(connection, e.what(), std::current_exception());
    }
  }
  return nullptr;
}

// The index is a position in the context list, so it can shift as clients come and go. Null means
// out of range or a context without a connection yet; event streams cannot be reached this way.
TkztWSConnectionServerRef TkztWSServer_Indy_Base::GetConnectionByIndex(int Index) {
  TkztWSHTTPCustomServer* server = GetIndyServer();
  auto& contexts = server->Contexts.LockList();
  TkztWSConnectionServerRef connection;
  if (Index >= 0 && static_cast<size_t>(Index) < contexts.size())
    connection = ConnectionOf(contexts[static_cast<size_t>(Index)].get());
  server->Contexts.UnlockList();
  return connection;
}

// True means the connection's write returned without throwing. The balancer is asked only when no
// connection here has the identifier; a write that fails here is reported and gives false.
bool TkztWSServer_Indy_Base::WriteData(const std::string& AGuid, const std::string& AText) {
  if (TkztWSConnectionServerRef connection = GetConnectionByGuid(AGuid)) {
    // A connection held here is never handed to the balancer: not yet
    // enabled or already closing, it takes nothing.
    if (!connection->GetEnabled() || connection->Disconnected.load()) return false;
    try {
      connection->WriteData(AText);
      return true;
    } catch (const std::exception& e) {
      ReportError(connection, e.what());
      return false;
    }
  }
  if (GetLoadBalancer().Enabled) return LoadBalancerWriteData(AGuid, AText);
  return false;
}

bool TkztWSServer_Indy_Base::WriteData(const std::string& AGuid, TStream& AStream, int32_t ASize,
                                       TwsStreaming AStreaming) {
  // The refusal for event streams is raised outside the try below, so it reaches the caller as an
  // exception, while a failed write is reported and becomes false.
  if (TkztWSConnectionServerRef connection = GetConnectionByGuid(AGuid)) {
    // The caller's mistake, not the connection's: the stream stays open.
    if (connection->Transport.load() == trpSSE) throw TkztWSException(kztSSEBinaryRefused);
    if (!connection->GetEnabled() || connection->Disconnected.load()) return false;
    try {
      connection->WriteData(AStream, ASize, AStreaming);
      return true;
    } catch (const std::exception& e) {
      ReportError(connection, e.what());
      return false;
    }
  }
  if (GetLoadBalancer().Enabled) return LoadBalancerWriteData(AGuid, AStream, ASize, AStreaming);
  return false;
}

void TkztWSServer_Indy_Base::Broadcast(const std::string& AText, const std::string& AChannel,
                                       const std::string& AProtocol, const std::string& AExclude,
                                       const std::string& AInclude) {
  if (GetLoadBalancer().Enabled &&
      LoadBalancerBroadcast(AText, AChannel, AProtocol, AExclude, AInclude))
    return;
  // DoBroadcast takes the include list before the exclude list, the reverse of this method. Both
  // are strings, so the compiler would not notice a swap.
  DoBroadcast(AText, nullptr, 0, stmNone, AInclude, AExclude, AProtocol, AChannel,
              kztBroadcastText);
}

void TkztWSServer_Indy_Base::Broadcast(TStream& AStream, const std::string& AChannel,
                                       const std::string& AProtocol, const std::string& AExclude,
                                       const std::string& AInclude, int32_t ASize,
                                       TwsStreaming AStreaming) {
  if (GetLoadBalancer().Enabled &&
      LoadBalancerBroadcast(AStream, AChannel, AProtocol, AExclude, AInclude, ASize, AStreaming))
    return;
  DoBroadcast({}, &AStream, ASize, AStreaming, AInclude, AExclude, AProtocol, AChannel,
              kztBroadcastStream);
}

void TkztWSServer_Indy_Base::Ping(const std::string& AText) {
  PingAll(AText);
}

void TkztWSServer_Indy_Base::PingAll(const std::string& AText) {
  std::string text = AText;
  if (text.empty()) text = FormatDateTime("yyyymmddhhnnsszzz", Now());
  // This goes straight to DoBroadcast, so the balancer is not consulted. The empty protocol and
  // channel narrow nothing, because a ping is sent before those checks are reached.
  DoBroadcast(text, nullptr, 0, stmNone, {}, {}, {}, {}, kztBroadcastPing);
}

void TkztWSServer_Indy_Base::DoBroadcast(const std::string& AText, TStream* AStream, int32_t ASize,
                                         TwsStreaming AStreaming, const std::string& AInclude,
                                         const std::string& AExclude, const std::string& AProtocol,
                                         const std::string& AChannel, int32_t AKind) {
  // The text and channel are held as pointers to the caller's arguments, so this value must not
  // outlive the call.
  TBroadcast broadcast;
  broadcast.Text = &AText;
  broadcast.Stream = AStream;
  broadcast.Size = ASize;
  broadcast.Streaming = AStreaming;
  broadcast.Protocol = AsciiUpper(AProtocol);
  broadcast.Channel = &AChannel;
  broadcast.Kind = AKind;
  // A null pointer means no filter, which differs from a set that matches nobody: such an include
  // set lets no connection through.
  std::unique_ptr<TGuidSet> exclude, include;
  if (!AExclude.empty()) exclude = std::make_unique<TGuidSet>(AExclude);
  if (!AInclude.empty()) include = std::make_unique<TGuidSet>(AInclude);

  std::vector<TkztWSConnectionServerRef> targets;
  if (!AChannel.empty() && GetOptimizations().GetChannels().Enabled) {
    std::vector<TkztWSConnectionRef> subscribers;
    GetChannelIndex().GetConnections(AChannel, subscribers);  // last subscribed first
    for (const TkztWSConnectionRef& c : subscribers)
      if (auto connection = std::dynamic_pointer_cast<TkztWSConnectionServer>(c))
        targets.push_back(std::move(connection));
    // Membership came from the index, so the subscription test for each connection is skipped.
    broadcast.ChannelChecked = true;
  } else {
    targets = SnapshotConnections();
    std::reverse(targets.begin(), targets.end());  // last registered first
  }

  for (const TkztWSConnectionServerRef& connection : targets) {
    try {
      // The identifier is fetched only when a list needs it. Exclusion wins: with exclude "A1" and
      // include "A1,B2", only B2 is written to.
      if (exclude || include) {
        const std::string guid = connection->GetGuid();
        if (exclude && exclude->Contains(guid)) continue;
        if (include && !include->Contains(guid)) continue;
      }
      kztBroadcastToConnection(*connection, broadcast);
    } catch (const std::exception& e) {
      // One recipient's failure is that recipient's alone.
      ReportException(connection, e.what(), std::current_exception());
    }
  }
}

void TkztWSServer_Indy_Base::kztBroadcastToConnection(TkztWSConnectionServer& AConnection,
                                                      const TBroadcast& ABroadcast) {
  // A connection that is already being dropped gets nothing, a ping included.
  if (!AConnection.GetEnabled() || AConnection.Disconnected.load()) return;
  if (ABroadcast.Kind == kztBroadcastPing) {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, &AConnection, handled);
    // Stored on every ping, so a heartbeat the handler leaves alone also clears the mark set by an
    // earlier one.
    AConnection.CustomHeartBeat.store(handled);
    if (!handled) AConnection.Ping(*ABroadcast.Text);
    return;
  }
  if (AConnection.Transport.load() == trpHTTP2) return;
  // The match is exact after folding: "mqtt" reaches a connection with "MQTT", while an empty
  // protocol reaches only connections that have none, not all of them.
  if (AsciiUpper(AConnection.Protocol) != ABroadcast.Protocol) return;
  if (!ABroadcast.ChannelChecked && !AConnection.Subscribed(*ABroadcast.Channel)) return;
  if (ABroadcast.Kind == kztBroadcastStream && ABroadcast.Stream) {
    // Event streams take text events only.
    if (AConnection.Transport.load() == trpSSE) return;
    // Event streams were skipped quietly above, where the direct stream write throws, since one
    // such recipient is no error in a broadcast.
    AConnection.WriteData(*ABroadcast.Stream, ABroadcast.Size, ABroadcast.Streaming);
  } else {
    AConnection.WriteData(*ABroadcast.Text);
  }
}

// Feeds the index that DoBroadcast reads instead of asking each connection. A subscription made
// while the index is disabled is not entered here.
void TkztWSServer_Indy_Base::OnServerSubscriptionEvent(TkztWSConnection* AConnection,
                                                       const std::string& AChannel) {
  if (IsDestroying() || !GetOptimizations().GetChannels().Enabled) return;
  auto item = std::make_shared<TkztQueueItemChannel>();
  // shared_from_this needs a connection already owned by a shared pointer, so this event cannot be
  // raised from its constructor.
  item->SetConnection(AConnection->shared_from_this());
  item->Queue = AChannel;
  GetChannelIndex().AddItem(item);
}

void TkztWSServer_Indy_Base::OnServerUnSubscriptionEvent(TkztWSConnection* AConnection,
                                                         const std::string& AChannel) {
  if (IsDestroying() || !GetOptimizations().GetChannels().Enabled) return;
  GetChannelIndex().DeleteItem(AChannel, AConnection->GetGuid());
}

TkztWSServerGroups& TkztWSServer_Indy_Base::GetGroups() {
  // Created on first use; call_once makes simultaneous first callers wait for the same object, and
  // a creation that throws is tried again by the next call.
  std::call_once(FGroupsOnce, [this] { FGroups = std::make_unique<TkztWSServerGroups>(); });
  return *FGroups;
}

}  // namespace kzt
