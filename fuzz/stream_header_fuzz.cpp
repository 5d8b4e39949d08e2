// Feeds arbitrary bytes to the stream-header reader and the mask matcher.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/kztBase_Helpers.h"
#include "platform/Masks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kzt;
  const std::string input(reinterpret_cast<const char*>(data), size);

  TStringStream stream(input);
  std::string header;
  kztReadStreamHeader(stream, header);
  const std::string rest = stream.DataString();
  if (header.empty()) {
    if (rest != input) __builtin_trap();
  } else {
    // What was read must be exactly what a writer would produce again.
    TStringStream again(rest);
    kztWriteStreamHeader(header, again);
    if (again.DataString() != input) __builtin_trap();
  }

  // First line the mask, the rest the text.
  const size_t nl = input.find('\n');
  if (nl != std::string::npos && nl <= 256) {
    try {
      MatchesMask(std::string_view(input).substr(nl + 1), std::string_view(input).substr(0, nl));
    } catch (const EMaskException&) {
    }
  }
  return 0;
}
