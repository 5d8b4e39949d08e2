// HTTP/2 framing (RFC 7540): the ten frame types (kztHTTP2_Frame_Types.cpp),
// the framing engine of one direction of a connection (this unit's own
// source), its stream table and flow control (kztHTTP2_Frame_Streams.cpp).
// No I/O: bytes come in through ReadBytes and leave through OnWriteBytes.
//
// A read engine cuts the bytes it is given into frames, checks every header
// and payload, gathers header blocks and request bodies per stream, keeps the
// stream table and answers received DATA with WINDOW_UPDATE frames as the
// data is delivered. A write engine owns the frame objects the connection
// writes through, the HPACK encoder, the counter of new stream identifiers
// and the DATA send queue, which releases DATA as the peer's windows allow.
//
// Violations raise TkztHTTP2Exception. With h2errGO_AWAY the connection is
// done; with h2errRST_STREAM only that stream is: the reader already stands
// at the next frame boundary, so the owner answers with RST_STREAM and calls
// ReadBytes again (an empty call is enough) to go on with the buffered bytes.
//
// Memory is bounded by settable limits: MaxFrameSize per frame,
// MaxHeaderBlockSize per header block (HEADERS plus its CONTINUATION frames,
// each frame also counting its 9-byte header), MaxIdleStreams for streams
// announced only by PRIORITY, MaxBufferedBodySize for the request bodies held
// whole, MaxConcurrentStreams for open streams, and the HPACK limits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/kztHTTP2_Classes.h"
#include "core/kztHTTP2_HPACK.h"
#include "core/kztHTTP2_Types.h"
#include "core/kztWebSocket_Classes_SyncObjs.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

class TkztHTTP2_Frame;

using TkztHTTP2WriteBytesEvent = std::function<void(TkztHTTP2_Frame* Sender, const TBytes& aBytes)>;

// ---- Stream identifiers ----------------------------------------------------------

class TkztHTTP2_StreamIdentifierCounter {
 public:
  explicit TkztHTTP2_StreamIdentifierCounter(Th2FrameRole AFrameRole) : FFrameRole(AFrameRole) {}
  // Write roles count 1, 3, 5, ...; read roles 2, 4, 6, ... (promised streams).
  int32_t GetNewIdentifier();
  int32_t LastStreamIdentifier = 0;

 private:
  Th2FrameRole FFrameRole;
};

// ---- Frame types -------------------------------------------------------------------

class TkztHTTP2_Frame_Base {
 public:
  explicit TkztHTTP2_Frame_Base(Th2FrameRole AFrameRole) : FFrameRole(AFrameRole) {}
  virtual ~TkztHTTP2_Frame_Base() = default;
  TkztHTTP2_Frame_Base(const TkztHTTP2_Frame_Base&) = delete;
  TkztHTTP2_Frame_Base& operator=(const TkztHTTP2_Frame_Base&) = delete;

  virtual Th2FrameType FrameType() const = 0;
  // From a frame of the same class copies what the class table says; the
  // base copies the stream identifier and the length.
  virtual void Assign(const TkztHTTP2_Frame_Base& ASource);

  void Clear() { DoClear(); }
  void ClearFlags() { DoClearFlags(); }
  void ReadFlags(uint8_t AByte) {
    ClearFlags();
    DoReadFlags(AByte);
  }
  // Validates, then parses.
  void ReadPayload(const TBytes& ABytes) {
    Clear();
    DoReadPayload(ABytes);
  }
  void WriteBytes() { DoWriteBytes(); }

  // Sends APayload from the payload position in frames of at most 16384
  // bytes, and at most AAllowance bytes when it is above 0 (with 0, exactly
  // one frame). The last frame of the payload carries ALastFlags, the others
  // AOtherFlags. Every frame goes out in one call of the write sink. Returns
  // the payload bytes not yet sent.
  int64_t WriteFrame(Th2FrameType AType, uint8_t ALastFlags, uint8_t AOtherFlags,
                     int32_t AStreamIdentifier, const TBytes& APayload, int64_t AAllowance);

