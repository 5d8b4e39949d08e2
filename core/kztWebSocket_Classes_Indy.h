// The WebSocket codec bound to a connection: the read loop that feeds the
// wire readers of kztWebSocket_Codec.h and routes what they produce
// (kztWebSocket_Classes_Indy_Reader.cpp), the frame writer (_Writer.cpp), the
// close path and the opening-handshake key computations (this unit's own
// source), and the Indy-bound transport with its HTTP writers (_Transport.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/kztTCP_Classes.h"
#include "core/kztWebSocket_Classes_HTTP2.h"
#include "core/kztWebSocket_Codec.h"
#include "platform/net/IdHeaderList.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {

class TkztWSServerForwardBase {
 public:
  virtual ~TkztWSServerForwardBase() = default;
  bool Enabled = false;
};

class TkztWSServerForwardHTTP : public TkztWSServerForwardBase {
 public:
  std::string URL;
  std::string Document;
  TkztTCPTLS_Options& GetTLSOptions();
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::unique_ptr<TkztTCPTLS_Options> FTLSOptions;
};

class TkztWSHandshake_Base {
 public:
  virtual ~TkztWSHandshake_Base() = default;
  const std::string& GetProtocols() const { return FProtocols; }
  const std::string& GetExtensions() const { return FExtensions; }

 protected:
  std::string FProtocols;
  std::string FExtensions;
};

class TkztWSHandshake : public TkztWSHandshake_Base {
 public:
  // Base64 of SHA-1 of the key and the RFC 6455 GUID.
  static std::string AcceptKey(const std::string& AKey);
  // The digits of a Hixie-76 key as a number (wrapping at 32 bits) and its
  // count of spaces. A key without spaces raises TkztWSException.
  static uint32_t Hixie76KeyNumber(const std::string& AKey, uint32_t& ASpaces);
  // MD5 of both keys' numbers divided by their space counts (4 bytes each,
  // big-endian) and the 8 bytes of key 3, given in hex.
  static TBytes Hixie76Answer(const std::string& AKey1, const std::string& AKey2,
                              const std::string& AKey3Hex);
};

class TkztWSConnection_Base_Indy : public TkztWSConnection_Base_HTTP2 {
 public:
  TkztWSConnection_Base_Indy();
  ~TkztWSConnection_Base_Indy() override;

  // The peer's request header lines, made on first use; owner's thread only.
  TIdHeaderList& GetHeadersRequest();
  // A new request's lines are kept by the owner (see FillHeadersRequest): the
  // list is filled from them when it is first asked for, so a connection
  // whose request nobody reads by name keeps no second copy of its header.
  void DeferHeadersRequest() {
    FHeadersRequest.reset();
    FHeadersRequestDeferred = true;
  }
  TkztWSServerForwardHTTP& GetForward_HTTP();
  // When set, one more header line of every 200 answer.
  std::string AltSvc;

  // Payload bytes read per step.
  static constexpr int32_t ReadChunkSize = 16384;

  // Shared by the connections of one server: the bytes of data messages
  // being assembled (received frames and inflated payloads) are taken from
  // it until the message has been handed on; a message that does not fit
  // closes its connection with 1013. Set by the owner before the connection
  // is shared; none: no common bound beyond each connection's own caps.
  std::shared_ptr<TkztMemoryBudget> AssemblyBudget;
  // Bytes this connection's buffers and scratch arrays hold now (for
  // diagnostics and tests); reading thread, or after the connection ended.
  virtual size_t HeldBufferBytes();
  // The read chunk holds memory (given back by ReleaseIdleBuffers); reading thread.
  bool HoldsReadChunk() const { return FReadChunk.capacity() > 0; }
  // Read or write areas are held that ReleaseIdleBuffers would give back;
  // reading thread.
  bool HoldsIdleAreas() const { return HoldsReadChunk() || HoldsWriteAreas(); }
  // The write areas alone; any thread.
  bool HoldsWriteAreas() const { return FWriteAreasHeld.load(std::memory_order_acquire); }

