// The built-in files' request matching over arbitrary request lines: the
// classification (which must be the masks' own, whatever road it takes),
// the registry look-up of the names it gives, and the placeholder
// replacement of what the registry answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Masks.h"
#include "server/kztWebSocket_HTTPResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  if (ASize == 0 || ASize > 4096) return 0;
  const bool flash = AData[0] & 1;
  const bool sse = AData[0] & 2;
  const std::string line(reinterpret_cast<const char*>(AData) + 1, ASize - 1);
  TkztBuiltInFileRequest request = kztMatchBuiltInFile(line, flash, sse);
  static const char* const kMasks[] = {"GET *.js *", "GET *.html *", "GET *.css *",
                                       "GET *WebSocketMain.swf *", "GET *favicon*"};
  static const TkztBuiltInFileKind kKinds[] = {bfScript, bfPage, bfStyle, bfFlashMovie, bfFavicon};
  TkztBuiltInFileKind expected = bfNone;
  for (size_t i = 0; i < 5 && expected == bfNone; ++i)
    if (MatchesMask(line, kMasks[i])) expected = kKinds[i];
  if (request.Kind != expected) __builtin_trap();
  if (request.Kind == bfNone || request.FileNames.empty()) return 0;
  std::string content = TkztWSHTTPResponse::GetResponseMessage(request.FileNames);
  content = kztReplaceBuiltInPlaceholders(content + line, "[::1]", "5422", "s");
  return 0;
}
