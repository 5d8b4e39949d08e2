// HTTP/2 frames written byte by byte, for tests and benchmarks that feed the
// framing engine exactly chosen bytes.
#pragma once

#include <cstdint>

#include "platform/SysUtils.h"

namespace kzt::h2test {

inline TBytes U32(uint32_t V) {
  return {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
}

// One frame: the 9-byte head (length, type, flags, stream) and the payload.
inline TBytes Frame(uint8_t Type, uint8_t Flags, uint32_t Stream, const TBytes& Payload = {}) {
  TBytes B = {uint8_t(Payload.size() >> 16), uint8_t(Payload.size() >> 8), uint8_t(Payload.size()),
              Type, Flags};
  const TBytes S = U32(Stream);
  B.insert(B.end(), S.begin(), S.end());
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

// One entry of a SETTINGS payload.
inline TBytes Setting(uint16_t Id, uint32_t V) {
  TBytes B = {uint8_t(Id >> 8), uint8_t(Id)};
  const TBytes S = U32(V);
  B.insert(B.end(), S.begin(), S.end());
  return B;
}

}  // namespace kzt::h2test