  // A message's text is made in the area the calling thread kept from the
  // previous one, up to this capacity, instead of a new allocation per
  // message. The thread keeps that area until it ends or gives it back.
  static constexpr size_t SpareTextCapacity = 4096;
  // The calling thread keeps a text area.
  static bool ThreadHoldsSpareText();
  // Gives the calling thread's text area back (a connection gone quiet on
  // its own thread).
  static void ReleaseThreadSpareText();
  // Threads that keep a text area now (for diagnostics and tests).
  static size_t ThreadsHoldingSpareText();

  // The area of ReadChunkSize bytes that the calling thread receives a
  // connection's bytes into straight from its socket: made on first use and
  // kept until the thread ends or gives it back. A thread's stack holds no
  // such area, so the stack of a connection's thread stays shallow.
  static uint8_t* ThreadReceiveArea();
  // The calling thread keeps a receive area.
  static bool ThreadHoldsReceiveArea();
  // Gives the calling thread's receive area back (a connection gone quiet on
  // its own thread).
  static void ReleaseThreadReceiveArea();
  // Threads that keep a receive area now (for diagnostics and tests).
  static size_t ThreadsHoldingReceiveArea();

  virtual bool HasTCPConnection() = 0;
  // Fills a deferred request header list (see DeferHeadersRequest).
  virtual void FillHeadersRequest(TIdHeaderList&) {}
  // How long the calling thread may wait for its write to go on (0: for
  // ever), and the drop of a peer that let such a wait run out.
  virtual int TransportWriteBound() { return 0; }
  virtual void AbortTransport() {}
  // The close path: runs once per connection (Disconnect, Close without a
  // frame-based transport, protocol errors, received close frames). Sends a
  // close frame with the code when CleanDisconnect, drops the socket, then
  // raises AMessage (when given and RaiseDisconnectExceptions) as
  // TkztWSException.
  virtual void DoClose(const std::string& AMessage, int32_t ACloseCode);
  bool CloseStarted() const { return FClosing.load(); }
  virtual void DisconnectPeer(bool AReportIfClosed) = 0;
  virtual void ClearInputBuffer() = 0;
  virtual void DoHandshake() = 0;

  // --- Frame writer (any thread; frames serialise on the general lock).
  virtual void WriteTextFrame(const std::string& AText, TOpcode AOpCode, bool AMoreFragments);
  virtual void WriteStreamFrame(TStream& AStream, TOpcode AOpCode, bool AMoreFragments);
  virtual void WriteFragmentedText(const std::string& AText, TOpcode AOpCode, bool AContinuing,
                                   int32_t ASize);
  virtual void WriteFragmentedStream(TStream& AStream, TOpcode AOpCode, bool AContinuing,
                                     int32_t ASize);
  virtual void WriteHixie76(const std::string& AText, TOpcode AOpCode);
  // Server-Sent Events: the header block before the first event only. The
  // text goes out as data lines; AFields are the library's own field lines
  // (never a peer's text).
  void WriteSSE(const std::string& AText, std::string_view AFields = {});
  void WriteTCPText(const std::string& AText);
  void WriteTCPStream(TStream& AStream);

  // --- HTTP answers: HTTP/1.1 text, or on an HTTP/2 connection frames on
  // the stream given (0: the stream of the request being served). Header
  // lines, content types and locations holding CR or LF are refused with
  // TkztWSException before anything is written. The stream writer owns the
  // stream and frees it in every case.
  virtual void WriteHTTPResponseStream(std::unique_ptr<TStream> AStream,
                                       const std::string& AContentType, int32_t AStreamID,
                                       const TStrings* AHeaders) = 0;
  void WriteHTTPResponseText(const std::string& AText, const std::string& AContentType,
                             int32_t AStreamID, const TStrings* AHeaders);
  virtual void WriteHTTPStatus(int32_t AStatusCode, const std::string& AText,
                               const TStrings* AHeaders) = 0;
  virtual void WriteHTTPRedirect(const std::string& ALocation, const TStrings* AHeaders) = 0;

  // --- Traffic log hooks; empty here.
  virtual void LogReceivedFrame(TOpcode, TMemoryStream&) {}
  // Whether LogReceivedFrame may do anything: when not, a small text message
  // goes from the bytes read to the handler without a copy in between.
  virtual bool LogsReceivedFrames() { return false; }
  virtual void LogSentTextFrame(TOpcode, const std::string&, bool) {}
  virtual void LogSentStreamFrame(TOpcode, TStream&, bool) {}

