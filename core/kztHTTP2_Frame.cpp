#include "core/kztHTTP2_Frame.h"

#include <algorithm>
#include <cstring>

#include "core/kztHTTP2_Helpers.h"

namespace kzt {

namespace {

constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriority = 0x20;
constexpr int64_t kWriteChunk = 16384;

// A 32-bit wire field read unsigned.
uint32_t ReadU32(const TBytes& B, size_t AOffset) {
  return (uint32_t(B[AOffset]) << 24) | (uint32_t(B[AOffset + 1]) << 16) |
         (uint32_t(B[AOffset + 2]) << 8) | uint32_t(B[AOffset + 3]);
}
// A 31-bit field (stream identifier, window increment): the reserved bit dropped.
int32_t ReadU31(const TBytes& B, size_t AOffset) {
  return static_cast<int32_t>(ReadU32(B, AOffset) & 0x7FFFFFFFu);
}
void PutU32(TBytes& B, uint32_t V) {
  B.push_back(static_cast<uint8_t>(V >> 24));
  B.push_back(static_cast<uint8_t>(V >> 16));
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}
void PutHeader(TBytes& B, size_t ALength, Th2FrameType AType, uint8_t AFlags, int32_t AStream) {
  B.push_back(static_cast<uint8_t>(ALength >> 16));
  B.push_back(static_cast<uint8_t>(ALength >> 8));
  B.push_back(static_cast<uint8_t>(ALength));
  B.push_back(static_cast<uint8_t>(AType));
  B.push_back(AFlags);
  PutU32(B, static_cast<uint32_t>(AStream) & 0x7FFFFFFFu);
}

[[noreturn]] void FrameSizeError(int32_t AStream = 0) {
  kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR, "Frame Size Error.", h2errGO_AWAY, AStream);
}
[[noreturn]] void ProtocolError(const std::string& AMsg) {
  kztRaiseHTTP2Exception(h2erPROTOCOL_ERROR, AMsg);
}
// A block the decoder cannot take leaves its table out of step with the
// peer's encoder: the connection cannot go on (COMPRESSION_ERROR, GOAWAY).
void DecodeHeaderBlock(TkztHTTP2_HPACK& AHPACK, const TBytes& ABlock,
                       std::vector<TkztHTTP2_TableEntry>& AFields) {
  try {
    AHPACK.DecodeFields(ABlock, 0, static_cast<int>(ABlock.size()), AFields);
  } catch (const TkztHTTP2Exception&) {
    throw;
  } catch (const Exception& E) {
    kztRaiseHTTP2Exception(h2erCOMPRESSION_ERROR, E.Message);
  }
}

[[noreturn]] void StreamError(Th2ErrorCodes ACode, const std::string& AMsg, int32_t AStream) {
  kztRaiseHTTP2Exception(ACode, AMsg, h2errRST_STREAM, AStream);
}
[[noreturn]] void CalmError(const std::string& AMsg) {
  kztRaiseHTTP2Exception(h2erENHANCE_YOUR_CALM, AMsg);
}

const char* const kIdleMsg = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
const char* const kHalfClosedRemoteMsg =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
const char* const kClosedMsg = "Half Closed Remote Stream only accepts PRIORITY Frames.";
const char* const kReservedLocalMsg =
    "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
const char* const kReservedRemoteMsg =
    "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";

// ---- Header checks ----------------------------------------------------------------

const char* const kConnectionHeaders[] = {"connection", "keep-alive", "proxy-connection",
                                          "transfer-encoding", "upgrade"};

bool IsMethodText(std::string_view S) {
  for (auto M : kztHTTP2MethodTexts)
    if (M == S) return true;
  return false;
}

// Names carry no blank, control, upper-case, non-ASCII, "=" or (past a
// pseudo-header's first character) ":" byte; values no NUL, CR or LF. What
// passes cannot forge another field in a "name=value" line or an HTTP/1.1 head.
bool ValidName(std::string_view N) {
  for (size_t i = 0; i < N.size(); ++i) {
    const unsigned char C = static_cast<unsigned char>(N[i]);
    if (C <= 0x20 || C >= 0x7F || C == '=' || (C == ':' && i > 0)) return false;
  }
  return true;
}
bool ValidValue(std::string_view V) {
  return V.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

void CheckHeaderFields(const std::vector<TkztHTTP2_TableEntry>& AFields, Th2FrameRole ARole) {
  bool RegularSeen = false;
  std::vector<std::string> Pseudo;
  for (const TkztHTTP2_TableEntry& F : AFields) {
    const std::string Name = Trim(F.Name);
    const std::string Value = Trim(F.Value);
    if (Name.empty()) continue;
    const bool IsPseudo = Name[0] == ':';
    if (IsPseudo && RegularSeen)
      ProtocolError("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
    if (!IsPseudo) {
      RegularSeen = true;
      for (const char* C : kConnectionHeaders)
        if (Name == C) ProtocolError("CONNECTION HEADER fields are not allowed.");
    }
    if (Name != LowerCase(Name)) ProtocolError("HEADER name cannot contain UPPERCASE letters.");
    if (!ValidName(F.Name) || !ValidValue(F.Value))
      ProtocolError("HEADER field contains a character that is not allowed.");
    if (IsPseudo) {
      bool Ok = true;
      int32_t Dummy = 0;
      if (Name == ":method")
        Ok = IsMethodText(Value);
      else if (Name == ":scheme" || Name == ":path" || Name == ":authority")
        Ok = !Value.empty();
      else if (Name == ":status")
        Ok = TryStrToInt(Value, Dummy);
      if (!Ok) ProtocolError("PSEUDO-HEADER " + Name + " value \"" + Value + "\" is invalid.");
      Pseudo.push_back(Name);
    } else if (Name == "te" && Value != "trailers") {
      ProtocolError("TE HEADER must not contain any value other than \"trailers\".");
    }
  }
  std::sort(Pseudo.begin(), Pseudo.end());
  std::vector<std::string> Allowed;
  if (ARole == h2frClientRead) Allowed = {":status"};
  if (ARole == h2frServerRead) Allowed = {":method", ":scheme", ":path", ":authority"};
  for (const std::string& Required : Allowed)
    if (!std::binary_search(Pseudo.begin(), Pseudo.end(), Required))
      ProtocolError("PSEUDO-HEADER " + Required + " not found.");
  for (size_t i = 0; i < Pseudo.size(); ++i) {
    if (i > 0 && Pseudo[i] == Pseudo[i - 1])
      ProtocolError("PSEUDO-HEADER field cannot be duplicated.");
    if (std::find(Allowed.begin(), Allowed.end(), Pseudo[i]) == Allowed.end())
      ProtocolError("PSEUDO-HEADER field is Unknown.");
  }
}

void FieldsToLines(const std::vector<TkztHTTP2_TableEntry>& AFields, TStrings& ALines) {
  ALines.Clear();
  for (const TkztHTTP2_TableEntry& F : AFields) ALines.Add(F.Name + "=" + F.Value);
}

}  // namespace

// ---- Stream identifiers ----------------------------------------------------------

int32_t TkztHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  if (LastStreamIdentifier == 0)
    LastStreamIdentifier = (FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite) ? 1 : 2;
  else
    LastStreamIdentifier += 2;
  return LastStreamIdentifier;
}

// ---- Frame base ----------------------------------------------------------------------

void TkztHTTP2_Frame_Base::Assign(const TkztHTTP2_Frame_Base& ASource) {
  StreamIdentifier = ASource.StreamIdentifier;
  FrameLength = ASource.FrameLength;
}

int64_t TkztHTTP2_Frame_Base::WriteFrame(Th2FrameType AType, uint8_t ALastFlags,
                                         uint8_t AOtherFlags, int32_t AStreamIdentifier,
                                         const TBytes& APayload, int64_t AAllowance) {
  if (AType != h2ftDATA) FPayloadPosition = 0;
  const int64_t Size = static_cast<int64_t>(APayload.size());
  const bool Limited = AAllowance > 0;
  TBytes Out;
  do {
    int64_t Chunk = std::min<int64_t>(Size - FPayloadPosition, kWriteChunk);
    if (Limited) {
      Chunk = std::min(Chunk, AAllowance);
      AAllowance -= Chunk;
    }
    const bool Last = FPayloadPosition + Chunk >= Size;
    PutHeader(Out, static_cast<size_t>(Chunk), AType, Last ? ALastFlags : AOtherFlags,
              AStreamIdentifier);
    Out.insert(Out.end(), APayload.begin() + FPayloadPosition,
               APayload.begin() + FPayloadPosition + Chunk);
    FPayloadPosition += Chunk;
  } while (FPayloadPosition < Size && Limited && AAllowance > 0);
  if (WriteSink) WriteSink(Out);
  return Size - FPayloadPosition;
}

// ---- DATA ------------------------------------------------------------------------------

void TkztHTTP2_Frame_Data::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Data*>(&ASource)) {
    EndStream = S->EndStream;
    Padded = S->Padded;
    PadLength = S->PadLength;
    Data = S->Data;
  }
}

