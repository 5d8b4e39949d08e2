// Byte routines of the HTTP/2 layer: big-endian numbers in wire fields and
// the byte counts of texts. Text is kept as octets: no character-set
// conversion happens anywhere in the HTTP/2 code.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/SysUtils.h"

namespace kzt {

// The unsigned big-endian value of ACount (1 to 4) bytes at AOffset, returned
// in a 32-bit signed integer (a 4-byte value with the top bit set comes back
// negative). Any other count, or a field outside ABytes, gives 0.
int32_t kztBytesToInteger(const TBytes& ABytes, int ACount, int AOffset);

// Zeroes the ACount (1 to 4) bytes at AOffset, then writes AValue big-endian
// right-aligned in them; a negative value leaves the field zero, and a value
// too wide for the field keeps its low bytes. ABytes grows to hold the field.
void kztIntegerToBytes(int32_t AValue, int AOffset, int ACount, TBytes& ABytes);

// The octets of AText.
void kztAnsiStringToBytes(std::string_view AText, TBytes& ABytes);
// The number of octets of AText; header lengths and table entry sizes are
// counted with it.
int32_t kztAnsiByteCount(std::string_view AText);
int32_t kztASCIIByteCount(std::string_view AText);

}  // namespace kzt
