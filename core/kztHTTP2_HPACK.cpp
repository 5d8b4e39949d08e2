/*
 * Turns HTTP/2 header fields into HPACK blocks and back, over one index space: 1 to 61 is the
 * static table, 62 upward the dynamic one, newest entry first. Decoding runs from DecodeFields
 * through Step, which takes one field off the block with ReadInteger and ReadString; encoding runs
 * from EncodeFields through Encode to WriteInteger and WriteString. Both directions work on
 * FTable, and a block can change the entries that later indices refer to, so blocks must be
 * decoded in the order received and sent in the order encoded. The static name lookup and the
 * Huffman tables are built on first use and shared by all instances.
 */
#include "core/kztHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/kztHTTP2_Classes.h"

namespace kzt {

namespace {

// ---- Static table (RFC 7541 Appendix A) --------------------------------------

const TkztHTTP2_TableEntry kStatic[62] = {
    {"", "", false, true},
    {":authority", "", false, true},
    {":method", "GET", false, true},
    {":method", "POST", false, true},
    {":path", "/", false, true},
    {":path", "/index.html", false, true},
    {":scheme", "http", false, true},
    {":scheme", "https", false, true},
    {":status", "200", false, true},
    {":status", "204", false, true},
    {":status", "206", false, true},
    {":status", "304", false, true},
    {":status", "400", false, true},
    {":status", "404", false, true},
    {":status", "500", false, true},
    {"accept-charset", "", false, true},
    {"accept-encoding", "gzip, deflate", false, true},
    {"accept-language", "", false, true},
    {"accept-ranges", "", false, true},
    {"accept", "", false, true},
    {"access-control-allow-origin", "", false, true},
    {"age", "", false, true},
    {"allow", "", false, true},
    {"authorization", "", false, true},
    {"cache-control", "", false, true},
    {"content-disposition", "", false, true},
    {"content-encoding", "", false, true},
    {"content-language", "", false, true},
    {"content-length", "", false, true},
    {"content-location", "", false, true},
    {"content-range", "", false, true},
    {"content-type", "", false, true},
    {"cookie", "", false, true},
    {"date", "", false, true},
    {"etag", "", false, true},
    {"expect", "", false, true},
    {"expires", "", false, true},
    {"from", "", false, true},
    {"host", "", false, true},
    {"if-match", "", false, true},
    {"if-modified-since", "", false, true},
    {"if-none-match", "", false, true},
    {"if-range", "", false, true},
    {"if-unmodified-since", "", false, true},
    {"last-modified", "", false, true},
    {"link", "", false, true},
    {"location", "", false, true},
    {"max-forwards", "", false, true},
    {"proxy-authenticate", "", false, true},
    {"proxy-authorization", "", false, true},
    {"range", "", false, true},
    {"referer", "", false, true},
    {"refresh", "", false, true},
    {"retry-after", "", false, true},
    {"server", "", false, true},
    {"set-cookie", "", false, true},
    {"strict-transport-security", "", false, true},
    {"transfer-encoding", "", false, true},
    {"user-agent", "", false, true},
    {"vary", "", false, true},
    {"via", "", false, true},
    {"www-authenticate", "", false, true},
};
// Index 0 of kStatic is a filler, so HPACK indices address the array directly and the first
// dynamic entry has index kStaticCount + 1, that is 62.
constexpr int kStaticCount = 61;

// Entries of one name are adjacent in the static table: a name maps to its
// first and last index, and a full match scans that short run. Names are
// found by their length first: at most six share one, and an answer's every
// field is looked up.
struct TStaticRange {
  // Indices into kStatic, both inclusive. As 0 is never a real entry, First 0 marks an unused
  // slot.
  int First = 0;
  int Last = 0;
};

// Longest static name; Find turns away longer names before using their length as an array index.
constexpr size_t kStaticNameMax = 27;  // "access-control-allow-origin"
// More than the six names that can share a length, so each list keeps an unused slot at its end.
// The constructor's search has no bounds check and relies on that slot to stop.
constexpr size_t kStaticPerLength = 8;

// Maps a header name to its run of static entries without hashing: the length picks a short list,
// which is then compared name by name.
struct TStaticNames {
  // The ranges of the names of each length, in table order; First 0 ends a list.
  std::array<std::array<TStaticRange, kStaticPerLength>, kStaticNameMax + 1> ByLength{};