void TkztHTTP2_Frame_Data::DoClear() {
  Data.clear();
  Source.reset();
  PadLength = 0;
  StreamIdentifierRequest = 0;
  FPayload.clear();
  FPayloadBuilt = false;
  FPayloadPosition = 0;
}

void TkztHTTP2_Frame_Data::TakeFrom(TkztHTTP2_Frame_Data& AFrame) {
  StreamIdentifier = AFrame.StreamIdentifier;
  FrameLength = AFrame.FrameLength;
  EndStream = AFrame.EndStream;
  Padded = AFrame.Padded;
  PadLength = AFrame.PadLength;
  StreamIdentifierRequest = AFrame.StreamIdentifierRequest;
  Data = std::move(AFrame.Data);
  AFrame.Data.clear();
  Source = std::move(AFrame.Source);
  WriteSink = AFrame.WriteSink;
  PartsSink = AFrame.PartsSink;
  FPayload.clear();
  FPayloadBuilt = false;
  FPayloadPosition = 0;
}

std::span<const uint8_t> TkztHTTP2_TextSource::Next(size_t AMax, TBytes&) {
  const size_t N = std::min(AMax, FText.size() - FPosition);
  const auto* P = reinterpret_cast<const uint8_t*>(FText.data()) + FPosition;
  FPosition += N;
  return {P, N};
}

TkztHTTP2_StreamSource::TkztHTTP2_StreamSource(std::unique_ptr<TStream> AStream)
    : FStream(std::move(AStream)) {
  if (FStream) FRemaining = std::max<int64_t>(0, FStream->GetSize() - FStream->GetPosition());
}

std::span<const uint8_t> TkztHTTP2_StreamSource::Next(size_t AMax, TBytes& AScratch) {
  const size_t Want = static_cast<size_t>(std::min<int64_t>(FRemaining, int64_t(AMax)));
  if (Want == 0) return {};
  if (AScratch.size() < Want) AScratch.resize(Want);
  size_t Got = 0;
  while (Got < Want) {
    const int64_t N = FStream->Read(AScratch.data() + Got, int64_t(Want - Got));
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  if (Got < Want) {
    FRemaining = 0;  // cut short: what came cannot complete the body
    return {};
  }
  FRemaining -= static_cast<int64_t>(Got);
  return {AScratch.data(), Got};
}

void TkztHTTP2_Frame_Data::DoReadFlags(uint8_t AByte) {
  EndStream = (AByte & kEndStream) != 0;
  Padded = (AByte & kPadded) != 0;
}

void TkztHTTP2_Frame_Data::DoValidatePayload(const TBytes& ABytes) {
  if (!Padded) return;
  if (ABytes.empty()) FrameSizeError();
  if (ABytes[0] >= ABytes.size()) ProtocolError("Padding Length is invalid.");
}

void TkztHTTP2_Frame_Data::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  size_t Start = 0;
  if (Padded) {
    PadLength = ABytes[0];
    Start = 1;
  }
  Data.assign(ABytes.begin() + Start, ABytes.end() - PadLength);
}

void TkztHTTP2_Frame_Data::DoWriteBytes() {
  if (QueueSink) {
    QueueSink(*this);
    return;
  }
  int64_t Sent = 0;
  while (WriteDataFrame(0, Sent) > 0) {
  }
}

int64_t TkztHTTP2_Frame_Data::Remaining() const {
  if (Source) return Source->Remaining();
  if (!Padded || PadLength <= 0) return static_cast<int64_t>(Data.size()) - FPayloadPosition;
  if (!FPayloadBuilt) return static_cast<int64_t>(Data.size()) + PadLength + 1;
  return static_cast<int64_t>(FPayload.size()) - FPayloadPosition;
}

int64_t TkztHTTP2_Frame_Data::WriteUnpadded(int64_t AAllowance, int64_t& ASent) {
  const bool Limited = AAllowance > 0;
  const uint8_t Last = EndStream ? kEndStream : 0;
  ASent = 0;
  TBytes Head;
  Head.reserve(9);
  TBytes Out;
  do {
    int64_t Chunk = std::min<int64_t>(Remaining(), kWriteChunk);
    if (Limited) Chunk = std::min(Chunk, AAllowance);
    std::span<const uint8_t> Payload;
    if (Source) {
      Payload = Source->Next(static_cast<size_t>(Chunk), FScratch);
      if (Payload.empty() && Chunk > 0) {
        // The source ended before its length (a file cut short): the body
        // cannot be completed, so the stream is reset rather than ended as
        // if whole; for the queue it is over all the same.
        Source.reset();
        EndStream = true;
        Head.clear();
        PutHeader(Head, 4, h2ftRST_STREAM, 0, StreamIdentifier);
        const uint8_t Code[4] = {0, 0, 0, static_cast<uint8_t>(h2erINTERNAL_ERROR)};
        if (PartsSink)
          PartsSink(Head, Code);
        else if (WriteSink) {
          Out.assign(Head.begin(), Head.end());
          Out.insert(Out.end(), Code, Code + 4);
          WriteSink(Out);
        }
        return 0;
      }
    } else {
      Payload = std::span<const uint8_t>(Data).subspan(static_cast<size_t>(FPayloadPosition),
                                                       static_cast<size_t>(Chunk));
      FPayloadPosition += Chunk;
    }
    if (Limited) AAllowance -= static_cast<int64_t>(Payload.size());
    ASent += static_cast<int64_t>(Payload.size());
    Head.clear();
    PutHeader(Head, Payload.size(), h2ftDATA, Remaining() == 0 ? Last : 0, StreamIdentifier);
    if (PartsSink) {
      PartsSink(Head, Payload);
    } else if (WriteSink) {
      Out.assign(Head.begin(), Head.end());
      Out.insert(Out.end(), Payload.begin(), Payload.end());
      WriteSink(Out);
    }
  } while (Remaining() > 0 && Limited && AAllowance > 0);
  return Remaining();
}

