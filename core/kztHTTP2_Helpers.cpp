/*
 * Stateless conversions between octet buffers and numbers or text; reading rejects a range outside
 * the buffer, while writing enlarges the buffer to fit.
 */
#include "core/kztHTTP2_Helpers.h"

namespace kzt {

int32_t kztBytesToInteger(const TBytes& ABytes, int ACount, int AOffset) {
  if (ACount < 1 || ACount > 4 || AOffset < 0) return 0;
  // Summed as size_t, so an AOffset near the int maximum cannot overflow.
  if (static_cast<size_t>(AOffset) + static_cast<size_t>(ACount) > ABytes.size()) return 0;
  uint32_t V = 0;
  for (int i = 0; i < ACount; ++i) V = (V << 8) | ABytes[static_cast<size_t>(AOffset + i)];
  return static_cast<int32_t>(V);
}

void kztIntegerToBytes(int32_t AValue, int AOffset, int ACount, TBytes& ABytes) {
  if (ACount < 1 || ACount > 4 || AOffset < 0) return;
  const size_t End = static_cast<size_t>(AOffset) + static_cast<size_t>(ACount);
  if (ABytes.size() < End) ABytes.resize(End);
  uint32_t V = AValue < 0 ? 0 : static_cast<uint32_t>(AValue);
  // Runs from the last byte back: 258 in three bytes stores 2, 1, then 0, so leading bytes are
  // cleared without a separate pass.
  for (int i = ACount - 1; i >= 0; --i) {
    ABytes[static_cast<size_t>(AOffset + i)] = static_cast<uint8_t>(V & 0xFF);
    V >>= 8;
  }
}

void kztAnsiStringToBytes(std::string_view AText, TBytes& ABytes) {
  // Replaces the whole buffer; empty text empties it.
  ABytes.assign(AText.begin(), AText.end());
}

int32_t kztAnsiByteCount(std::string_view AText) {
  return static_cast<int32_t>(AText.size());
}

int32_t kztASCIIByteCount(std::string_view AText) {
  // Octets above 127 count too; nothing is rejected.
  return static_cast<int32_t>(AText.size());
}

}  // namespace kzt
