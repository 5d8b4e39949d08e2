// The parts of a proxy's reply read before a tunnel stands: the CONNECT
// status line and the SOCKS 5 reply head.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/IdCustomTransparentProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::string line(reinterpret_cast<const char*>(AData), ASize);
  int code = kzt::IdProxyReplyCode(line);
  if (code > 999) __builtin_trap();
  if (ASize >= 5) {
    int rest = kzt::IdSocks5ReplyRemainder(AData[3], AData[4]);
    if (rest > 257) __builtin_trap();
    (void)kzt::IdSocks5ReplyText(AData[1]);
  }
  return 0;
}