int64_t TkztHTTP2_Frame_Data::WriteDataFrame(int64_t AAllowance, int64_t& ASent) {
  if (Source || !Padded || PadLength <= 0) return WriteUnpadded(AAllowance, ASent);
  if (!FPayloadBuilt) {
    FPayload.clear();
    if (Padded && PadLength > 0) {
      FPayload.push_back(static_cast<uint8_t>(PadLength));
      FPayload.insert(FPayload.end(), Data.begin(), Data.end());
      FPayload.insert(FPayload.end(), static_cast<size_t>(PadLength), 0);
    } else {
      FPayload = Data;
    }
    FPayloadBuilt = true;
    FPayloadPosition = 0;
  }
  const int64_t Before = FPayloadPosition;
  const uint8_t Other = Padded ? kPadded : 0;
  const uint8_t Last = Other | (EndStream ? kEndStream : 0);
  const int64_t Unsent = WriteFrame(h2ftDATA, Last, Other, StreamIdentifier, FPayload, AAllowance);
  ASent = FPayloadPosition - Before;
  return Unsent;
}

void TkztHTTP2_Frame_Data::SetStream(TStream* AStream) {
  Data.clear();
  if (!AStream) return;
  AStream->SetPosition(0);
  Data.resize(static_cast<size_t>(AStream->GetSize()));
  if (!Data.empty()) AStream->ReadBuffer(Data.data(), static_cast<int64_t>(Data.size()));
  EndStream = true;
}

// ---- HPACK base -----------------------------------------------------------------------

int32_t TkztHTTP2_Frame_HPACK_Base::GetNewStreamIdentifier() {
  NewStreamIdentifier = StreamIdentifierCounter ? StreamIdentifierCounter->GetNewIdentifier() : 0;
  return NewStreamIdentifier;
}

TBytes TkztHTTP2_Frame_HPACK_Base::EncodeHeaderList(const TStrings& AHeaders) {
  return FHPACK->EncodeHeaderList(AHeaders);
}

void TkztHTTP2_Frame_HPACK_Base::WriteHeaderBlock(Th2FrameType AType, uint8_t AFirstFlags,
                                                  const TBytes& APrefix, const TBytes& ABlock) {
  TBytes Payload = APrefix;
  Payload.insert(Payload.end(), ABlock.begin(), ABlock.end());
  TBytes Out;
  size_t Pos = 0;
  bool First = true;
  do {
    const size_t Chunk = std::min<size_t>(Payload.size() - Pos, kWriteChunk);
    const bool Last = Pos + Chunk >= Payload.size();
    const uint8_t Flags = (First ? AFirstFlags : 0) | (Last ? kEndHeaders : 0);
    PutHeader(Out, Chunk, First ? AType : h2ftCONTINUATION, Flags, StreamIdentifier);
    Out.insert(Out.end(), Payload.begin() + Pos, Payload.begin() + Pos + Chunk);
    Pos += Chunk;
    First = false;
  } while (Pos < Payload.size());
  if (WriteSink) WriteSink(Out);
}

// ---- HEADERS ------------------------------------------------------------------------------

void TkztHTTP2_Frame_Headers::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Headers*>(&ASource)) {
    EndHeaders = S->EndHeaders;
    EndStream = S->EndStream;
    Padded = S->Padded;
    Priority = S->Priority;
  }
}

void TkztHTTP2_Frame_Headers::DoClear() {
  Headers.Clear();
  BlockFragment.clear();
  PadLength = StreamDependency = Weight = 0;
}

void TkztHTTP2_Frame_Headers::DoReadFlags(uint8_t AByte) {
  EndStream = (AByte & kEndStream) != 0;
  EndHeaders = (AByte & kEndHeaders) != 0;
  Padded = (AByte & kPadded) != 0;
  Priority = (AByte & kPriority) != 0;
}

void TkztHTTP2_Frame_Headers::DoValidatePayload(const TBytes& ABytes) {
  const size_t Fixed = (Padded ? 1 : 0) + (Priority ? 5 : 0);
  if (ABytes.size() < Fixed) FrameSizeError();
  if (Padded && ABytes[0] > ABytes.size() - Fixed) ProtocolError("Padding Length is invalid.");
}

void TkztHTTP2_Frame_Headers::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  size_t Pos = 0;
  if (Padded) PadLength = ABytes[Pos++];
  if (Priority) {
    StreamDependency = ReadU31(ABytes, Pos);
    if (StreamDependency == StreamIdentifier) ProtocolError("Stream cannot depends on itself.");
    Weight = ABytes[Pos + 4];
    Pos += 5;
  }
  BlockFragment.assign(ABytes.begin() + Pos, ABytes.end() - PadLength);
}

void TkztHTTP2_Frame_Headers::DecodeBlock(const TBytes& ABlock) {
  std::vector<TkztHTTP2_TableEntry> Fields;
  DecodeHeaderBlock(*FHPACK, ABlock, Fields);
  CheckHeaderFields(Fields, GetFrameRole());
  FieldsToLines(Fields, Headers);
}

void TkztHTTP2_Frame_Headers::DoWriteBytes() {
  if (StreamIdentifier == 0) StreamIdentifier = GetNewStreamIdentifier();
  // The whole block always leaves: END_HEADERS goes on its last frame. No
  // padding or priority fields are written, so neither flag is either.
  WriteHeaderBlock(h2ftHEADERS, EndStream ? kEndStream : 0, {}, EncodeHeaderList(Headers));
}

int32_t TkztHTTP2_Frame_Headers::GetStatus() const {
  return StrToIntDef(Headers.Values(":status"), 0);
}

std::string TkztHTTP2_Frame_Headers::GetCharset() const {
  const std::string CT = GetContentType();
  const std::string Lower = LowerCase(CT);
  const size_t P = Lower.find("charset=");
  if (P == std::string::npos) return {};
  std::string V = CT.substr(P + 8);
  const size_t End = V.find(';');
  if (End != std::string::npos) V.resize(End);
  V = Trim(V);
  if (V.size() >= 2 && V.front() == '"' && V.back() == '"') V = V.substr(1, V.size() - 2);
  return V;
}

