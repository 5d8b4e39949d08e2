// TkztWSLoadBalancerClient: the link from a server component to a balancing
// server. It frames the server's broadcasts and per-connection writes as the
// load-balancer records, and turns what the balancer sends into four events
// in place of the message and binary events. Events run on the link's read
// thread (NotifyEvents neNoSync).
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "client/kztWebSocket_Client.h"
#include "client/kztWebSocket_LoadBalancer_Message.h"

namespace kzt {

using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
using TOnBroadCastText = std::function<void(
    const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
    const std::string& aExclude, const std::string& aInclude)>;
// A binary broadcast's stream still holds the ten header digits and is
// positioned after them; channel, protocol and the lists are always empty.
using TOnBroadCastBinary =
    std::function<void(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude, int32_t aSize,
                       TwsStreaming aStreaming)>;
using TOnWriteDataBinary = std::function<void(const std::string& aGuid, TStream& aStream)>;

class TkztWSLoadBalancerClient : public TkztWSClient {
 public:
  TkztWSLoadBalancerClient();
  ~TkztWSLoadBalancerClient() override;
  std::string ClassName() const override { return "TkztWSLoadBalancerClient"; }

  // A text broadcast for the balancer to relay.
  void Broadcast(const std::string& aMessage, const std::string& aChannel,
                 const std::string& aProtocol, const std::string& Exclude,
                 const std::string& Include);
  // A binary broadcast. Only the (empty) identifier travels: channel,
  // protocol and the include and exclude lists cannot be carried. The
  // stream is rewritten with the header in front.
  void Broadcast(TStream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, int32_t aSize,
                 TwsStreaming aStreaming);
  // Writes to a connection another server holds. The plain WriteData of the
  // client sends texts unframed (the JSON records, the ready text).
  using TkztWSClient::WriteData;
  void WriteData(const std::string& aGuid, const std::string& aMessage);
  void WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize,
                 TwsStreaming aStreaming);

  TOnWriteDataText OnWriteDataText;
  TOnBroadCastText OnBroadCastText;
  TOnBroadCastBinary OnBroadCastBinary;
  TOnWriteDataBinary OnWriteDataBinary;

 protected:
  // Indexed locks: 0 outgoing texts, 1 outgoing binaries, 2 incoming
  // binaries, 3 incoming texts; each held for the whole operation, its
  // event included.
  void DispatchMessage(const TkztWSConnectionRef& AConnection, const std::string& AText) override;
  void DispatchBinary(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream) override;
  // Records are handled as whole messages only, whatever the fragment
  // option says: a fragment is never a record.
  void DispatchFragmented(const TkztWSConnectionRef& AConnection, TMemoryStream& AStream,
                          TOpcode AOpCode, bool AContinuation) override;
  TwsFragmentedMessages ConnectionFragmentedMessages() const override { return frgOnlyBuffer; }

 private:
  // Reports a record that failed on its way in; called from its catch.
  void ReportMalformedRecord(const TkztWSConnectionRef& AConnection,
                             const std::exception& AException);

  TkztWSLoadBalancerMessage FMessageWriteText;   // guarded by indexed lock 0
  TkztWSLoadBalancerMessage FMessageReadText;    // guarded by indexed lock 3
  TkztWSLoadBalancerBinary FMessageWriteBinary;  // guarded by indexed lock 1
  TkztWSLoadBalancerBinary FMessageReadBinary;   // guarded by indexed lock 2
};

}  // namespace kzt
