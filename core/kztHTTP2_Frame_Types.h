// HTTP/2 frame types (RFC 7540): the stream identifier counter, the frame
// base with its writer, the sources a DATA frame's payload is read from, and
// one class per frame type (kztHTTP2_Frame_Types.cpp). Each class reads and
// checks a received payload and writes its own frames; none does I/O: bytes
// leave through the frame's sinks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kztHTTP2_HPACK.h"
#include "core/kztHTTP2_Types.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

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
  // A source that reads (rather than holds) its bytes can read the next
  // ACount of them straight to ATo, a frame's payload area: the bytes read,
  // fewer only when the source ended early.
  virtual bool CanReadInto() const { return false; }
  virtual size_t ReadInto(uint8_t* /*ATo*/, size_t /*ACount*/) { return 0; }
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
  bool CanReadInto() const override { return true; }
  size_t ReadInto(uint8_t* ATo, size_t ACount) override;

 private:
  std::unique_ptr<TStream> FStream;
  int64_t FRemaining = 0;
};

using TkztHTTP2WritePartsEvent =
    std::function<void(std::span<const uint8_t> AHead, std::span<const uint8_t> APayload)>;
// Offered a whole frame's length (head and payload): gives AFill room for it
// in the transport's own gathering area, where AFill writes the frame, and
// keeps it when AFill says true; false when it has no such room (or AFill
// failed), and the area is as before.
using TkztHTTP2FillFrameEvent =
    std::function<bool(size_t AFrameLength, const std::function<bool(uint8_t* AFrame)>& AFill)>;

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
  // When set, a frame whose payload a Source reads is first offered here,
  // so that the source reads it straight into its place among the frames
  // waiting to leave (no copy from a read area); PartsSink takes the rest.
  TkztHTTP2FillFrameEvent FillSink;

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
  // One frame of AChunk source bytes through FillSink: false when the sink
  // had no room for it, or (AShort) when the source ended early.
  bool FillFromSource(size_t AChunk, bool& AShort);
  // RST_STREAM INTERNAL_ERROR for a body its source left unfinished.
  void WriteSourceCutShort();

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
  Th2FrameType FrameType() const final { return h2ftHEADERS; }
  void Assign(const TkztHTTP2_Frame_Base& ASource) override;

  // The header block fragment of a received frame, without padding and
  // priority fields (set by the payload reader).
  TBytes BlockFragment;
  // Decodes ABlock into Headers and runs the header checks of the role.
  void DecodeBlock(const TBytes& ABlock);
  // ReadPayload for a frame object read into again and again (the engine's):
  // the lines of the block decoded before stay until DecodeBlock writes the
  // new block's over them, so their strings' room serves again. Until then
  // they are stale: such a frame is handed out only once decoded.
  void ReadPayloadKeepingLines(const TBytes& ABytes);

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
  bool FKeepLines = false;  // set while ReadPayloadKeepingLines clears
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

}  // namespace kzt
