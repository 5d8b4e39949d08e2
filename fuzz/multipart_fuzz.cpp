// The multipart upload decoder over arbitrary bodies: the boundary is "xyz",
// the first byte picks the block size; files go to a private folder that is
// emptied after each input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Classes.h"
#include "server/kztHTTP_MultipartFormData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  static const std::string dir = [] {
    char templ[] = "/tmp/kzt-multipart-fuzz-XXXXXX";
    return std::string(::mkdtemp(templ) ? templ : "/tmp");
  }();
  if (ASize == 0) return 0;
  TkztHTTPMultipartFormDataDecoder decoder;
  decoder.ReadBlockSize = 4096 + AData[0] * 3;
  decoder.MaxFieldSize = 64 * 1024;
  size_t fields = 0;
  decoder.OnReadInput = [&](TkztHTTPMultipartFormDataDecoder*, const std::string&,
                            const std::string&) { ++fields; };
  TStringStream stream(std::string_view(reinterpret_cast<const char*>(AData) + 1, ASize - 1));
  try {
    decoder.ExtractFiles(stream, "xyz", dir + "/");
  } catch (const EkztMultipartError&) {
  } catch (const EStreamError&) {
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
  return 0;
}
