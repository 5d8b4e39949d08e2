// The HTTP server's execute loop and the dispatch of a whole request head:
// one pass per connection thread or engine event reads a head within its
// limits and wait and hands it to the upgrade, the server's own answers or
// the application, or hands an upgraded connection's bytes to its frame
// reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/kztWebSocket_Server_HTTP.h"
#include "server/kztWebSocket_Server_RequestHead.h"

namespace kzt {

class TkztIndy_IOHandler_IO;

// The execute loop and request dispatch, a layer of the HTTP server
// (TkztWSHTTPServer).
class TkztWSServer_Execute : public TkztWSServer_HTTP {
 public:
  int32_t EngineHeadTimeOut() const override;

  // Passes before the upgrade that found nothing to read before the peer is
  // dropped; 0 or less: wait until the peer closes.
  int32_t ReadEmptySource = 0;
  // Passes with a single buffered byte on a TLS server before it is dropped.
  int32_t ReadStartSSL = 10;
  // Milliseconds a peer has to deliver its whole first request head, from
  // its accept; a slower or silent peer is dropped without an answer.
  int32_t RequestHeadTimeOut = 10000;
  // Milliseconds a Flash policy connection may stay idle after its answer
  // before it is dropped (whatever ReadEmptySource says).
  int32_t FlashPolicyTimeOut = 10000;
  void HandleServerExecute(TIdContext* AContext) override;

  // Indy's HTTP handling of the request still in the context's input buffer;
  // true when the connection stays open for the peer's next request.
  virtual bool ExecuteHTTP(TIdContext* AContext);

 protected:
  explicit TkztWSServer_Execute(TkztWSHTTPServer* AServer);

  // The dispatcher's own request kinds, in its order among the HTTP
  // answers' kinds: True when answered.
  virtual bool HandleAuthSessionRequest(TkztWSConnectionServer& AConnection);
  // Rows e and f: the OAuth 2.0 components' endpoints. A POST's form body
  // (at most MaxHTTPMessageSize bytes, awaited for HTTPMessageTimeOut) is
  // given to them after the head's lines and an empty line; what they answer
  // is taken out of the input buffer.
  virtual bool HandleOAuth2Endpoints(TkztWSConnectionServer& AConnection, size_t AHeadSize);

  // Classifies the whole first request and hands it on; runs inside the
  // dispatcher's exception guard.
  virtual void DispatchRequest(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                               const TkztRequestHead& AHead);
  // Whether a busy upgraded connection on its own thread reads its next
  // bytes straight away, without a way back out through the server's loop:
  // only while that receive would wait without a bound anyway (or only until
  // the connection goes quiet, while its thread keeps a text area) and
  // nothing else needs the loop (a stop or disconnect, queued writes, a wake
  // handle, buffered bytes, read or write areas to hand back).
  bool ReadsOnStraight(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection);
  // The bound of a receive on a connection's own thread: IdleBufferReleaseDelay
  // while the connection (AMemoryToGiveBack) or its thread (a kept text or
  // receive area) still has memory to give back when it goes quiet, none
  // otherwise.
  int32_t IdleWait(bool AMemoryToGiveBack) const;
  // The wait of a pass before the upgrade on a connection's own thread: a
  // peer whose head (or next head, or a Flash policy connection's quiet
  // spell) has a deadline is waited for until that deadline, woken by its
  // bytes or a close; AReadTimeOut otherwise, and whenever ReadEmptySource
  // counts passes. ABuffered: part of a head is in the input buffer already.
  int32_t HeadWait(TkztWSConnectionServer& AConnection, bool ABuffered, int32_t AReadTimeOut) const;
  // An upgraded connection found nothing within its wait: it gives back its
  // idle areas (and its thread's text area), or, quiet one delay after it
  // did, the freed memory goes back to the system.
  void ConnectionWentQuiet(TkztWSConnectionServer& AConnection);
  // A whole head above MaxRequestHeadSize or MaxRequestHeadLines.
  bool HeadOverLimits(const TkztRequestHead& AHead) const;
  // Answers such a head 431 (a Flash policy request gets no answer) and
  // drops the connection.
  void RefuseHead(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                  const TkztRequestHead& AHead);