int64_t TkztHTTP2_Frame_Headers::GetContentLength() const {
  return StrToInt64Def(Trim(Headers.Values("content-length")), 0);
}

// ---- PRIORITY, RST_STREAM ----------------------------------------------------------------

void TkztHTTP2_Frame_Priority::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Priority*>(&ASource)) {
    StreamDependency = S->StreamDependency;
    Weight = S->Weight;
  }
}

void TkztHTTP2_Frame_Priority::DoValidatePayload(const TBytes& ABytes) {
  if (ABytes.size() != 5) FrameSizeError(StreamIdentifier);
}

void TkztHTTP2_Frame_Priority::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  StreamDependency = static_cast<int32_t>(ReadU32(ABytes, 0));
  Weight = ABytes[4];
  if ((StreamDependency & 0x7FFFFFFF) == StreamIdentifier)
    ProtocolError("Stream cannot depends on itself.");
}

void TkztHTTP2_Frame_RSTStream::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_RSTStream*>(&ASource)) ErrorCode = S->ErrorCode;
}

void TkztHTTP2_Frame_RSTStream::DoValidatePayload(const TBytes& ABytes) {
  if (ABytes.size() != 4) FrameSizeError();
}

void TkztHTTP2_Frame_RSTStream::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  ErrorCode = static_cast<int32_t>(ReadU32(ABytes, 0));
}

void TkztHTTP2_Frame_RSTStream::DoWriteBytes() {
  TBytes P;
  PutU32(P, static_cast<uint32_t>(ErrorCode));
  WriteFrame(h2ftRST_STREAM, 0, 0, StreamIdentifier, P, 0);
}

// ---- SETTINGS ---------------------------------------------------------------------------

void TkztHTTP2_Frame_Settings::SetDefaults() {
  HeaderTableSize = 4096;
  EnablePush = true;
  MaxConcurrentStreams = kztHTTP2MaxInt31;
  InitialWindowSize = 65535;
  MaxFrameSize = 16384;
  MaxHeaderListSize = kztHTTP2MaxInt31;
  EnableConnectProtocol = false;
}

void TkztHTTP2_Frame_Settings::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Settings*>(&ASource)) {
    ACK = S->ACK;
    EnableConnectProtocol = S->EnableConnectProtocol;
    EnablePush = S->EnablePush;
    HeaderTableSize = S->HeaderTableSize;
    InitialWindowSize = S->InitialWindowSize;
    MaxConcurrentStreams = S->MaxConcurrentStreams;
    MaxFrameSize = S->MaxFrameSize;
    MaxHeaderListSize = S->MaxHeaderListSize;
  }
}

void TkztHTTP2_Frame_Settings::DoValidatePayload(const TBytes& ABytes) {
  if (ACK && !ABytes.empty())
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "When Settings FRAME has ACK enabled, payload must be empty.");
  if (ABytes.size() % 6 != 0)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "SETTINGS FRAME: Payload must be multiple of 6 octets.");
}

void TkztHTTP2_Frame_Settings::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  // Settings the frame does not carry keep the values they had.
  auto Clamp = [](uint32_t V) { return static_cast<int32_t>(std::min<uint32_t>(V, 0x7FFFFFFFu)); };
  for (size_t i = 0; i + 6 <= ABytes.size(); i += 6) {
    const uint32_t Id = (uint32_t(ABytes[i]) << 8) | ABytes[i + 1];
    const uint32_t V = ReadU32(ABytes, i + 2);
    switch (Id) {
      case 1:
        HeaderTableSize = Clamp(V);
        break;
      case 2:
        if (V > 1) ProtocolError("Invalid value Enable Push");
        EnablePush = V == 1;
        break;
      case 3:
        MaxConcurrentStreams = Clamp(V);
        break;
      case 4:
        if (V > 0x7FFFFFFFu)
          kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        InitialWindowSize = static_cast<int32_t>(V);
        break;
      case 5:
        if (V < 16384 || V > 16777215) ProtocolError("Invalid Max Frame Size");
        MaxFrameSize = static_cast<int32_t>(V);
        break;
      case 6:
        MaxHeaderListSize = Clamp(V);
        break;
      case 8:
        EnableConnectProtocol = V != 0;
        break;
      default:
        break;
    }
  }
}

void TkztHTTP2_Frame_Settings::DoWriteBytes() {
  TBytes P;
  if (!ACK) {
    auto Put = [&P](uint16_t Id, uint32_t V) {
      P.push_back(static_cast<uint8_t>(Id >> 8));
      P.push_back(static_cast<uint8_t>(Id));
      PutU32(P, V);
    };
    if (HeaderTableSize != 4096) Put(1, static_cast<uint32_t>(HeaderTableSize));
    if (!EnablePush) Put(2, 0);
    if (MaxConcurrentStreams != kztHTTP2MaxInt31)
      Put(3, static_cast<uint32_t>(MaxConcurrentStreams));
    if (InitialWindowSize != 65535) Put(4, static_cast<uint32_t>(InitialWindowSize));
    if (MaxFrameSize != 16384) Put(5, static_cast<uint32_t>(MaxFrameSize));
    if (MaxHeaderListSize != kztHTTP2MaxInt31) Put(6, static_cast<uint32_t>(MaxHeaderListSize));
    if (EnableConnectProtocol) Put(8, 1);
  }
  WriteFrame(h2ftSETTINGS, ACK ? kAck : 0, ACK ? kAck : 0, 0, P, 0);
}

// ---- PUSH_PROMISE -------------------------------------------------------------------------

void TkztHTTP2_Frame_PushPromise::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_PushPromise*>(&ASource)) {
    EndHeaders = S->EndHeaders;
    Padded = S->Padded;
  }
}

void TkztHTTP2_Frame_PushPromise::DoClear() {
  Headers.Clear();
  BlockFragment.clear();
  PadLength = PromisedStreamid = 0;
}

void TkztHTTP2_Frame_PushPromise::DoReadFlags(uint8_t AByte) {
  EndHeaders = (AByte & kEndHeaders) != 0;
  Padded = (AByte & kPadded) != 0;
}

void TkztHTTP2_Frame_PushPromise::DoValidatePayload(const TBytes& ABytes) {
  const size_t Fixed = (Padded ? 1 : 0) + 4;
  if (ABytes.size() < Fixed) FrameSizeError();
  if (Padded && ABytes[0] > ABytes.size() - Fixed) ProtocolError("Padding Length is invalid.");
}

void TkztHTTP2_Frame_PushPromise::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  size_t Pos = 0;
  if (Padded) PadLength = ABytes[Pos++];
  PromisedStreamid = ReadU31(ABytes, Pos);
  Pos += 4;
  BlockFragment.assign(ABytes.begin() + Pos, ABytes.end() - PadLength);
}