  // Walks the static table once: the first entry of a name opens a range, later ones push its Last
  // onward. ":status" ends up as 8 to 14, its seven values. This holds only while entries of one
  // name stay adjacent in kStatic.
  TStaticNames() {
    for (int i = 1; i <= kStaticCount; ++i) {
      const size_t Length = kStatic[i].Name.size();
      auto& List = ByLength[Length];
      size_t k = 0;
      while (List[k].First != 0 && kStatic[List[k].First].Name != kStatic[i].Name) ++k;
      if (List[k].First == 0) List[k].First = i;
      List[k].Last = i;
    }
  }
  // Null when no static entry has the name.
  const TStaticRange* Find(std::string_view AName) const {
    // Keeps the length within ByLength. An empty name passes and meets an empty list, so it gets
    // null before Name[0] is read.
    if (AName.size() > kStaticNameMax) return nullptr;
    for (const TStaticRange& R : ByLength[AName.size()]) {
      if (R.First == 0) break;
      const std::string& Name = kStatic[R.First].Name;
      // The names have equal length here, since the list was chosen by it, so comparing
      // AName.size() bytes is enough. The first character is tested before the call to memcmp
      // because it rules out many candidates.
      if (Name[0] == AName[0] && std::memcmp(Name.data(), AName.data(), AName.size()) == 0)
        return &R;
    }
    return nullptr;
  }
};

// Built at the first call; the language makes that initialization happen once even when threads
// race for it.
const TStaticNames& StaticNames() {
  static const TStaticNames Names;
  return Names;
}

// ---- Huffman code (RFC 7541 Appendix B) ----------------------------------------

// The code is canonical: code lengths per symbol (256 is EOS) determine the
// codes, assigned in order of length, then symbol.
constexpr uint8_t kHuffmanLengths[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28,
    28, 28, 28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,
    7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21,
    23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24,
    21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30};

// One symbol's code, right-aligned: the low Bits bits of Code, sent from the highest of them down.
struct THuffmanCode {
  uint32_t Code;
  uint8_t Bits;
};

// Decoding runs four bits at a time over the states of the code tree's inner
// nodes: for a state and a nibble, the next state, the symbol completed on the
// way (a code is at least five bits long, so at most one), and whether the
// path is broken.
struct THuffmanStep {
  // State to go on from; 0, the root, stands between two symbols. It means nothing when Fail is
  // set.
  uint16_t Next;
  int16_t Symbol;  // -1 none, 256 EOS
  bool Fail;
};

// Both directions of the Huffman code, derived from kHuffmanLengths: Codes, by symbol, for
// encoding, and Steps, by state and then nibble, for decoding. Depth and AllOnes describe each
// state so that the decoder can judge the padding when the input ends there.
struct THuffmanTables {
  std::array<THuffmanCode, 257> Codes{};
  std::vector<std::array<THuffmanStep, 16>> Steps;
  std::vector<uint8_t> Depth;    // bits from the root to the state
  std::vector<uint8_t> AllOnes;  // whether those bits are all 1

