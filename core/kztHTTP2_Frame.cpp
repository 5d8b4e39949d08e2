/*
 * Runs one side of an HTTP/2 connection: incoming bytes are cut into frames, checked against the
 * protocol and turned into stream states and events. ReadBytes appends to a buffer,
 * ProcessReadBuffer takes a 9-byte header and then its payload, and ReadFramePayload passes the
 * decoded frame to the handler for its type. The handlers share the stream table, the HPACK
 * decoder, the receive windows and the record of the last frame, which ties CONTINUATION to its
 * header block. Event handlers may drop streams, so a stream is looked up again by its id after an
 * event before it is used. Outgoing frames reach OnWriteBytes through sinks, while DATA goes to a
 * separate writer object.
 */
#include "core/kztHTTP2_Frame.h"
#include "core/kztHTTP2_Frame_Errors.h"

#include <algorithm>
#include <cstring>

#include "core/kztHTTP2_Helpers.h"

namespace kzt {

using namespace h2frame;

namespace {

// The END_HEADERS bit of the flags byte: flags 0x5 on a HEADERS frame have it set, flags 0x1
// (END_STREAM alone) do not.
constexpr uint8_t kEndHeaders = 0x4;
// The most a payload's room keeps between frames.
constexpr size_t kKeptPayloadBytes = 16384 + 256;

}  // namespace

// ---- Engine: sub-objects ------------------------------------------------------------------

TkztHTTP2_Frame::TkztHTTP2_Frame(Th2FrameRole AFrameRole) : FrameRole(AFrameRole) {}
TkztHTTP2_Frame::~TkztHTTP2_Frame() = default;

// Created on first use, like the other sub-objects below, with the role this engine was
// constructed with.
TkztHTTP2_StreamIdentifierCounter& TkztHTTP2_Frame::StreamIdentifierCounter() {
  if (!FStreamIdentifierCounter)
    FStreamIdentifierCounter = std::make_unique<TkztHTTP2_StreamIdentifierCounter>(FrameRole);
  return *FStreamIdentifierCounter;
}
// One HPACK object serves the whole connection. Its dynamic table carries over from block to
// block, so HEADERS and PUSH_PROMISE frames must share it instead of having their own.
TkztHTTP2_HPACK& TkztHTTP2_Frame::HPACK() {
  if (!FHPACK) FHPACK = std::make_unique<TkztHTTP2_HPACK>();
  return *FHPACK;
}
TkztHTTP2_StreamResponses& TkztHTTP2_Frame::Streams() {
  if (!FStreams) FStreams = std::make_unique<TkztHTTP2_StreamResponses>();
  return *FStreams;
}
TkztHTTP2_Write_Data_Frames& TkztHTTP2_Frame::WriteDataFrames() {
  if (!FWriteDataFrames) FWriteDataFrames = std::make_unique<TkztHTTP2_Write_Data_Frames>();
  return *FWriteDataFrames;
}

// The sinks capture this engine by pointer, so a frame that still writes must not outlive it. DATA
// frames get a second sink, which leads to the DATA writer instead of straight to OnWriteBytes.
void TkztHTTP2_Frame::AttachSinks(TkztHTTP2_Frame_Base& AFrame) {
  AFrame.WriteSink = [this](const TBytes& B) { DoWriteBytes(B); };
  if (auto* D = dynamic_cast<TkztHTTP2_Frame_Data*>(&AFrame))
    D->QueueSink = [this](TkztHTTP2_Frame_Data& F) { DoWriteDataFrame(F); };
}

// Builds a fresh frame of the given type with its sinks attached, or returns null for a type
// outside the ten known ones. Only the two types that start a header block receive the shared
// HPACK object and the stream identifier counter.
std::unique_ptr<TkztHTTP2_Frame_Base> TkztHTTP2_Frame::NewFrame(Th2FrameType AType) {
  std::unique_ptr<TkztHTTP2_Frame_Base> F;
  switch (AType) {
    case h2ftDATA:
      F = std::make_unique<TkztHTTP2_Frame_Data>(FrameRole);
      break;
    case h2ftHEADERS:
      F = std::make_unique<TkztHTTP2_Frame_Headers>(&HPACK(), &StreamIdentifierCounter(),
                                                    FrameRole);
      break;
    case h2ftPRIORITY:
      F = std::make_unique<TkztHTTP2_Frame_Priority>(FrameRole);
      break;
    case h2ftRST_STREAM:
      F = std::make_unique<TkztHTTP2_Frame_RSTStream>(FrameRole);
      break;
    case h2ftSETTINGS:
      F = std::make_unique<TkztHTTP2_Frame_Settings>(FrameRole);
      break;
    case h2ftPUSH_PROMISE:
      F = std::make_unique<TkztHTTP2_Frame_PushPromise>(&HPACK(), &StreamIdentifierCounter(),
                                                        FrameRole);
      break;
    case h2ftPING:
      F = std::make_unique<TkztHTTP2_Frame_Ping>(FrameRole);
      break;
    case h2ftGOAWAY:
      F = std::make_unique<TkztHTTP2_Frame_GoAway>(FrameRole);
      break;
    case h2ftWINDOW_UPDATE:
      F = std::make_unique<TkztHTTP2_Frame_WindowUpdate>(FrameRole);
      break;
    case h2ftCONTINUATION:
      F = std::make_unique<TkztHTTP2_Frame_Continuation>(FrameRole);
      break;
    default:
      return nullptr;
  }
  AttachSinks(*F);
  return F;
}

// Makes a getter that creates the engine's own frame of a class on first use and keeps it in the
// member F##Name. The static_cast holds only because NewFrame builds exactly that class for the
// type found through Class##_Type.
#define KZT_FRAME_GETTER(Class, Name)                                                   \
  Class& TkztHTTP2_Frame::Name() {                                                      \
    if (!F##Name) F##Name.reset(static_cast<Class*>(NewFrame(Class##_Type).release())); \
    return *F##Name;                                                                    \
  }
// These names exist for the token pasting in KZT_FRAME_GETTER. Each must name the type for which
// NewFrame builds the same class, because the cast there is not checked at run time.
#define TkztHTTP2_Frame_Data_Type h2ftDATA
#define TkztHTTP2_Frame_Headers_Type h2ftHEADERS
#define TkztHTTP2_Frame_Priority_Type h2ftPRIORITY
#define TkztHTTP2_Frame_RSTStream_Type h2ftRST_STREAM
#define TkztHTTP2_Frame_Settings_Type h2ftSETTINGS
#define TkztHTTP2_Frame_PushPromise_Type h2ftPUSH_PROMISE
#define TkztHTTP2_Frame_Ping_Type h2ftPING
#define TkztHTTP2_Frame_GoAway_Type h2ftGOAWAY
#define TkztHTTP2_Frame_WindowUpdate_Type h2ftWINDOW_UPDATE
#define TkztHTTP2_Frame_Continuation_Type h2ftCONTINUATION
KZT_FRAME_GETTER(TkztHTTP2_Frame_Data, Frame_Data)
KZT_FRAME_GETTER(TkztHTTP2_Frame_Headers, Frame_Headers)
KZT_FRAME_GETTER(TkztHTTP2_Frame_Priority, Frame_Priority)
KZT_FRAME_GETTER(TkztHTTP2_Frame_RSTStream, Frame_RSTStream)
KZT_FRAME_GETTER(TkztHTTP2_Frame_Settings, Frame_Settings)
KZT_FRAME_GETTER(TkztHTTP2_Frame_PushPromise, Frame_PushPromise)
KZT_FRAME_GETTER(TkztHTTP2_Frame_Ping, Frame_Ping)
KZT_FRAME_GETTER(TkztHTTP2_Frame_GoAway, Frame_GoAway)
KZT_FRAME_GETTER(TkztHTTP2_Frame_WindowUpdate, Frame_WindowUpdate)
KZT_FRAME_GETTER(TkztHTTP2_Frame_Continuation, Frame_Continuation)

static TkztHTTP2_Frame_Base* EngineFrame(TkztHTTP2_Frame& E, Th2FrameType T) {
  // The getters create what is missing, so a known type gives a frame and not null. Only an
  // unknown type gives null, which ReadFrameHeader tests for.
  switch (T) {
    case h2ftDATA:
      return &E.Frame_Data();
    case h2ftHEADERS:
      return &E.Frame_Headers();
    case h2ftPRIORITY:
      return &E.Frame_Priority();
    case h2ftRST_STREAM:
      return &E.Frame_RSTStream();
    case h2ftSETTINGS:
      return &E.Frame_Settings();
    case h2ftPUSH_PROMISE:
      return &E.Frame_PushPromise();
    case h2ftPING:
      return &E.Frame_Ping();
    case h2ftGOAWAY:
      return &E.Frame_GoAway();
    case h2ftWINDOW_UPDATE:
      return &E.Frame_WindowUpdate();
    case h2ftCONTINUATION:
      return &E.Frame_Continuation();
    default:
      return nullptr;
  }
}

// ---- Engine: writing -------------------------------------------------------------------------

void TkztHTTP2_Frame::DoWriteBytes(const TBytes& aBytes) {
  // Without a handler the bytes are dropped silently.
  if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

void TkztHTTP2_Frame::DoWriteDataFrame(TkztHTTP2_Frame_Data& aFrame) {
  WriteDataFrames().AddFrame(aFrame);
}

// Writes the engine's own frame of the current type, for four types only; with any other type the
// call does nothing. ReadFrameHeader sets FFrameType as well, so a header read in between changes
// which frame is chosen.
void TkztHTTP2_Frame::WriteBytes() {
  switch (FFrameType) {
    case h2ftHEADERS:
    case h2ftRST_STREAM:
    case h2ftPING:
    case h2ftGOAWAY:
      EngineFrame(*this, FFrameType)->WriteBytes();
      break;
    default:
      break;
  }
}

void TkztHTTP2_Frame::SetWriteDataFramesInitialWindowSize(int32_t aValue) {
  WriteDataFrames().SetInitialWindowSize(aValue);
}

// The increment goes to the same writer object that DoWriteDataFrame fills, so queued DATA and its
// send window are kept in one place.
void TkztHTTP2_Frame::SetWriteDataFramesWindowSize(int32_t aStreamIdentifier,
                                                   int32_t aWindowSizeIncrement) {
  WriteDataFrames().DoWindowUpdate(aStreamIdentifier, aWindowSizeIncrement);
}

void TkztHTTP2_Frame::DeleteWriteDataFrames(int32_t aStreamIdentifier) {
  WriteDataFrames().DeleteStreamFrames(aStreamIdentifier);
}

// ---- Engine: streams ---------------------------------------------------------------------------

TkztHTTP2_StreamResponse* TkztHTTP2_Frame::AddStreamRequest(int32_t aStreamIdentifier,
                                                            const TkztHTTP2Request& aRequest) {
  // A stream that already exists is returned as it is, and aRequest is then ignored.
  if (auto* S = Streams().GetStream(aStreamIdentifier)) return S;
  // The stream starts as reserved (local): this side promised it and the peer may not send DATA or
  // HEADERS on it, which ReadData and CompleteHeaders enforce.
  auto* S = Streams().AddStream(aStreamIdentifier, h2ssReservedLocal);
  S->Request = std::make_unique<TkztHTTP2Request>(aRequest);
  S->RecvWindow = ReadInitialWindowSize;
  // Keeps the highest promised id, so that IsPastStream still recognises the stream after it has
  // left the table.
  FLastPromisedStream = std::max(FLastPromisedStream, aStreamIdentifier);
  return S;
}

TkztHTTP2_StreamResponse* TkztHTTP2_Frame::GetStreamResponse(int32_t aStreamIdentifier) {
  return Streams().GetStream(aStreamIdentifier);
}

void TkztHTTP2_Frame::DeleteStreamRequest(int32_t aStreamIdentifier) {
  if (aStreamIdentifier != 0) Streams().DeleteStream(aStreamIdentifier);
}

// Moves the stream on once our side has sent its last frame. An open stream still waits for the
// peer and becomes half-closed (local). One the peer has already ended is removed, and so is a
// pushed stream, because nothing more is due from the peer on it.
void TkztHTTP2_Frame::DoStreamEndSent(int32_t aStreamIdentifier) {
  TkztHTTP2_StreamResponse* S = Streams().GetStream(aStreamIdentifier);
  if (!S) return;
  if (S->StreamState == h2ssOpen)
    Streams().SetState(*S, h2ssHalfClosedLocal);
  else if (S->StreamState == h2ssHalfClosedRemote || S->StreamState == h2ssReservedLocal)
    CloseStream(*S);
}

// Removes the entry from the table, so the caller must not touch its reference or pointer
// afterwards. Code that still needs the id keeps its own copy.
void TkztHTTP2_Frame::CloseStream(TkztHTTP2_StreamResponse& AStream) {
  Streams().DeleteStream(AStream.StreamIdentifier);
}

// Judges by number alone, so callers look in the stream table first. With 7 as the highest
// received and 4 as the highest promised id, 5 and 4 are past while 9 and 6 are not.
bool TkztHTTP2_Frame::IsPastStream(int32_t AStreamIdentifier) const {
  // Odd streams are the client's, even ones the server's pushes; one below
  // the highest of its kind that the table no longer holds was closed (or
  // skipped, which closes it too).
  return (AStreamIdentifier & 1) ? AStreamIdentifier <= FLastStreamIdentifierRecv
                                 : AStreamIdentifier <= FLastPromisedStream;
}

// A server's peer opens the odd ids and a client's peer the even ones: 3 is peer-initiated at the
// server, 2 at the client.
bool TkztHTTP2_Frame::IsPeerInitiated(int32_t AStreamIdentifier) const {
  const bool Odd = (AStreamIdentifier & 1) != 0;
  return FrameRole == h2frServerRead ? Odd : !Odd;
}

// ---- Engine: reading
// -------------------------------------------------------------------------------

void TkztHTTP2_Frame::ReadBytes(const TBytes& aBytes) {
  ReadBytes(aBytes.data(), aBytes.size());
}

// Input may be split anywhere, since unfinished headers and payloads stay buffered for the next
// call. A SETTINGS ACK of just 9 bytes shows why the empty payload needs its own test: the first
// pass uses up all the bytes, and only a second pass with nothing left hands the frame on.
void TkztHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aSize) {
  if (aSize > 0) FReadBuffer.insert(FReadBuffer.end(), aData, aData + aSize);
  // Once, then while bytes remain (or an empty payload is due) and the
  // reader is not waiting for more.
  while (ProcessReadBuffer() &&
         (FReadOffset < FReadBuffer.size() || (FReadState == h2rsPayload && FFrameLength == 0))) {
  }
}

// Takes one step, either a header or a payload, and returns false when more bytes are needed. In
// that case nothing has been consumed, so the next call tries the same step again with the longer
// buffer.
bool TkztHTTP2_Frame::ProcessReadBuffer() {
  const size_t Avail = FReadBuffer.size() - FReadOffset;
  if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
    if (Avail < 9) {
      FReadState = h2rsHeaderWait;
      return false;
    }
    const size_t At = FReadOffset;
    FReadOffset += 9;
    FReadState = h2rsPayload;
    // The header is parsed from a copy, so the parsing does not depend on FReadBuffer staying
    // where it is.
    uint8_t Header[9];
    std::memcpy(Header, FReadBuffer.data() + At, 9);
    ReadFrameHeader(Header);
    return true;
  }
  // Both h2rsPayload and h2rsPayloadWait arrive here. A payload is handled only when it is
  // complete: with a length of 100 and 60 bytes buffered, the reader waits and leaves those 60 in
  // place.
  if (Avail < static_cast<size_t>(FFrameLength)) {
    FReadState = h2rsPayloadWait;
    return false;
  }
  // The payload is copied into the room the last one left (given back below
  // unless unusually large), so a frame costs no allocation of its own.
  struct TPayload {
    TBytes& Room;
    TBytes Bytes;
    explicit TPayload(TBytes& ARoom) : Room(ARoom) { Bytes.swap(Room); }
    ~TPayload() {
      // The destructor also runs when a handler throws, so the room comes back on errors too. If a
      // nested read has already put its own buffer into Room, that one stays and this one is
      // freed. Anything above 16640 bytes of capacity is freed as well, so one large frame does
      // not hold its memory for the rest of the connection.
      if (Bytes.capacity() <= kKeptPayloadBytes && Room.capacity() == 0) Room.swap(Bytes);
    }
  } Payload(FPayloadRoom);
  Payload.Bytes.assign(FReadBuffer.begin() + FReadOffset,
                       FReadBuffer.begin() + FReadOffset + FFrameLength);
  FReadOffset += static_cast<size_t>(FFrameLength);
  // Compact by offset: drop the consumed front only when it is most of the buffer.
  if (FReadOffset == FReadBuffer.size()) {
    FReadBuffer.clear();
    FReadOffset = 0;
  } else if (FReadOffset >= 65536 && FReadOffset * 2 >= FReadBuffer.size()) {
    // Erasing moves the unread rest to the front, so it waits until that rest is no larger than
    // what was consumed. At offset 70000 a buffer of 100000 bytes is compacted, moving 30000,
    // while one of 200000 is left alone for now.
    FReadBuffer.erase(FReadBuffer.begin(), FReadBuffer.begin() + FReadOffset);
    FReadOffset = 0;
  }
  // The reader stands at the next frame before the frame is handled, so a
  // stream error leaves it ready for the following one.
  FReadState = h2rsHeader;
  // The payload of an unknown type has been consumed above like any other, which keeps the reader
  // aligned, but it is not interpreted.
  if (FFrameType != h2ftUNKNOWN) ReadFramePayload(Payload.Bytes);
  return true;
}

// Takes the nine header bytes apart: length in 0 to 2, type in 3, flags in 4 and stream id in 5 to
// 8. The checks that need no payload are made here, before the reader waits for one.
void TkztHTTP2_Frame::ReadFrameHeader(const uint8_t* H) {
  FFrameLength = 0;
  FFrameType = h2ftDATA;
  FStreamIdentifier = 0;
  const uint8_t Type = H[3];
  // The cast relies on the enumerators having the wire values 0 to 9. Type 8 becomes
  // h2ftWINDOW_UPDATE, and type 10 becomes h2ftUNKNOWN.
  FFrameType = Type <= 9 ? static_cast<Th2FrameType>(Type) : h2ftUNKNOWN;
  const bool BlockOpen = FLastFrame.FrameType != h2ftUNKNOWN && !FLastFrame.EndHeaders;
  // FLastFrame records known types only, because an unknown frame returns before CheckSequence. An
  // h2ftUNKNOWN there therefore means that no frame has been accepted yet, and a connection may
  // not start with an unknown one.
  if (FFrameType == h2ftUNKNOWN && (BlockOpen || FLastFrame.FrameType == h2ftUNKNOWN))
    ProtocolError("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
  // A 24-bit big-endian number: the bytes 00 40 00 give 16384.
  FFrameLength = static_cast<int32_t>((uint32_t(H[0]) << 16) | (uint32_t(H[1]) << 8) | H[2]);
  if (FFrameLength > MaxFrameSize)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize));
  if (FFrameType == h2ftPING && FFrameLength != 8)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
  FFlags = H[4];
  // The flags go into the engine's own frame of this type. ReadFramePayload later passes them to
  // the frame it builds by assigning from this one.
  if (auto* F = EngineFrame(*this, FFrameType)) F->ReadFlags(FFlags);
  // The top bit is reserved and masked off, so 80 00 00 05 means stream 5 and the signed id cannot
  // be negative.
  FStreamIdentifier = static_cast<int32_t>(
      ((uint32_t(H[5]) << 24) | (uint32_t(H[6]) << 16) | (uint32_t(H[7]) << 8) | H[8]) &
      0x7FFFFFFFu);
  if (FFrameType == h2ftUNKNOWN) return;  // ignored; the sequence stays as it was
  CheckStreamIdentifier();
  const bool HasEndHeaders =
      FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE || FFrameType == h2ftCONTINUATION;
  // Types that carry no header block count as ended, so they leave the following frame free to be
  // of any type but CONTINUATION.
  CheckSequence(HasEndHeaders ? (FFlags & kEndHeaders) != 0 : true);
}

