// The HTTP client's reading of a reply's status and header lines, as
// libcurl hands them over one line at a time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/IdHTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  TIdHTTPResponse response;
  std::string_view input(reinterpret_cast<const char*>(AData), ASize);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    IdHTTPReadHeaderLine(response, line, 64);
    input.remove_prefix(line.size());
  }
  if (response.RawHeaders.Count() > 64) __builtin_trap();
  return 0;
}
