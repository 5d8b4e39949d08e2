// Client frames written byte by byte, for tests and load programs that put
// exactly chosen bytes on the wire.
#pragma once

#include <cstdint>
#include <string>

namespace kzt::test {

// The head of a masked client frame: the first byte as given (FIN, RSV bits,
// opcode), the length for ALength payload bytes and the mask key AMask (most
// significant byte first). With the default key 0 the payload follows as it is.
inline std::string MaskedFrameHead(uint8_t AFirstByte, uint64_t ALength, uint32_t AMask = 0) {
  std::string f(1, char(AFirstByte));
  if (ALength < 126) {
    f += char(0x80 | ALength);
  } else if (ALength < 65536) {
    f += char(0x80 | 126);
    f += char(ALength >> 8);
    f += char(ALength & 0xFF);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char((ALength >> (8 * i)) & 0xFF);
  }
  for (int i = 3; i >= 0; --i) f += char((AMask >> (8 * i)) & 0xFF);
  return f;
}

}  // namespace kzt::test
