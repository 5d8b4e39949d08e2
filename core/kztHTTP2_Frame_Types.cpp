// The ten HTTP/2 frame types: reading, checking and writing each one, with
// the header-block decoding and checks that HEADERS and PUSH_PROMISE share.
#include "core/kztHTTP2_Frame_Types.h"
#include "core/kztHTTP2_Frame_Errors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "core/kztHTTP2_Helpers.h"

namespace kzt {

using namespace h2frame;

namespace {

// END_STREAM and ACK are the same bit, 0x1. The frame type decides which is meant: DATA and
// HEADERS read it as END_STREAM, SETTINGS and PING as ACK.
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriority = 0x20;
// The largest payload put in one frame. It equals HTTP/2's default maximum frame size, which a
// peer must accept, so the writers here cut at it without asking for the peer's own setting.
constexpr int64_t kWriteChunk = 16384;
// What a connection's writer keeps between header blocks; more is let go.
constexpr size_t kKeptBlockBytes = 16384;
// The limit for both the field slots and the header lines that a HEADERS frame object keeps from
// one block to the next.
constexpr size_t kKeptFields = 64;

// A 32-bit wire field read unsigned.
uint32_t ReadU32(const TBytes& B, size_t AOffset) {
  // Big-endian, as HTTP/2 sends its numbers. Each byte is widened to unsigned before the shift,
  // because a byte of 0x80 or more shifted by 24 would not fit a signed int. There is no bounds
  // check: four bytes must exist from AOffset on, which the DoValidatePayload methods establish.
  return (uint32_t(B[AOffset]) << 24) | (uint32_t(B[AOffset + 1]) << 16) |
         (uint32_t(B[AOffset + 2]) << 8) | uint32_t(B[AOffset + 3]);
}
// A 31-bit field (stream identifier, window increment): the reserved bit dropped.
int32_t ReadU31(const TBytes& B, size_t AOffset) {
  // The mask keeps the result from going negative: 80 00 00 05 on the wire reads as 5.
  return static_cast<int32_t>(ReadU32(B, AOffset) & 0x7FFFFFFFu);
}
// Appends V in the byte order ReadU32 expects, so a value written here reads back the same.
void PutU32(TBytes& B, uint32_t V) {
  B.push_back(static_cast<uint8_t>(V >> 24));
  B.push_back(static_cast<uint8_t>(V >> 16));
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}
// The 9-byte frame head written to AOut.
void PutHeaderArea(uint8_t* AOut, size_t ALength, Th2FrameType AType, uint8_t AFlags,
                   int32_t AStream) {
  const uint32_t Id = static_cast<uint32_t>(AStream) & 0x7FFFFFFFu;
  // The length has 24 bits, highest byte first: 16384 goes out as 00 40 00. AOut must have room
  // for nine bytes. A longer length would lose its upper bits, so callers cut payloads to
  // kWriteChunk first.
  const uint8_t Head[9] = {static_cast<uint8_t>(ALength >> 16),
                           static_cast<uint8_t>(ALength >> 8),
                           static_cast<uint8_t>(ALength),
                           static_cast<uint8_t>(AType),
                           AFlags,
                           static_cast<uint8_t>(Id >> 24),
                           static_cast<uint8_t>(Id >> 16),
                           static_cast<uint8_t>(Id >> 8),
                           static_cast<uint8_t>(Id)};
  std::memcpy(AOut, Head, sizeof Head);
}
void PutHeader(TBytes& B, size_t ALength, Th2FrameType AType, uint8_t AFlags, int32_t AStream) {
  // Made whole and appended at once, not a byte at a time.
  uint8_t Head[9];
  PutHeaderArea(Head, ALength, AType, AFlags, AStream);
  B.insert(B.end(), Head, Head + sizeof Head);
}

// A block the decoder cannot take leaves its table out of step with the
// peer's encoder: the connection cannot go on (COMPRESSION_ERROR, GOAWAY).
void DecodeHeaderBlock(TkztHTTP2_HPACK& AHPACK, const TBytes& ABlock,
                       std::vector<TkztHTTP2_TableEntry>& AFields) {
  try {
    AHPACK.DecodeFields(ABlock, 0, static_cast<int>(ABlock.size()), AFields);
  } catch (const TkztHTTP2Exception&) {
    // An error that is already an HTTP/2 one keeps its own code. This handler has to stand before
    // the general one, which would recast it as a compression error.
    throw;
  } catch (const Exception& E) {
    kztRaiseHTTP2Exception(h2erCOMPRESSION_ERROR, E.Message);
  }
}

// ---- Header checks ----------------------------------------------------------------

constexpr std::string_view kConnectionHeaders[] = {"connection", "keep-alive", "proxy-connection",
                                                   "transfer-encoding", "upgrade"};

// An exact comparison in which case counts, so a method is accepted only as it is spelled in the
// table.
bool IsMethodText(std::string_view S) {
  for (auto M : kztHTTP2MethodTexts)
    if (M == S) return true;
  return false;
}

// What a byte may be in a field, one table look-up per byte: names carry no
// blank, control, upper-case, non-ASCII, "=" or (past a pseudo-header's
// first character) ":" byte; values no NUL, CR or LF. What passes cannot
// forge another field in a "name=value" line or an HTTP/1.1 head.
enum : uint8_t { kNameBad = 1, kNameUpper = 2, kNameColon = 4, kValueBad = 8 };
// Run by the compiler, so the table costs nothing at start-up. A byte may have several classes: LF
// (0x0A) gets kNameBad and kValueBad, "A" gets only kNameUpper, ":" only kNameColon, and a plain
// "a" gets 0.
constexpr std::array<uint8_t, 256> MakeFieldBytes() {
  std::array<uint8_t, 256> T{};
  for (int C = 0; C < 256; ++C) {
    uint8_t F = 0;
    if (C <= 0x20 || C >= 0x7F || C == '=') F |= kNameBad;
    if (C >= 'A' && C <= 'Z') F |= kNameUpper;
    if (C == ':') F |= kNameColon;
    if (C == '\0' || C == '\r' || C == '\n') F |= kValueBad;
    T[static_cast<size_t>(C)] = F;
  }
  return T;
}
constexpr std::array<uint8_t, 256> kFieldBytes = MakeFieldBytes();

// The classes of a name's bytes (":" counts from the second byte on).
uint8_t NameBytes(std::string_view N) {
  // The classes of all bytes are OR-ed together, so one result answers every question about the
  // name. ":path" gives 0, "a:b" gives kNameColon and "X-a" gives kNameUpper. An empty name gives
  // 0.
  if (N.empty()) return 0;
  uint8_t F = static_cast<uint8_t>(kFieldBytes[static_cast<uint8_t>(N[0])] & ~kNameColon);
  for (size_t i = 1; i < N.size(); ++i) F |= kFieldBytes[static_cast<uint8_t>(N[i])];
  return F;
}
// Whether any of the 8 bytes of AWord is ABytes' byte (the classic zero-byte
// test on AWord with that byte cleared).
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t HasByte(uint64_t AWord, uint8_t AByte) {
  // XOR with AByte repeated eight times turns each matching byte into zero. The subtraction then
  // borrows into that byte's high bit. Only zero or non-zero may be read from the result: a borrow
  // can also mark a byte above a real match, so the marked positions are not exact.
  const uint64_t X = AWord ^ (kOnes * AByte);
  return (X - kOnes) & ~X & kHighs;
}
// Whether a word holds a NUL, CR or LF; only a word with a byte below 0x0E
// can, which is one test.
inline bool WordHasBadValueByte(uint64_t W) {
  // The first test is the quick way out for ordinary text. A tab (0x09) is below 0x0E and so
  // passes on to the exact comparisons, which let it through; CR (0x0D) is caught there.
  if (((W - kOnes * 0x0E) & ~W & kHighs) == 0) return false;
  return (HasByte(W, 0) | HasByte(W, '\r') | HasByte(W, '\n')) != 0;
}
// No NUL, CR or LF: eight bytes a step, the last word of a value of eight
// or more bytes read overlapping the one before; shorter ones a byte a time.
bool ValidValue(std::string_view V) {
  const char* P = V.data();
  const size_t N = V.size();
  if (N < 8) {
    uint8_t F = 0;
    // The classes are gathered without an early exit, since there are at most seven bytes. An
    // empty value passes.
    for (size_t i = 0; i < N; ++i) F |= kFieldBytes[static_cast<uint8_t>(P[i])];
    return (F & kValueBad) == 0;
  }
  // The words are copied with memcpy because the text need not be aligned for a 64-bit read.
  uint64_t W;
  for (size_t i = 0; i + 8 <= N; i += 8) {
    std::memcpy(&W, P + i, 8);
    if (WordHasBadValueByte(W)) return false;
  }
  // For 11 bytes the loop covers 0 to 7 and this read covers 3 to 10, so the tail needs no byte
  // loop. It relies on N being at least 8, or P + N - 8 would lie before the text.
  std::memcpy(&W, P + N - 8, 8);
  return !WordHasBadValueByte(W);
}

// Copies ACount bytes, ASCII capitals lower-cased, eight bytes a step: a
// byte's own high bit keeps a non-ASCII byte as it is.
void LowerAsciiCopy(char* ATo, const char* AFrom, size_t ACount) {
  for (; ACount >= 8; ATo += 8, AFrom += 8, ACount -= 8) {
    uint64_t W;
    std::memcpy(&W, AFrom, 8);
    // With the high bits cleared, neither addition can carry into the neighbouring byte: the
    // largest sum is 0x7F + 0x3F = 0xBE.
    const uint64_t Low = W & ~kHighs;                    // each byte's low seven bits
    const uint64_t AboveZ = Low + kOnes * (0x7F - 'Z');  // high bit: above 'Z'
    const uint64_t FromA = Low + kOnes * (0x80 - 'A');   // high bit: 'A' or above
    // For "A" (0x41) FromA is 0x80 and AboveZ is 0x66, so the high bit stays set and, shifted by
    // two, adds 0x20 to give "a". For "[" (0x5B) AboveZ reaches 0x80 and the byte is left alone.
    // "& ~W" drops bytes that were non-ASCII from the start.
    const uint64_t Upper = (FromA & ~AboveZ & ~W) & kHighs;
    W |= Upper >> 2;  // 0x20 in each capital
    std::memcpy(ATo, &W, 8);
  }
  // The up to seven bytes left over follow the same rule one at a time.
  for (; ACount > 0; --ACount) {
    const char C = *AFrom++;
    *ATo++ = (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
  }
}

// What Trim leaves of a name or value, without a copy.
std::string_view TrimBlanks(std::string_view S) {
  size_t First = 0, Last = S.size();
  while (First < Last && static_cast<uint8_t>(S[First]) <= ' ') ++First;
  while (Last > First && static_cast<uint8_t>(S[Last - 1]) <= ' ') --Last;
  // The result points into the caller's text and is valid only as long as that text is. Text made
  // up only of blanks gives an empty view.
  return S.substr(First, Last - First);
}

// The pseudo-header fields a role reads, in the order a missing one is told.
constexpr std::string_view kClientRead[] = {":status"};
// The position in this list is the bit number CheckHeaderFields uses, so :method is 1, :scheme 2,
// :path 4 and :authority 8. All four must be present in a block that a server reads.
constexpr std::string_view kServerRead[] = {":method", ":scheme", ":path", ":authority"};

// Only the two reading roles have a list. With any other role the empty result makes each
// pseudo-header in the block a fault.
std::span<const std::string_view> AllowedPseudo(Th2FrameRole ARole) {
  if (ARole == h2frClientRead) return kClientRead;
  if (ARole == h2frServerRead) return kServerRead;
  return {};
}

// The pseudo-header set of a block that failed the quick check, told as the
// first fault in name order: one missing, then one repeated or unknown.
[[noreturn]] void PseudoFieldsError(const std::vector<TkztHTTP2_TableEntry>& AFields,
                                    std::span<const std::string_view> AAllowed) {
  // The names are views into AFields, so collecting and sorting them copies no text.
  std::vector<std::string_view> Pseudo;
  for (const TkztHTTP2_TableEntry& F : AFields) {
    const std::string_view Name = TrimBlanks(F.Name);
    if (!Name.empty() && Name[0] == ':') Pseudo.push_back(Name);
  }
  // Sorting serves both steps below: the binary search needs it, and it puts repeated names next
  // to each other.
  std::sort(Pseudo.begin(), Pseudo.end());
  for (const std::string_view Required : AAllowed)
    if (!std::binary_search(Pseudo.begin(), Pseudo.end(), Required))
      ProtocolError("PSEUDO-HEADER " + std::string(Required) + " not found.");
  // Repetition is tested before membership, so an unknown name that comes twice is told as unknown
  // at its first place, while an allowed name is told as duplicated at its second.
  for (size_t i = 0; i < Pseudo.size(); ++i) {
    if (i > 0 && Pseudo[i] == Pseudo[i - 1])
      ProtocolError("PSEUDO-HEADER field cannot be duplicated.");
    if (std::find(AAllowed.begin(), AAllowed.end(), Pseudo[i]) == AAllowed.end())
      ProtocolError("PSEUDO-HEADER field is Unknown.");
  }
  ProtocolError("PSEUDO-HEADER field is Unknown.");  // not reached: the quick check saw a fault
}

// One pass over the fields in block order, throwing at the first fault in a field. Faults in the
// pseudo-header set are only noted on the way and told after the loop, so a bad field anywhere in
// the block is reported ahead of a missing pseudo-header.
void CheckHeaderFields(const std::vector<TkztHTTP2_TableEntry>& AFields, Th2FrameRole ARole) {
  bool RegularSeen = false;
  const std::span<const std::string_view> Allowed = AllowedPseudo(ARole);
  // The allowed pseudo-headers seen, one bit each; a repeated or unknown one
  // sends the block to the exact account of its fault.
  uint32_t Seen = 0;
  bool PseudoFault = false;
  for (const TkztHTTP2_TableEntry& F : AFields) {
    // The trimmed copies serve for comparing names and values. The byte checks below use the raw
    // name and value instead, so a blank at either end of a name is still refused.
    const std::string_view Name = TrimBlanks(F.Name);
    const std::string_view Value = TrimBlanks(F.Value);
    if (Name.empty()) continue;
    const bool IsPseudo = Name[0] == ':';
    // HTTP/2 wants all pseudo-headers ahead of the regular fields, so one regular field closes the
    // door for them.
    if (IsPseudo && RegularSeen)
      ProtocolError("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
    if (!IsPseudo) {
      RegularSeen = true;
      // Lengths and first bytes tell most names from these without a comparison.
      for (const std::string_view C : kConnectionHeaders)
        if (C.size() == Name.size() && C[0] == Name[0] && Name == C)
          ProtocolError("CONNECTION HEADER fields are not allowed.");
    }
    const uint8_t Bytes = NameBytes(F.Name);
    // Tested before the other classes, so that a name with a capital gets its own message even if
    // it holds other bad bytes as well.
    if (Bytes & kNameUpper) ProtocolError("HEADER name cannot contain UPPERCASE letters.");
    if ((Bytes & (kNameBad | kNameColon)) || !ValidValue(F.Value))
      ProtocolError("HEADER field contains a character that is not allowed.");
    if (IsPseudo) {
      // The value rules go by name alone, whatever the role: a method from the table, a status
      // that reads as an integer, and something non-empty for the other three.
      bool Ok = true;
      int32_t Dummy = 0;
      if (Name == ":method")
        Ok = IsMethodText(Value);
      else if (Name == ":scheme" || Name == ":path" || Name == ":authority")
        Ok = !Value.empty();
      else if (Name == ":status")
        Ok = TryStrToInt(Value, Dummy);
      if (!Ok)
        ProtocolError("PSEUDO-HEADER " + std::string(Name) + " value \"" + std::string(Value) +
                      "\" is invalid.");
      // The lengths tell the allowed names apart before their bytes are compared.
      uint32_t Bit = 0;
      // The index of the match becomes the bit: ":path" is entry 2 of the server's list and gives
      // 4. A name that is not in the list leaves Bit at 0.
      for (size_t k = 0; k < Allowed.size(); ++k)
        if (Allowed[k].size() == Name.size() &&
            std::memcmp(Allowed[k].data(), Name.data(), Name.size()) == 0) {
          Bit = 1u << k;
          break;
        }
      // Bit 0 means a name this role does not read, and a bit already in Seen means a repeated
      // one. Neither throws here, so that PseudoFieldsError can tell the faults of the whole block
      // in its fixed order.
      if (Bit == 0 || (Seen & Bit)) PseudoFault = true;
      Seen |= Bit;
    } else if (Name == "te" && Value != "trailers") {
      ProtocolError("TE HEADER must not contain any value other than \"trailers\".");
    }
  }
  // A complete set has each allowed bit: 15 for a server's four names, 1 for a client's ":status",
  // 0 where none is allowed. A server block without :path ends with 11 and is refused.
  if (PseudoFault || Seen != (1u << Allowed.size()) - 1) PseudoFieldsError(AFields, Allowed);
}

// ALines become the fields' "name=value" lines. Lines already there (a
// block decoded before, kept by a reused frame object) are written over in
// place, so their strings' room serves again; what is left over goes.
constexpr size_t kKeptLineBytes = 4096;
// Count ends as the number of fields, and the lines past it are deleted, so ALines has one line
// for each field in block order. A name may not contain "=", which makes the first "=" of a line
// the separator even when the value has more of them.
void FieldsToLines(const std::vector<TkztHTTP2_TableEntry>& AFields, TStrings& ALines) {
  ALines.Reserve(AFields.size());
  int Count = 0;
  // One line built in place and copied into the list: no temporaries. Its
  // room is the thread's, kept unless a rare long line grew it.
  thread_local std::string Line;
  if (Line.capacity() > kKeptLineBytes) std::string().swap(Line);
  for (const TkztHTTP2_TableEntry& F : AFields) {
    Line.assign(F.Name);
    Line += '=';
    Line += F.Value;
    if (Count < ALines.Count())
      ALines.SetStrings(Count, Line);
    else
      ALines.Add(Line);
    ++Count;
  }
  while (ALines.Count() > Count) ALines.Delete(ALines.Count() - 1);
}

}  // namespace

// ---- Stream identifiers ----------------------------------------------------------

int32_t TkztHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  // Zero means that no identifier has been given out. The role picks the first one, 1 or 2, and
  // steps of two keep the parity from then on, for example 1, 3, 5.
  if (LastStreamIdentifier == 0)
    LastStreamIdentifier = (FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite) ? 1 : 2;
  else
    LastStreamIdentifier += 2;
  return LastStreamIdentifier;
}

// ---- Frame base ----------------------------------------------------------------------

void TkztHTTP2_Frame_Base::Assign(const TkztHTTP2_Frame_Base& ASource) {
  // Copies only what all frame types share. The derived versions call this first and then add
  // their own members if the source is of their type; the sinks are not copied.
  StreamIdentifier = ASource.StreamIdentifier;
  FrameLength = ASource.FrameLength;
}

// Cuts APayload into frames and hands all frames of one call to WriteSink as a single buffer. An
// allowance above zero limits the payload bytes of the call; zero or less means no limit, but then
// just one frame is written. The result is the number of bytes still unsent.
int64_t TkztHTTP2_Frame_Base::WriteFrame(Th2FrameType AType, uint8_t ALastFlags,
                                         uint8_t AOtherFlags, int32_t AStreamIdentifier,
                                         const TBytes& APayload, int64_t AAllowance) {
  // DATA goes on from where the last call stopped, so its position must outlive the call. The
  // other types start over each time, or a reused frame object would send nothing the second time.
  if (AType != h2ftDATA) FPayloadPosition = 0;
  const int64_t Size = static_cast<int64_t>(APayload.size());
  const bool Limited = AAllowance > 0;
  TBytes Out;
  // The body runs at least once, so an empty payload still gives one frame, with a length of 0 and
  // the last frame's flags. An acknowledged SETTINGS depends on that.
  do {
    int64_t Chunk = std::min<int64_t>(Size - FPayloadPosition, kWriteChunk);
    if (Limited) {
      Chunk = std::min(Chunk, AAllowance);
      AAllowance -= Chunk;
    }
    // Decided by the payload's end and not by the allowance: when the allowance runs out first,
    // the frame carries AOtherFlags and the last flags wait for a later call.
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

// PadLength must be zero before an unpadded frame is read, since DoReadPayload sets it only with
// the flag but subtracts it in every case. EndStream and Padded are left alone, as they come from
// DoReadFlags.
void TkztHTTP2_Frame_Data::DoClear() {
  Data.clear();
  Source.reset();
  PadLength = 0;
  StreamIdentifierRequest = 0;
  FPayload.clear();
  FPayloadBuilt = false;
  FPayloadPosition = 0;
}

// Moves the body and the source over instead of copying them, and takes the sinks that write
// bytes. QueueSink is not taken, so this frame keeps its own. The write position starts at zero,
// so Data of which a part was already written would go out from its beginning again.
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
  FillSink = AFrame.FillSink;
  FPayload.clear();
  FPayloadBuilt = false;
  FPayloadPosition = 0;
}

// Hands out a view of the text itself, so the scratch buffer is not needed. The view is valid only
// while this source lives. FPosition never passes the text's end, and once there the result is
// empty.
std::span<const uint8_t> TkztHTTP2_TextSource::Next(size_t AMax, TBytes&) {
  const size_t N = std::min(AMax, FText.size() - FPosition);
  const auto* P = reinterpret_cast<const uint8_t*>(FText.data()) + FPosition;
  FPosition += N;
  return {P, N};
}

TkztHTTP2_StreamSource::TkztHTTP2_StreamSource(std::unique_ptr<TStream> AStream)
    : FStream(std::move(AStream)) {
  // The length is fixed here, from the stream's current position: size 1000 at position 200 leaves
  // 800 to send. What is added to the stream later is not sent, and a position past the end counts
  // as nothing left.
  if (FStream) FRemaining = std::max<int64_t>(0, FStream->GetSize() - FStream->GetPosition());
}

std::span<const uint8_t> TkztHTTP2_StreamSource::Next(size_t AMax, TBytes& AScratch) {
  const size_t Want = static_cast<size_t>(std::min<int64_t>(FRemaining, int64_t(AMax)));
  if (Want == 0) return {};
  // The scratch only grows, so a run of frames shares one allocation. The returned view points
  // into it and is overwritten by the next call with the same scratch.
  if (AScratch.size() < Want) AScratch.resize(Want);
  size_t Got = 0;
  // A stream may return less than was asked without being at its end, so reading goes on until the
  // piece is whole or a read brings nothing.
  while (Got < Want) {
    const int64_t N = FStream->Read(AScratch.data() + Got, int64_t(Want - Got));
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  if (Got < Want) {
    FRemaining = 0;  // cut short: what came cannot complete the body
    // An empty result although bytes were asked for and still due is how the caller learns that
    // the stream ended early. WriteUnpadded tells it from a true end by its own Chunk being above
    // zero.
    return {};
  }
  FRemaining -= static_cast<int64_t>(Got);
  return {AScratch.data(), Got};
}

// Does what Next does, but reads into the caller's memory, which must have room for ACount bytes.
// A result smaller than ACount means that the stream had less than was asked.
size_t TkztHTTP2_StreamSource::ReadInto(uint8_t* ATo, size_t ACount) {
  const size_t Want = static_cast<size_t>(std::min<int64_t>(FRemaining, int64_t(ACount)));
  size_t Got = 0;
  while (Got < Want) {
    const int64_t N = FStream->Read(ATo + Got, int64_t(Want - Got));
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
  }
  if (Got < Want) {
    FRemaining = 0;  // cut short: what came cannot complete the body
    return Got;
  }
  FRemaining -= static_cast<int64_t>(Got);
  return Got;
}

void TkztHTTP2_Frame_Data::DoReadFlags(uint8_t AByte) {
  EndStream = (AByte & kEndStream) != 0;
  Padded = (AByte & kPadded) != 0;
}

void TkztHTTP2_Frame_Data::DoValidatePayload(const TBytes& ABytes) {
  if (!Padded) return;
  if (ABytes.empty()) FrameSizeError();
  // The length byte itself counts in the payload, hence ">=". In a payload of 5 bytes a padding of
  // 4 is allowed and leaves no data, while 5 would reach past the end.
  if (ABytes[0] >= ABytes.size()) ProtocolError("Padding Length is invalid.");
}

void TkztHTTP2_Frame_Data::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  size_t Start = 0;
  if (Padded) {
    PadLength = ABytes[0];
    Start = 1;
  }
  // For a padded payload of 10 bytes with a first byte of 3, Data gets the 6 bytes from index 1 to
  // 6. DoValidatePayload must have passed, or the end could come before the start.
  Data.assign(ABytes.begin() + Start, ABytes.end() - PadLength);
}

void TkztHTTP2_Frame_Data::DoWriteBytes() {
  // With a queue the frame is only handed over, and the queue decides when and how much is
  // written. Without one the whole body leaves now.
  if (QueueSink) {
    QueueSink(*this);
    return;
  }
  int64_t Sent = 0;
  // An allowance of 0 sets no limit but writes one frame per call, so the loop runs until nothing
  // is left. Flow control plays no part on this path.
  while (WriteDataFrame(0, Sent) > 0) {
  }
}

// The payload bytes still to be sent, counted as flow control counts them, with the padding and
// its length byte. 100 bytes of data with a padding of 10 give 111 before FPayload is built, the
// same as its size afterwards. A source answers for itself and takes precedence over Data.
int64_t TkztHTTP2_Frame_Data::Remaining() const {
  if (Source) return Source->Remaining();
  if (!Padded || PadLength <= 0) return static_cast<int64_t>(Data.size()) - FPayloadPosition;
  if (!FPayloadBuilt) return static_cast<int64_t>(Data.size()) + PadLength + 1;
  return static_cast<int64_t>(FPayload.size()) - FPayloadPosition;
}

bool TkztHTTP2_Frame_Data::FillFromSource(size_t AChunk, bool& AShort) {
  // What the fill needs, behind one reference: the call's function object
  // then fits its own small area, and a frame costs no allocation.
  struct TFill {
    TkztHTTP2_Frame_Data& Frame;
    size_t Chunk;
    bool& Short;
  } Ctx{*this, AChunk, AShort};
  const auto Fill = [&Ctx](uint8_t* AFrame) {
    TkztHTTP2_Frame_Data& F = Ctx.Frame;
    // The body is read first, to its place behind the nine bytes of the head. The head is written
    // only when the whole piece has come, so a source that is cut short never leaves a DATA head
    // announcing bytes that are not there.
    if (F.Source->ReadInto(AFrame + 9, Ctx.Chunk) < Ctx.Chunk) {
      Ctx.Short = true;
      return false;
    }
    // Asked after ReadInto, which has already lowered the source's count: zero here means that
    // this piece was the last.
    const uint8_t Last = F.EndStream && F.Remaining() == 0 ? kEndStream : 0;
    PutHeaderArea(AFrame, Ctx.Chunk, h2ftDATA, Last, F.StreamIdentifier);
    return true;
  };
  return FillSink(9 + AChunk, Fill);
}

void TkztHTTP2_Frame_Data::WriteSourceCutShort() {
  // The source ended before its length (a file cut short): the body cannot
  // be completed, so the stream is reset rather than ended as if whole; for
  // the queue it is over all the same.
  Source.reset();
  // With the source gone and EndStream set, the frame looks finished to whoever holds it, and no
  // further DATA is tried for the body.
  EndStream = true;
  std::array<uint8_t, 13> Frame{};
  PutHeaderArea(Frame.data(), 4, h2ftRST_STREAM, 0, StreamIdentifier);
  // RST_STREAM carries a 32-bit error code in bytes 9 to 12. The array starts as zeros, so only
  // the lowest byte has to be set.
  Frame[12] = static_cast<uint8_t>(h2erINTERNAL_ERROR);
  if (PartsSink)
    PartsSink(std::span<const uint8_t>(Frame).first(9), std::span<const uint8_t>(Frame).last(4));
  else if (WriteSink)
    WriteSink(TBytes(Frame.begin(), Frame.end()));
}

// Writes DATA straight from Data or the source without building a joined payload. With 40000 bytes
// and an allowance of 20000 it sends frames of 16384 and 3616 and returns 20000; a second such
// call sends the same two sizes, and only its last frame has END_STREAM. An allowance of zero or
// less means one frame per call.
int64_t TkztHTTP2_Frame_Data::WriteUnpadded(int64_t AAllowance, int64_t& ASent) {
  const bool Limited = AAllowance > 0;
  const uint8_t Last = EndStream ? kEndStream : 0;
  ASent = 0;
  uint8_t Head[9];
  TBytes Out;
  do {
    // Chunk may be 0 for an empty body. One frame without payload is still sent then, which is how
    // END_STREAM goes out when there is no data.
    int64_t Chunk = std::min<int64_t>(Remaining(), kWriteChunk);
    if (Limited) Chunk = std::min(Chunk, AAllowance);
    std::span<const uint8_t> Payload;
    if (Source) {
      // Read straight into the frame's place where the sink has one.
      bool Short = false;
      if (FillSink && Chunk > 0 && Source->CanReadInto()) {
        if (FillFromSource(static_cast<size_t>(Chunk), Short)) {
          if (Limited) AAllowance -= Chunk;
          ASent += Chunk;
          // In a do-while loop this goes to the condition at the bottom, so the allowance and the
          // rest of the body are tested before the next frame.
          continue;
        }
        // FillSink returning false has two meanings. With Short set the source has ended and the
        // stream is reset; otherwise the sink did not take the frame this way, and the piece goes
        // through Next below.
        if (Short) {
          WriteSourceCutShort();
          return 0;
        }
      }
      Payload = Source->Next(static_cast<size_t>(Chunk), FScratch);
      if (Payload.empty() && Chunk > 0) {
        WriteSourceCutShort();
        return 0;
      }
    } else {
      Payload = std::span<const uint8_t>(Data).subspan(static_cast<size_t>(FPayloadPosition),
                                                       static_cast<size_t>(Chunk));
      FPayloadPosition += Chunk;
    }
    if (Limited) AAllowance -= static_cast<int64_t>(Payload.size());
    ASent += static_cast<int64_t>(Payload.size());
    // Next has moved the source on, or FPayloadPosition has been raised, before this line, so
    // Remaining tells whether this frame is the last one.
    PutHeaderArea(Head, Payload.size(), h2ftDATA, Remaining() == 0 ? Last : 0, StreamIdentifier);
    if (PartsSink) {
      // Head and payload go as two pieces, which saves joining them. Both point to memory that the
      // next turn of the loop or the next call may overwrite.
      PartsSink(Head, Payload);
    } else if (WriteSink) {
      Out.assign(Head, Head + 9);
      Out.insert(Out.end(), Payload.begin(), Payload.end());
      WriteSink(Out);
    }
  } while (Remaining() > 0 && Limited && AAllowance > 0);
  return Remaining();
}

int64_t TkztHTTP2_Frame_Data::WriteDataFrame(int64_t AAllowance, int64_t& ASent) {
  // Padding is applied only to a body held in Data. A source is written unpadded even if Padded is
  // set.
  if (Source || !Padded || PadLength <= 0) return WriteUnpadded(AAllowance, ASent);
  if (!FPayloadBuilt) {
    FPayload.clear();
    if (Padded && PadLength > 0) {
      // The payload on the wire is the length byte, the data and then that many zero bytes. It is
      // built once and kept, because later calls go on from FPayloadPosition within it.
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
  // Taken from the movement of the position, so the count includes the length byte and the
  // padding, which flow control charges as well.
  ASent = FPayloadPosition - Before;
  return Unsent;
}

// Reads the whole stream into memory from its start, whatever its position was, and marks the body
// as the stream's last. A null stream only empties Data and leaves EndStream as it was.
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
  // Without a counter the result is 0, and StreamIdentifier then stays 0 in DoWriteBytes of
  // HEADERS.
  NewStreamIdentifier = StreamIdentifierCounter ? StreamIdentifierCounter->GetNewIdentifier() : 0;
  return NewStreamIdentifier;
}

TBytes TkztHTTP2_Frame_HPACK_Base::EncodeHeaderList(const TStrings& AHeaders) {
  return FHPACK->EncodeHeaderList(AHeaders);
}

// Sends the first frame as AType and the rest as CONTINUATION, END_HEADERS being on the last
// alone. 20000 bytes give a first frame of 16384 and a CONTINUATION of 3616. All of them go to
// WriteSink in one call, because HTTP/2 allows no other frame between them. An empty block still
// gives one frame.
void TkztHTTP2_Frame_HPACK_Base::WriteHeaderBlock(Th2FrameType AType, uint8_t AFirstFlags,
                                                  const TBytes& APrefix, const TBytes& ABlock) {
  // The prefix and the block are one payload, cut into frames as they are
  // copied out: no joined copy is made.
  const size_t Total = APrefix.size() + ABlock.size();
  const auto Byte = [&](size_t APos) {
    return APos < APrefix.size() ? APrefix[APos] : ABlock[APos - APrefix.size()];
  };
  FOut.clear();
  // Room for the payload and a head per frame: 20000 bytes need 20000 + 9 * 2 = 20018. An exact
  // multiple of 16384 reserves one head too many, which does no harm.
  FOut.reserve(Total + 9 * (Total / kWriteChunk + 1));
  size_t Pos = 0;
  bool First = true;
  do {
    const size_t Chunk = std::min<size_t>(Total - Pos, kWriteChunk);
    const bool Last = Pos + Chunk >= Total;
    // AFirstFlags, such as END_STREAM, belong to the opening frame only; CONTINUATION defines no
    // flag but END_HEADERS.
    const uint8_t Flags = (First ? AFirstFlags : 0) | (Last ? kEndHeaders : 0);
    PutHeader(FOut, Chunk, First ? AType : h2ftCONTINUATION, Flags, StreamIdentifier);
    size_t Done = 0;
    for (; Done < Chunk && Pos + Done < APrefix.size(); ++Done) FOut.push_back(Byte(Pos + Done));
    // Turns the position in the joined payload into one in ABlock. With the 4-byte prefix of
    // PUSH_PROMISE, the first frame starts at 0 of the block and the second at 16384 - 4 = 16380.
    // This needs a prefix that ends within the first frame.
    const size_t From = Pos + Done - APrefix.size();
    FOut.insert(FOut.end(), ABlock.begin() + static_cast<std::ptrdiff_t>(From),
                ABlock.begin() + static_cast<std::ptrdiff_t>(From + Chunk - Done));
    Pos += Chunk;
    First = false;
  } while (Pos < Total);
  if (WriteSink) WriteSink(FOut);
  // A rare large block does not stay with the connection.
  if (FOut.capacity() > kKeptBlockBytes) TBytes().swap(FOut);
}

// ---- HEADERS ------------------------------------------------------------------------------

void TkztHTTP2_Frame_Headers::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  // Asked once per request: the frame's type tells its class (only this
  // class answers HEADERS), without a dynamic_cast.
  if (ASource.FrameType() == h2ftHEADERS) {
    // The cast is unchecked and rests on the type test above: a second class answering h2ftHEADERS
    // would break it. Only the flags and the base members are copied, not the header lines or the
    // fragment.
    const auto* S = static_cast<const TkztHTTP2_Frame_Headers*>(&ASource);
    EndHeaders = S->EndHeaders;
    EndStream = S->EndStream;
    Padded = S->Padded;
    Priority = S->Priority;
  }
}

void TkztHTTP2_Frame_Headers::AddField(std::string_view AName, std::string_view AValue) {
  // FFieldCount is the number of fields in use, while FFields may be longer and hold old ones
  // whose strings are written over. Code that walks the fields must stop at FFieldCount, as
  // DoWriteBytes does with its span.
  if (FFieldCount == FFields.size()) FFields.emplace_back();
  TkztHTTP2_TableEntry& F = FFields[FFieldCount++];
  // Lower-cased as it is copied into the kept room.
  F.Name.resize(AName.size());
  LowerAsciiCopy(F.Name.data(), AName.data(), AName.size());
  const std::string_view Value = TrimBlanks(AValue);
  F.Value.assign(Value);
  if (!ValidValue(Value)) {
    // The breaking bytes are removed and the text is joined: "a" CR LF "b" is stored as "ab",
    // which cannot start a new line on the receiving side.
    std::erase_if(F.Value, [](char C) { return C == '\r' || C == '\n' || C == '\0'; });
    // What stripping uncovered at either end goes too.
    const std::string_view Trimmed = TrimBlanks(F.Value);
    if (Trimmed.size() != F.Value.size()) F.Value = std::string(Trimmed);
  }
  // A reused slot may still carry the marks of an earlier field, so both are set back each time.
  F.Sensitive = false;
  F.LocalVar = false;
}

void TkztHTTP2_Frame_Headers::DoClear() {
  // Reading into a reused object keeps the lines (unless unusually many)
  // until the block's own are written over them.
  if (!FKeepLines || Headers.Count() > static_cast<int>(kKeptFields)) Headers.Clear();
  // Only the count goes back to zero; the slots and their strings stay for the next AddField.
  FFieldCount = 0;
  // The fields of an unusually large answer do not stay with the connection.
  if (FFields.size() > kKeptFields) std::vector<TkztHTTP2_TableEntry>().swap(FFields);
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
  // One byte for the padding length and five for the priority part, so both flags together need 6.
  // In a payload of 10 bytes the padding may then be at most 4, which leaves an empty fragment.
  const size_t Fixed = (Padded ? 1 : 0) + (Priority ? 5 : 0);
  if (ABytes.size() < Fixed) FrameSizeError();
  if (Padded && ABytes[0] > ABytes.size() - Fixed) ProtocolError("Padding Length is invalid.");
}

void TkztHTTP2_Frame_Headers::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  size_t Pos = 0;
  if (Padded) PadLength = ABytes[Pos++];
  if (Priority) {
    // ReadU31 drops the exclusive bit, so the comparison sees the plain stream number.
    // StreamIdentifier has to be set before the payload is read.
    StreamDependency = ReadU31(ABytes, Pos);
    if (StreamDependency == StreamIdentifier) ProtocolError("Stream cannot depends on itself.");
    // The byte as sent, 0 to 255; HTTP/2 defines the weight as one more than this.
    Weight = ABytes[Pos + 4];
    Pos += 5;
  }
  // Only the raw bytes are stored. The block may go on in CONTINUATION frames, so decoding waits
  // for DecodeBlock.
  BlockFragment.assign(ABytes.begin() + Pos, ABytes.end() - PadLength);
}

void TkztHTTP2_Frame_Headers::ReadPayloadKeepingLines(const TBytes& ABytes) {
  // The destructor drops the flag even when ReadPayload throws, so a later plain clear empties the
  // lines again. Until DecodeBlock has run, Headers may still show the lines of the block before.
  struct TKeep {
    bool& Flag;
    explicit TKeep(bool& AFlag) : Flag(AFlag) { Flag = true; }
    ~TKeep() { Flag = false; }
  } Keep(FKeepLines);
  ReadPayload(ABytes);
}

void TkztHTTP2_Frame_Headers::DecodeBlock(const TBytes& ABlock) {
  // The decoder's own field list is used, so its room serves block after block. It is overwritten
  // by the next block decoded through the same FHPACK.
  std::vector<TkztHTTP2_TableEntry>& Fields = FHPACK->DecodedFields();
  // The order matters. The whole block is decoded before any field is judged, so the HPACK table
  // is up to date even when the checks refuse the block. The lines are written last, so a refused
  // block does not reach Headers.
  DecodeHeaderBlock(*FHPACK, ABlock, Fields);
  CheckHeaderFields(Fields, GetFrameRole());
  FieldsToLines(Fields, Headers);
}

void TkztHTTP2_Frame_Headers::DoWriteBytes() {
  if (StreamIdentifier == 0) StreamIdentifier = GetNewStreamIdentifier();
  // The whole block always leaves: END_HEADERS goes on its last frame. No
  // padding or priority fields are written, so neither flag is either.
  if (FFieldCount > 0) {
    FBlock.clear();
    // Fields given through AddField take precedence, and the lines in Headers are not looked at
    // then. The span ends at FFieldCount, which leaves out the old slots behind it.
    FHPACK->EncodeFields(std::span<const TkztHTTP2_TableEntry>(FFields.data(), FFieldCount),
                         FBlock);
  } else {
    FBlock = EncodeHeaderList(Headers);
  }
  WriteHeaderBlock(h2ftHEADERS, EndStream ? kEndStream : 0, {}, FBlock);
  if (FBlock.capacity() > kKeptBlockBytes) TBytes().swap(FBlock);
}

int32_t TkztHTTP2_Frame_Headers::GetStatus() const {
  // A status that is not a number reads as 0, which is no valid HTTP status.
  return StrToIntDef(Headers.Values(":status"), 0);
}

std::string TkztHTTP2_Frame_Headers::GetCharset() const {
  const std::string CT = GetContentType();
  // The search runs on a lower-cased copy, but the value is cut from the original and keeps its
  // case. From text/html; Charset="UTF-8"; x=1 the cut after "charset=" and at the next ";" leaves
  // "UTF-8" in quotes, and then the quotes go.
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
  // Text that is not a number gives 0, so the result alone does not tell a bad length from a real
  // length of 0.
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
  // The stream's number is passed along here because HTTP/2 counts a wrong PRIORITY length as an
  // error of the stream, not of the connection.
  if (ABytes.size() != 5) FrameSizeError(StreamIdentifier);
}

void TkztHTTP2_Frame_Priority::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  // Unlike in HEADERS, the exclusive bit is kept in the value, so an exclusive dependency is
  // negative. The comparison below therefore masks it: 0x80000003 on stream 3 depends on itself.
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
  // Codes of 0x80000000 and above turn negative in the signed member. DoWriteBytes casts back to
  // unsigned, so such a code leaves with the same bits.
  ErrorCode = static_cast<int32_t>(ReadU32(ABytes, 0));
}

void TkztHTTP2_Frame_RSTStream::DoWriteBytes() {
  TBytes P;
  PutU32(P, static_cast<uint32_t>(ErrorCode));
  WriteFrame(h2ftRST_STREAM, 0, 0, StreamIdentifier, P, 0);
}

// ---- SETTINGS ---------------------------------------------------------------------------

void TkztHTTP2_Frame_Settings::SetDefaults() {
  // These are the values HTTP/2 assumes before any SETTINGS arrives, with the largest 31-bit
  // number where it sets no limit. DoWriteBytes leaves out values equal to these, so the two lists
  // have to be changed together.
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
  // Uses ACK as it stands, so the flags must have been read before the payload is checked.
  if (ACK && !ABytes.empty())
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "When Settings FRAME has ACK enabled, payload must be empty.");
  // Each setting is a 2-byte identifier followed by a 4-byte value.
  if (ABytes.size() % 6 != 0)
    kztRaiseHTTP2Exception(h2erFRAME_SIZE_ERROR,
                           "SETTINGS FRAME: Payload must be multiple of 6 octets.");
}