  // Payload bytes still expected for the frame being read.
  int64_t GetPayLoadLength() const;
  // The text of a received payload. With ValidateUTF8, invalid bytes close
  // with 1007 and False is returned; otherwise they become U+FFFD.
  virtual bool DecodeUTF8(const TBytes& ABytes, std::string& AText);

  // The read loop: decodes everything buffered and goes on while more
  // arrives within the transport's wait. Until Enabled, runs the handshake.
  virtual void ReadData(bool AMustBeMasked);

  // Gives back what only a live connection needs: the message being read,
  // the read and write scratch arrays, the compression streams, the HTTP/2
  // answers still queued and the transport's buffers. Called on the reading
  // thread once the connection has ended; what late holders of the object
  // read stays valid.
  virtual void ReleaseBuffers();
  // Gives back the scratch arrays a connection with nothing buffered keeps
  // between messages; reading thread only. True when anything was held.
  virtual bool ReleaseIdleBuffers();

  void DisconnectAfterError() override;
  void Disconnect() override;
  void Disconnect(int32_t ACloseCode) override;
  void Close() override;
  void Close(int32_t ACloseCode) override;
  void SendClose(int32_t ACloseCode) override;
  void SendPing(const std::string& AText) override;
  void SendText(const std::string& AText, int32_t ASize, TwsStreaming AStreaming) override;
  void SendStream(TStream& AStream, int32_t ASize, TwsStreaming AStreaming) override;

 protected:
  // Waits for more input after the buffer ran dry; none here.
  virtual void WaitTransportData() {}
  virtual void AfterReadData() {}

  // One frame, built in one array and written inside one transport buffer
  // under the general lock.
  void WriteFrame(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AFin, bool ARsv1);
  // A data frame that starts and ends a message is compressed when an
  // extension is active; everything else leaves as it is.
  void WriteMessageFrame(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AMoreFragments);
  void WriteFragments(TOpcode AOpCode, std::span<const uint8_t> APayload, bool AContinuing,
                      int32_t ASize);
  void WriteRaw(std::span<const uint8_t> ABytes);
  bool FrameTransport() const;
  // The event stream's head went out some other way (an HTTP/2 HEADERS
  // frame): the SSE writer writes events only. Before the connection is shared.
  void MarkSSEHeaderSent() { FSSEHeaderSent = true; }
  // Whether the calling thread writes as a guest: the connection has a
  // reading thread of its own, which sleeps while its peer is quiet, and this
  // is another thread. A guest's write leaves no write area held that was
  // not held before: nothing would wake the owner to give it back.
  virtual bool WritesAsGuest() const { return false; }
  // After a write, under the general lock: the write areas are kept for the
  // next write (up to a size), or given back when a guest took them up.
  void SettleWriteAreas(bool AHeldBefore);
  // Puts one encoded WebSocket frame on the transport; called under the
  // general lock inside an open transport buffer. A tunnel that carries the
  // frames inside its own framing wraps them here.
  virtual void WriteWireFrame(const TBytes& AFrame) { WriteTransportBytes(AFrame); }
  // Puts an unmasked frame on the transport from its header and payload as
  // they are, without building it in one array, and flushes what the
  // transport buffer holds; under the general lock. False when this
  // transport cannot (then the frame is built and goes through
  // WriteWireFrame): an override of WriteWireFrame that changes the frames
  // refuses here as well.
  virtual bool WriteWireFrameParts(std::span<const uint8_t> AHead,
                                   std::span<const uint8_t> APayload) {
    (void)AHead;
    (void)APayload;
    return false;
  }
  // The bytes of a tunnelled link (trpRFC8441) as read: replaced by the
  // WebSocket bytes they carry. False once the tunnel has ended (what came
  // before its end is still decoded). Without a tunnel the bytes are dropped.
  virtual bool TakeTunnelBytes(TBytes& AChunk) {
    AChunk.clear();
    return true;
  }
  // Hands bytes read to the reader of the connection's kind: the raw-TCP
  // scanner, the Hixie-76 reader or the frame reader (closing with 1006
  // after them when ATunnelEnded). False when reading should stop.
  bool ReadBytes(std::span<const uint8_t> ABytes, bool AMustBeMasked, bool ATunnelEnded = false);
  // The area each read lands in; reading thread only.
  TBytes& ReadChunk() { return FReadChunk; }