 private:
  // --- Steps of one pass of the execute loop (HandleServerExecute).
  // What an upgraded connection's pass received straight from its socket:
  // the thread's receive area, the receive's result, and whether the
  // connection's own thread received it.
  struct TStraightReceive {
    uint8_t* Area = nullptr;
    ptrdiff_t Received = 0;
    bool OwnThread = false;
  };
  // The pass's wait for input: an idle upgraded connection on its own thread
  // sleeps (AwaitOnOwnThread), an engine pass receives without waiting, a
  // connection before its upgrade waits for its head's bytes.
  void AwaitInput(TIdContext* AContext, TIdIOHandler& AIO, TkztWSConnectionServer* AConnection,
                  TStraightReceive& AStraight);
  void AwaitOnOwnThread(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                        TStraightReceive& AStraight);
  // The context lets go of the connection and it is dropped and freed.
  void DropContextConnection(TIdContext* AContext, TkztWSConnectionServer& AConnection);
  // Feeds an engine upload's file; True once its body is whole (the request
  // is served), False when the pass ends here (the connection dropped when
  // the file failed or the peer left).
  bool CollectEngineUpload(TIdContext* AContext, TIdIOHandler& AIO,
                           const TkztWSConnectionServerRef& AConnection);
  // A pass before the upgrade that found nothing: drops a peer that went away
  // or stayed silent past its head time-out, Flash policy time-out or
  // ReadEmptySource.
  void DropSilentPeer(TIdContext* AContext, TIdIOHandler& AIO, TkztWSConnectionServer& AConnection);
  // Hands what an upgraded connection received to its frame reader, then
  // keeps reading straight on a busy connection's own thread.
  void ReadUpgraded(TIdContext* AContext, TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                    const TStraightReceive& AStraight);
  void KeepReadingStraight(TIdSocketHandle& ABinding, TIdIOHandler& AIO,
                           TkztWSConnectionServer& AConnection, uint8_t* AArea);
  // Finds each whole request head in the input buffer and dispatches it.
  void ServeRequestHeads(TIdContext* AContext, TIdIOHandler& AIO,
                         TkztWSConnectionServer& AConnection);
  // An engine pass whose head must wait for the bytes that follow it.
  bool AwaitsWhatFollowsHead(TIdContext* AContext, TIdIOHandler& AIO,
                             TkztWSConnectionServer& AConnection, const TkztRequestHead& AHead);

  // --- Steps of the request dispatch (DispatchRequest), in its order.
  // The head's lines become the connection's request; the engine's head and
  // idle deadlines end. The engine's IO handler, or nullptr.
  TkztIndy_IOHandler_IO* TakeRequestHead(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                                         const TkztRequestHead& AHead);
  void UpgradeToWebSocket(TIdIOHandler& AIO, TkztWSConnectionServer& AConnection,
                          const TkztRequestHead& AHead);
  // Session requests, posted messages, subprotocol and OAuth 2.0 endpoints,
  // the HTTP/2 preface and the built-in files; True when one answered.
  bool ServeOwnEndpoints(TIdContext* AContext, TIdIOHandler& AIO,
                         TkztWSConnectionServer& AConnection, const TkztRequestHead& AHead);
  void AnswerFlashPolicy(TIdContext* AContext, TIdIOHandler& AIO,
                         TkztWSConnectionServer& AConnection, TkztIndy_IOHandler_IO* AEngine);
  // True when the request was taken (opened, or closed with the fallback off).
  bool OpenEventStreamRequest(TIdContext* AContext, TIdIOHandler& AIO,
                              TkztWSConnectionServer& AConnection, const TkztRequestHead& AHead);
  void ServePlainHTTP(TIdContext* AContext, TkztWSConnectionServer& AConnection,
                      const TkztRequestHead& AHead, TkztIndy_IOHandler_IO* AEngine);
};

}  // namespace kzt
