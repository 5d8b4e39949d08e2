// Header compression: the RFC 7541 examples byte for byte, the encoder's
// choices, the decoder's limits and errors, and round trips with
// python3-hpack in both directions.
#include "core/kztHTTP2_HPACK.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/kztHTTP2_Classes.h"

namespace kzt {
namespace {

// Whitespace is dropped first, then digits are taken in pairs, so a block may be spaced freely. A
// lone last digit is ignored, and a character that is no hex digit at the start of a pair makes
// std::stoi throw.
TBytes Hex(std::string_view S) {
  TBytes B;
  std::string Digits;
  for (char C : S)
    if (!isspace(static_cast<unsigned char>(C))) Digits.push_back(C);
  for (size_t i = 0; i + 1 < Digits.size(); i += 2)
    B.push_back(static_cast<uint8_t>(std::stoi(Digits.substr(i, 2), nullptr, 16)));
  return B;
}

// Lower case only, because the results are compared as text with the expected blocks.
std::string ToHex(const TBytes& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t b : B) {
    S.push_back(D[b >> 4]);
    S.push_back(D[b & 15]);
  }
  return S;
}

std::vector<std::string> Lines(const TStrings& L) {
  return {L.begin(), L.end()};
}

// Decoding changes the dynamic table of H, so successive blocks must go through the same H in the
// order they were encoded. The lines come back as name=value.
std::vector<std::string> DecodeAll(TkztHTTP2_HPACK& H, const TBytes& Block) {
  TStringList L;
  H.Decode(Block, 0, static_cast<int>(Block.size()), L);
  return Lines(L);
}

// Encodes the whole list in one call and checks both counters: Count must show that no field was
// left over, and Used that Out was cut to exactly the octets written. Sensitive applies to every
// field of the list and asks for the never-indexed form. The table of H carries over to the next
// call.
TBytes EncodeEntries(TkztHTTP2_HPACK& H, const std::vector<std::pair<std::string, std::string>>& F,
                     bool Sensitive = false) {
  std::vector<TkztHTTP2_TableEntry> E;
  for (auto& [N, V] : F) E.push_back({N, V, Sensitive, false});
  TBytes Out;
  int Used = 0, Count = 0;
  H.Encode(Out, 0, E, Used, Count);
  EXPECT_EQ(Count, static_cast<int>(F.size()));
  EXPECT_EQ(Used, static_cast<int>(Out.size()));
  return Out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds the same name=value form that DecodeAll returns, so a field list and a decoded block can
// be compared directly.
std::vector<std::string> AsLines(const Fields& F) {
  std::vector<std::string> L;
  for (auto& [N, V] : F) L.push_back(N + "=" + V);
  return L;
}

// ---- RFC 7541 Appendix C ------------------------------------------------------

struct Sequence {
  const char* Name;
  // Set on the table before the first block, since none of these blocks carries a size update.
  int TableSize;
  TkztHPackHuffmanStrategy Huffman;
  std::vector<Fields> Lists;
  // Blocks[i] encodes Lists[i] using the table left by the blocks before it, so the pairs cannot
  // be reordered or run alone.
  std::vector<const char*> Blocks;
  // Table octets after the last block, each entry counting name + value + 32. For the requests:
  // :authority 10+15+32 = 57, cache-control 13+8+32 = 53, custom-key 10+12+32 = 54, together 164.
  int64_t FinalUsed;
};

const Fields kReq1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
// Repeats kReq1 and adds one field, so :authority shrinks to the single octet be (0x80 | 62, the
// newest dynamic entry).
const Fields kReq2 = {{":method", "GET"},
                      {":scheme", "http"},
                      {":path", "/"},
                      {":authority", "www.example.com"},
                      {"cache-control", "no-cache"}};
// By now cache-control is the newest entry and :authority has moved to 63, hence bf in the third
// block.
const Fields kReq3 = {{":method", "GET"},
                      {":scheme", "https"},
                      {":path", "/index.html"},
                      {":authority", "www.example.com"},
                      {"custom-key", "custom-value"}};
const Fields kResp1 = {{":status", "302"},
                       {"cache-control", "private"},
                       {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {"location", "https://www.example.com"}};
// Only :status differs from kResp1, yet it forces an eviction. The first list fills 42+52+65+63 =
// 222 octets, and another 42 would give 264, over the table of 256, so the old :status entry goes.
const Fields kResp2 = {{":status", "307"},
                       {"cache-control", "private"},
                       {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {"location", "https://www.example.com"}};
// The new date, content-encoding and set-cookie push out everything older. What stays is 65+52+98
// = 215 octets, the FinalUsed of the response sequences.
const Fields kResp3 = {{":status", "200"},
                       {"cache-control", "private"},
                       {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                       {"location", "https://www.example.com"},
                       {"content-encoding", "gzip"},
                       {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// Built on the first call and shared by the decoding and encoding tests, so both directions are
// held to the same octets.
const std::vector<Sequence>& Sequences() {
  static const std::vector<Sequence> S = {
      {"C.3 requests without Huffman",
       4096,
       h2huNever,
       {kReq1, kReq2, kReq3},
       {"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
        "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"},
       164},
      {"C.4 requests with Huffman",
       4096,
       h2huAlways,
       {kReq1, kReq2, kReq3},
       {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
        "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"},
       164},
      {"C.5 responses without Huffman, table of 256",
       256,
       h2huNever,
       {kResp1, kResp2, kResp3},
       {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a3231"
        "20474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
        "4803333037c1c0bf",
        "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738"
        "666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d33"
        "3630303b2076657273696f6e3d31"},
       215},
      {"C.6 responses with Huffman, table of 256",
       256,
       h2huAlways,
       {kResp1, kResp2, kResp3},
       {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863"
        "c78f0b97c8e9ae82ae43d3",
        "4883640effc1c0bf",
        "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7"
        "b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
       215},
  };
  return S;
}

TEST(HPACKExamples, DecodeByteExact) {
  for (const Sequence& S : Sequences()) {
    // One decoder for each sequence: its blocks refer to entries added by earlier blocks, but
    // nothing may leak into the next sequence.
    TkztHTTP2_HPACK H;
    H.HeaderTable().SetMaxDynamicTableSize(S.TableSize);
    for (size_t i = 0; i < S.Blocks.size(); ++i)
      EXPECT_EQ(DecodeAll(H, Hex(S.Blocks[i])), AsLines(S.Lists[i])) << S.Name << " #" << i;
    EXPECT_EQ(H.GetDynamicTableUsedSize(), S.FinalUsed) << S.Name;
    // Each sequence ends with three entries. For the responses this also shows that eviction took
    // place, as the first block alone adds four.
    EXPECT_EQ(H.GetDynamicTableLength(), 3) << S.Name;
  }
}

// The reverse of the decoding test. Matching octets prove the choice of representation as well as
// the values, since a decoder would accept other encodings of the same list.
TEST(HPACKExamples, EncodeByteExact) {
  for (const Sequence& S : Sequences()) {
    TkztHTTP2_HPACK H;
    H.HuffmanStrategy = S.Huffman;
    // The peer's SETTINGS set this size; no size update is signalled.
    H.HeaderTable().SetMaxDynamicTableSize(S.TableSize);
    for (size_t i = 0; i < S.Blocks.size(); ++i)
      EXPECT_EQ(ToHex(EncodeEntries(H, S.Lists[i])), S.Blocks[i]) << S.Name << " #" << i;
    EXPECT_EQ(H.GetDynamicTableUsedSize(), S.FinalUsed) << S.Name;
  }
}

TEST(HPACKExamples, SingleRepresentations) {
  // C.2: one field each, with the table each leaves behind.
  struct Case {
    const char* Name;
    const char* Block;
    std::string Line;
    // Only the literal with indexing adds an entry; the other three forms must leave the table
    // empty.
    int TableLength;
  } Cases[] = {
      {"C.2.1 literal with indexing", "400a637573746f6d2d6b65790d637573746f6d2d686561646572",
       "custom-key=custom-header", 1},
      {"C.2.2 literal without indexing", "040c2f73616d706c652f70617468", ":path=/sample/path", 0},
      {"C.2.3 never indexed", "100870617373776f726406736563726574", "password=secret", 0},
      {"C.2.4 indexed", "82", ":method=GET", 0},
  };
  for (const Case& C : Cases) {
    TkztHTTP2_HPACK H;
    EXPECT_EQ(DecodeAll(H, Hex(C.Block)), std::vector<std::string>{C.Line}) << C.Name;
    EXPECT_EQ(H.GetDynamicTableLength(), C.TableLength) << C.Name;
  }
  // The two encodings below share this encoder. The custom-key entry left by the first does not
  // affect the second, because password matches neither its name nor a static one.
  TkztHTTP2_HPACK H;
  H.HuffmanStrategy = h2huNever;
  EXPECT_EQ(ToHex(EncodeEntries(H, {{"custom-key", "custom-header"}})), Cases[0].Block);
  EXPECT_EQ(ToHex(EncodeEntries(H, {{"password", "secret"}}, true)), Cases[2].Block);
  TkztHTTP2_HPACK NoTable;
  NoTable.HuffmanStrategy = h2huNever;
  // With room for nothing, the encoder turns to the literal without indexing: 04 is that form with
  // name index 4, :path.
  NoTable.HeaderTable().SetMaxDynamicTableSize(0);
  EXPECT_EQ(ToHex(EncodeEntries(NoTable, {{":path", "/sample/path"}})), Cases[1].Block);
}

// ---- Encoder choices ------------------------------------------------------------

TEST(HPACKEncoder, HeaderLinesPickTheShortestRepresentation) {
  // One encoder runs through all the cases, so their order matters: later lines are encoded
  // against entries that earlier ones added. Before the last case the table holds server at 62,
  // x-custom at 63 and content-type at 64. 63 fills the six-bit prefix, which is why the block
  // starts with 7f and a continuation octet 00.
  TkztHTTP2_HPACK H;
  struct Case {
    const char* Line;
    const char* Block;
  } Cases[] = {
      {":method: GET", "82"},
      {":path: /index.html", "85"},
      // Name index 31 with indexing; the value Huffman-coded (7 < 9 octets).
      {"Content-Type: text/html", "5f87497ca589d34d1f"},
      // Now in the dynamic table.
      {"content-type:   text/html  ", "be"},
      // No name match: 0x40 and the name as a literal; "a" is not shorter coded.
      {"x-custom: a", "4086f2b12d424f4f0161"},
      {"server: other", "76843a672d9f"},
      // Name from the dynamic table (63); a value whose Huffman form is not
      // shorter is sent raw.
      {"x-custom: {}", "7f00027b7d"},
  };
  for (const Case& C : Cases) {
    TStringList L;
    L.Add(C.Line);
    EXPECT_EQ(ToHex(H.EncodeHeaderList(L)), C.Block) << C.Line;
  }
  // The colon that opens a pseudo-header belongs to the name, so the split comes at the next one.
  // Names are lowered in case, and colons later in the value are kept, as in the Location line.
  EXPECT_EQ(TkztHTTP2_HPACK::HeaderLineToEntry(":Status: 200").Name, ":status");
  EXPECT_EQ(TkztHTTP2_HPACK::HeaderLineToEntry(":status: 200").Value, "200");
  EXPECT_EQ(TkztHTTP2_HPACK::HeaderLineToEntry("Location: http://a:8080/").Value, "http://a:8080/");
}

TEST(HPACKEncoder, BlocksLargerThan4096BytesAreWrittenWhole) {
  TkztHTTP2_HPACK Enc, Dec;
  TStringList L;
  L.Add(":status: 200");
  // The entry would need 5+10000+32 = 10037 octets, more than the table can hold, so this field
  // also takes the path for oversized entries on both sides.
  const std::string Big(10000, 'q');
  L.Add("x-big: " + Big);
  // A field after the big one shows that the decoder is still aligned and that nothing was lost at
  // the end of the block.
  L.Add("x-after: tail");
  const TBytes Block = Enc.EncodeHeaderList(L);
  EXPECT_GT(Block.size(), 4096u);
  EXPECT_EQ(DecodeAll(Dec, Block),
            (std::vector<std::string>{":status=200", "x-big=" + Big, "x-after=tail"}));
}

TEST(HPACKEncoder, TableSizeChangesAreSignalledSmallestFirst) {
  TkztHTTP2_HPACK Enc;
  // Both sizes must reach the peer, because its table has to shrink to 100 before it grows again.
  // 100 is written as 31 + 69, giving 3f 45. 300 is 31 + 269, and 269 = 2*128 + 13 gives 3f 8d 02.
  Enc.SetDynamicTableSize(100);
  Enc.SetDynamicTableSize(300);
  TStringList L;
  L.Add(":method: GET");
  // 100 and 300 as size updates (5-bit prefix), then the field.
  EXPECT_EQ(ToHex(Enc.EncodeHeaderList(L)), "3f453f8d0282");
  EXPECT_EQ(ToHex(Enc.EncodeHeaderList(L)), "82");  // signalled once

  // A peer limit below the current size is adopted at once: the table is
  // already evicted and the next block says so.
  TkztHTTP2_HPACK E2, D2;
  TStringList F;
  // Each of these entries takes 5+10+32 = 47 octets, 94 for both, so a table of 60 keeps only the
  // newer one, x-two.
  F.Add("x-one: 1111111111");
  F.Add("x-two: 2222222222");
  // Decoded only to bring the table of D2 level with E2 before the limit changes.
  DecodeAll(D2, E2.EncodeHeaderList(F));
  EXPECT_EQ(E2.GetDynamicTableLength(), 2);
  E2.SetDynamicTableSizeLimit(60);
  EXPECT_EQ(E2.GetDynamicTableSize(), 60);
  EXPECT_EQ(E2.GetDynamicTableLength(), 1);
  TStringList G;
  G.Add("x-one: 1111111111");
  const TBytes B = E2.EncodeHeaderList(G);
  ASSERT_FALSE(B.empty());
  EXPECT_EQ(B[0], 0x20 | 31);  // 60 needs the continuation form
  // x-one was evicted, so it has to be sent as a literal again. D2 reads the size update first and
  // evicts the same entry, which keeps the two tables equal.
  EXPECT_EQ(DecodeAll(D2, B), std::vector<std::string>{"x-one=1111111111"});
  EXPECT_EQ(D2.GetDynamicTableSize(), 60);
  EXPECT_EQ(D2.GetDynamicTableUsedSize(), E2.GetDynamicTableUsedSize());
}

TEST(HPACKEncoder, ATableOverNinetyPercentFullIsHalvedAtTheLimit) {
  TkztHTTP2_HPACK Enc, Dec;
  int i = 0;
  // 4096 * 9 / 10 is 3686. The first ten entries take 4+60+32 = 96 octets and later ones 97, so
  // the loop stops after 39 entries with 3773 octets used. Decoding inside the loop keeps Dec in
  // step.
  while (Enc.GetDynamicTableUsedSize() <= 4096 * 9 / 10) {
    TStringList L;
    L.Add("x-h" + std::to_string(i++) + ": " + std::string(60, 'v'));
    DecodeAll(Dec, Enc.EncodeHeaderList(L));
  }
  TStringList L;
  L.Add(":method: GET");
  const TBytes B = Enc.EncodeHeaderList(L);
  // The halving happens during this last call, not in the loop. Dropping the ten entries of 96 and
  // eight of 97 leaves 21 entries, 2037 octets. The :method field is a static match and adds none.
  EXPECT_EQ(Enc.GetDynamicTableSize(), 2048);
  // 2048 is 31 + 2017, and 2017 = 15*128 + 97, which gives e1 0f after the prefix octet 3f.
  EXPECT_EQ(ToHex(B).substr(0, 6), "3fe10f");  // size update to 2048
  EXPECT_EQ(DecodeAll(Dec, B), std::vector<std::string>{":method=GET"});
  EXPECT_EQ(Dec.GetDynamicTableSize(), 2048);
  EXPECT_EQ(Dec.GetDynamicTableUsedSize(), Enc.GetDynamicTableUsedSize());
}

// ---- Dynamic table ----------------------------------------------------------------

TEST(HPACKTable, EvictionAndOversizedEntries) {
  TkztHTTP2_DynamicTable T;
  // The size counts name, value and 32 more octets: 1 + 100 + 32.
  T.AddItem("a", std::string(100, 'x'));  // 133
  T.AddItem("b", std::string(100, 'y'));  // 133
  EXPECT_EQ(T.UsedSize(), 266);
  T.SetMaxTableSize(200);  // the oldest goes
  // Fatal on failure, because the next line dereferences item 0.
  ASSERT_EQ(T.Count(), 1);
  EXPECT_EQ(T.GetItem(0)->Name, "b");
  // Larger than the whole table: emptied, not added, no error.
  T.SetMaxTableSize(4096);
  EXPECT_NO_THROW(T.AddItem("c", std::string(5000, 'z')));
  EXPECT_EQ(T.Count(), 0);
  EXPECT_EQ(T.UsedSize(), 0);
  // A maximum of 0 holds nothing.
  T.SetMaxTableSize(0);
  // Even an empty value costs 1+0+32 = 33 octets, so the entry cannot fit in a table of 0.
  T.AddItem("d", "");
  EXPECT_EQ(T.Count(), 0);
  // Matches: the newest entry wins.
  T.SetMaxTableSize(4096);
  T.AddItem("n", "1");
  T.AddItem("n", "2");
  bool Full = false;
  // Index 0 is the newest entry, so n=1 has moved to 1. A full match there is preferred to the
  // newer entry that matches by name only; with no full match, as for n=3, the newest name match
  // is returned.
  EXPECT_EQ(T.GetBestMatchingIndex({"n", "1"}, Full), 1);
  EXPECT_TRUE(Full);
  EXPECT_EQ(T.GetBestMatchingIndex({"n", "3"}, Full), 0);
  EXPECT_FALSE(Full);
  EXPECT_EQ(T.GetBestMatchingIndex({"m", "1"}, Full), -1);
  EXPECT_TRUE(T.DeleteItem(1));
  // After the first deletion only index 0 is left, so the same index is now out of range and
  // reported by false, not by an exception.
  EXPECT_FALSE(T.DeleteItem(1));

  // Here indices start at 1: 1 to 61 are the static entries and 62 is the newest dynamic one. An
  // index past the end gives nullptr, while 0 throws, so callers have to handle both.
  TkztHTTP2_HeaderTable HT;
  EXPECT_EQ(HT.GetItem(61)->Name, "www-authenticate");
  EXPECT_EQ(HT.GetItem(62), nullptr);
  EXPECT_THROW(HT.GetItem(0), Exception);
  HT.AddItem(":method", "PUT");
  EXPECT_EQ(HT.GetBestMatchingIndex({":method", "POST"}, Full), 3);  // static full match
  // A dynamic full match beats the static entry that matches by name only.
  EXPECT_EQ(HT.GetBestMatchingIndex({":method", "PUT"}, Full), 62);  // dynamic full match
  EXPECT_EQ(HT.GetBestMatchingIndex({":method", "GOT"}, Full), 2);   // static name first
}

// The encoder finds static names by their length first: every entry is found
// as itself, every name's first entry for another value, and names of the
// same lengths that are not in the table (or longer than any) are not.
TEST(HPACKTable, EveryStaticEntryIsFoundByTheEncodersLookUp) {
  TkztHTTP2_HeaderTable HT;
  bool Full = false;
  for (int i = 1; i <= 61; ++i) {
    const TkztHTTP2_TableEntry E = *HT.GetItem(i);
    EXPECT_EQ(HT.GetBestMatchingIndex(E, Full), i) << E.Name << ": " << E.Value;
    EXPECT_TRUE(Full) << i;
    // Walks back over neighbours with the same name. The :status entries are 8 to 14, for example,
    // so for any of them First becomes 8, the index expected when only the name matches.
    int First = i;
    while (First > 1 && HT.GetItem(First - 1)->Name == E.Name) --First;
    EXPECT_EQ(HT.GetBestMatchingIndex({E.Name, "not-in-the-table"}, Full), First) << E.Name;
    EXPECT_FALSE(Full) << E.Name;
    std::string Other = E.Name;
    // Changes the last letter but keeps the length, so a look-up that trusted the length or the
    // start of the name would be caught. A name ending in q gets j, or it would stay as it is.
    Other.back() = Other.back() == 'q' ? 'j' : 'q';
    EXPECT_EQ(HT.GetBestMatchingIndex({Other, E.Value}, Full), -1) << Other;
  }
  // Lengths at the edges of the look-up: empty, 28, one more than the longest static name
  // (access-control-allow-origin, 27), and far beyond.
  for (const std::string& Name : {std::string(), std::string(28, 'a'), std::string(300, 'a')})
    EXPECT_EQ(HT.GetBestMatchingIndex({Name, ""}, Full), -1) << Name.size();
}

// A list decoded into again keeps exactly the new block's fields, in order,
// whether the block before had more or fewer (the entries' room is reused
// by swapping the field read with the entry it replaces), and a failing
// block leaves the fields decoded before its fault.
TEST(HPACKDecoder, AListDecodedIntoAgainHoldsOnlyTheNewBlock) {
  TkztHTTP2_HPACK Enc, Dec;
  Enc.HuffmanStrategy = h2huAlways;
  // Each call advances the table of Enc, so every block made here has to be decoded by Dec once
  // and in the same order.
  auto Block = [&](const std::vector<TkztHTTP2_TableEntry>& AFields) {
    TBytes B;
    Enc.EncodeFields(AFields, B);
    return B;
  };
  auto Names = [](const std::vector<TkztHTTP2_TableEntry>& AFields) {
    std::string S;
    for (const auto& F : AFields) S += F.Name + "=" + F.Value + ";";
    return S;
  };
  // The list is the decoder's own buffer, taken by reference, so the same entries are reused from
  // block to block.
  std::vector<TkztHTTP2_TableEntry>& Fields = Dec.DecodedFields();
  const std::string Long(40, 'L');
  // The counts go 3, 1, 4, 3, so the list both shrinks and grows, and short values land in entries
  // that held long ones and the reverse. The empty x-d value would show text left from an earlier
  // field.
  const std::vector<std::vector<TkztHTTP2_TableEntry>> Blocks = {
      {{"user-agent", Long}, {"x-a", "1"}, {":path", "/" + Long}},
      {{"x-b", "2"}},
      {{"x-c", Long + "c"}, {"x-d", ""}, {"x-e", "e"}, {"x-f", Long}},
      {{"user-agent", Long}, {"x-a", "1"}, {":path", "/" + Long}},
  };
  for (const auto& B : Blocks) {
    const TBytes Bytes = Block(B);
    Dec.DecodeFields(Bytes, 0, static_cast<int>(Bytes.size()), Fields);
    EXPECT_EQ(Names(Fields), Names(B));
  }
  TBytes Bad = Block({{"x-g", "g"}, {"x-h", Long}});
  Bad.push_back(0xFF);  // an index cut short
  EXPECT_THROW(Dec.DecodeFields(Bad, 0, static_cast<int>(Bad.size()), Fields), TkztHTTP2Exception);
  // The two whole fields are still there after the exception, so a caller that catches it must not
  // take a filled list for success.
  EXPECT_EQ(Names(Fields), "x-g=g;x-h=" + Long + ";");
}

// ---- Decoder errors and limits ------------------------------------------------------

TEST(HPACKDecoder, MalformedBlocksRaiseTheirErrors) {
  // Each block breaks one rule. 3fe13f asks for 31 + 97 + 63*128 = 8192 octets, above the limit of
  // 4096. 4005616263 announces a name of five octets but holds three. 408100 decodes to the symbol
  // 0 (five zero bits) and leaves three zero bits where padding must be ones. 4081ff0161 is eight
  // ones, a whole octet of padding.
  struct Case {
    const char* Name;
    const char* Block;
    const char* Message;
    bool Compression;  // a TkztHTTP2Exception COMPRESSION_ERROR, else a plain Exception
  } Cases[] = {
      {"index 0", "80", "Header cannot be found by index.", false},
      {"index past the tables", "be", "Table Header item not found.", false},
      {"name index past the tables", "7f0000", "Table Header item not found.", false},
      {"integer above 2^31-1", "ffffffffff0f", "Invalid Integer.", false},
      {"integer with too many continuation bytes", "ff8080808080808000", "Invalid Integer.", false},
      {"block ends inside an integer", "ff808080",
       "HPACK: header block ends inside a representation.", true},
      {"block ends inside a string", "4005616263",
       "HPACK: header block ends inside a representation.", true},
      {"block ends after a literal name", "400161",
       "HPACK: header block ends inside a representation.", true},
      {"size update after a field", "8220", "Table update is not allowed.", false},
      {"size update above the limit", "3fe13f", "Table size limit exceeded", false},
      {"empty name", "40000161", "HPACK: field name cannot be empty.", true},
      {"EOS inside a Huffman string", "4085ffffffff7f0161", "Encountered EOS in huffman code",
       false},
      {"Huffman padding longer than 7 bits", "4081ff0161", "Padding exceeds 7 bits", false},
      {"Huffman padding not all ones", "408100", "Invalid padding", false},
  };
  for (const Case& C : Cases) {
    // A fresh decoder for each case, since a failed block may leave the table or the position half
    // changed.
    TkztHTTP2_HPACK H;
    TStringList L;
    const TBytes B = Hex(C.Block);
    try {
      H.Decode(B, 0, static_cast<int>(B.size()), L);
      // Without this, a block decoded without an error would pass unnoticed.
      ADD_FAILURE() << C.Name << ": no error";
    } catch (const TkztHTTP2Exception& E) {
      EXPECT_TRUE(C.Compression) << C.Name << ": " << E.Message;
      EXPECT_EQ(E.ErrorCode, h2erCOMPRESSION_ERROR) << C.Name;
      EXPECT_EQ(E.ErrorResponse, h2errGO_AWAY) << C.Name;
      EXPECT_EQ(E.Message, C.Message) << C.Name;
    } catch (const Exception& E) {
      // Reached only by errors the handler above did not take, so the two branches together check
      // the exception's type as well as its text.
      EXPECT_FALSE(C.Compression) << C.Name << ": " << E.Message;
      EXPECT_EQ(E.Message, C.Message) << C.Name;
    }
  }
}

TEST(HPACKDecoder, LimitsAreSettable) {
  // A one-byte reference to a large entry cannot expand past the list cap.
  TkztHTTP2_HPACK Enc;
  TStringList L;
  L.Add("x-big: " + std::string(3000, 'b'));
  TBytes Block = Enc.EncodeHeaderList(L);
  // 0xBE is index 62, the entry just added. An indexed field adds nothing to the table, so 62
  // keeps naming the same entry and each octet yields 3005 octets of name and value.
  for (int i = 0; i < 30; ++i) Block.push_back(0xBE);
  TkztHTTP2_HPACK Dec;
  TStringList Out;
  try {
    Dec.Decode(Block, 0, static_cast<int>(Block.size()), Out);
    ADD_FAILURE() << "no error";
  } catch (const TkztHTTP2Exception& E) {
    EXPECT_EQ(E.ErrorCode, h2erCOMPRESSION_ERROR);
    EXPECT_EQ(E.Message, "HPACK: header list larger than 65536 octets.");
  }
  TkztHTTP2_HPACK Wide;
  // The same 31 fields hold 31*3005 = 93155 octets of names and values: over the default cap of
  // 65536, which the 22nd field crosses, but well inside this one.
  Wide.MaxHeaderListSize = 200000;
  EXPECT_NO_THROW(Wide.Decode(Block, 0, static_cast<int>(Block.size()), Out));
  EXPECT_EQ(Out.Count(), 31);

  TkztHTTP2_HPACK Short;
  Short.MaxStringLength = 10;
  // A name of 11 octets (0b), one more than the limit of 10.
  const TBytes Long = Hex("400b" + std::string(22, '6') + "0161");
  EXPECT_THROW(
      {
        try {
          Short.Decode(Long, 0, static_cast<int>(Long.size()), Out);
        } catch (const Exception& E) {
          EXPECT_EQ(E.Message, "Maximum string length exceeded");
          // Thrown again so that EXPECT_THROW still sees it; the inner handler is only there to
          // check the message.
          throw;
        }
      },
      Exception);
}

TEST(HPACKDecoder, StepsAndSizeUpdates) {
  TkztHTTP2_HPACK H;
  // A size update of 0 then an indexed field: one step takes both.
  const TBytes B = Hex("2082");
  // The result is the position after the octets read, so a caller can pass it back as the start of
  // the next step.
  EXPECT_EQ(H.Decode(B, 0), 2);
  EXPECT_EQ(H.LastField().Name, ":method");
  EXPECT_EQ(H.GetDynamicTableSize(), 0);
  // A block of size updates alone gives no line and does not repeat the last field.
  TkztHTTP2_HPACK H2;
  TStringList L;
  // The final count of 0 requires that Decode replaces the list: neither this line nor the :method
  // line from the next call may remain.
  L.Add("stale");
  H2.Decode(Hex("82"), 0, 1, L);
  // 31 + 97 + 7*128 = 1024.
  const TBytes Only = Hex("3fe107");
  H2.Decode(Only, 0, static_cast<int>(Only.size()), L);
  EXPECT_EQ(L.Count(), 0);
  EXPECT_EQ(H2.GetDynamicTableSize(), 1024);
  // A block inside a larger buffer.
  const TBytes Framed = Hex("0000828400");
  // The last argument is an end position, not a length: octets 2 and 3 are read, and the zeros
  // around them are not part of the block.
  H2.Decode(Framed, 2, 4, L);
  EXPECT_EQ(Lines(L), (std::vector<std::string>{":method=GET", ":path=/"}));
}

TEST(HPACKHuffman, EverySymbolRoundTrips) {
  std::string All;
  for (int c = 0; c < 256; ++c) All.push_back(static_cast<char>(c));
  // The second pass, in descending order, gives the symbols other neighbours, so their codes also
  // start at other bit offsets.
  for (int c = 255; c >= 0; --c) All.push_back(static_cast<char>(c));
  TBytes Coded;
  TkztHTTP2_HPACK::HuffmanEncode(All, Coded);
  // The length is computed without encoding, and has to agree with what the encoder writes because
  // it serves as the string's length.
  EXPECT_EQ(Coded.size(), TkztHTTP2_HPACK::HuffmanEncodedLength(All));
  EXPECT_EQ(TkztHTTP2_HPACK::HuffmanDecode(Coded.data(), Coded.size()), All);
  // The example strings of the RFC.
  EXPECT_EQ(ToHex([] {
              TBytes B;
              TkztHTTP2_HPACK::HuffmanEncode("www.example.com", B);
              return B;
            }()),
            "f1e3c2e5f23a6ba0ab90f4ff");
}

// ---- Round trips with python3-hpack ---------------------------------------------------

struct Section {
  int Size;
  std::vector<Fields> Lists;
  std::vector<TBytes> Blocks;
};

// Returns 1 to 12 fields. Names repeat and pseudo-headers may follow ordinary ones, since only
// compression is tested here. One name in eight is x-r0 to x-r49. Half the values come from the
// list, and the rest are up to 69 octets, about one in six of them 0x80 or above. The divisors 18
// and 10 must match the array lengths.
Fields RandomList(std::mt19937& Rng) {
  static const char* Names[] = {":method",    ":path",        ":authority",      ":scheme",
                                ":status",    "accept",       "accept-encoding", "cookie",
                                "user-agent", "content-type", "content-length",  "cache-control",
                                "x-trace",    "x-session",    "set-cookie",      "date",
                                "etag",       "authorization"};
  static const char* Values[] = {"GET",      "/",   "/index.html",   "example.com",
                                 "https",    "200", "gzip, deflate", "text/html; charset=utf-8",
                                 "no-cache", ""};
  Fields F;
  const int N = 1 + static_cast<int>(Rng() % 12);
  for (int i = 0; i < N; ++i) {
    std::string Name = Rng() % 8 == 0 ? "x-r" + std::to_string(Rng() % 50) : Names[Rng() % 18];
    std::string Value;
    if (Rng() % 2) {
      Value = Values[Rng() % 10];
    } else {
      const int Len = static_cast<int>(Rng() % 70);
      for (int k = 0; k < Len; ++k)
        Value.push_back(static_cast<char>(Rng() % 6 == 0 ? 0x80 + Rng() % 128 : 0x20 + Rng() % 95));
    }
    F.emplace_back(Name, Value);
  }
  return F;
}

// An empty string would leave nothing between two spaces and shift the words after it. The dash
// holds its place and cannot be taken for hex digits.
std::string HexOrDash(std::string_view S) {
  return S.empty() ? "-" : ToHex(TBytes(S.begin(), S.end()));
}

// Works in both directions: the blocks encoded here go to the script together with the expected
// fields, then the script's own blocks for the same lists are read back and decoded. The seed is
// fixed, so a failure can be repeated.
TEST(HPACKPeer, RandomRoundTripsWithPythonHpack) {
  const char* Python = "/usr/bin/python3";
  if (access(Python, X_OK) != 0) GTEST_SKIP() << "no " << Python;
  std::mt19937 Rng(7541);
  std::vector<Section> Sections;
  std::ostringstream Job;
  for (int Size : {0, 256, 4096}) {
    Section S{Size, {}, {}};
    TkztHTTP2_HPACK Enc;
    Enc.SetDynamicTableSizeLimit(Size);
    Enc.SetDynamicTableSize(Size);
    Job << "size " << Size << "\n";
    for (int b = 0; b < 60; ++b) {
      // The strategy changes from block to block while the table carries on, so entries added
      // under one are referred to under another.
      Enc.HuffmanStrategy = b % 3 == 0 ? h2huNever : (b % 3 == 1 ? h2huAlways : h2huIfSmaller);
      Fields F = RandomList(Rng);
      const TBytes Block = EncodeEntries(Enc, F);
      Job << "block " << ToHex(Block);
      for (auto& [N, V] : F) Job << ' ' << HexOrDash(N) << ' ' << HexOrDash(V);
      Job << "\n";
      // F is moved from here, so this must stay after the loop that writes it to the job.
      S.Lists.push_back(std::move(F));
    }
    Sections.push_back(std::move(S));
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char Dir[] = "/tmp/kzt_hpack_XXXXXX";
  ASSERT_NE(mkdtemp(Dir), nullptr);
  const std::string JobPath = std::string(Dir) + "/job", OutPath = std::string(Dir) + "/out";
  // The temporary stream is closed at the end of this statement, so the job is fully on disk
  // before the script starts.
  std::ofstream(JobPath) << Job.str();
  const std::string Cmd = std::string(Python) + " " + KZT_SOURCE_DIR +
                          "/tests/core/fixtures/hpack_peer.py " + JobPath + " " + OutPath;
  EXPECT_EQ(std::system(Cmd.c_str()), 0) << "blocks python decoded differently are listed above";
  std::ifstream In(OutPath);
  std::string Line;
  for (Section& S : Sections) {
    TkztHTTP2_HPACK Dec;  // python signals its table size in its first block
    for (size_t i = 0; i < S.Lists.size(); ++i) {
      // One line for each block, in the order of the job. Fatal on failure, as a missing line
      // would leave Line holding the previous block.
      ASSERT_TRUE(std::getline(In, Line));
      EXPECT_EQ(DecodeAll(Dec, Hex(Line)), AsLines(S.Lists[i])) << "size " << S.Size << " #" << i;
    }
    EXPECT_LE(Dec.GetDynamicTableUsedSize(), S.Size);
  }
  std::remove(JobPath.c_str());
  std::remove(OutPath.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(Dir);
}

}  // namespace
}  // namespace kzt