 private:
  // Reader; all on the reading thread.
  bool ReadStep(bool AMustBeMasked);
  bool HandleFrame(TkztWSFrame& AFrame);
  bool HandleDataFrame(TkztWSFrame& AFrame);
  bool DeliverMessage(TOpcode AOpCode, TBytes&& APayload, bool ACompressed, bool AValidated);
  bool DeliverFragment(TOpcode AOpCode, const TBytes& APayload, bool AMore);
  // A text message of one frame read in place, made text in one copy.
  bool DeliverTextView(const TkztWSFrame& AFrame);
  bool Decompress(TBytes& APayload);
  bool Stopped() const { return FClosing.load() || Disconnected.load(); }
  // The assembly budget: taken per data frame and for an inflated payload,
  // given back once the message is handed on or the connection ends.
  bool TakeBudget(uint64_t ABytes);
  void GiveBudget();
  bool HandleDataFrameInBudget(TkztWSFrame& AFrame);
  uint64_t FBudgetHeld = 0;  // reading thread only

  // The readers of the rarely used transports, made on first use (reading
  // thread only): an RFC 6455 connection never pays for them.
  TkztHixie76Reader& HixieReader();
  TkztTCPFrameScanner& TCPScanner();

  TkztWSFrameReader FFrameReader;
  std::unique_ptr<TkztHixie76Reader> FHixieReader;
  std::unique_ptr<TkztTCPFrameScanner> FTCPScanner;
  TBytes FReadChunk;
  TBytes FDataPayload;  // the data message collected so far
  std::unique_ptr<TIdHeaderList> FHeadersRequest;
  std::unique_ptr<TkztWSServerForwardHTTP> FForward_HTTP;
  // Guarded by the general lock.
  TBytes FWriteBuffer;
  TBytes FCompressed;

  // The small fields last and together, leaving no gaps: every idle
  // connection holds them.
  TkztUTF8Validator FTextValidator;  // text messages checked as they arrive
  TOpcode FDataOpCode = opNone;
  bool FDataCompressed = false;
  // FWriteBuffer or FCompressed holds memory (kept up to date under the
  // general lock; read without it: cleared after the idle areas are given
  // back, so a thread that reads false sees them gone).
  std::atomic<bool> FWriteAreasHeld{false};
  bool FHeadersRequestDeferred = false;  // owner's thread only
  std::atomic<bool> FClosing{false};     // the close path has started
  std::atomic<bool> FCloseSent{false};   // a close frame has been written
  bool FSSEHeaderSent = false;           // guarded by the general lock
};

class TkztWSConnection_Indy : public TkztWSConnection_Base_Indy {
 public:
  ~TkztWSConnection_Indy() override;

  // Binds the TCP connection (set by the owner before the connection is
  // shared) and reads the peer's address at once.
  void AssignTCPConnection(std::shared_ptr<TIdTCPConnection> ATCPConnection);
  TIdTCPConnection* GetTCPConnection() const { return FTCPConnection.get(); }

  // Milliseconds the read loop waits for more data.
  int32_t ReadTimeOut = 10;

  bool HasTCPConnection() override { return FTCPConnection != nullptr; }
  int TransportWriteBound() override;
  void AbortTransport() override;
  void DisconnectPeer(bool AReportIfClosed) override;
  void ClearInputBuffer() override;
  size_t HeldBufferBytes() override;
  void ReleaseBuffers() override;
  bool ReleaseIdleBuffers() override;
  bool GetActive() override;
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int32_t GetLocalPort() override;
  int32_t GetPort() override;
  TwsIPVersion GetIPVersion() override;

  // Reading straight from the socket, for the connection's own thread: an
  // upgraded WebSocket connection on a plain socket with nothing in its input
  // buffer receives into an area of the caller and hands that to its
  // reader, two copies less than through the input buffer and read chunk.
  bool ReadsFromSocket();
  // One receive into the caller's area (its thread's receive area),
  // waiting up to AWaitMS (below 0: for ever); returns as
  // TIdIOHandler::ReceiveInto. Read areas left from the handshake or an
  // earlier buffered read are given back first.
  ptrdiff_t ReceiveChunk(uint8_t* AArea, size_t ALength, int AWaitMS);
  // The wait of ReceiveChunk without its receive, for a caller that has no
  // area to lend while the connection sleeps: gives back the same read
  // areas, then waits up to AWaitMS for input (true when a receive will not
  // wait, as TIdIOHandler::WaitForInput).
  bool AwaitChunk(int AWaitMS);
  // Reads the frames in bytes ReceiveChunk received.
  void ReadReceivedChunk(std::span<const uint8_t> ABytes, bool AMustBeMasked);

