/*
 * Sends broadcasts and single-connection writes as framed records over the inherited client link,
 * and hands incoming records to one of four event handlers. A sender fills a record member, frames
 * it and passes the result to the base client's WriteData; a dispatch method takes the opposite
 * path. An empty Guid marks a broadcast, a filled one a write to that connection. The record
 * members are reused from call to call, so a use clears its record first and holds that record's
 * own lock until the send or the event is done.
 */
#include "client/kztWebSocket_LoadBalancer_Client.h"

#include "core/kztWebSocket_Classes_Indy.h"

namespace kzt {

namespace {

// Holds one of the component's indexed locks for a scope.
class TIndexedLock {
 public:
  TIndexedLock(TkztSocketComponent_Base& AComponent, int AIndex)
      : FComponent(AComponent), FIndex(AIndex) {
    FComponent.EnterLock(FIndex);
  }
  ~TIndexedLock() { FComponent.LeaveLock(FIndex); }
  // A copy would leave the same lock a second time for a single enter.
  TIndexedLock(const TIndexedLock&) = delete;
  TIndexedLock& operator=(const TIndexedLock&) = delete;

 private:
  TkztSocketComponent_Base& FComponent;
  int FIndex;
};

// One index per record member: a text send waits neither for a binary send nor for a dispatch.
constexpr int kLockWriteText = 0;
constexpr int kLockWriteBinary = 1;
constexpr int kLockReadBinary = 2;
constexpr int kLockReadText = 3;

}  // namespace

TkztWSLoadBalancerClient::TkztWSLoadBalancerClient() {
  SetNotifyEvents(neNoSync);
  GetOptions().SetParameters("/kzt@load_balancer_client");
}

TkztWSLoadBalancerClient::~TkztWSLoadBalancerClient() {
  // The link's threads end before this part of the object goes: a handler
  // running on the read thread finishes before the records it uses go.
  ShutdownClient();
  // Waits for a dispatch that is still inside its record. Both locks are released when this body
  // ends, before the members are destroyed.
  TIndexedLock text(*this, kLockReadText);
  TIndexedLock binary(*this, kLockReadBinary);
}

void TkztWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
  // Held across fill, framing and send, since another thread could otherwise refill the shared
  // record halfway. If Write raises on a header that is too long, nothing is sent and the guard
  // still releases the lock.
  TIndexedLock lock(*this, kLockWriteText);
  FMessageWriteText.Clear();
  FMessageWriteText.Text = aMessage;
  FMessageWriteText.Channel = aChannel;
  FMessageWriteText.Protocol = aProtocol;
  FMessageWriteText.Exclude = Exclude;
  FMessageWriteText.Include = Include;
  TkztWSClient::WriteData(FMessageWriteText.Write(), 0, stmNone);
}

void TkztWSLoadBalancerClient::Broadcast(TStream& aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int32_t aSize,
                                         TwsStreaming aStreaming) {
  TIndexedLock lock(*this, kLockWriteBinary);
  FMessageWriteBinary.Clear();
  FMessageWriteBinary.Channel = aChannel;
  FMessageWriteBinary.Protocol = aProtocol;
  FMessageWriteBinary.Exclude = Exclude;
  FMessageWriteBinary.Include = Include;
  FMessageWriteBinary.Size = aSize;
  FMessageWriteBinary.Streaming = aStreaming;
  // Changes the caller's own stream: sending the same stream again would put a second header in
  // front of the first.
  FMessageWriteBinary.Write(aStream);
  TkztWSClient::WriteData(aStream, 0, stmNone);
}

// The guid must not be empty: an empty one yields the same record as a broadcast without channel,
// protocol or lists.
void TkztWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TIndexedLock lock(*this, kLockWriteText);
  FMessageWriteText.Clear();
  FMessageWriteText.Guid = aGuid;
  FMessageWriteText.Text = aMessage;
  TkztWSClient::WriteData(FMessageWriteText.Write(), 0, stmNone);
}

void TkztWSLoadBalancerClient::WriteData(const std::string& aGuid, TStream& aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
  TIndexedLock lock(*this, kLockWriteBinary);
  FMessageWriteBinary.Clear();
  FMessageWriteBinary.Guid = aGuid;
  FMessageWriteBinary.Size = aSize;
  FMessageWriteBinary.Streaming = aStreaming;
  FMessageWriteBinary.Write(aStream);
  TkztWSClient::WriteData(aStream, 0, stmNone);
}

void TkztWSLoadBalancerClient::DispatchMessage(const TkztWSConnectionRef& AConnection,
                                               const std::string& AText) {
  if (!AConnection) return;
  try {
    // Taken inside the try block, so unwinding releases it before the catch reports the failure.
    TIndexedLock lock(*this, kLockReadText);
    // Asked only once the lock is held, because destruction may have begun during the wait.
    if (IsDestroying()) return;
    FMessageReadText.Clear();
    FMessageReadText.Read(AText);
    if (!FMessageReadText.Guid.empty()) {
      if (OnWriteDataText) OnWriteDataText(FMessageReadText.Guid, FMessageReadText.Text);
    } else if (OnBroadCastText) {
      OnBroadCastText(FMessageReadText.Text, FMessageReadText.Channel, FMessageReadText.Protocol,
                      FMessageReadText.Exclude, FMessageReadText.Include);
    }
  } catch (const std::exception& e) {
    ReportMalformedRecord(AConnection, e);
  }
}

void TkztWSLoadBalancerClient::DispatchBinary(const TkztWSConnectionRef& AConnection,
                                              TMemoryStream& AReceived) {
  if (!AConnection) return;
  try {
    TIndexedLock lock(*this, kLockReadBinary);
    if (IsDestroying()) return;
    TMemoryStream stream;
    // Reading a record rewrites its stream, so it works on a copy and AReceived keeps its bytes.
    stream.CopyFrom(AReceived, 0);
    stream.SetPosition(0);
    FMessageReadBinary.Clear();
    FMessageReadBinary.Read(stream);
    if (!FMessageReadBinary.Guid.empty()) {
      if (OnWriteDataBinary) OnWriteDataBinary(FMessageReadBinary.Guid, stream);
    } else if (OnBroadCastBinary) {
      OnBroadCastBinary(stream, "", "", "", "", 0, stmNone);
    }
  } catch (const std::exception& e) {
    ReportMalformedRecord(AConnection, e);
  }
}

// Must run inside a catch block: elsewhere std::current_exception returns null and the original
// exception would be lost.
void TkztWSLoadBalancerClient::ReportMalformedRecord(const TkztWSConnectionRef& AConnection,
                                                     const std::exception& AException) {
  // The record's lock is released by now. A record that cannot be read (or
  // whose handler failed) drops the link as a failed read does: through the
  // exception event, so the watchdog may reconnect.
  ReportException(AConnection, AException.what(), std::current_exception());
}

void TkztWSLoadBalancerClient::DispatchFragmented(const TkztWSConnectionRef&, TMemoryStream&,
                                                  TOpcode, bool) {}

}  // namespace kzt
