// The reader takes any bytes without raising; what it read writes out and
// reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/kztJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  kzt::TkztJSON Doc;
  Doc.Read(std::string(reinterpret_cast<const char*>(Data), Size));
  const std::string Out = Doc.GetText();
  kzt::TkztJSON Again;
  Again.Read(Out);
  if (Again.GetText() != Out) std::abort();
  return 0;
}
