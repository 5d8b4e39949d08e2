// The HTTP/2 rung of the connection chain. It sits between the transport
// operations and the WebSocket codec so that one connection object can speak
// either protocol.
//
// A server connection that has seen the client preface owns two framing
// engines: the read engine cuts the received bytes into frames and raises a
// request event for every complete request; the write engine owns the frame
// objects the answers are written through, the HPACK encoder and the DATA
// send queue. Every frame leaves through DoHTTP2WriteBytes, one whole frame
// per transport write.
//
// Threads: the read step, the request events it raises and the pushed
// requests run on the connection's thread. Answers and PINGs may be written
// from any thread; the frame lock keeps the write engine's frame objects and
// its HPACK encoder to one writer at a time (the encoder's table must change
// in wire order), and the socket lock keeps frames whole on the wire. Changes
// the writers make to the read engine's stream table (a stream ended, a
// stream promised) are filed and applied by the connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/kztHTTP2_Frame.h"
#include "core/kztWebSocket_Classes.h"
#include "platform/net/IdHTTPRequestInfo.h"
#include "platform/net/IdHTTPResponseInfo.h"

namespace kzt {

class TkztWSConnection_Base_HTTP2;

// Names the batch of received bytes that the calling thread's HTTP/2 read
// step is acting on: a new number for every read step, 0 outside one. Every
// request a step raises arrived before its batch began, so something checked
// once within a batch (has a served file changed?) holds for all of the
// batch's requests. Numbers are the thread's own.
uint64_t HTTP2ReadBatch();

// A complete request: header lines name=value, the body when it was held
// whole, the request's stream (0 for a pushed request) and the promised
// stream (0 for a request of the peer).
using TkztWSHTTP2RequestEvent = std::function<void(
    TkztWSConnection_Base_HTTP2& aConnection, const TStrings& aHeaders, const TBytes* Bytes,
    int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush, TStream* aPostStream)>;

class TkztWSConnection_Base_HTTP2 : public TkztWSConnection_Abstract {
 public:
  TkztWSConnection_Base_HTTP2();
  ~TkztWSConnection_Base_HTTP2() override;

  // True once any SETTINGS frame arrived; True once the peer acknowledged ours.
  std::atomic<bool> SettingsReceived{false};
  std::atomic<bool> SettingsSent{false};

  // Set by the owner before the first read step.
  TkztWSHTTP2RequestEvent OnHTTP2Request;
  // Raised on the connection's thread when the peer resets a stream, before
  // what is queued on it is dropped. Set by the owner before the first read
  // step.
  std::function<void(int32_t aStreamIdentifier)> OnHTTP2StreamReset;
  // The ":scheme" of pushed requests: "https" on a TLS connection.
  std::string HTTP2Scheme = "http";
  // Non-ACK PING and SETTINGS frames the peer may send in one second; past
  // it the connection ends with GOAWAY ENHANCE_YOUR_CALM. 0: no limit.
  int32_t HTTP2MaxControlFramesPerSecond = 200;
  // After a GOAWAY the sending side is shut down and what the peer still
  // sends is read and dropped for at most this many ms (or until its end),
  // so that closing the socket does not reset the link and destroy the
  // GOAWAY on its way. 0: closed at once.
  int32_t HTTP2GoAwayDrainTime = 200;
  // The most bytes a transport whose writes never wait (the event engine's
  // outbox) may hold before the connection stops making DATA; it goes on as
  // the socket takes them below this. Set before DoHTTP2Start.
  static constexpr size_t kztHTTP2OutboxMark = 256 * 1024;
  size_t HTTP2OutboxMark = kztHTTP2OutboxMark;

  // Made on first use; the read engine belongs to the connection's thread,
  // the write engine's frame objects to the holder of the frame lock.
  TkztHTTP2_Frame& HTTP2FrameRead();
  TkztHTTP2_Frame& HTTP2FrameWrite();

  // --- Read side (the connection's thread).
  // Feeds every buffered byte to the read engine and answers violations.
  virtual void DoHTTP2Read();
  // Raises the requests of the promised streams, one by one.
  void DoHTTP2ProcessPushPromises();
  // While on, the calling thread's frames wait and leave together when it
  // is switched off (the read step's answers, one send for them all).
  void CorkWrites(bool AOn);
  // Sends what waits in the calling thread's cork now and goes on gathering:
  // called before work that may take long (an application's handler), so
  // answers already made do not wait for it.
  void SendCorkedWrites();