  Th2FrameRole GetFrameRole() const { return FFrameRole; }

  int32_t FrameLength = 0;
  int32_t StreamIdentifier = 0;
  TkztHTTP2_StreamIdentifierCounter* StreamIdentifierCounter = nullptr;  // not owned
  std::function<void(const TBytes&)> WriteSink;

 protected:
  virtual void DoClearFlags() {}
  virtual void DoClear() {}
  virtual void DoReadFlags(uint8_t) {}
  virtual void DoReadPayload(const TBytes& ABytes) { DoValidatePayload(ABytes); }
  virtual void DoValidatePayload(const TBytes&) {}
  virtual void DoWriteBytes() {}

  int64_t FPayloadPosition = 0;  // the next payload byte WriteFrame sends

 private:
  Th2FrameRole FFrameRole;
};

// Where a queued DATA frame's payload comes from when it is not Data: read
// in pieces as the peer's windows open, so a large body is never held whole.
class TkztHTTP2_DataSource {
 public:
  virtual ~TkztHTTP2_DataSource() = default;
  // The bytes still to come.
  virtual int64_t Remaining() const = 0;
  // The next bytes, at most AMax of them: a view of the source's own memory,
  // or of AScratch after reading into it. Empty only when the source ended
  // (early when Remaining() is still above 0).
  virtual std::span<const uint8_t> Next(size_t AMax, TBytes& AScratch) = 0;
};

// A text taken over whole (an answer made in memory).
class TkztHTTP2_TextSource : public TkztHTTP2_DataSource {
 public:
  explicit TkztHTTP2_TextSource(std::string AText) : FText(std::move(AText)) {}
  int64_t Remaining() const override { return static_cast<int64_t>(FText.size() - FPosition); }
  std::span<const uint8_t> Next(size_t AMax, TBytes& AScratch) override;

 private:
  std::string FText;
  size_t FPosition = 0;
};

// A stream taken over, read from its position to its end (a file is read
// from disk a piece at a time).
class TkztHTTP2_StreamSource : public TkztHTTP2_DataSource {
 public:
  explicit TkztHTTP2_StreamSource(std::unique_ptr<TStream> AStream);
  int64_t Remaining() const override { return FRemaining; }
  std::span<const uint8_t> Next(size_t AMax, TBytes& AScratch) override;

 private:
  std::unique_ptr<TStream> FStream;
  int64_t FRemaining = 0;
};

using TkztHTTP2WritePartsEvent =
    std::function<void(std::span<const uint8_t> AHead, std::span<const uint8_t> APayload)>;

class TkztHTTP2_Frame_Data : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftDATA; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;

  // Sends the queued body: at most AAllowance bytes (0: one frame). Returns
  // the bytes still unsent; ASent gets the bytes sent by this call.
  int64_t WriteDataFrame(int64_t AAllowance, int64_t& ASent);
  // Data becomes the stream's whole content and EndStream True; null empties Data.
  void SetStream(TStream* AStream);
  std::string DataString() const { return std::string(Data.begin(), Data.end()); }
  int64_t Remaining() const;

  // Moves what the frame carries (Data, Source, flags, sinks) into this one,
  // leaving AFrame without a payload: how the send queue takes a frame.
  void TakeFrom(TkztHTTP2_Frame_Data& AFrame);

  TBytes Data;
  // When set, the payload instead of Data (written frames only, unpadded).
  std::unique_ptr<TkztHTTP2_DataSource> Source;
  bool EndStream = false;
  bool Padded = false;
  int32_t PadLength = 0;
  int32_t StreamIdentifierRequest = 0;
  std::function<void(TkztHTTP2_Frame_Data&)> QueueSink;  // the engine's DoWriteDataFrame
  // When set, each frame leaves as its 9-byte head and a view of its payload
  // (no frame buffer is built); otherwise through WriteSink.
  TkztHTTP2WritePartsEvent PartsSink;

 protected:
  void DoClear() override;
  void DoClearFlags() override { EndStream = Padded = false; }
  void DoReadFlags(uint8_t AByte) override;
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;

 private:
  // Unpadded frames go straight from Data or Source; FScratch takes what a
  // source reads.
  int64_t WriteUnpadded(int64_t AAllowance, int64_t& ASent);

  TBytes FPayload;  // wire payload of a padded frame, built on its first write
  bool FPayloadBuilt = false;
  TBytes FScratch;
};

