// The header-block decoder takes any bytes and either decodes them or raises
// one of its exceptions. What it decoded, encoded again by a fresh context,
// decodes to the same fields, also into a list that held another block's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/kztHTTP2_HPACK.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kzt;
  if (Size == 0) return 0;
  // The first byte picks the table size, the rest is the block.
  const int32_t TableSize = (Data[0] & 0x0F) * 256;
  const TBytes Block(Data + 1, Data + Size);

  TkztHTTP2_HPACK Whole;
  Whole.MaxStringLength = 4096;
  Whole.HeaderTable().SetMaxDynamicTableSize(TableSize);
  TStringList Lines;
  try {
    Whole.Decode(Block, 0, static_cast<int>(Block.size()), Lines);
  } catch (const Exception&) {
  }

  TkztHTTP2_HPACK Steps;
  Steps.MaxStringLength = 4096;
  Steps.HeaderTable().SetMaxDynamicTableSize(TableSize);
  std::vector<TkztHTTP2_TableEntry> Fields;
  try {
    int Offset = 0;
    while (Offset < static_cast<int>(Block.size())) {
      const int Used = Steps.Decode(Block, Offset);
      if (Used <= 0) std::abort();
      Offset += Used;
      if (!Steps.LastField().Name.empty()) Fields.push_back(Steps.LastField());
    }
  } catch (const Exception&) {
  }
  if (Steps.GetDynamicTableUsedSize() > Steps.GetDynamicTableSize()) std::abort();

  TkztHTTP2_HPACK Enc, Dec;
  Enc.HuffmanStrategy =
      static_cast<TkztHPackHuffmanStrategy>(Data[0] >> 6 & 1 ? h2huAlways : h2huIfSmaller);
  TBytes Again;
  int Used = 0, Count = 0;
  Enc.Encode(Again, 0, Fields, Used, Count);
  Dec.MaxHeaderListSize = 1 << 30;
  TStringList Back;
  Dec.Decode(Again, 0, Used, Back);
  if (Back.Count() != static_cast<int>(Fields.size())) std::abort();
  for (size_t i = 0; i < Fields.size(); ++i)
    if (Back[static_cast<int>(i)] != Fields[i].Name + "=" + Fields[i].Value) std::abort();

  // A list decoded into again (its entries' room reused) holds exactly the
  // new block's fields, whatever the block before left in it.
  TkztHTTP2_HPACK First, Second;
  First.MaxStringLength = 4096;
  First.HeaderTable().SetMaxDynamicTableSize(TableSize);
  Second.MaxHeaderListSize = 1 << 30;
  std::vector<TkztHTTP2_TableEntry> Reused;
  try {
    First.DecodeFields(Block, 0, static_cast<int>(Block.size()), Reused);
  } catch (const Exception&) {
  }
  Second.DecodeFields(Again, 0, Used, Reused);
  if (Reused.size() != Fields.size()) std::abort();
  for (size_t i = 0; i < Fields.size(); ++i)
    if (Reused[i].Name != Fields[i].Name || Reused[i].Value != Fields[i].Value) std::abort();
  return 0;
}