  // Works in three passes: number the codes by length, hang them in a binary tree, then flatten
  // the tree into nibble steps. Inner nodes get their numbers in order of creation, and these
  // numbers are the decoder's states, with the root as 0.
  THuffmanTables() {
    std::array<int, 257> Order{};
    for (int i = 0; i < 257; ++i) Order[i] = i;
    // The sort must be stable: symbols of equal length have to stay in symbol order, or the codes
    // assigned below would come out different.
    std::stable_sort(Order.begin(), Order.end(),
                     [](int A, int B) { return kHuffmanLengths[A] < kHuffmanLengths[B]; });
    uint32_t Code = 0;
    for (int i = 0; i < 257; ++i) {
      const int S = Order[i];
      // The next code is the previous one plus 1, widened with zeros when the length grows. The
      // ten 5-bit symbols take 0 to 9, so the first 6-bit one, the space, gets (9 + 1) << 1 = 20,
      // or 010100.
      if (i > 0) Code = (Code + 1) << (kHuffmanLengths[S] - kHuffmanLengths[Order[i - 1]]);
      Codes[S] = {Code, kHuffmanLengths[S]};
    }
    // The tree: inner nodes numbered as made, children either an inner node
    // (>= 0) or a leaf (-2 - symbol); -1 for a missing branch.
    std::vector<std::array<int, 2>> Child(1, {-1, -1});
    Depth.push_back(0);
    AllOnes.push_back(1);
    for (int S = 0; S < 257; ++S) {
      int Node = 0;
      for (int b = Codes[S].Bits - 1; b >= 0; --b) {
        const int Bit = (Codes[S].Code >> b) & 1;
        if (b == 0) {
          // A taken slot means that one code is a prefix of another, so kHuffmanLengths is not a
          // valid set of lengths. The check for a leaf on the way down, below, guards the same
          // rule.
          if (Child[Node][Bit] != -1) throw Exception("TreeNode alreay occupied");
          Child[Node][Bit] = -2 - S;
        } else {
          if (Child[Node][Bit] < -1) throw Exception("TreeNode alreay occupied");
          if (Child[Node][Bit] == -1) {
            Child[Node][Bit] = static_cast<int>(Child.size());
            Depth.push_back(static_cast<uint8_t>(Depth[Node] + 1));
            AllOnes.push_back(AllOnes[Node] && Bit == 1);
            Child.push_back({-1, -1});
          }
          Node = Child[Node][Bit];
        }
      }
    }
    Steps.resize(Child.size());
    for (size_t State = 0; State < Child.size(); ++State) {
      for (int Nibble = 0; Nibble < 16; ++Nibble) {
        // Walks the nibble's four bits, highest first, from this state. A step may finish one
        // symbol and go on from the root with the bits left over, so a symbol can end anywhere
        // inside a nibble.
        THuffmanStep Step{0, -1, false};
        int Node = static_cast<int>(State);
        for (int b = 3; b >= 0 && !Step.Fail; --b) {
          const int Next = Child[Node][(Nibble >> b) & 1];
          if (Next == -1) {
            Step.Fail = true;
          } else if (Next < -1) {
            Step.Symbol = static_cast<int16_t>(-2 - Next);
            Node = 0;
            // Nothing after EOS needs walking, as HuffmanDecode rejects the text as soon as it
            // sees symbol 256.
            if (Step.Symbol == 256) break;
          } else {
            Node = Next;
          }
        }
        Step.Next = static_cast<uint16_t>(Node);
        Steps[State][Nibble] = Step;
      }
    }
  }
};

// Shared by all encoders and decoders; the tables are worked out at the first call and only read
// after that.
const THuffmanTables& Huffman() {
  static const THuffmanTables Tables;
  return Tables;
}

// Raised wherever a read would pass the end of the block. Being noreturn, it lets callers go on as
// if the byte were there.
[[noreturn]] void Truncated() {
  kztRaiseHTTP2Exception(h2erCOMPRESSION_ERROR,
                         "HPACK: header block ends inside a representation.");
}

}  // namespace

// ---- Huffman -------------------------------------------------------------------

size_t TkztHTTP2_HPACK::HuffmanEncodedLength(std::string_view AText) {
  // Sums the code lengths and rounds up to whole bytes. WriteString needs this before encoding,
  // because the length goes out ahead of the text; it must match what HuffmanEncode appends.
  uint64_t Bits = 0;
  for (unsigned char C : AText) Bits += kHuffmanLengths[C];
  return static_cast<size_t>((Bits + 7) / 8);
}

void TkztHTTP2_HPACK::HuffmanEncode(std::string_view AText, TBytes& AOut) {
  const auto& Codes = Huffman().Codes;
  // Acc holds the bits not yet written, Pending their number. At most 7 are left over from one
  // symbol to the next and a code has at most 30 bits, so 64 bits are ample.
  uint64_t Acc = 0;
  int Pending = 0;
  for (unsigned char C : AText) {
    Acc = (Acc << Codes[C].Bits) | Codes[C].Code;
    Pending += Codes[C].Bits;
    while (Pending >= 8) {
      Pending -= 8;
      AOut.push_back(static_cast<uint8_t>(Acc >> Pending));
    }
    // Drops the bits already written, so that they don't pile up in Acc.
    Acc &= (uint64_t(1) << Pending) - 1;
  }
  // The last byte is filled with ones. "a" has the 5-bit code 00011, so Pending is 5: 00011
  // shifted left by 3, with 0xFF >> 5 = 7 below it, gives 0x1F.
  if (Pending > 0)  // pad with the high bits of EOS, all 1
    AOut.push_back(static_cast<uint8_t>((Acc << (8 - Pending)) | (0xFFu >> Pending)));
}

std::string TkztHTTP2_HPACK::HuffmanDecode(const uint8_t* AData, size_t ALength) {
  std::string Out;
  HuffmanDecode(AData, ALength, Out);
  return Out;
}

void TkztHTTP2_HPACK::HuffmanDecode(const uint8_t* AData, size_t ALength, std::string& Out) {
  // Follows Steps nibble by nibble, high half first, and replaces what Out held. Throws on a
  // broken path, on EOS and on bad padding; Out then holds no usable text.
  const auto& T = Huffman();
  // A code is at least five bits long: at most 8/5 symbols per byte. The
  // symbols are written through a pointer and the text cut to them after.
  Out.resize(ALength * 8 / 5 + 1);
  char* To = Out.data();
  unsigned State = 0;
  for (size_t i = 0; i < ALength; ++i) {
    for (int Half = 0; Half < 2; ++Half) {
      const THuffmanStep& S = T.Steps[State][Half == 0 ? AData[i] >> 4 : AData[i] & 0x0F];
      if (S.Fail) throw Exception("Invalid huffman code");
      if (S.Symbol >= 0) {
        if (S.Symbol == 256) throw Exception("Encountered EOS in huffman code");
        *To++ = static_cast<char>(S.Symbol);
      }
      State = S.Next;
    }
  }
  Out.resize(static_cast<size_t>(To - Out.data()));
  // Where the walk stopped shows what was left after the last symbol: its Depth is the number of
  // padding bits, which must be at most 7 and all ones. 0x1F decodes to "a" with 3 bits left; a
  // further 0xFF would leave 11 and fail. The root, with depth 0, passes both checks.
  if (T.Depth[State] > 7) throw Exception("Padding exceeds 7 bits");
  if (!T.AllOnes[State]) throw Exception("Invalid padding");
}

// ---- Dynamic table -----------------------------------------------------------

void TkztHTTP2_DynamicTable::EvictTo(int64_t ALimit) {
  // New entries go in at the front, so taking from the back removes the oldest first. Stops once
  // the used size is at most ALimit or nothing is left.
  while (FUsedSize > ALimit && !FEntries.empty()) {
    FUsedSize -= FEntries.back().Size();
    FEntries.pop_back();
  }
  if (FEntries.empty()) FUsedSize = 0;
}

void TkztHTTP2_DynamicTable::AddItem(const std::string& AName, const std::string& AValue) {
  // An entry counts as its name, its value and 32 bytes more: "a" with "b" takes 34. Room is made
  // before the insertion, so in a table of 100 the older entries are first cut to 66 or less.
  // Eviction may destroy entries, so AName and AValue must not refer to strings inside this table.
  const int64_t Size = static_cast<int64_t>(AName.size()) + AValue.size() + 32;
  EvictTo(std::max<int64_t>(0, FMaxTableSize - Size));
  // Larger than the whole table: the table is left empty and nothing is added.
  if (Size > FMaxTableSize) return;
  FEntries.push_front({AName, AValue, false, false});
  FUsedSize += Size;
}

bool TkztHTTP2_DynamicTable::DeleteItem(int AIndex) {
  // Index 0 is the newest entry. Later entries move up by one, so indices obtained before the call
  // no longer hold.
  if (AIndex < 0 || AIndex >= Count()) return false;
  FUsedSize -= FEntries[static_cast<size_t>(AIndex)].Size();
  FEntries.erase(FEntries.begin() + AIndex);
  if (FEntries.empty()) FUsedSize = 0;
  return true;
}

// AIndex counts from 0 within the dynamic table alone. The pointer is good until the table next
// changes.
const TkztHTTP2_TableEntry* TkztHTTP2_DynamicTable::GetItem(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return &FEntries[static_cast<size_t>(AIndex)];
}

int TkztHTTP2_DynamicTable::GetBestMatchingIndex(const TkztHTTP2_TableEntry& AField,
                                                 bool& AIsFullMatch) const {
  AIsFullMatch = false;
  // The first entry with the same name is remembered while the search goes on for a full match. As
  // the walk starts at the newest entry, a name match gives the lowest index; -1 means that the
  // name is absent.
  int NameMatch = -1;
  int i = 0;
  // Walked in order, not by index: a deque's index costs a division.
  for (auto It = FEntries.begin(); It != FEntries.end(); ++It, ++i) {
    const TkztHTTP2_TableEntry& E = *It;
    if (E.Name != AField.Name) continue;
    if (E.Value == AField.Value) {
      AIsFullMatch = true;
      return i;
    }
    if (NameMatch < 0) NameMatch = i;
  }
  return NameMatch;
}

void TkztHTTP2_DynamicTable::SetMaxTableSize(int32_t AValue) {
  // Shrinking evicts at once, and 0 empties the table; growing brings nothing back.
  FMaxTableSize = std::max<int32_t>(0, AValue);
  EvictTo(FMaxTableSize);
}

// ---- Header table --------------------------------------------------------------

const TkztHTTP2_TableEntry* TkztHTTP2_HeaderTable::GetItem(int AIndex) const {
  // Index 0 throws, while one past the last dynamic entry gives null, which callers must check.
  // Index 62 is the dynamic table's item 0.
  if (AIndex <= 0) throw Exception("Header cannot be found by index.");
  if (AIndex <= kStaticCount) return &kStatic[AIndex];
  return FDynamic.GetItem(AIndex - kStaticCount - 1);
}

int TkztHTTP2_HeaderTable::GetBestMatchingIndex(const TkztHTTP2_TableEntry& AField,
                                                bool& AIsFullMatch) const {
  AIsFullMatch = false;
  // Preference runs: full static match, full dynamic match, static name, dynamic name, then -1.
  // ":method" with "PUT" has no full match in the static entries 2 and 3, so it yields a dynamic
  // entry holding that pair if there is one, else 2 for the name alone.
  int StaticName = -1;
  if (const TStaticRange* R = StaticNames().Find(AField.Name)) {
    StaticName = R->First;
    for (int i = R->First; i <= R->Last; ++i)
      if (kStatic[i].Value == AField.Value) {
        AIsFullMatch = true;
        return i;
      }
  }
  bool DynFull = false;
  const int Dyn = FDynamic.GetBestMatchingIndex(AField, DynFull);
  if (DynFull) {
    AIsFullMatch = true;
    return Dyn + kStaticCount + 1;
  }
  if (StaticName > 0) return StaticName;
  return Dyn >= 0 ? Dyn + kStaticCount + 1 : -1;
}

// ---- Decoding ----------------------------------------------------------------

uint32_t TkztHTTP2_HPACK::ReadInteger(const uint8_t* AData, size_t& APos, size_t AEnd,
                                      int APrefixBits) {
  // Reads a prefix-coded integer at APos and moves APos past it. The bits above the prefix are
  // masked off, so the caller must have looked at them already. A prefix of all ones means that
  // more bytes follow, low 7 bits first: with a 7-bit prefix, FF 0A is 127 + 10 = 137.
  if (APos >= AEnd) Truncated();
  const uint32_t Max = (1u << APrefixBits) - 1;
  uint64_t Value = AData[APos++] & Max;
  if (Value < Max) return static_cast<uint32_t>(Value);
  // At most five continuation bytes: enough for 2^31-1 plus the prefix.
  for (int Shift = 0;; Shift += 7) {
    if (Shift > 28) throw Exception("Invalid Integer.");
    if (APos >= AEnd) Truncated();
    const uint8_t B = AData[APos++];
    Value += uint64_t(B & 0x7F) << Shift;
    // Checked after each byte, so the result fits a positive int and Step can cast it to one for a
    // table index.
    if (Value > uint64_t(kztHTTP2MaxInt31)) throw Exception("Invalid Integer.");
    if ((B & 0x80) == 0) break;
  }
  return static_cast<uint32_t>(Value);
}

void TkztHTTP2_HPACK::ReadString(const uint8_t* AData, size_t& APos, size_t AEnd,
                                 std::string& AOut) {
  if (APos >= AEnd) Truncated();
  // The Huffman flag shares its byte with the start of the length, so it is taken before
  // ReadInteger moves APos.
  const bool Huff = (AData[APos] & 0x80) != 0;
  const uint32_t Length = ReadInteger(AData, APos, AEnd, 7);
  // The limit applies to the length as sent, before any decoding.
  if (Length > static_cast<uint32_t>(std::max<int32_t>(0, MaxStringLength)))
    throw Exception("Maximum string length exceeded");
  // Compared with the bytes left rather than by adding to APos, so that a large length cannot wrap
  // around.
  if (Length > AEnd - APos) Truncated();
  const uint8_t* P = AData + APos;
  APos += Length;
  if (Huff)
    HuffmanDecode(P, Length, AOut);
  else
    AOut.assign(reinterpret_cast<const char*>(P), Length);
}

size_t TkztHTTP2_HPACK::Step(const uint8_t* AData, size_t APos, size_t AEnd, bool& AFieldDone,
                             TkztHTTP2_TableEntry& AField) {
  // Decodes one field from APos and returns the position after it, first applying any size updates
  // in front of it. AFieldDone stays false when the block ends before a field. The top bits of the
  // first byte choose the form: 0x82 is indexed field 2, ":method" with "GET"; 0x41 is a literal
  // value for name 1, ":authority", to be added to the table.
  AFieldDone = false;
  while (APos < AEnd) {
    const uint8_t B = AData[APos];
    if (B & 0x80) {  // indexed field
      const uint32_t Index = ReadInteger(AData, APos, AEnd, 7);
      const TkztHTTP2_TableEntry* E = FTable.GetItem(static_cast<int>(Index));
      if (!E) throw Exception("Table Header item not found.");
      AField.Name = E->Name;
      AField.Value = E->Value;
      // AField may still hold an earlier field, so the flag has to be written in each form.
      AField.Sensitive = false;
    } else if ((B & 0xE0) == 0x20) {  // dynamic table size update
      // Updates are accepted only ahead of a block's first field: DecodeFields sets the flag and
      // the first decoded field clears it.
      if (!FTableUpdateAllowed) throw Exception("Table update is not allowed.");
      const uint32_t Size = ReadInteger(AData, APos, AEnd, 5);
      if (Size > static_cast<uint32_t>(std::max<int32_t>(0, FDynamicTableSizeLimit)))
        throw Exception("Table size limit exceeded");
      // Set on the table directly, not through SetDynamicTableSize, which would also queue an
      // update for the next encoded block.
      FTable.SetMaxDynamicTableSize(static_cast<int32_t>(Size));
      continue;
    } else {
      // Literals: with incremental indexing (01), never indexed (0001) or
      // without indexing (0000); a zero index means a literal name follows.
      const bool AddToTable = (B & 0xC0) == 0x40;
      const int PrefixBits = AddToTable ? 6 : 4;
      const uint32_t Index = ReadInteger(AData, APos, AEnd, PrefixBits);
      // Read straight into the field, whose strings' room serves again.
      if (Index == 0) {
        ReadString(AData, APos, AEnd, AField.Name);
      } else {
        const TkztHTTP2_TableEntry* E = FTable.GetItem(static_cast<int>(Index));
        if (!E) throw Exception("Table Header item not found.");
        // The name is copied out before AddItem runs, because adding the field may evict the very
        // entry it came from.
        AField.Name = E->Name;
      }
      ReadString(AData, APos, AEnd, AField.Value);
      if (AddToTable) FTable.AddItem(AField.Name, AField.Value);
      AField.Sensitive = (B & 0xF0) == 0x10;
    }
    FTableUpdateAllowed = false;
    AFieldDone = true;
    return APos;
  }
  return APos;
}

void TkztHTTP2_HPACK::DecodeFields(const TBytes& ABuffer, int AOffset, int AEnd,
                                   std::vector<TkztHTTP2_TableEntry>& AFields) {
  // The entries already in AFields are written over in place, so their
  // strings' room serves again.
  size_t Count = 0;
  // Cuts AFields to the finished fields on leaving, by return or by exception, so no half-decoded
  // or stale entry stays. It is declared before the argument check, so even a bad range leaves the
  // list empty.
  struct TTrim {
    std::vector<TkztHTTP2_TableEntry>& Fields;
    size_t& Count;
    ~TTrim() {
      if (Fields.size() > Count)
        Fields.erase(Fields.begin() + static_cast<std::ptrdiff_t>(Count), Fields.end());
    }
  } Trim{AFields, Count};
  FTableUpdateAllowed = true;
  if (AOffset < 0 || AEnd < AOffset || static_cast<size_t>(AEnd) > ABuffer.size())
    throw Exception("HPACK: block outside the buffer.");
  size_t Pos = static_cast<size_t>(AOffset);
  const size_t End = static_cast<size_t>(AEnd);
  int64_t ListSize = 0;
  while (Pos < End) {
    bool FieldDone = false;
    // Decoded straight into the list's next entry; an entry past the last
    // field goes when the block ends.
    if (Count == AFields.size()) AFields.emplace_back();
    // Taken only after the list has grown, as emplace_back may move the entries.
    TkztHTTP2_TableEntry& Field = AFields[Count];
    Pos = Step(ABuffer.data(), Pos, End, FieldDone, Field);
    if (!FieldDone) break;  // the block ended with size updates
    if (Field.Name.empty())
      kztRaiseHTTP2Exception(h2erCOMPRESSION_ERROR, "HPACK: field name cannot be empty.");
    // The running total is checked field by field, so decoding stops at the field that passes the
    // limit. Count has not moved yet, so Trim removes that field.
    ListSize += Field.Size();
    if (ListSize > MaxHeaderListSize)
      kztRaiseHTTP2Exception(
          h2erCOMPRESSION_ERROR,
          "HPACK: header list larger than " + std::to_string(MaxHeaderListSize) + " octets.");
    ++Count;
  }
}

void TkztHTTP2_HPACK::Decode(const TBytes& ABuffer, int AOffset, int AEnd, TStrings& AHeaders) {
  // Lines are added only once the whole block has decoded; when DecodeFields throws, AHeaders
  // stays empty.
  AHeaders.Clear();
  std::vector<TkztHTTP2_TableEntry> Fields;
  DecodeFields(ABuffer, AOffset, AEnd, Fields);
  for (const TkztHTTP2_TableEntry& F : Fields) {
    std::string Line;
    Line.reserve(F.Name.size() + 1 + F.Value.size());
    Line.append(F.Name).append(1, '=').append(F.Value);
    AHeaders.Add(Line);
  }
}

int TkztHTTP2_HPACK::Decode(const TBytes& ABuffer, int AOffset) {
  // Decodes a single field into FLastField and returns the bytes consumed, size updates in front
  // of it included. FTableUpdateAllowed is left as the calls before set it, and with nothing but
  // updates in the buffer FLastField keeps its old value.
  if (AOffset < 0 || static_cast<size_t>(AOffset) > ABuffer.size())
    throw Exception("HPACK: block outside the buffer.");
  bool FieldDone = false;
  const size_t Pos =
      Step(ABuffer.data(), static_cast<size_t>(AOffset), ABuffer.size(), FieldDone, FLastField);
  return static_cast<int>(Pos - static_cast<size_t>(AOffset));
}

// ---- Encoding ----------------------------------------------------------------

void TkztHTTP2_HPACK::WriteInteger(TBytes& AOut, uint8_t APattern, int APrefixBits,
                                   uint32_t AValue) {
  // Mirrors ReadInteger; APattern must have its prefix bits clear. For 4096 with pattern 0x20 and
  // 5 bits, 3F goes out first, and the remaining 4065 follows as E1 (97 with the continuation bit)
  // and 1F (31). A value equal to the prefix maximum still needs a second byte, 00, to tell it
  // from a longer one.
  const uint32_t Max = (1u << APrefixBits) - 1;
  if (AValue < Max) {
    AOut.push_back(static_cast<uint8_t>(APattern | AValue));
    return;
  }
  AOut.push_back(static_cast<uint8_t>(APattern | Max));
  AValue -= Max;
  while (AValue >= 0x80) {
    AOut.push_back(static_cast<uint8_t>((AValue & 0x7F) | 0x80));
    AValue >>= 7;
  }
  AOut.push_back(static_cast<uint8_t>(AValue));
}

void TkztHTTP2_HPACK::WriteString(TBytes& AOut, std::string_view AText) {
  // With h2huIfSmaller a tie goes to plain text. The encoded length is not worked out for
  // h2huNever, which has no use for it.
  bool Huff = HuffmanStrategy == h2huAlways;
  size_t HuffLength = 0;
  if (HuffmanStrategy != h2huNever) {
    HuffLength = HuffmanEncodedLength(AText);
    if (HuffmanStrategy == h2huIfSmaller) Huff = HuffLength < AText.size();
  }
  if (Huff) {
    WriteInteger(AOut, 0x80, 7, static_cast<uint32_t>(HuffLength));
    HuffmanEncode(AText, AOut);
  } else {
    WriteInteger(AOut, 0x00, 7, static_cast<uint32_t>(AText.size()));
    AOut.insert(AOut.end(), AText.begin(), AText.end());
  }
}

void TkztHTTP2_HPACK::Encode(TBytes& ABuffer, int AOffset,
                             std::span<const TkztHTTP2_TableEntry> AHeaders, int& UsedBytes,
                             int& FieldCount) {
  // Keeps the first AOffset bytes and writes the block after them; whatever followed is dropped.
  ABuffer.resize(static_cast<size_t>(std::max(0, AOffset)));
  const size_t Start = ABuffer.size();
  FieldCount = 0;
  // Size changes must open the block, since a decoder accepts them only before the first field.
  // The smallest size goes out as well as the final one, so that the peer evicts as this table
  // did: after 4096 to 0 and back to 4096, 20 and then 3F E1 1F are written.
  if (FFinalPendingSize >= 0) {
    if (FSmallestPendingSize >= 0 && FSmallestPendingSize != FFinalPendingSize)
      WriteInteger(ABuffer, 0x20, 5, static_cast<uint32_t>(FSmallestPendingSize));
    WriteInteger(ABuffer, 0x20, 5, static_cast<uint32_t>(FFinalPendingSize));
  }
  // -1 means that no change waits, so each change is announced in one block only.
  FSmallestPendingSize = -1;
  FFinalPendingSize = -1;
  for (const TkztHTTP2_TableEntry& E : AHeaders) {
    bool Full = false;
    const int Index = FTable.GetBestMatchingIndex(E, Full);
    if (Full) {
      WriteInteger(ABuffer, 0x80, 7, static_cast<uint32_t>(Index));
    } else {
      uint8_t Pattern = 0x00;
      int PrefixBits = 4;
      // A field larger than the table would only empty it when added, so it goes out without
      // indexing. A sensitive field's value is not added either, and its literal carries the
      // never-indexed pattern.
      const bool Indexing = !E.Sensitive && GetDynamicTableSize() >= E.Size();
      if (Indexing) {
        Pattern = 0x40;
        PrefixBits = 6;
      } else if (E.Sensitive) {
        Pattern = 0x10;
      }
      if (Index > 0) {
        WriteInteger(ABuffer, Pattern, PrefixBits, static_cast<uint32_t>(Index));
      } else {
        // Zero index bits announce that the name follows as text.
        ABuffer.push_back(Pattern);
        WriteString(ABuffer, E.Name);
      }
      WriteString(ABuffer, E.Value);
      // Added after the field is written, matching the decoder's order in Step. Adding moves the
      // dynamic entries up by one, so the index had to be looked up and written before.
      if (Indexing) FTable.AddItem(E.Name, E.Value);
    }
    ++FieldCount;
  }
  UsedBytes = static_cast<int>(ABuffer.size() - Start);
}

TkztHTTP2_TableEntry TkztHTTP2_HPACK::HeaderLineToEntry(std::string_view ALine) {
  TkztHTTP2_TableEntry E;
  // The search starts at 1 so that a leading colon stays in the name: ":path: /x" splits at
  // position 5 into ":path" and "/x". Without a colon the whole line becomes the name and the
  // value stays empty.
  const size_t Colon = ALine.size() > 1 ? ALine.find(':', 1) : std::string_view::npos;
  if (Colon == std::string_view::npos) {
    E.Name = LowerCase(ALine);
  } else {
    E.Name = LowerCase(ALine.substr(0, Colon));
    // Trimmed in place: the value is copied once.
    std::string_view Value = ALine.substr(Colon + 1);
    while (!Value.empty() && static_cast<uint8_t>(Value.front()) <= ' ') Value.remove_prefix(1);
    while (!Value.empty() && static_cast<uint8_t>(Value.back()) <= ' ') Value.remove_suffix(1);
    E.Value = Value;
  }
  return E;
}

TBytes TkztHTTP2_HPACK::EncodeHeaderList(const TStrings& ALines) {
  std::vector<TkztHTTP2_TableEntry> Entries;
  Entries.reserve(static_cast<size_t>(ALines.Count()));
  for (const std::string& Line : ALines) Entries.push_back(HeaderLineToEntry(Line));
  TBytes Block;
  // An answer's block is a few hundred bytes at most as a rule; more grows it.
  Block.reserve(256);
  EncodeFields(Entries, Block);
  return Block;
}

void TkztHTTP2_HPACK::EncodeFields(std::span<const TkztHTTP2_TableEntry> AFields, TBytes& ABlock) {
  // A table more than nine tenths full is resized before encoding, so that the block opens with
  // the update. Below the limit it goes up to the limit, otherwise it is halved, dropping the
  // oldest entries. With size and limit 4096, more than 3686 used bytes cut it to 2048; more than
  // 1843 later bring it back to 4096.
  const int32_t Size = GetDynamicTableSize();
  if (GetDynamicTableUsedSize() > static_cast<int64_t>(Size) * 9 / 10)
    SetDynamicTableSize(Size < FDynamicTableSizeLimit ? FDynamicTableSizeLimit : Size / 2);
  int Used = 0, Count = 0;
  // Offset 0 makes Encode replace what ABlock held, while its capacity is kept for reuse.
  Encode(ABlock, 0, AFields, Used, Count);
}

void TkztHTTP2_HPACK::SetDynamicTableSize(int32_t AValue) {
  AValue = std::max<int32_t>(0, AValue);
  if (AValue == GetDynamicTableSize()) return;
  // The table changes now but the peer learns of it from the next block, so the last and the
  // lowest size since the previous block are kept for Encode. An unchanged size returns above and
  // queues nothing.
  FFinalPendingSize = AValue;
  if (FSmallestPendingSize < 0 || AValue < FSmallestPendingSize) FSmallestPendingSize = AValue;
  FTable.SetMaxDynamicTableSize(AValue);
}

void TkztHTTP2_HPACK::SetDynamicTableSizeLimit(int32_t AValue) {
  // Caps both the size updates accepted in Step and the growth in EncodeFields. Lowering it below
  // the current size shrinks the table and queues an update; raising it leaves the size alone.
  FDynamicTableSizeLimit = std::max<int32_t>(0, AValue);
  if (GetDynamicTableSize() > FDynamicTableSizeLimit) SetDynamicTableSize(FDynamicTableSizeLimit);
}

}  // namespace kzt