void TkztHTTP2_Frame_PushPromise::DecodeBlock(const TBytes& ABlock) {
  std::vector<TkztHTTP2_TableEntry> Fields;
  DecodeHeaderBlock(*FHPACK, ABlock, Fields);
  for (const auto& F : Fields)
    if (!ValidName(F.Name) || !ValidValue(F.Value))
      ProtocolError("HEADER field contains a character that is not allowed.");
  FieldsToLines(Fields, Headers);
}

void TkztHTTP2_Frame_PushPromise::DoWriteBytes() {
  int32_t Promised = 0;
  if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(Promised);
  PromisedStreamid = Promised;
  TBytes Prefix;
  PutU32(Prefix, static_cast<uint32_t>(Promised) & 0x7FFFFFFFu);
  WriteHeaderBlock(h2ftPUSH_PROMISE, 0, Prefix, EncodeHeaderList(Headers));
}

Th2Methods TkztHTTP2_Frame_PushPromise::GetMethod() const {
  const std::string M = Headers.Values(":method");
  for (int i = 0; i <= h2mePatch; ++i)
    if (kztHTTP2MethodTexts[i] == M) return static_cast<Th2Methods>(i);
  return h2meHead;
}

// ---- PING, GOAWAY, WINDOW_UPDATE, CONTINUATION ------------------------------------------

void TkztHTTP2_Frame_Ping::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Ping*>(&ASource)) ACK = S->ACK;
}

void TkztHTTP2_Frame_Ping::SetPayLoad(const TBytes& AValue) {
  PayLoad.assign(8, 0);
  std::copy_n(AValue.begin(), std::min<size_t>(8, AValue.size()), PayLoad.begin());
}

void TkztHTTP2_Frame_Ping::DoValidatePayload(const TBytes& ABytes) {
  if (ABytes.size() != 8) throw Exception("Invalid Ping Frame Payload.");
}

void TkztHTTP2_Frame_Ping::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  PayLoad = ABytes;
}

void TkztHTTP2_Frame_Ping::DoWriteBytes() {
  WriteFrame(h2ftPING, ACK ? kAck : 0, ACK ? kAck : 0, 0, PayLoad, 0);
}

void TkztHTTP2_Frame_GoAway::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_GoAway*>(&ASource)) {
    AdditionalDebugData = S->AdditionalDebugData;
    ErrorCode = S->ErrorCode;
    LastStreamid = S->LastStreamid;
  }
}

void TkztHTTP2_Frame_GoAway::DoClear() {
  AdditionalDebugData.clear();
  ErrorCode = LastStreamid = 0;
}

void TkztHTTP2_Frame_GoAway::DoValidatePayload(const TBytes& ABytes) {
  if (ABytes.size() < 8) FrameSizeError();
}

void TkztHTTP2_Frame_GoAway::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  LastStreamid = ReadU31(ABytes, 0);
  ErrorCode = static_cast<int32_t>(ReadU32(ABytes, 4));
  AdditionalDebugData.assign(ABytes.begin() + 8, ABytes.end());
}

void TkztHTTP2_Frame_GoAway::DoWriteBytes() {
  TBytes P;
  PutU32(P, static_cast<uint32_t>(LastStreamid) & 0x7FFFFFFFu);
  PutU32(P, static_cast<uint32_t>(ErrorCode));
  P.insert(P.end(), AdditionalDebugData.begin(), AdditionalDebugData.end());
  WriteFrame(h2ftGOAWAY, 0, 0, 0, P, 0);
}

void TkztHTTP2_Frame_WindowUpdate::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_WindowUpdate*>(&ASource))
    WindowSizeIncrement = S->WindowSizeIncrement;
}

void TkztHTTP2_Frame_WindowUpdate::DoValidatePayload(const TBytes& ABytes) {
  if (ABytes.size() != 4)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
  if (ReadU31(ABytes, 0) < 1)
    ProtocolError("WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30");
}

void TkztHTTP2_Frame_WindowUpdate::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  WindowSizeIncrement = ReadU31(ABytes, 0);
}

void TkztHTTP2_Frame_WindowUpdate::DoWriteBytes() {
  TBytes P;
  PutU32(P, static_cast<uint32_t>(WindowSizeIncrement) & 0x7FFFFFFFu);
  WriteFrame(h2ftWINDOW_UPDATE, 0, 0, StreamIdentifier, P, 0);
}

void TkztHTTP2_Frame_Continuation::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Continuation*>(&ASource))
    EndHeaders = S->EndHeaders;
}

void TkztHTTP2_Frame_Continuation::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  PayLoad = ABytes;
}

// ---- Streams ---------------------------------------------------------------------------------

TkztHTTP2Request& TkztHTTP2_StreamResponse::GetRequest() {
  if (!Request) Request = std::make_unique<TkztHTTP2Request>();
  return *Request;
}

const TStrings& TkztHTTP2_StreamResponse::GetHeaders() const {
  static const TStringList Empty;
  return Frame_Headers ? Frame_Headers->Headers : Empty;
}

void TkztHTTP2_StreamResponses::Count(Th2StreamState AState, int ADelta) {
  if (Active(AState)) FConcurrent += ADelta;
  if (AState == h2ssIdle) FIdle += ADelta;
}

TkztHTTP2_StreamResponse* TkztHTTP2_StreamResponses::GetStream(int32_t AStreamIdentifier) {
  auto It = FStreams.find(AStreamIdentifier);
  return It == FStreams.end() ? nullptr : It->second.get();
}

TkztHTTP2_StreamResponse* TkztHTTP2_StreamResponses::AddStream(int32_t AStreamIdentifier,
                                                               Th2StreamState AState) {
  auto& Slot = FStreams[AStreamIdentifier];
  if (!Slot) {
    Slot = std::make_unique<TkztHTTP2_StreamResponse>(AStreamIdentifier);
    Slot->StreamState = AState;
    Count(AState, +1);
  }
  return Slot.get();
}

void TkztHTTP2_StreamResponses::SetState(TkztHTTP2_StreamResponse& AStream, Th2StreamState AState) {
  Count(AStream.StreamState, -1);
  AStream.StreamState = AState;
  Count(AState, +1);
}

bool TkztHTTP2_StreamResponses::DeleteStream(int32_t AStreamIdentifier) {
  auto It = FStreams.find(AStreamIdentifier);
  if (It == FStreams.end()) return false;
  Count(It->second->StreamState, -1);
  BufferedBodyBytes -= static_cast<int64_t>(It->second->Body.size());
  FStreams.erase(It);
  return true;
}

// ---- DATA send queue ------------------------------------------------------------------------

int64_t& TkztHTTP2_Write_Data_Frames::StreamWindow(int32_t AStreamIdentifier) {
  auto [It, Added] = FStreamWindows.try_emplace(AStreamIdentifier, FInitialWindowSize);
  return It->second;
}

void TkztHTTP2_Write_Data_Frames::AddFrame(TkztHTTP2_Frame_Data& AFrame) {
  auto Copy = std::make_unique<TkztHTTP2_Frame_Data>(AFrame.GetFrameRole());
  Copy->TakeFrom(AFrame);
  {
    std::lock_guard<TkztCriticalSection> Lock(FLock);
    StreamWindow(Copy->StreamIdentifier);
    FItems.push_back({Copy->StreamIdentifier, std::move(Copy)});
  }
  WriteFrames();
}

