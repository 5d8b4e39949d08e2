// HPACK header compression (RFC 7541): one context encodes header lists into
// header blocks or decodes blocks back into "name=value" lines, keeping its
// own dynamic table. No I/O and no lock: a context belongs to one framing
// engine and is used by the thread that runs it.
//
// Names and values are octets: lengths and table entry sizes count bytes and
// no character-set conversion happens.
//
// Decoder limits, each settable: a string literal is at most MaxStringLength
// octets, a decoded header list at most MaxHeaderListSize (name + value + 32
// per field), an integer at most 2^31-1 in at most five continuation bytes,
// and a size update at most DynamicTableSizeLimit. Past the header list cap,
// or at a block that ends inside a representation, decoding raises
// TkztHTTP2Exception COMPRESSION_ERROR; the other decoding errors raise a
// plain Exception with one of these texts:
//   "Invalid Integer."  "Maximum string length exceeded"  "Invalid huffman code"
//   "Encountered EOS in huffman code"  "Padding exceeds 7 bits"  "Invalid padding"
//   "Table Header item not found."  "Header cannot be found by index."
//   "Table update is not allowed."  "Table size limit exceeded"
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace kzt {

struct TkztHTTP2_TableEntry {
  std::string Name;
  std::string Value;
  bool Sensitive = false;  // sent as a never-indexed literal
  bool LocalVar = false;   // a copy of a static entry

  int32_t NameLength() const { return static_cast<int32_t>(Name.size()); }
  int32_t ValueLength() const { return static_cast<int32_t>(Value.size()); }
  // The entry's size in a dynamic table: name + value + 32 octets.
  int64_t Size() const { return static_cast<int64_t>(Name.size()) + Value.size() + 32; }
};

// The dynamic table, newest entry first (index 0).
class TkztHTTP2_DynamicTable {
 public:
  // Evicts down to MaxTableSize minus the entry's size first. An entry larger
  // than the table leaves the table empty and is not added; with a maximum of
  // 0 nothing is ever inserted.
  void AddItem(const std::string& AName, const std::string& AValue);
  // False when there is no such entry.
  bool DeleteItem(int AIndex);
  // Null beyond the end.
  const TkztHTTP2_TableEntry* GetItem(int AIndex) const;
  // The newest entry equal in name and value (AIsFullMatch), else the newest
  // with an equal name; -1 when none.
  int GetBestMatchingIndex(const TkztHTTP2_TableEntry& AField, bool& AIsFullMatch) const;
  // Drops the oldest entries while UsedSize is above ALimit.
  void EvictTo(int64_t ALimit);

  int32_t GetMaxTableSize() const { return FMaxTableSize; }
  // A smaller value evicts down to it.
  void SetMaxTableSize(int32_t AValue);
  int64_t UsedSize() const { return FUsedSize; }
  int Count() const { return static_cast<int>(FEntries.size()); }

 private:
  std::deque<TkztHTTP2_TableEntry> FEntries;
  int32_t FMaxTableSize = 4096;
  int64_t FUsedSize = 0;
};

// The static table (indices 1 to 61) followed by the dynamic table (62 on).
class TkztHTTP2_HeaderTable {
 public:
  // 1 to 61: the static entry; 62 on: the dynamic entry or null; 0 raises
  // "Header cannot be found by index.".
  const TkztHTTP2_TableEntry* GetItem(int AIndex) const;
  void AddItem(const std::string& AName, const std::string& AValue) {
    FDynamic.AddItem(AName, AValue);
  }
  // First static full match, else a dynamic full match, else the first static
  // name match, else a dynamic name match; -1 when none.
  int GetBestMatchingIndex(const TkztHTTP2_TableEntry& AField, bool& AIsFullMatch) const;

  int DynamicTableLength() const { return FDynamic.Count(); }
  int32_t GetMaxDynamicTableSize() const { return FDynamic.GetMaxTableSize(); }
  void SetMaxDynamicTableSize(int32_t AValue) { FDynamic.SetMaxTableSize(AValue); }
  int64_t UsedDynamicTableSize() const { return FDynamic.UsedSize(); }
  TkztHTTP2_DynamicTable& Dynamic() { return FDynamic; }

 private:
  TkztHTTP2_DynamicTable FDynamic;
};

enum TkztHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

class TkztHTTP2_HPACK {
 public:
  // ---- Decoding ----
  // Empties AHeaders, then decodes the block from AOffset up to (not
  // including) AEnd and adds one line name=value per field, in block order.
  void Decode(const TBytes& ABuffer, int AOffset, int AEnd, TStrings& AHeaders);
  // The same, giving the fields themselves (a name may then be checked for
  // characters a "name=value" line would hide).
  void DecodeFields(const TBytes& ABuffer, int AOffset, int AEnd,
                    std::vector<TkztHTTP2_TableEntry>& AFields);
  // A list for the fields of the block being decoded, whose room is kept
  // from one block to the next (up to kKeptDecodedFields of them).
  std::vector<TkztHTTP2_TableEntry>& DecodedFields() {
    if (FDecodedFields.capacity() > kKeptDecodedFields)
      std::vector<TkztHTTP2_TableEntry>().swap(FDecodedFields);
    return FDecodedFields;
  }
  static constexpr size_t kKeptDecodedFields = 64;
  // One step over the rest of ABuffer: the size updates in front and one
  // field. Returns the bytes consumed; the field is LastField() (until the
  // next step or block: DecodeFields moves its fields out of it).
  int Decode(const TBytes& ABuffer, int AOffset);
  const TkztHTTP2_TableEntry& LastField() const { return FLastField; }

  // ---- Encoding ----
  // Writes the block for AHeaders at AOffset (pending size updates first);
  // ABuffer is sized to AOffset + UsedBytes, growing as the block needs.
  void Encode(TBytes& ABuffer, int AOffset, std::span<const TkztHTTP2_TableEntry> AHeaders,
              int& UsedBytes, int& FieldCount);
  // The block for lines "name: value": names are lower-cased (a line starting
  // with ":" is a pseudo-header up to its next ":"), values trimmed. Before
  // encoding, a table more than 90% full is resized: up to
  // DynamicTableSizeLimit when smaller than it, else to half its size.
  TBytes EncodeHeaderList(const TStrings& ALines);
  // The same for fields already split (names lower-case, values trimmed),
  // written into ABlock, whose capacity is kept for the next block.
  void EncodeFields(std::span<const TkztHTTP2_TableEntry> AFields, TBytes& ABlock);
  // Splits one "name: value" line as EncodeHeaderList does.
  static TkztHTTP2_TableEntry HeaderLineToEntry(std::string_view ALine);

  // Makes AValue the dynamic table's maximum at once (evicting) and signals
  // it, with the smallest size since the last block, in the next block.
  void SetDynamicTableSize(int32_t AValue);
  int32_t GetDynamicTableSize() const { return FTable.GetMaxDynamicTableSize(); }
  // The largest size the peer allows (its SETTINGS_HEADER_TABLE_SIZE for an
  // encoding context, ours for a decoding one). A limit below the current
  // size is adopted at once by an encoding context.
  int32_t GetDynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  void SetDynamicTableSizeLimit(int32_t AValue);
  int GetDynamicTableLength() const { return FTable.DynamicTableLength(); }
  int64_t GetDynamicTableUsedSize() const { return FTable.UsedDynamicTableSize(); }
  TkztHTTP2_HeaderTable& HeaderTable() { return FTable; }

  TkztHPackHuffmanStrategy HuffmanStrategy = h2huIfSmaller;
  int32_t MaxStringLength = 1048576;
  int32_t MaxHeaderListSize = 65536;

  // Huffman coding of RFC 7541 Appendix B; the tables are built once per process.
  static size_t HuffmanEncodedLength(std::string_view AText);
  static void HuffmanEncode(std::string_view AText, TBytes& AOut);
  // Raises the Huffman errors listed above.
  static std::string HuffmanDecode(const uint8_t* AData, size_t ALength);
  // The same into AOut (replacing what it held), whose room serves again.
  static void HuffmanDecode(const uint8_t* AData, size_t ALength, std::string& AOut);

 private:
  // Decodes size updates and one representation from [APos, AEnd); returns
  // the new position. AFieldDone tells whether a field was produced.
  // AField: where the field goes (name, value and Sensitive written; its
  // strings' room serves again).
  size_t Step(const uint8_t* AData, size_t APos, size_t AEnd, bool& AFieldDone,
              TkztHTTP2_TableEntry& AField);
  uint32_t ReadInteger(const uint8_t* AData, size_t& APos, size_t AEnd, int APrefixBits);
  // The string literal at APos into AOut, whose room serves again.
  void ReadString(const uint8_t* AData, size_t& APos, size_t AEnd, std::string& AOut);
  void WriteInteger(TBytes& AOut, uint8_t APattern, int APrefixBits, uint32_t AValue);
  void WriteString(TBytes& AOut, std::string_view AText);

  TkztHTTP2_HeaderTable FTable;
  TkztHTTP2_TableEntry FLastField;
  std::vector<TkztHTTP2_TableEntry> FDecodedFields;
  bool FTableUpdateAllowed = true;
  int32_t FDynamicTableSizeLimit = 4096;
  int32_t FSmallestPendingSize = -1;
  int32_t FFinalPendingSize = -1;
};

}  // namespace kzt