// Base of HEADERS and PUSH_PROMISE: the HPACK context they code blocks with.
class TkztHTTP2_Frame_HPACK_Base : public TkztHTTP2_Frame_Base {
 public:
  TkztHTTP2_Frame_HPACK_Base(TkztHTTP2_HPACK* AHPACK,
                             TkztHTTP2_StreamIdentifierCounter* AStreamIdentifierCounter,
                             Th2FrameRole AFrameRole)
      : TkztHTTP2_Frame_Base(AFrameRole), FHPACK(AHPACK) {
    StreamIdentifierCounter = AStreamIdentifierCounter;
  }
  int32_t GetNewStreamIdentifier();
  // Lines "name: value" to a header block.
  TBytes EncodeHeaderList(const TStrings& AHeaders);
  TkztHTTP2_HPACK* GetHPACK() const { return FHPACK; }
  void SetHPACK(TkztHTTP2_HPACK* AHPACK) { FHPACK = AHPACK; }

  // name=value lines once decoded (written frames: "name: value" lines).
  TStringList Headers;
  int32_t NewStreamIdentifier = 0;

 protected:
  // Writes a header block as one frame of AType, then CONTINUATION frames
  // when it is longer than 16384 bytes; END_HEADERS goes on the last frame.
  void WriteHeaderBlock(Th2FrameType AType, uint8_t AFirstFlags, const TBytes& APrefix,
                        const TBytes& ABlock);

  TkztHTTP2_HPACK* FHPACK;  // the engine's, not owned
  // The frames of the last block written, kept for the next one.
  TBytes FOut;
};

class TkztHTTP2_Frame_Headers : public TkztHTTP2_Frame_HPACK_Base {
 public:
  using TkztHTTP2_Frame_HPACK_Base::TkztHTTP2_Frame_HPACK_Base;
  Th2FrameType FrameType() const override { return h2ftHEADERS; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;

  // The header block fragment of a received frame, without padding and
  // priority fields (set by the payload reader).
  TBytes BlockFragment;
  // Decodes ABlock into Headers and runs the header checks of the role.
  void DecodeBlock(const TBytes& ABlock);

  // An answer's field, sent instead of the lines of Headers when there is
  // any: the name is lower-cased, CR, LF and NUL leave the value, which is
  // trimmed; Clear drops them. The fields' strings and the block keep their
  // room for the next answer.
  void AddField(std::string_view AName, std::string_view AValue);
  size_t FieldCount() const { return FFieldCount; }
  const TkztHTTP2_TableEntry& Field(size_t AIndex) const { return FFields.at(AIndex); }

  int32_t GetStatus() const;
  std::string GetLocation() const { return Headers.Values("location"); }
  std::string GetMethod() const { return Headers.Values(":method"); }
  std::string GetContentType() const { return Headers.Values("content-type"); }
  std::string GetCharset() const;
  int64_t GetContentLength() const;

  bool EndHeaders = false;
  bool EndStream = false;
  bool Padded = false;
  bool Priority = false;
  int32_t PadLength = 0;
  int32_t StreamDependency = 0;
  int32_t Weight = 0;

 protected:
  void DoClear() override;
  void DoClearFlags() override { EndHeaders = EndStream = Padded = Priority = false; }

 private:
  std::vector<TkztHTTP2_TableEntry> FFields;  // the first FFieldCount are in use
  size_t FFieldCount = 0;
  TBytes FBlock;
  void DoReadFlags(uint8_t AByte) override;
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

class TkztHTTP2_Frame_Priority : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPRIORITY; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  int32_t StreamDependency = 0;  // exclusive bit included
  int32_t Weight = 0;

 protected:
  void DoClear() override { StreamDependency = Weight = 0; }
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
};

class TkztHTTP2_Frame_RSTStream : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  int32_t ErrorCode = 0;