void TkztHTTP2_Write_Data_Frames::WriteFrames() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  // Streams that cannot send now; their later items wait behind their head.
  std::unordered_set<int32_t> Held;
  for (auto It = FItems.begin(); It != FItems.end();) {
    const int32_t Id = It->StreamIdentifier;
    if (Held.count(Id)) {
      ++It;
      continue;
    }
    int64_t& Window = StreamWindow(Id);
    TkztHTTP2_Frame_Data& F = *It->Frame;
    // An empty frame (END_STREAM alone) needs no window.
    const bool Empty = F.Remaining() == 0;
    if (!Empty && (Window <= 0 || FConnectionWindowSize <= 0)) {
      Held.insert(Id);
      ++It;
      continue;
    }
    int64_t Sent = 0;
    const int64_t Unsent =
        F.WriteDataFrame(Empty ? 0 : std::min(Window, FConnectionWindowSize), Sent);
    Window -= Sent;
    FConnectionWindowSize -= Sent;
    if (Unsent > 0) {
      Held.insert(Id);
      ++It;
      continue;
    }
    const bool Ended = F.EndStream;
    It = FItems.erase(It);
    if (Ended) {
      FStreamWindows.erase(Id);
      if (OnStreamEnd) OnStreamEnd(Id);
    }
  }
}

void TkztHTTP2_Write_Data_Frames::DoWindowUpdate(int32_t AStreamIdentifier, int32_t AIncrement) {
  {
    std::lock_guard<TkztCriticalSection> Lock(FLock);
    const char* Msg = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
    if (AStreamIdentifier == 0) {
      if (FConnectionWindowSize + AIncrement > kztHTTP2MaxInt31)
        kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, Msg);
      FConnectionWindowSize += AIncrement;
    } else {
      int64_t& Window = StreamWindow(AStreamIdentifier);
      if (Window + AIncrement > kztHTTP2MaxInt31)
        StreamError(h2erFLOW_CONTROL_ERROR, Msg, AStreamIdentifier);
      Window += AIncrement;
    }
  }
  WriteFrames();
}

void TkztHTTP2_Write_Data_Frames::SetInitialWindowSize(int32_t AValue) {
  {
    std::lock_guard<TkztCriticalSection> Lock(FLock);
    const int64_t Delta = static_cast<int64_t>(AValue) - FInitialWindowSize;
    for (auto& [Id, Window] : FStreamWindows)
      if (Window + Delta > kztHTTP2MaxInt31)
        kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
    for (auto& [Id, Window] : FStreamWindows) Window += Delta;
    FInitialWindowSize = AValue;
  }
  WriteFrames();
}

int32_t TkztHTTP2_Write_Data_Frames::GetInitialWindowSize() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  return FInitialWindowSize;
}

int64_t TkztHTTP2_Write_Data_Frames::GetConnectionWindowSize() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  return FConnectionWindowSize;
}

int64_t TkztHTTP2_Write_Data_Frames::GetStreamWindowSize(int32_t AStreamIdentifier) {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  auto It = FStreamWindows.find(AStreamIdentifier);
  return It == FStreamWindows.end() ? FInitialWindowSize : It->second;
}

void TkztHTTP2_Write_Data_Frames::DeleteStreamFrames(int32_t AStreamIdentifier) {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  FItems.erase(
      std::remove_if(FItems.begin(), FItems.end(),
                     [&](const TItem& I) { return I.StreamIdentifier == AStreamIdentifier; }),
      FItems.end());
  FStreamWindows.erase(AStreamIdentifier);
}

int TkztHTTP2_Write_Data_Frames::Count() {
  std::lock_guard<TkztCriticalSection> Lock(FLock);
  return static_cast<int>(FItems.size());
}

// ---- Engine: sub-objects ------------------------------------------------------------------

TkztHTTP2_Frame::TkztHTTP2_Frame(Th2FrameRole AFrameRole) : FrameRole(AFrameRole) {}
TkztHTTP2_Frame::~TkztHTTP2_Frame() = default;

TkztHTTP2_StreamIdentifierCounter& TkztHTTP2_Frame::StreamIdentifierCounter() {
  if (!FStreamIdentifierCounter)
    FStreamIdentifierCounter = std::make_unique<TkztHTTP2_StreamIdentifierCounter>(FrameRole);
  return *FStreamIdentifierCounter;
}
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

void TkztHTTP2_Frame::AttachSinks(TkztHTTP2_Frame_Base& AFrame) {
  AFrame.WriteSink = [this](const TBytes& B) { DoWriteBytes(B); };
  if (auto* D = dynamic_cast<TkztHTTP2_Frame_Data*>(&AFrame))
    D->QueueSink = [this](TkztHTTP2_Frame_Data& F) { DoWriteDataFrame(F); };
}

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

#define KZT_FRAME_GETTER(Class, Name)                                                   \
  Class& TkztHTTP2_Frame::Name() {                                                      \
    if (!F##Name) F##Name.reset(static_cast<Class*>(NewFrame(Class##_Type).release())); \
    return *F##Name;                                                                    \
  }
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
  if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

void TkztHTTP2_Frame::DoWriteDataFrame(TkztHTTP2_Frame_Data& aFrame) {
  WriteDataFrames().AddFrame(aFrame);
}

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
  if (auto* S = Streams().GetStream(aStreamIdentifier)) return S;
  auto* S = Streams().AddStream(aStreamIdentifier, h2ssReservedLocal);
  S->Request = std::make_unique<TkztHTTP2Request>(aRequest);
  S->RecvWindow = ReadInitialWindowSize;
  FLastPromisedStream = std::max(FLastPromisedStream, aStreamIdentifier);
  return S;
}

TkztHTTP2_StreamResponse* TkztHTTP2_Frame::GetStreamResponse(int32_t aStreamIdentifier) {
  return Streams().GetStream(aStreamIdentifier);
}

void TkztHTTP2_Frame::DeleteStreamRequest(int32_t aStreamIdentifier) {
  if (aStreamIdentifier != 0) Streams().DeleteStream(aStreamIdentifier);
}

void TkztHTTP2_Frame::DoStreamEndSent(int32_t aStreamIdentifier) {
  TkztHTTP2_StreamResponse* S = Streams().GetStream(aStreamIdentifier);
  if (!S) return;
  if (S->StreamState == h2ssOpen)
    Streams().SetState(*S, h2ssHalfClosedLocal);
  else if (S->StreamState == h2ssHalfClosedRemote || S->StreamState == h2ssReservedLocal)
    CloseStream(*S);
}

void TkztHTTP2_Frame::CloseStream(TkztHTTP2_StreamResponse& AStream) {
  Streams().DeleteStream(AStream.StreamIdentifier);
}