void TkztHTTP2_Frame_Settings::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  // Settings the frame does not carry keep the values they had.
  auto Clamp = [](uint32_t V) { return static_cast<int32_t>(std::min<uint32_t>(V, 0x7FFFFFFFu)); };
  // The entries take effect in the order they come, so the last of a repeated setting holds. If
  // one is refused, those before it have already been stored.
  for (size_t i = 0; i + 6 <= ABytes.size(); i += 6) {
    const uint32_t Id = (uint32_t(ABytes[i]) << 8) | ABytes[i + 1];
    const uint32_t V = ReadU32(ABytes, i + 2);
    switch (Id) {
      case 1:
        // A value too large for a signed 32-bit number is held at 2147483647 instead of turning
        // negative.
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
        // Not clamped like the others: HTTP/2 makes a window above 2^31-1 an error, with a code of
        // its own.
        if (V > 0x7FFFFFFFu)
          kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        InitialWindowSize = static_cast<int32_t>(V);
        break;
      case 5:
        // The range HTTP/2 allows, from 2^14 to 2^24-1; the upper end is the most a 24-bit length
        // can tell.
        if (V < 16384 || V > 16777215) ProtocolError("Invalid Max Frame Size");
        MaxFrameSize = static_cast<int32_t>(V);
        break;
      case 6:
        MaxHeaderListSize = Clamp(V);
        break;
      case 8:
        EnableConnectProtocol = V != 0;
        break;
      // HTTP/2 asks that unknown settings be ignored, so newer identifiers do not end the
      // connection.
      default:
        break;
    }
  }
}