  int32_t TransportBytesAvailable() override;
  void ReadTransportBytes(TBytes& ABuffer, int32_t ACount) override;
  void WriteTransportBytes(const TBytes& ABuffer) override;
  void WriteTransportLine(const std::string& AText) override;
  void BeginTransportBuffer() override;
  void FlushTransportBuffer() override;
  void EndTransportBuffer() override;

  void WriteTextFrame(const std::string& AText, TOpcode AOpCode, bool AMoreFragments) override;
  void WriteStreamFrame(TStream& AStream, TOpcode AOpCode, bool AMoreFragments) override;
  void WriteFragmentedText(const std::string& AText, TOpcode AOpCode, bool AContinuing,
                           int32_t ASize) override;
  void WriteFragmentedStream(TStream& AStream, TOpcode AOpCode, bool AContinuing,
                             int32_t ASize) override;

  void WriteHTTPResponseStream(std::unique_ptr<TStream> AStream, const std::string& AContentType,
                               int32_t AStreamID, const TStrings* AHeaders) override;
  void WriteHTTPStatus(int32_t AStatusCode, const std::string& AText,
                       const TStrings* AHeaders) override;
  void WriteHTTPRedirect(const std::string& ALocation, const TStrings* AHeaders) override;

  // Traffic log hooks: decoded frames for the log intercept of the TCP
  // connection, and the client log's raw bytes held back while a frame is
  // written.
  void LogReceivedFrame(TOpcode AOpCode, TMemoryStream& AStream) override;
  bool LogsReceivedFrames() override { return LogIntercept() != nullptr; }
  void LogSentTextFrame(TOpcode AOpCode, const std::string& AText, bool AFragment) override;
  void LogSentStreamFrame(TOpcode AOpCode, TStream& AStream, bool AFragment) override;
  virtual void ResetLogSentData();
  virtual void SetLogSentData();

 protected:
  void WaitTransportData() override;
  void AfterReadData() override {}
  void DrainTransportAfterGoAway(int32_t AMilliseconds) override;
  bool WriteTransportParts(std::span<const uint8_t> AHead,
                           std::span<const uint8_t> APayload) override {
    return WriteWireFrameParts(AHead, APayload);
  }
  bool TransportOutputAboveMark() override {
    return FTCPConnection && FTCPConnection->IOHandler &&
           FTCPConnection->IOHandler->OutputAboveMark();
  }
  void SetTransportDrainHook(size_t AMark, std::function<void()> AHook) override {
    if (FTCPConnection && FTCPConnection->IOHandler)
      FTCPConnection->IOHandler->SetDrainHook(AMark, std::move(AHook));
  }
  // Without intercepts (which see whole frames and the traffic log) the
  // two parts go to the socket together.
  bool WriteWireFrameParts(std::span<const uint8_t> AHead,
                           std::span<const uint8_t> APayload) override;

 private:
  // Gives back the read areas the straight road does not need (ReceiveChunk, AwaitChunk).
  void GiveBackReadAreas(TIdIOHandler& AIO);
  // The stream an HTTP/2 answer goes on: AStreamID, else the stream of the
  // request being served; raises when there is none.
  int32_t HTTP2AnswerStream(int32_t AStreamID);
  void WriteHTTPLines(const std::string& AHead, const TStrings* AHeaders, const std::string& ATail,
                      TStream* ABody);
  void ReadAddresses();
  TIdConnectionIntercept* LogIntercept() const;

  std::shared_ptr<TIdTCPConnection> FTCPConnection;  // set before sharing, not changed after
  std::mutex FAddrLock;                              // guards the cached addresses
  std::string FIP, FLocalIP;
  int32_t FPort = 0, FLocalPort = 0;
  TwsIPVersion FIPVersion = ipV4;
  bool FIPVersionKnown = false;
};

}  // namespace kzt
