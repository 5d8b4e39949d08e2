// HTTP/2 framing (RFC 7540): the framing engine of one direction of a
// connection (kztHTTP2_Frame.cpp). The ten frame types are in
// kztHTTP2_Frame_Types.h, the stream table and flow control in
// kztHTTP2_Frame_Streams.h; this header includes both.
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
#include <functional>
#include <memory>
#include <string>

#include "core/kztHTTP2_Classes.h"
#include "core/kztHTTP2_Frame_Streams.h"
#include "core/kztHTTP2_Frame_Types.h"
#include "core/kztHTTP2_HPACK.h"
#include "core/kztHTTP2_Types.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

class TkztHTTP2_Frame;

using TkztHTTP2WriteBytesEvent = std::function<void(TkztHTTP2_Frame* Sender, const TBytes& aBytes)>;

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
  // A frame object for a HEADERS frame: the spare one when nothing else
  // holds it, else a new one.
  std::shared_ptr<TkztHTTP2_Frame_Headers> TakeHeadersFrame();
  void ReadHeaders(std::shared_ptr<TkztHTTP2_Frame_Headers> AFrame);
  void ReadPushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise> AFrame);
  void ReadContinuation(std::unique_ptr<TkztHTTP2_Frame_Continuation> AFrame);
  void StartHeaderBlock(std::shared_ptr<TkztHTTP2_Frame_HPACK_Base> AFrame, const TBytes& AFragment,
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
  TBytes FPayloadRoom;     // the room of the last frame's payload copy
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
  std::shared_ptr<TkztHTTP2_Frame_HPACK_Base> FBlockFrame;
  // The frame object of a request already raised, for the next HEADERS frame.
  std::shared_ptr<TkztHTTP2_Frame_Headers> FSpareHeaders;
  TBytes FBlock;
  size_t FBlockSize = 0;  // counted against MaxHeaderBlockSize
};

}  // namespace kzt