void TkztHTTP2_Frame_Settings::DoWriteBytes() {
  TBytes P;
  // An acknowledgement must have an empty payload, so no values are put in. Otherwise only values
  // that differ from the defaults are sent, because the peer starts from those.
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
  // SETTINGS concerns the whole connection, so the stream is 0 whatever StreamIdentifier holds.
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
  // The promised stream's four bytes are always there, so a padded frame needs at least 5.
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
  // The fragment lies between the promised identifier and the padding: 20 bytes with a padding of
  // 5 leave 20 - 1 - 4 - 5 = 10.
  BlockFragment.assign(ABytes.begin() + Pos, ABytes.end() - PadLength);
}

void TkztHTTP2_Frame_PushPromise::DecodeBlock(const TBytes& ABlock) {
  std::vector<TkztHTTP2_TableEntry>& Fields = FHPACK->DecodedFields();
  // Decoding comes before the byte check, so the table shared with the peer stays in step even if
  // a field is then refused.
  DecodeHeaderBlock(*FHPACK, ABlock, Fields);
  for (const auto& F : Fields)
    if ((NameBytes(F.Name) & (kNameBad | kNameColon)) || !ValidValue(F.Value))
      ProtocolError("HEADER field contains a character that is not allowed.");
  FieldsToLines(Fields, Headers);
}