// Checks whether the id fits the frame type: SETTINGS, PING and GOAWAY belong to the connection
// and need 0, while the types tied to a stream need another value. WINDOW_UPDATE may carry either
// and is judged in ReadWindowUpdate.
void TkztHTTP2_Frame::CheckStreamIdentifier() {
  const int32_t Id = FStreamIdentifier;
  switch (FFrameType) {
    case h2ftDATA:
    case h2ftHEADERS:
    case h2ftPUSH_PROMISE:
    case h2ftCONTINUATION:
      // Applies to a client that has recorded neither response headers nor a promise so far:
      // stream 99 passes this test and stream 101 does not. Once one of the two marks is set, the
      // test no longer applies.
      if (FrameRole == h2frClientRead && FLastStreamIdentifierRecv == 0 &&
          FLastPromisedStream == 0 && Id > 100)
        ProtocolError("StreamIdentifier is Unexpected.");
      break;
    default:
      break;
  }
  switch (FFrameType) {
    case h2ftDATA:
      if (Id == 0) ProtocolError("DATA FRAME: Stream Identifier can not be zero.");
      if (IsClosedStream(Id)) ProtocolError("DATA FRAME: Stream Identifier already closed.");
      break;
    case h2ftHEADERS:
      if (Id == 0) ProtocolError("HEADER FRAME: Stream Identifier can not be zero.");
      if (IsClosedStream(Id)) ProtocolError("HEADER FRAME: Stream Identifier already closed.");
      break;
    case h2ftPRIORITY:
      if (Id == 0) ProtocolError("PRIORITY FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftRST_STREAM:
      if (Id == 0) ProtocolError("RST_STREAM FRAME: Stream Identifier can not be zero.");
      break;
    case h2ftSETTINGS:
      if (Id != 0) ProtocolError("SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      break;
    case h2ftPUSH_PROMISE:
      if (Id == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      // Only a server pushes.
      if (FrameRole == h2frServerRead)
        ProtocolError("PUSH PROMISE FRAME: a client cannot push streams.");
      break;
    case h2ftPING:
      if (Id != 0) ProtocolError("PING FRAME: Stream Identifier can not be greater than zero.");
      break;
    case h2ftGOAWAY:
      if (Id != 0) ProtocolError("GO AWAY: Stream Identifier can not be greater than zero.");
      break;
    case h2ftCONTINUATION:
      if (Id == 0) ProtocolError("CONTINUATION FRAME: Stream Identifier can not be zero.");
      break;
    default:
      break;
  }
}

// Keeps a header block in one piece. After HEADERS on stream 1 without END_HEADERS, only
// CONTINUATION on stream 1 may follow, so a PING or a CONTINUATION on stream 3 is an error. A
// CONTINUATION with no open block is refused too.
void TkztHTTP2_Frame::CheckSequence(bool AEndHeaders) {
  const bool BlockOpen = FLastFrame.FrameType != h2ftUNKNOWN && !FLastFrame.EndHeaders;
  if (BlockOpen) {
    if (FFrameType != h2ftCONTINUATION)
      ProtocolError(
          "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
    if (FStreamIdentifier != FLastFrame.StreamIdentifier)
      ProtocolError("CONTINUATION FRAME: Stream Identifier differs from the open header block.");
  } else if (FFrameType == h2ftCONTINUATION) {
    ProtocolError("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  }
  FLastFrame = {FFrameType, FStreamIdentifier, AEndHeaders};
}

// The spare frame is reused only when nobody else holds it, because a handler may have kept a
// reference and would see its contents change. Moving it out empties the member, so it cannot be
// handed out twice.
std::shared_ptr<TkztHTTP2_Frame_Headers> TkztHTTP2_Frame::TakeHeadersFrame() {
  if (FSpareHeaders && FSpareHeaders.use_count() == 1) return std::move(FSpareHeaders);
  auto F =
      std::make_shared<TkztHTTP2_Frame_Headers>(&HPACK(), &StreamIdentifierCounter(), FrameRole);
  AttachSinks(*F);
  return F;
}

void TkztHTTP2_Frame::ReadFramePayload(const TBytes& APayload) {
  if (FFrameType == h2ftHEADERS) {
    // A request's frame object is given back once its request was raised
    // (CompleteHeaders): the next HEADERS frame reads into it, its lines'
    // room included. Reading clears everything the last one left.
    std::shared_ptr<TkztHTTP2_Frame_Headers> H = TakeHeadersFrame();
    H->Assign(Frame_Headers());
    H->StreamIdentifier = FStreamIdentifier;
    H->FrameLength = FFrameLength;
    H->ReadPayloadKeepingLines(APayload);
    ReadHeaders(std::move(H));
    return;
  }
  // Each frame read gets an object of its own, since a stream can keep it after this call. The
  // engine's frame only lends its flags and settings through Assign.
  std::unique_ptr<TkztHTTP2_Frame_Base> F = NewFrame(FFrameType);
  F->Assign(*EngineFrame(*this, FFrameType));
  F->StreamIdentifier = FStreamIdentifier;
  F->FrameLength = FFrameLength;
  F->ReadPayload(APayload);
  switch (FFrameType) {
    case h2ftDATA:
      // The payload length is passed separately because Data leaves out the padding. In a padded
      // payload of 10 bytes with 1 length byte and 4 bytes of padding, Data holds 5 while flow
      // control counts 10.
      ReadData(
          std::unique_ptr<TkztHTTP2_Frame_Data>(static_cast<TkztHTTP2_Frame_Data*>(F.release())),
          FFrameLength);
      break;
    case h2ftPUSH_PROMISE:
      ReadPushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise>(
          static_cast<TkztHTTP2_Frame_PushPromise*>(F.release())));
      break;
    case h2ftCONTINUATION:
      ReadContinuation(std::unique_ptr<TkztHTTP2_Frame_Continuation>(
          static_cast<TkztHTTP2_Frame_Continuation*>(F.release())));
      break;
    case h2ftPRIORITY:
      ReadPriority(std::unique_ptr<TkztHTTP2_Frame_Priority>(
          static_cast<TkztHTTP2_Frame_Priority*>(F.release())));
      break;
    case h2ftRST_STREAM:
      ReadRSTStream(std::unique_ptr<TkztHTTP2_Frame_RSTStream>(
          static_cast<TkztHTTP2_Frame_RSTStream*>(F.release())));
      break;
    case h2ftSETTINGS:
      ReadSettings(std::unique_ptr<TkztHTTP2_Frame_Settings>(
          static_cast<TkztHTTP2_Frame_Settings*>(F.release())));
      break;
    case h2ftPING:
      // The event gets a reference to a frame that is destroyed when this method returns, so a
      // handler must copy what it wants to keep. The same holds for GOAWAY.
      if (OnReadFramePing) OnReadFramePing(this, static_cast<TkztHTTP2_Frame_Ping&>(*F));
      break;
    case h2ftGOAWAY:
      if (OnReadFrameGoAway) OnReadFrameGoAway(this, static_cast<TkztHTTP2_Frame_GoAway&>(*F));
      break;
    case h2ftWINDOW_UPDATE:
      ReadWindowUpdate(std::unique_ptr<TkztHTTP2_Frame_WindowUpdate>(
          static_cast<TkztHTTP2_Frame_WindowUpdate*>(F.release())));
      break;
    default:
      break;
  }
}

// Gives consumed bytes back to the peer in batches, once they reach half of the initial window.
// The connection starts at 65535, so 32766 consumed bytes still wait and 32767 are granted in one
// WINDOW_UPDATE. Without a write handler nothing is granted and the count keeps growing.
void TkztHTTP2_Frame::GrantWindow(int32_t AStreamIdentifier, int64_t& AConsumed, int64_t& AWindow) {
  const int64_t Initial = AStreamIdentifier == 0 ? 65535 : ReadInitialWindowSize;
  if (!OnWriteBytes || AConsumed <= 0 || AConsumed < Initial / 2) return;
  TkztHTTP2_Frame_WindowUpdate& W = Frame_WindowUpdate();
  W.StreamIdentifier = AStreamIdentifier;
  W.WindowSizeIncrement = static_cast<int32_t>(AConsumed);
  // Both counters are settled before the write, since OnWriteBytes runs foreign code. They may
  // belong to a stream which that code drops, so neither is touched afterwards.
  AWindow += AConsumed;
  AConsumed = 0;
  W.WriteBytes();
}

// Charges the payload to the connection window and then to the stream's window, delivers the data
// and finally grants the space back. On END_STREAM it also completes the message and raises the
// closing events.
void TkztHTTP2_Frame::ReadData(std::unique_ptr<TkztHTTP2_Frame_Data> AFrame,
                               int32_t APayloadLength) {
  const int32_t Id = AFrame->StreamIdentifier;
  const int64_t Len = APayloadLength;  // padding counts against the windows too
  if (Len > FReadWindowSize)
    kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR,
                           "DATA FRAME: connection flow-control window exceeded.");
  FReadWindowSize -= Len;
  // Refused data is dropped at once: the connection window is granted back.
  auto Refuse = [&](Th2ErrorCodes ACode, const char* AMsg) {
    // The bytes were already taken from the connection window above. If they were not returned,
    // refused data would shrink the window shared by the other streams until these stalled.
    FReadConsumed += Len;
    GrantWindow(0, FReadConsumed, FReadWindowSize);
    StreamError(ACode, AMsg, Id);
  };
  TkztHTTP2_StreamResponse* S = Streams().GetStream(Id);
  if (!S) {
    // An id that was never used is an error of the whole connection, while late data for a closed
    // stream concerns that stream alone.
    if (!IsPastStream(Id)) ProtocolError(kIdleMsg);
    Refuse(h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
    return;
  }
  switch (S->StreamState) {
    // The peer may send in these two states only. Half-closed (local) means that our side has
    // finished and the peer has not.
    case h2ssOpen:
    case h2ssHalfClosedLocal:
      break;
    case h2ssHalfClosedRemote:
    case h2ssClosed:
      Refuse(h2erSTREAM_CLOSED, kHalfClosedRemoteMsg);
      return;
    case h2ssReservedLocal:
      ProtocolError(kReservedLocalMsg);
    case h2ssReservedRemote:
      ProtocolError(kReservedRemoteMsg);
    default:
      ProtocolError(kIdleMsg);
  }
  if (Len > S->RecvWindow) {
    // The entry goes first. Refuse needs only Id, and S must not be used from here on.
    CloseStream(*S);
    Refuse(h2erFLOW_CONTROL_ERROR, "DATA FRAME: stream flow-control window exceeded.");
    return;
  }
  S->RecvWindow -= Len;
  // Counts the data without padding, because CheckContentLength compares this sum with the
  // declared length.
  S->BodyLength += static_cast<int64_t>(AFrame->Data.size());
  // Bodies are collected unless the mode is h2fdOnlyFragmented, and fragments are reported unless
  // it is h2fdOnlyBuffer. The remaining mode does both.
  const bool Buffer = FragmentedData != h2fdOnlyFragmented;
  if (S->Post_Stream) {
    if (!AFrame->Data.empty())
      S->Post_Stream->WriteBuffer(AFrame->Data.data(), static_cast<int64_t>(AFrame->Data.size()));
  } else if (Buffer) {
    // The limit covers the unfinished bodies of all streams together and is tested before the
    // copy. With a limit of 1000 and 900 bytes held, 100 more are accepted and 101 are not.
    if (Streams().BufferedBodyBytes + static_cast<int64_t>(AFrame->Data.size()) >
        MaxBufferedBodySize)
      CalmError("DATA FRAME: buffered request bodies exceed MaxBufferedBodySize.");
    S->Body.insert(S->Body.end(), AFrame->Data.begin(), AFrame->Data.end());
    Streams().BufferedBodyBytes += static_cast<int64_t>(AFrame->Data.size());
  }
  if (FragmentedData != h2fdOnlyBuffer && OnReadStreamResponseFragment)
    OnReadStreamResponseFragment(this, *S, AFrame->Data);
  // Delivered: grant the connection's share back, and the stream's while it goes on.
  FReadConsumed += Len;
  GrantWindow(0, FReadConsumed, FReadWindowSize);
  S = Streams().GetStream(Id);  // a handler may have dropped the stream
  if (!S) return;
  // A stream that has ended receives no more data, so only an unfinished one gets window back.
  if (!AFrame->EndStream) {
    S->RecvConsumed += Len;
    GrantWindow(Id, S->RecvConsumed, S->RecvWindow);
    return;
  }
  if (!S->Post_Stream && Buffer) {
    // The total is lowered while Body still has its size, since the move below empties it. The
    // final frame then carries the whole body and not just its last fragment.
    Streams().BufferedBodyBytes -= static_cast<int64_t>(S->Body.size());
    AFrame->Data = std::move(S->Body);
    S->Body.clear();
  }
  // The local reference keeps the frame alive through the events below, even if a handler drops
  // the stream that shares it.
  std::shared_ptr<TkztHTTP2_Frame_Data> Data(std::move(AFrame));
  S->Frame_Data = Data;
  // The state changes before the events, so handlers already see that the peer has finished. An
  // open stream stays half-closed (remote) until our answer ends; one we had already ended is now
  // closed.
  Streams().SetState(*S, S->StreamState == h2ssOpen ? h2ssHalfClosedRemote : h2ssClosed);
  if (OnReadFrameData) OnReadFrameData(this, *Data);
  if (!(S = Streams().GetStream(Id))) return;
  CheckContentLength(*S);
  if (Buffer) DoReadStreamResponse(*S);
  if (!(S = Streams().GetStream(Id))) return;
  if (S->Post_Stream && OnReadDonePostStream)
    OnReadDonePostStream(this, S->GetHeaders(), S->Post_Stream);
  // Removal comes last, because the events above still need the entry. A half-closed (remote)
  // stream stays in the table until DoStreamEndSent.
  if ((S = Streams().GetStream(Id)) && S->StreamState == h2ssClosed) CloseStream(*S);
}

void TkztHTTP2_Frame::AddHeaderBlockBytes(size_t ABytes) {
  // The 9 header bytes of each frame count too, so empty CONTINUATION frames also use up the
  // limit: ten of them add 90.
  FBlockSize += ABytes + 9;
  // A negative limit is raised to 0 before the cast; otherwise it would turn into a huge unsigned
  // value and switch the limit off.
  if (FBlockSize > static_cast<size_t>(std::max(0, MaxHeaderBlockSize)))
    CalmError("HEADER FRAME: header block larger than MaxHeaderBlockSize.");
}

// Starts the size count anew and either completes the block at once or stores it for CONTINUATION.
// A block that fits in one frame is decoded from AFragment without a copy. AFragment may lie
// inside AFrame, which is why ownership passes to the callee along with it.
void TkztHTTP2_Frame::StartHeaderBlock(std::shared_ptr<TkztHTTP2_Frame_HPACK_Base> AFrame,
                                       const TBytes& AFragment, bool AEndHeaders) {
  FBlockSize = 0;
  AddHeaderBlockBytes(static_cast<size_t>(AFrame->FrameLength));
  if (AEndHeaders) {
    if (AFrame->FrameType() == h2ftHEADERS)
      CompleteHeaders(std::static_pointer_cast<TkztHTTP2_Frame_Headers>(std::move(AFrame)),
                      AFragment);
    else
      CompletePushPromise(std::static_pointer_cast<TkztHTTP2_Frame_PushPromise>(std::move(AFrame)),
                          AFragment);
    return;
  }
  FBlock = AFragment;
  FBlockFrame = std::move(AFrame);
}

void TkztHTTP2_Frame::ReadHeaders(std::shared_ptr<TkztHTTP2_Frame_Headers> AFrame) {
  // The fragment is read where the frame holds it (the frame lives on in
  // the callee), so its room stays with the frame for the next one.
  const bool End = AFrame->EndHeaders;
  const TBytes& Fragment = AFrame->BlockFragment;
  StartHeaderBlock(std::move(AFrame), Fragment, End);
}

void TkztHTTP2_Frame::ReadPushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise> AFrame) {
  // The promise frame is kept by its stream, so the encoded fragment is moved out and freed when
  // this method returns.
  TBytes Fragment = std::move(AFrame->BlockFragment);
  const bool End = AFrame->EndHeaders;
  StartHeaderBlock(std::move(AFrame), Fragment, End);
}

void TkztHTTP2_Frame::ReadContinuation(std::unique_ptr<TkztHTTP2_Frame_Continuation> AFrame) {
  // The size is checked before the bytes are appended, so a block over the limit does not grow
  // FBlock any further.
  AddHeaderBlockBytes(AFrame->PayLoad.size());
  FBlock.insert(FBlock.end(), AFrame->PayLoad.begin(), AFrame->PayLoad.end());
  if (OnReadFrameContinuation) OnReadFrameContinuation(this, *AFrame);
  if (!AFrame->EndHeaders || !FBlockFrame) return;
  // Block and frame are moved into locals before decoding, so an error or a nested read does not
  // find the finished block still pending.
  TBytes Block = std::move(FBlock);
  FBlock.clear();
  std::shared_ptr<TkztHTTP2_Frame_HPACK_Base> F = std::move(FBlockFrame);
  if (F->FrameType() == h2ftHEADERS)
    CompleteHeaders(std::static_pointer_cast<TkztHTTP2_Frame_Headers>(std::move(F)), Block);
  else
    CompletePushPromise(std::static_pointer_cast<TkztHTTP2_Frame_PushPromise>(std::move(F)), Block);
}

// Decodes a complete header block, opens the stream or moves it on, and raises the events. If the
// frame also ends the stream, the message is complete without a body and is delivered here instead
// of in ReadData.
void TkztHTTP2_Frame::CompleteHeaders(std::shared_ptr<TkztHTTP2_Frame_Headers> AFrame,
                                      const TBytes& ABlock) {
  const int32_t Id = AFrame->StreamIdentifier;
  // Decoded first, whatever becomes of the stream: the decoder's table must
  // follow every block the peer's encoder wrote.
  AFrame->DecodeBlock(ABlock);
  const bool ES = AFrame->EndStream;
  TkztHTTP2_StreamResponse* S = Streams().GetStream(Id);
  if (!S) {
    if (!IsPeerInitiated(Id) && FrameRole == h2frServerRead)
      ProtocolError("Received Stream Identifier is Even.");
    // At the client an even id is a pushed stream, which CompletePushPromise must have put into
    // the table before its headers arrive.
    if (FrameRole == h2frClientRead && !(Id & 1))
      ProtocolError("Received Stream Identifier is Even.");
    // Responses to a client's streams come in any order.
    if (!IsOwnClientStream(Id) && IsPastStream(Id)) {
      // If 7 is the highest id received at the server and neither stream is in the table, headers
      // on 5 are a protocol error and headers on 7 meet STREAM_CLOSED below. Headers on 9 open a
      // new stream.
      if (FrameRole == h2frServerRead && Id < FLastStreamIdentifierRecv)
        ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
      kztRaiseHTTP2Exception(h2erSTREAM_CLOSED, kClosedMsg);
    }
    // Recorded before the limit is tested, so a refused stream counts as past. DATA the peer has
    // already sent for it is then answered as closed and not as idle.
    FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, Id);
    // The value kztHTTP2MaxInt31 stands for no limit. With a limit of 100, the stream that would
    // be the 101st is refused.
    if (MaxConcurrentStreams != kztHTTP2MaxInt31 &&
        Streams().ConcurrentStreams() + 1 > MaxConcurrentStreams)
      StreamError(h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded.", Id);
    S = Streams().AddStream(Id, ES ? h2ssHalfClosedRemote : h2ssOpen);
    S->RecvWindow = ReadInitialWindowSize;
  } else {
    switch (S->StreamState) {
      case h2ssIdle:  // announced by PRIORITY
        if (MaxConcurrentStreams != kztHTTP2MaxInt31 &&
            Streams().ConcurrentStreams() + 1 > MaxConcurrentStreams) {
          CloseStream(*S);
          StreamError(h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded.", Id);
        }
        FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, Id);
        Streams().SetState(*S, ES ? h2ssHalfClosedRemote : h2ssOpen);
        S->RecvWindow = ReadInitialWindowSize;
        break;
      // The headers of a pushed response arrive. This side sends nothing on such a stream, so it
      // becomes half-closed (local), or closed if the headers also end it.
      case h2ssReservedRemote:
        Streams().SetState(*S, ES ? h2ssClosed : h2ssHalfClosedLocal);
        break;
      case h2ssOpen:
      case h2ssHalfClosedLocal:
        if (S->Frame_Headers)
          ProtocolError("HEADER Frame cannot be received after receive EndHeaders = True.");
        if (ES)
          Streams().SetState(*S, S->StreamState == h2ssOpen ? h2ssHalfClosedRemote : h2ssClosed);
        break;
      case h2ssReservedLocal:
        ProtocolError(kReservedLocalMsg);
      default:
        kztRaiseHTTP2Exception(h2erSTREAM_CLOSED, kHalfClosedRemoteMsg);
    }
  }
  S->Frame_Headers = AFrame;
  if (OnReadFrameHeaders) OnReadFrameHeaders(this, *AFrame);
  if (!(S = Streams().GetStream(Id))) return;
  if (ES) {
    // No DATA has been counted for a message that ends here, so a content-length line other than 0
    // is an error.
    CheckContentLength(*S);
    DoReadStreamResponse(*S);
    // The request is raised and its stream ends on our side only now: no
    // more is read for it, so its lines are not looked at again and the
    // frame object serves the next HEADERS frame.
    if ((S = Streams().GetStream(Id)) && S->Frame_Headers == AFrame) S->Frame_Headers.reset();
    // A count of 1 means that neither the stream nor a handler holds the frame any more; otherwise
    // it is left to its holders and not reused.
    if (AFrame.use_count() == 1) FSpareHeaders = std::move(AFrame);
  } else if (AFrame->GetMethod() == "POST" && OnReadCreatePostStream) {
    // The handler may leave this null, and the body then goes the ordinary way in ReadData. The
    // pointer is stored only if the stream has survived the event.
    TStream* Post = nullptr;
    OnReadCreatePostStream(this, AFrame->Headers, Post);
    if ((S = Streams().GetStream(Id))) S->Post_Stream = Post;
  }
  if ((S = Streams().GetStream(Id)) && S->StreamState == h2ssClosed) CloseStream(*S);
}

void TkztHTTP2_Frame::CompletePushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise> AFrame,
                                          const TBytes& ABlock) {
  // Decoding comes before the checks here too, which keeps the shared HPACK table in step with the
  // peer.
  AFrame->DecodeBlock(ABlock);
  const int32_t Promised = AFrame->PromisedStreamid;
  if (Promised == 0 || (Promised & 1)) ProtocolError("Received Stream Identifier is Odd.");
  // Promised ids must rise: after 4, both 2 and 4 are refused and 6 is accepted.
  if (Promised <= FLastPromisedStream || Streams().GetStream(Promised))
    ProtocolError("PUSH PROMISE FRAME: promised stream identifier already used.");
  TkztHTTP2_StreamResponse* Assoc = Streams().GetStream(AFrame->StreamIdentifier);
  if (!Assoc || (Assoc->StreamState != h2ssOpen && Assoc->StreamState != h2ssHalfClosedLocal))
    ProtocolError("PUSH PROMISE FRAME: associated stream is not open.");
  FLastPromisedStream = Promised;
  // From here on the frame carries the promised id, which is what the event handler sees. The
  // lookup of the associated stream above needs the old value, so it must come first.
  AFrame->StreamIdentifier = Promised;
  TkztHTTP2_StreamResponse* S = Streams().AddStream(Promised, h2ssReservedRemote);
  S->RecvWindow = ReadInitialWindowSize;
  S->Frame_PushPromise = AFrame;
  if (OnReadFramePushPromise) OnReadFramePushPromise(this, *AFrame);
}

// Creates an idle entry only for an id that the peer could still open; past streams and our own
// ids are left alone. The priority values are not applied here, only passed to the event.
void TkztHTTP2_Frame::ReadPriority(std::unique_ptr<TkztHTTP2_Frame_Priority> AFrame) {
  const int32_t Id = AFrame->StreamIdentifier;
  if (!Streams().GetStream(Id) && !IsPastStream(Id) && IsPeerInitiated(Id)) {
    // An idle stream the peer may open later; how many may wait is bounded.
    if (Streams().IdleStreams() >= MaxIdleStreams)
      CalmError("PRIORITY FRAME: too many idle streams.");
    Streams().AddStream(Id, h2ssIdle);
  }
  if (OnReadFramePriority) OnReadFramePriority(this, *AFrame);
}

void TkztHTTP2_Frame::ReadRSTStream(std::unique_ptr<TkztHTTP2_Frame_RSTStream> AFrame) {
  const int32_t Id = AFrame->StreamIdentifier;
  TkztHTTP2_StreamResponse* S = Streams().GetStream(Id);
  if (!S) {
    if (IsOwnClientStream(Id)) {
      // A request the server resets before answering.
      if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, *AFrame);
      return;
    }
    if (!IsPastStream(Id)) ProtocolError(kIdleMsg);
    return;  // already closed
  }
  if (S->StreamState == h2ssIdle) ProtocolError(kIdleMsg);
  // The handler sees the stream as closed but still present. It may remove the entry itself, hence
  // the new lookup before CloseStream.
  Streams().SetState(*S, h2ssClosed);
  if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, *AFrame);
  if ((S = Streams().GetStream(Id))) CloseStream(*S);
}

// Only decides whether the update is allowed, then leaves the increment to the event. Id 0 means
// the connection and needs no stream.
void TkztHTTP2_Frame::ReadWindowUpdate(std::unique_ptr<TkztHTTP2_Frame_WindowUpdate> AFrame) {
  const int32_t Id = AFrame->StreamIdentifier;
  if (Id != 0) {
    TkztHTTP2_StreamResponse* S = Streams().GetStream(Id);
    if (!S && !IsOwnClientStream(Id)) {
      if (!IsPastStream(Id)) ProtocolError(kIdleMsg);
      return;  // a late update for a closed stream
    }
    if (S && S->StreamState == h2ssIdle) ProtocolError(kIdleMsg);
  }
  if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, *AFrame);
}