 protected:
  void DoClear() override { ErrorCode = 0; }
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

// SETTINGS: a received frame changes only the settings it carries.
class TkztHTTP2_Frame_Settings : public TkztHTTP2_Frame_Base {
 public:
  explicit TkztHTTP2_Frame_Settings(Th2FrameRole AFrameRole) : TkztHTTP2_Frame_Base(AFrameRole) {
    SetDefaults();
  }
  Th2FrameType FrameType() const override { return h2ftSETTINGS; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  void SetDefaults();

  bool ACK = false;
  bool EnableConnectProtocol = false;
  bool EnablePush = true;
  int32_t HeaderTableSize = 4096;
  int32_t InitialWindowSize = 65535;
  int32_t MaxConcurrentStreams = kztHTTP2MaxInt31;
  int32_t MaxFrameSize = 16384;
  int32_t MaxHeaderListSize = kztHTTP2MaxInt31;

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoReadFlags(uint8_t AByte) override { ACK = (AByte & 0x1) != 0; }
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

class TkztHTTP2_Frame_PushPromise : public TkztHTTP2_Frame_HPACK_Base {
 public:
  using TkztHTTP2_Frame_HPACK_Base::TkztHTTP2_Frame_HPACK_Base;
  Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  void DecodeBlock(const TBytes& ABlock);

  std::string GetURL() const { return Headers.Values(":path"); }
  // The method whose text equals ":method" exactly; h2meHead when none does.
  Th2Methods GetMethod() const;

  TBytes BlockFragment;
  bool EndHeaders = false;
  bool Padded = false;
  int32_t PadLength = 0;
  int32_t PromisedStreamid = 0;
  std::function<void(int32_t& PushPromisedId)> OnRequestPromisedStreamId;

 protected:
  void DoClear() override;
  void DoClearFlags() override { EndHeaders = Padded = false; }
  void DoReadFlags(uint8_t AByte) override;
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

class TkztHTTP2_Frame_Ping : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPING; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  // Copies the first 8 bytes of AValue (zeros beyond its end).
  void SetPayLoad(const TBytes& AValue);
  bool ACK = false;
  TBytes PayLoad = TBytes(8, 0);

 protected:
  void DoClear() override { PayLoad.assign(8, 0); }
  void DoClearFlags() override { ACK = false; }
  void DoReadFlags(uint8_t AByte) override { ACK = (AByte & 0x1) != 0; }
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

class TkztHTTP2_Frame_GoAway : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftGOAWAY; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  std::string AdditionalDebugData;
  int32_t ErrorCode = 0;
  int32_t LastStreamid = 0;

 protected:
  void DoClear() override;
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

class TkztHTTP2_Frame_WindowUpdate : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  int32_t WindowSizeIncrement = 0;

 protected:
  void DoClear() override { WindowSizeIncrement = 0; }
  void DoValidatePayload(const TBytes& ABytes) override;
  void DoReadPayload(const TBytes& ABytes) override;
  void DoWriteBytes() override;
};

class TkztHTTP2_Frame_Continuation : public TkztHTTP2_Frame_Base {
 public:
  using TkztHTTP2_Frame_Base::TkztHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;
  bool EndHeaders = false;
  TBytes PayLoad;

 protected:
  void DoClear() override { PayLoad.clear(); }
  void DoClearFlags() override { EndHeaders = false; }
  void DoReadFlags(uint8_t AByte) override { EndHeaders = (AByte & 0x4) != 0; }
  void DoReadPayload(const TBytes& ABytes) override;
};

// ---- Streams -------------------------------------------------------------------------

// One stream of a read engine's table.
class TkztHTTP2_StreamResponse {
 public:
  explicit TkztHTTP2_StreamResponse(int32_t AStreamIdentifier)
      : StreamIdentifier(AStreamIdentifier) {}
  TkztHTTP2Request& GetRequest();
  // The header lines of the stream's HEADERS frame (empty before it).
  const TStrings& GetHeaders() const;

  std::unique_ptr<TkztHTTP2Request> Request;
  std::shared_ptr<TkztHTTP2_Frame_Data> Frame_Data;  // the body, once complete
  std::shared_ptr<TkztHTTP2_Frame_Headers> Frame_Headers;
  std::shared_ptr<TkztHTTP2_Frame_PushPromise> Frame_PushPromise;
  int32_t StreamIdentifier;
  Th2StreamState StreamState = h2ssIdle;
  TStream* Post_Stream = nullptr;  // the application's, not owned
  // Receive side: the window the peer may still fill, the delivered bytes not
  // granted back yet, the body bytes received and the body held whole.
  int64_t RecvWindow = 65535;
  int64_t RecvConsumed = 0;
  int64_t BodyLength = 0;
  TBytes Body;
};

// A read engine's streams by identifier. Closed streams leave the table.
class TkztHTTP2_StreamResponses {
 public:
  TkztHTTP2_StreamResponse* GetStream(int32_t AStreamIdentifier);
  // Returns the stream, made in AState when absent.
  TkztHTTP2_StreamResponse* AddStream(int32_t AStreamIdentifier, Th2StreamState AState);
  void SetState(TkztHTTP2_StreamResponse& AStream, Th2StreamState AState);
  bool DeleteStream(int32_t AStreamIdentifier);
  // Streams open or half-closed.
  int ConcurrentStreams() const { return FConcurrent; }
  int IdleStreams() const { return FIdle; }
  int Count() const { return static_cast<int>(FStreams.size()); }
  int64_t BufferedBodyBytes = 0;  // the sum of the streams' Body sizes

 private:
  static bool Active(Th2StreamState S) {
    return S == h2ssOpen || S == h2ssHalfClosedLocal || S == h2ssHalfClosedRemote;
  }
  void Count(Th2StreamState AState, int ADelta);

  std::unordered_map<int32_t, std::unique_ptr<TkztHTTP2_StreamResponse>> FStreams;
  int FConcurrent = 0;
  int FIdle = 0;
};

// The DATA send queue with the peer's windows: one per stream and the
// connection's. Frames of one stream leave in order; a stream whose window is
// shut holds back only its own frames.
class TkztHTTP2_Write_Data_Frames {
 public:
  // Queues AFrame's payload (taken over: AFrame is left empty; it writes
  // through AFrame's sinks), then sends what the windows allow.
  void AddFrame(TkztHTTP2_Frame_Data& AFrame);
  // Raised (with the queue's lock held) when the last frame of a stream,
  // the one with END_STREAM, has left: however many frames it took.
  std::function<void(int32_t AStreamIdentifier)> OnStreamEnd;
  // Sends what the windows allow.
  void WriteFrames();
  // A WINDOW_UPDATE from the peer: stream 0 grows the connection window,
  // another stream only its own. Past 2^31-1: FLOW_CONTROL_ERROR (GOAWAY for
  // the connection, RST_STREAM for a stream).
  void DoWindowUpdate(int32_t AStreamIdentifier, int32_t AIncrement);
  // The peer's SETTINGS_INITIAL_WINDOW_SIZE: every stream window moves by the
  // difference (and may go below 0).
  void SetInitialWindowSize(int32_t AValue);
  int32_t GetInitialWindowSize();
  int64_t GetConnectionWindowSize();
  // The send window of a stream (the initial size for a stream not seen yet).
  int64_t GetStreamWindowSize(int32_t AStreamIdentifier);
  // Drops the stream's queued DATA and its window (RST_STREAM received, or
  // the stream closed).
  void DeleteStreamFrames(int32_t AStreamIdentifier);
  int Count();

 private:
  struct TItem {
    int32_t StreamIdentifier;
    std::unique_ptr<TkztHTTP2_Frame_Data> Frame;
  };
  int64_t& StreamWindow(int32_t AStreamIdentifier);  // caller holds FLock

  // Held while frames are written, so that the frames of one stream leave in
  // order whichever thread releases them; the sink is the connection's
  // transport write, never an application handler.
  TkztCriticalSection FLock;
  std::deque<TItem> FItems;                             // guarded by FLock
  std::unordered_map<int32_t, int64_t> FStreamWindows;  // guarded by FLock
  int64_t FConnectionWindowSize = 65535;                // guarded by FLock
  int32_t FInitialWindowSize = 65535;                   // guarded by FLock
};

// ---- Framing engine -------------------------------------------------------------------

enum TkztHTTP2ReadState { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

struct TkztHTTP2_Frame_Record {
  Th2FrameType FrameType = h2ftUNKNOWN;
  int32_t StreamIdentifier = 0;
  bool EndHeaders = false;
};

class TkztHTTP2_Frame {
 public:
  explicit TkztHTTP2_Frame(Th2FrameRole AFrameRole = h2frServerRead);
  ~TkztHTTP2_Frame();
  TkztHTTP2_Frame(const TkztHTTP2_Frame&) = delete;
  TkztHTTP2_Frame& operator=(const TkztHTTP2_Frame&) = delete;

  // ---- Reading ----
  // Appends the bytes and handles every whole frame buffered.
  void ReadBytes(const TBytes& aBytes);
  void ReadBytes(const uint8_t* aData, size_t aSize);

  // ---- Writing ----
  // Writes the frame object of FrameType when it is HEADERS, RST_STREAM, PING
  // or GOAWAY.
  void WriteBytes();
  void SetWriteDataFramesInitialWindowSize(int32_t aValue);
  void SetWriteDataFramesWindowSize(int32_t aStreamIdentifier, int32_t aWindowSizeIncrement);
  void DeleteWriteDataFrames(int32_t aStreamIdentifier);

  // ---- Streams ----
  // A stream the connection promised (server push): reserved, so the peer may
  // send it only PRIORITY, WINDOW_UPDATE and RST_STREAM.
  TkztHTTP2_StreamResponse* AddStreamRequest(int32_t aStreamIdentifier,
                                             const TkztHTTP2Request& aRequest);
  TkztHTTP2_StreamResponse* GetStreamResponse(int32_t aStreamIdentifier);
  void DeleteStreamRequest(int32_t aStreamIdentifier);
  // The connection sent END_STREAM on the stream: a stream the peer ended
  // too is closed and leaves the table.
  void DoStreamEndSent(int32_t aStreamIdentifier);
  void AddClosedStream(int32_t aStreamIdentifier) { FClosedStream = aStreamIdentifier; }
  bool IsClosedStream(int32_t aStreamIdentifier) const {
    return aStreamIdentifier == FClosedStream;
  }

  // ---- Sub-objects (made on first use) ----
  TkztHTTP2_StreamIdentifierCounter& StreamIdentifierCounter();
  TkztHTTP2_HPACK& HPACK();
  TkztHTTP2_StreamResponses& Streams();
  TkztHTTP2_Write_Data_Frames& WriteDataFrames();
  TkztHTTP2_Frame_Data& Frame_Data();
  TkztHTTP2_Frame_Headers& Frame_Headers();
  TkztHTTP2_Frame_Priority& Frame_Priority();
  TkztHTTP2_Frame_RSTStream& Frame_RSTStream();
  TkztHTTP2_Frame_Settings& Frame_Settings();
  TkztHTTP2_Frame_PushPromise& Frame_PushPromise();
  TkztHTTP2_Frame_Ping& Frame_Ping();
  TkztHTTP2_Frame_GoAway& Frame_GoAway();
  TkztHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();
  TkztHTTP2_Frame_Continuation& Frame_Continuation();

  // ---- State ----
  Th2FrameType GetFrameType() const { return FFrameType; }
  int32_t GetFrameLength() const { return FFrameLength; }
  int32_t GetStreamIdentifier() const { return FStreamIdentifier; }
  TkztHTTP2ReadState GetReadState() const { return FReadState; }
  int32_t GetMinFrameSize() const { return 16384; }
  int32_t GetLastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }
  const TkztHTTP2_Frame_Record& GetLastFrame() const { return FLastFrame; }
  // The connection's receive window: what the peer may still send.
  int64_t GetReadWindowSize() const { return FReadWindowSize; }
  size_t GetBufferedBytes() const { return FReadBuffer.size() - FReadOffset; }

  Th2FrameRole FrameRole;
  int32_t MaxFrameSize = 16384;
  int32_t MaxConcurrentStreams = kztHTTP2MaxInt31;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // Our SETTINGS_INITIAL_WINDOW_SIZE: the receive window of every stream
  // and, at the start, of the connection.
  int32_t ReadInitialWindowSize = 65535;
  int32_t MaxHeaderBlockSize = 65536;
  int32_t MaxIdleStreams = 100;
  int64_t MaxBufferedBodySize = 32 * 1024 * 1024;

  // ---- Events ----
  TkztHTTP2WriteBytesEvent OnWriteBytes;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_Data&)> OnReadFrameData;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_Headers&)> OnReadFrameHeaders;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_Priority&)> OnReadFramePriority;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_RSTStream&)> OnReadFrameRSTStream;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_Settings&)> OnReadFrameSettings;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_PushPromise&)> OnReadFramePushPromise;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_Ping&)> OnReadFramePing;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_GoAway&)> OnReadFrameGoAway;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_WindowUpdate&)> OnReadFrameWindowUpdate;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_Frame_Continuation&)> OnReadFrameContinuation;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_StreamResponse&)> OnReadStreamResponse;
  std::function<void(TkztHTTP2_Frame*, TkztHTTP2_StreamResponse&, const TBytes&)>
      OnReadStreamResponseFragment;
  std::function<void(TkztHTTP2_Frame*, const TStrings& aHeaders, TStream*& Stream)>
      OnReadCreatePostStream;
  std::function<void(TkztHTTP2_Frame*, const TStrings& aHeaders, TStream* aStream)>
      OnReadDonePostStream;

  void DoWriteBytes(const TBytes& aBytes);
  void DoWriteDataFrame(TkztHTTP2_Frame_Data& aFrame);

 private:
  bool ProcessReadBuffer();
  void ReadFrameHeader(const uint8_t* AHeader);
  void ReadFramePayload(const TBytes& APayload);
  void CheckStreamIdentifier();
  void CheckSequence(bool AEndHeaders);
  std::unique_ptr<TkztHTTP2_Frame_Base> NewFrame(Th2FrameType AType);
  void AttachSinks(TkztHTTP2_Frame_Base& AFrame);

  void ReadData(std::unique_ptr<TkztHTTP2_Frame_Data> AFrame, int32_t APayloadLength);
  void ReadHeaders(std::unique_ptr<TkztHTTP2_Frame_Headers> AFrame);
  void ReadPushPromise(std::unique_ptr<TkztHTTP2_Frame_PushPromise> AFrame);
  void ReadContinuation(std::unique_ptr<TkztHTTP2_Frame_Continuation> AFrame);
  void StartHeaderBlock(std::unique_ptr<TkztHTTP2_Frame_HPACK_Base> AFrame, const TBytes& AFragment,
                        bool AEndHeaders);
  void AddHeaderBlockBytes(size_t ABytes);
  void CompleteHeaders(std::shared_ptr<TkztHTTP2_Frame_Headers> AFrame, const TBytes& ABlock);
  void CompletePushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise> AFrame,
                           const TBytes& ABlock);
  void ReadPriority(std::unique_ptr<TkztHTTP2_Frame_Priority> AFrame);
  void ReadRSTStream(std::unique_ptr<TkztHTTP2_Frame_RSTStream> AFrame);
  void ReadWindowUpdate(std::unique_ptr<TkztHTTP2_Frame_WindowUpdate> AFrame);
  void ReadSettings(std::unique_ptr<TkztHTTP2_Frame_Settings> AFrame);

  // Whether an identifier the table does not hold was used before (closed)
  // rather than never (idle).
  bool IsPastStream(int32_t AStreamIdentifier) const;
  bool IsPeerInitiated(int32_t AStreamIdentifier) const;
  // A client's own streams are opened by its write side: its read engine
  // learns of them only from the responses.
  bool IsOwnClientStream(int32_t AStreamIdentifier) const {
    return FrameRole == h2frClientRead && (AStreamIdentifier & 1) != 0;
  }
  void DoReadStreamResponse(TkztHTTP2_StreamResponse& AStream);
  void CheckContentLength(TkztHTTP2_StreamResponse& AStream);
  void GrantWindow(int32_t AStreamIdentifier, int64_t& AConsumed, int64_t& AWindow);
  void CloseStream(TkztHTTP2_StreamResponse& AStream);

  std::unique_ptr<TkztHTTP2_StreamIdentifierCounter> FStreamIdentifierCounter;
  std::unique_ptr<TkztHTTP2_HPACK> FHPACK;
  std::unique_ptr<TkztHTTP2_StreamResponses> FStreams;
  std::unique_ptr<TkztHTTP2_Write_Data_Frames> FWriteDataFrames;
  std::unique_ptr<TkztHTTP2_Frame_Data> FFrame_Data;
  std::unique_ptr<TkztHTTP2_Frame_Headers> FFrame_Headers;
  std::unique_ptr<TkztHTTP2_Frame_Priority> FFrame_Priority;
  std::unique_ptr<TkztHTTP2_Frame_RSTStream> FFrame_RSTStream;
  std::unique_ptr<TkztHTTP2_Frame_Settings> FFrame_Settings;
  std::unique_ptr<TkztHTTP2_Frame_PushPromise> FFrame_PushPromise;
  std::unique_ptr<TkztHTTP2_Frame_Ping> FFrame_Ping;
  std::unique_ptr<TkztHTTP2_Frame_GoAway> FFrame_GoAway;
  std::unique_ptr<TkztHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;
  std::unique_ptr<TkztHTTP2_Frame_Continuation> FFrame_Continuation;

  TBytes FReadBuffer;
  size_t FReadOffset = 0;  // bytes of FReadBuffer already consumed
  TkztHTTP2ReadState FReadState = h2rsHeader;
  Th2FrameType FFrameType = h2ftUNKNOWN;
  int32_t FFrameLength = 0;
  int32_t FStreamIdentifier = 0;
  uint8_t FFlags = 0;
  TkztHTTP2_Frame_Record FLastFrame;
  int32_t FLastStreamIdentifierRecv = 0;  // highest stream the peer opened
  int32_t FLastPromisedStream = 0;        // highest pushed stream, either side
  int32_t FClosedStream = 0;
  int64_t FReadWindowSize = 65535;
  int64_t FReadConsumed = 0;  // delivered connection bytes not granted back yet

  // The open header block (HEADERS or PUSH_PROMISE awaiting CONTINUATION).
  std::unique_ptr<TkztHTTP2_Frame_HPACK_Base> FBlockFrame;
  TBytes FBlock;
  size_t FBlockSize = 0;  // counted against MaxHeaderBlockSize
};

}  // namespace kzt