  // --- Write side (any thread).
  // Sends our SETTINGS (filled in the write engine's Frame_Settings by the
  // owner), applies them to the read engine and enables the connection.
  virtual void DoHTTP2Start();
  // The one path of both engines to the socket.
  virtual void DoHTTP2WriteBytes(const TBytes& aBytes);
  // A DATA frame as its head and a view of its payload, written without
  // joining them first where the transport allows it.
  void DoHTTP2WriteFrameParts(std::span<const uint8_t> aHead, std::span<const uint8_t> aPayload);
  // GOAWAY with the code, the highest stream processed and the text, then
  // the connection is dropped.
  virtual void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);
  // Only the GOAWAY frame (the highest stream processed as its last stream);
  // false when it could not be written. With aBounded it waits for another
  // writer of the connection at most a short while (200 ms), then leaves the
  // frame out.
  bool DoHTTP2WriteGoAwayFrame(Th2ErrorCodes aErrorCode, const std::string& aDebugData,
                               bool aBounded = false);
  // Shuts the transport down for writing and drops what arrives for at most
  // AMilliseconds; nothing here (a transport without a socket).
  virtual void DrainTransportAfterGoAway(int32_t /*AMilliseconds*/) {}
  // A PING of ours with the first 8 bytes of aText (zeros beyond its end).
  void DoHTTP2WritePing(const std::string& aText);
  virtual void DoHTTP2Error(const TkztHTTP2Exception& E);
  // RST_STREAM with the code: the stream ends unanswered, the connection
  // goes on.
  void DoHTTP2ResetStream(int32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
  // The answer to a request. Pushes the paths of aPushLinks (when the peer
  // allows it and the request is not itself pushed) before the body.
  virtual void DoHTTP2WriteResponse(TIdHTTPRequestInfo& aRequestInfo,
                                    TIdHTTPResponseInfo& aResponseInfo, const TStrings* aPushLinks,
                                    int32_t aStreamIdentifierRequest,
                                    int32_t aStreamIdentifierPush);
  virtual void DoHTTP2WriteResponseText(const std::string& aText, const std::string& aContentType,
                                        const TStrings* aCustomHeaders, int32_t aStreamIdentifier);
  // aStream is read whole from its start and stays the caller's.
  virtual void DoHTTP2WriteResponseStream(TStream& aStream, const std::string& aContentType,
                                          const TStrings* aCustomHeaders,
                                          int32_t aStreamIdentifier);
  // aStream is taken over and read from its start as the peer's windows
  // open.
  void DoHTTP2WriteResponseStream(std::unique_ptr<TStream> aStream, const std::string& aContentType,
                                  const TStrings* aCustomHeaders, int32_t aStreamIdentifier);
  // An answer with its status, content type, lines and body (a text).
  void DoHTTP2WriteAnswer(int32_t aStatusCode, const std::string& aContentType,
                          const TStrings* aCustomHeaders, std::string aBody,
                          int32_t aStreamIdentifier);
  // A stream answered a piece at a time (an event stream): HEADERS with the
  // status, the content type and the lines, without END_STREAM.
  void DoHTTP2WriteStreamHead(int32_t aStatusCode, const std::string& aContentType,
                              const TStrings* aCustomHeaders, int32_t aStreamIdentifier);
  // Queues bytes on a stream opened so (with END_STREAM when aEndStream);
  // they leave as the peer's windows open. aBacklog, when given, counts the
  // bytes queued and not sent yet: they are taken off as they leave, or when
  // the stream's queue is dropped.
  void DoHTTP2WriteStreamData(int32_t aStreamIdentifier, std::string aBytes, bool aEndStream,
                              std::shared_ptr<std::atomic<int64_t>> aBacklog = nullptr);
  virtual void DoHTTP2WriteRedirect(const std::string& aURL, const TStrings* aCustomHeaders,
                                    int32_t aStreamIdentifier);
  // aText is not sent: HTTP/2 has no reason phrase.
  virtual void DoHTTP2WriteStatus(int32_t aStatusCode, const std::string& aText,
                                  int32_t aStreamIdentifier,
                                  const TStrings* aCustomHeaders = nullptr);
  // PUSH_PROMISE for aPath on the stream of the last HEADERS written; the
  // promised stream's request is raised after the read step.
  virtual void DoHTTP2WritePushPromise(const std::string& aPath, const std::string& aAuthority);
  virtual void DoHTTP2RequestPromisedStreamId(int32_t& aId);
  virtual void DoHTTP2PushRequest(int32_t aStreamIdentifier);

  // The connection has ended: the answers still queued go now (files closed)
  // rather than when the connection object is finally freed, and later
  // answers are dropped.
  void ReleaseHTTP2Answers();

  // Header names that HTTP/2 forbids in a message (connection-specific).
  static bool IsConnectionSpecificHeader(std::string_view AName);

  // The stream of the request whose event runs on the connection's thread
  // (a pushed request's promised stream), 0 outside one. The HTTP writers
  // that take no stream answer on it.
  int32_t HTTP2CurrentStream();

 protected:
  // Engine events.
  virtual void DoHTTP2ReadStreamResponse(TkztHTTP2_Frame* Sender, TkztHTTP2_StreamResponse& Stream);
  virtual void DoHTTP2ReadFrameSettings(TkztHTTP2_Frame* Sender,
                                        TkztHTTP2_Frame_Settings& Settings);
  virtual void DoHTTP2ReadFramePing(TkztHTTP2_Frame* Sender, TkztHTTP2_Frame_Ping& Ping);
  virtual void DoHTTP2ReadFrameWindowUpdate(TkztHTTP2_Frame* Sender,
                                            TkztHTTP2_Frame_WindowUpdate& WindowUpdate);
  virtual void DoHTTP2ReadFrameRSTStream(TkztHTTP2_Frame* Sender,
                                         TkztHTTP2_Frame_RSTStream& RSTStream);
  virtual void DoHTTP2ReadFrame(Th2FrameType AType);

  // Writes the two parts as one write of the transport, without a copy;
  // false when the transport cannot (then they are joined).
  virtual bool WriteTransportParts(std::span<const uint8_t>, std::span<const uint8_t>) {
    return false;
  }
  // Back-pressure of a transport whose writes never wait: true while it
  // holds more than its mark, and the hook (named with the mark) is called
  // once it has drained to it. A transport whose writes wait has none.
  virtual bool TransportOutputAboveMark() { return false; }
  virtual void SetTransportDrainHook(size_t /*AMark*/, std::function<void()> /*AHook*/) {}

  void CheckSettingsReceived(Th2FrameType AType);
  void CheckControlFrameRate();

 private:
  using TFrameLock = std::lock_guard<std::recursive_mutex>;
  // The cork's parts; the caller holds the socket lock.
  bool CorksOwnWrite();
  void WriteCorkLocked();
  void ReserveCorkLocked();
  void WriteTransportLocked(const TBytes& aBytes);
  // A DATA frame of aFrameLength bytes made by aFill straight into the
  // calling thread's cork; false when it is not corking or the frame is not
  // small (and the cork is as before).
  bool FillCorkedFrame(size_t aFrameLength, const std::function<bool(uint8_t*)>& aFill);
  // Writes the write engine's HEADERS frame; the caller holds the frame lock.
  void WriteHeadersFrame(int32_t aStreamIdentifier, bool aEndStream);
  // Queues the write engine's DATA frame with END_STREAM; frame lock held.
  void WriteDataFrame(int32_t aStreamIdentifier, int32_t aStreamIdentifierRequest,
                      std::unique_ptr<TkztHTTP2_DataSource> aBody);
  // HEADERS (the status, the content type, the lines) and the body.
  void WriteAnswerSource(int32_t aStatusCode, bool aNoCache,
                         std::unique_ptr<TkztHTTP2_DataSource> aBody,
                         const std::string& aContentType, const TStrings* aCustomHeaders,
                         int32_t aStreamIdentifier);
  // The same with 200 and "cache-control: no-cache".
  void WriteResponseSource(std::unique_ptr<TkztHTTP2_DataSource> aBody,
                           const std::string& aContentType, const TStrings* aCustomHeaders,
                           int32_t aStreamIdentifier);
  // Adds "name: value" or "name=value" lines: connection-specific and
  // framing headers are left out, CR, LF and NUL dropped from values.
  void AddCustomHeaders(TStrings& aHeaders, const TStrings* aCustomHeaders);
  void WriteRSTStream(int32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
  // Applies the changes writers filed for the read engine.
  void ApplyReadEngineChanges();
  void FileStreamEndSent(int32_t aStreamIdentifier);

  // What only an HTTP/2 connection uses, made on first use (from any thread:
  // a GOAWAY may be sent from elsewhere), so a WebSocket connection does not
  // carry it.
  struct THTTP2State;
  THTTP2State& H2();
  std::once_flag FH2Once;
  std::unique_ptr<THTTP2State> FH2;
  // FH2 once made: asked many times per request, it costs one load.
  std::atomic<THTTP2State*> FH2Ready{nullptr};
};

}  // namespace kzt
