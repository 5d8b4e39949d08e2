// Client frames written byte by byte, for tests and load programs that put
// exactly chosen bytes on the wire, and the server's frames read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A frame as a server sends it (unmasked): its first byte (FIN, RSV bits,
// opcode) and its payload.
struct TServerFrame {
  uint8_t First = 0;
  std::string Payload;
};

// The whole unmasked frames at the start of AIn, in order. A cut last frame
// is left out; AUsed, when given, receives the bytes the whole ones take.
inline std::vector<TServerFrame> SplitServerFrames(std::string_view AIn, size_t* AUsed = nullptr) {
  std::vector<TServerFrame> frames;
  size_t at = 0;
  while (AIn.size() - at >= 2) {
    uint64_t length = uint8_t(AIn[at + 1]) & 0x7F;
    size_t header = 2;
    if (length == 126 || length == 127) {
      const size_t bytes = length == 126 ? 2 : 8;
      if (AIn.size() - at < 2 + bytes) break;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | uint8_t(AIn[at + 2 + i]);
      header += bytes;
    }
    if (AIn.size() - at - header < length) break;
    frames.push_back({uint8_t(AIn[at]), std::string(AIn.substr(at + header, size_t(length)))});
    at += header + size_t(length);
  }
  if (AUsed) *AUsed = at;
  return frames;
}

}  // namespace kzt::test