bool TkztHTTP2_Frame::IsPastStream(int32_t AStreamIdentifier) const {
  // Odd streams are the client's, even ones the server's pushes; one below
  // the highest of its kind that the table no longer holds was closed (or
  // skipped, which closes it too).
  return (AStreamIdentifier & 1) ? AStreamIdentifier <= FLastStreamIdentifierRecv
                                 : AStreamIdentifier <= FLastPromisedStream;
}

bool TkztHTTP2_Frame::IsPeerInitiated(int32_t AStreamIdentifier) const {
  const bool Odd = (AStreamIdentifier & 1) != 0;
  return FrameRole == h2frServerRead ? Odd : !Odd;
}

// ---- Engine: reading
// -------------------------------------------------------------------------------

void TkztHTTP2_Frame::ReadBytes(const TBytes& aBytes) {
  ReadBytes(aBytes.data(), aBytes.size());
}

void TkztHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aSize) {
  if (aSize > 0) FReadBuffer.insert(FReadBuffer.end(), aData, aData + aSize);
  // Once, then while bytes remain (or an empty payload is due) and the
  // reader is not waiting for more.
  while (ProcessReadBuffer() &&
         (FReadOffset < FReadBuffer.size() || (FReadState == h2rsPayload && FFrameLength == 0))) {
  }
}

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
    uint8_t Header[9];
    std::memcpy(Header, FReadBuffer.data() + At, 9);
    ReadFrameHeader(Header);
    return true;
  }
  if (Avail < static_cast<size_t>(FFrameLength)) {
    FReadState = h2rsPayloadWait;
    return false;
  }
  TBytes Payload(FReadBuffer.begin() + FReadOffset,
                 FReadBuffer.begin() + FReadOffset + FFrameLength);
  FReadOffset += static_cast<size_t>(FFrameLength);
  // Compact by offset: drop the consumed front only when it is most of the buffer.
  if (FReadOffset == FReadBuffer.size()) {
    FReadBuffer.clear();
    FReadOffset = 0;
  } else if (FReadOffset >= 65536 && FReadOffset * 2 >= FReadBuffer.size()) {
    FReadBuffer.erase(FReadBuffer.begin(), FReadBuffer.begin() + FReadOffset);
    FReadOffset = 0;
  }
  // The reader stands at the next frame before the frame is handled, so a
  // stream error leaves it ready for the following one.
  FReadState = h2rsHeader;
  if (FFrameType != h2ftUNKNOWN) ReadFramePayload(Payload);
  return true;
}

void TkztHTTP2_Frame::ReadFrameHeader(const uint8_t* H) {
  FFrameLength = 0;
  FFrameType = h2ftDATA;
  FStreamIdentifier = 0;
  const uint8_t Type = H[3];
  FFrameType = Type <= 9 ? static_cast<Th2FrameType>(Type) : h2ftUNKNOWN;
  const bool BlockOpen = FLastFrame.FrameType != h2ftUNKNOWN && !FLastFrame.EndHeaders;
  if (FFrameType == h2ftUNKNOWN && (BlockOpen || FLastFrame.FrameType == h2ftUNKNOWN))
    ProtocolError("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
  FFrameLength = static_cast<int32_t>((uint32_t(H[0]) << 16) | (uint32_t(H[1]) << 8) | H[2]);
  if (FFrameLength > MaxFrameSize)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize));
  if (FFrameType == h2ftPING && FFrameLength != 8)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
  FFlags = H[4];
  if (auto* F = EngineFrame(*this, FFrameType)) F->ReadFlags(FFlags);
  FStreamIdentifier = static_cast<int32_t>(
      ((uint32_t(H[5]) << 24) | (uint32_t(H[6]) << 16) | (uint32_t(H[7]) << 8) | H[8]) &
      0x7FFFFFFFu);
  if (FFrameType == h2ftUNKNOWN) return;  // ignored; the sequence stays as it was
  CheckStreamIdentifier();
  const bool HasEndHeaders =
      FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE || FFrameType == h2ftCONTINUATION;
  CheckSequence(HasEndHeaders ? (FFlags & kEndHeaders) != 0 : true);
}