void TkztHTTP2_Frame_PushPromise::DoWriteBytes() {
  int32_t Promised = 0;
  // The callback fills in the new stream's number, and without one it stays 0. It has to be asked
  // first because the number forms the start of the payload.
  if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(Promised);
  PromisedStreamid = Promised;
  TBytes Prefix;
  PutU32(Prefix, static_cast<uint32_t>(Promised) & 0x7FFFFFFFu);
  // StreamIdentifier is the stream the promise is sent on, while the promised one travels in the
  // prefix.
  WriteHeaderBlock(h2ftPUSH_PROMISE, 0, Prefix, EncodeHeaderList(Headers));
}

// The index in the text table is taken as the enum's value, so the two must keep the same order. A
// method that matches none of the texts comes back as h2meHead.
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
  // PING must carry exactly 8 bytes: shorter values are filled up with zeros, 3 bytes becoming
  // those 3 and 5 zeros, and longer ones are cut.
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
  // Sends PayLoad as it stands; its length of 8 comes from SetPayLoad or from a frame read before.
  // PING belongs to the connection, hence stream 0.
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
  // The last stream and the error code take the first eight bytes. The debug data behind them may
  // be empty.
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
  // The debug data follows as raw bytes without a length; the reader takes all that is left after
  // byte 8.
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
  // The reserved bit is dropped before the test, so 80 00 00 00 counts as an increment of 0 and is
  // refused. An increment of 0 would grant nothing, and HTTP/2 calls it an error.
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
  // The stream is passed on here because the window may be a stream's or, with 0, that of the
  // whole connection.
  WriteFrame(h2ftWINDOW_UPDATE, 0, 0, StreamIdentifier, P, 0);
}

void TkztHTTP2_Frame_Continuation::Assign(const TkztHTTP2_Frame_Base& ASource) {
  TkztHTTP2_Frame_Base::Assign(ASource);
  if (auto* S = dynamic_cast<const TkztHTTP2_Frame_Continuation*>(&ASource))
    EndHeaders = S->EndHeaders;
}

void TkztHTTP2_Frame_Continuation::DoReadPayload(const TBytes& ABytes) {
  TkztHTTP2_Frame_Base::DoReadPayload(ABytes);
  // The bytes stay raw: a header field may be split anywhere between two frames, so this piece
  // cannot be decoded by itself.
  PayLoad = ABytes;
}

}  // namespace kzt