void TkztHTTP2_Frame::ReadSettings(std::unique_ptr<TkztHTTP2_Frame_Settings> AFrame) {
  // The peer's values are kept in the engine's own SETTINGS frame, whose ACK flag is put back
  // after the copy. An acknowledgement leaves the stored values as they are, but the event is
  // raised for both kinds.
  if (!AFrame->ACK) {
    const bool Ack = Frame_Settings().ACK;
    Frame_Settings().Assign(*AFrame);
    Frame_Settings().ACK = Ack;
  }
  if (OnReadFrameSettings) OnReadFrameSettings(this, *AFrame);
}

// Looks for a line of the form content-length=value in lower case; its prefix is 15 characters
// long. The first such line decides: content-length=12 passes with 12 body bytes and fails with
// 10, and a value that is not a number fails as well. Without such a line nothing is checked.
void TkztHTTP2_Frame::CheckContentLength(TkztHTTP2_StreamResponse& AStream) {
  for (const std::string& Line : AStream.GetHeaders()) {
    // Most lines are told apart by their first byte, without a comparison.
    if (Line.size() < 15 || Line[0] != 'c' || Line.compare(0, 15, "content-length=") != 0) continue;
    int64_t Expected = 0;
    if (!TryStrToInt64(Trim(std::string_view(Line).substr(15)), Expected) ||
        Expected != AStream.BodyLength)
      ProtocolError("CONTENT-LENGTH is not equal the DATA frame payload length");
    return;
  }
}

void TkztHTTP2_Frame::DoReadStreamResponse(TkztHTTP2_StreamResponse& AStream) {
  if (OnReadStreamResponse) OnReadStreamResponse(this, AStream);
}

}  // namespace kzt