void TkztHTTP2_Frame::CheckStreamIdentifier() {
  const int32_t Id = FStreamIdentifier;
  switch (FFrameType) {
    case h2ftDATA:
    case h2ftHEADERS:
    case h2ftPUSH_PROMISE:
    case h2ftCONTINUATION:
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

void TkztHTTP2_Frame::ReadFramePayload(const TBytes& APayload) {
  std::unique_ptr<TkztHTTP2_Frame_Base> F = NewFrame(FFrameType);
  F->Assign(*EngineFrame(*this, FFrameType));
  F->StreamIdentifier = FStreamIdentifier;
  F->FrameLength = FFrameLength;
  F->ReadPayload(APayload);
  switch (FFrameType) {
    case h2ftDATA:
      ReadData(
          std::unique_ptr<TkztHTTP2_Frame_Data>(static_cast<TkztHTTP2_Frame_Data*>(F.release())),
          FFrameLength);
      break;
    case h2ftHEADERS:
      ReadHeaders(std::unique_ptr<TkztHTTP2_Frame_Headers>(
          static_cast<TkztHTTP2_Frame_Headers*>(F.release())));
      break;
    case h2ftPUSH_PROMISE:
      ReadPushPromise(std::unique_ptr<TkztHTTP2_Frame_PushPromise>(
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

void TkztHTTP2_Frame::GrantWindow(int32_t AStreamIdentifier, int64_t& AConsumed, int64_t& AWindow) {
  const int64_t Initial = AStreamIdentifier == 0 ? 65535 : ReadInitialWindowSize;
  if (!OnWriteBytes || AConsumed <= 0 || AConsumed < Initial / 2) return;
  TkztHTTP2_Frame_WindowUpdate& W = Frame_WindowUpdate();
  W.StreamIdentifier = AStreamIdentifier;
  W.WindowSizeIncrement = static_cast<int32_t>(AConsumed);
  AWindow += AConsumed;
  AConsumed = 0;
  W.WriteBytes();
}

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
    FReadConsumed += Len;
    GrantWindow(0, FReadConsumed, FReadWindowSize);
    StreamError(ACode, AMsg, Id);
  };
  TkztHTTP2_StreamResponse* S = Streams().GetStream(Id);
  if (!S) {
    if (!IsPastStream(Id)) ProtocolError(kIdleMsg);
    Refuse(h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
    return;
  }
  switch (S->StreamState) {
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
    CloseStream(*S);
    Refuse(h2erFLOW_CONTROL_ERROR, "DATA FRAME: stream flow-control window exceeded.");
    return;
  }
  S->RecvWindow -= Len;
  S->BodyLength += static_cast<int64_t>(AFrame->Data.size());
  const bool Buffer = FragmentedData != h2fdOnlyFragmented;
  if (S->Post_Stream) {
    if (!AFrame->Data.empty())
      S->Post_Stream->WriteBuffer(AFrame->Data.data(), static_cast<int64_t>(AFrame->Data.size()));
  } else if (Buffer) {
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
  if (!AFrame->EndStream) {
    S->RecvConsumed += Len;
    GrantWindow(Id, S->RecvConsumed, S->RecvWindow);
    return;
  }
  if (!S->Post_Stream && Buffer) {
    Streams().BufferedBodyBytes -= static_cast<int64_t>(S->Body.size());
    AFrame->Data = std::move(S->Body);
    S->Body.clear();
  }
  std::shared_ptr<TkztHTTP2_Frame_Data> Data(std::move(AFrame));
  S->Frame_Data = Data;
  Streams().SetState(*S, S->StreamState == h2ssOpen ? h2ssHalfClosedRemote : h2ssClosed);
  if (OnReadFrameData) OnReadFrameData(this, *Data);
  if (!(S = Streams().GetStream(Id))) return;
  CheckContentLength(*S);
  if (Buffer) DoReadStreamResponse(*S);
  if (!(S = Streams().GetStream(Id))) return;
  if (S->Post_Stream && OnReadDonePostStream)
    OnReadDonePostStream(this, S->GetHeaders(), S->Post_Stream);
  if ((S = Streams().GetStream(Id)) && S->StreamState == h2ssClosed) CloseStream(*S);
}

void TkztHTTP2_Frame::AddHeaderBlockBytes(size_t ABytes) {
  FBlockSize += ABytes + 9;
  if (FBlockSize > static_cast<size_t>(std::max(0, MaxHeaderBlockSize)))
    CalmError("HEADER FRAME: header block larger than MaxHeaderBlockSize.");
}

void TkztHTTP2_Frame::StartHeaderBlock(std::unique_ptr<TkztHTTP2_Frame_HPACK_Base> AFrame,
                                       const TBytes& AFragment, bool AEndHeaders) {
  FBlockSize = 0;
  AddHeaderBlockBytes(static_cast<size_t>(AFrame->FrameLength));
  if (AEndHeaders) {
    if (AFrame->FrameType() == h2ftHEADERS)
      CompleteHeaders(std::shared_ptr<TkztHTTP2_Frame_Headers>(
                          static_cast<TkztHTTP2_Frame_Headers*>(AFrame.release())),
                      AFragment);
    else
      CompletePushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise>(
                              static_cast<TkztHTTP2_Frame_PushPromise*>(AFrame.release())),
                          AFragment);
    return;
  }
  FBlock = AFragment;
  FBlockFrame = std::move(AFrame);
}

void TkztHTTP2_Frame::ReadHeaders(std::unique_ptr<TkztHTTP2_Frame_Headers> AFrame) {
  TBytes Fragment = std::move(AFrame->BlockFragment);
  const bool End = AFrame->EndHeaders;
  StartHeaderBlock(std::move(AFrame), Fragment, End);
}

void TkztHTTP2_Frame::ReadPushPromise(std::unique_ptr<TkztHTTP2_Frame_PushPromise> AFrame) {
  TBytes Fragment = std::move(AFrame->BlockFragment);
  const bool End = AFrame->EndHeaders;
  StartHeaderBlock(std::move(AFrame), Fragment, End);
}

void TkztHTTP2_Frame::ReadContinuation(std::unique_ptr<TkztHTTP2_Frame_Continuation> AFrame) {
  AddHeaderBlockBytes(AFrame->PayLoad.size());
  FBlock.insert(FBlock.end(), AFrame->PayLoad.begin(), AFrame->PayLoad.end());
  if (OnReadFrameContinuation) OnReadFrameContinuation(this, *AFrame);
  if (!AFrame->EndHeaders || !FBlockFrame) return;
  TBytes Block = std::move(FBlock);
  FBlock.clear();
  std::unique_ptr<TkztHTTP2_Frame_HPACK_Base> F = std::move(FBlockFrame);
  if (F->FrameType() == h2ftHEADERS)
    CompleteHeaders(std::shared_ptr<TkztHTTP2_Frame_Headers>(
                        static_cast<TkztHTTP2_Frame_Headers*>(F.release())),
                    Block);
  else
    CompletePushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise>(
                            static_cast<TkztHTTP2_Frame_PushPromise*>(F.release())),
                        Block);
}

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
    if (FrameRole == h2frClientRead && !(Id & 1))
      ProtocolError("Received Stream Identifier is Even.");
    // Responses to a client's streams come in any order.
    if (!IsOwnClientStream(Id) && IsPastStream(Id)) {
      if (FrameRole == h2frServerRead && Id < FLastStreamIdentifierRecv)
        ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
      kztRaiseHTTP2Exception(h2erSTREAM_CLOSED, kClosedMsg);
    }
    FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, Id);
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
    CheckContentLength(*S);
    DoReadStreamResponse(*S);
  } else if (AFrame->GetMethod() == "POST" && OnReadCreatePostStream) {
    TStream* Post = nullptr;
    OnReadCreatePostStream(this, AFrame->Headers, Post);
    if ((S = Streams().GetStream(Id))) S->Post_Stream = Post;
  }
  if ((S = Streams().GetStream(Id)) && S->StreamState == h2ssClosed) CloseStream(*S);
}

void TkztHTTP2_Frame::CompletePushPromise(std::shared_ptr<TkztHTTP2_Frame_PushPromise> AFrame,
                                          const TBytes& ABlock) {
  AFrame->DecodeBlock(ABlock);
  const int32_t Promised = AFrame->PromisedStreamid;
  if (Promised == 0 || (Promised & 1)) ProtocolError("Received Stream Identifier is Odd.");
  if (Promised <= FLastPromisedStream || Streams().GetStream(Promised))
    ProtocolError("PUSH PROMISE FRAME: promised stream identifier already used.");
  TkztHTTP2_StreamResponse* Assoc = Streams().GetStream(AFrame->StreamIdentifier);
  if (!Assoc || (Assoc->StreamState != h2ssOpen && Assoc->StreamState != h2ssHalfClosedLocal))
    ProtocolError("PUSH PROMISE FRAME: associated stream is not open.");
  FLastPromisedStream = Promised;
  AFrame->StreamIdentifier = Promised;
  TkztHTTP2_StreamResponse* S = Streams().AddStream(Promised, h2ssReservedRemote);
  S->RecvWindow = ReadInitialWindowSize;
  S->Frame_PushPromise = AFrame;
  if (OnReadFramePushPromise) OnReadFramePushPromise(this, *AFrame);
}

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
  Streams().SetState(*S, h2ssClosed);
  if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, *AFrame);
  if ((S = Streams().GetStream(Id))) CloseStream(*S);
}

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
  if (!AFrame->ACK) {
    const bool Ack = Frame_Settings().ACK;
    Frame_Settings().Assign(*AFrame);
    Frame_Settings().ACK = Ack;
  }
  if (OnReadFrameSettings) OnReadFrameSettings(this, *AFrame);
}

void TkztHTTP2_Frame::CheckContentLength(TkztHTTP2_StreamResponse& AStream) {
  for (const std::string& Line : AStream.GetHeaders()) {
    if (Line.compare(0, 15, "content-length=") != 0) continue;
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
