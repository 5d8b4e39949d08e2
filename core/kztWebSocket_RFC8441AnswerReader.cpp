/*
 * Turns raw HTTP/2 bytes into the values a client checks before and during a WebSocket on a
 * stream. No state is kept between calls, so the caller cuts the input into frames and payloads
 * itself. The payload cutters return views into the caller's bytes, which must outlive them, while
 * header fields are copied out. A header block runs through HpackDecode, whose helpers advance one
 * shared cursor.
 */
#include "core/kztWebSocket_RFC8441AnswerReader.h"

namespace kzt {

namespace {

constexpr uint16_t kSettingsEnableConnectProtocol = 0x8;

// Static-table entries 8 to 14 are ":status" with these values.
const char* const kStaticStatus[] = {"200", "204", "206", "304", "400", "404", "500"};

// The value starts in the low APrefix bits; when these are all ones, 7-bit groups follow, lowest
// first. With prefix 7, FF 80 01 gives 127 + 0 + 128 = 255. A ninth group that still announces
// another fails, which keeps the sum within 64 bits.
bool HpackInt(const uint8_t*& AAt, const uint8_t* AEnd, int APrefix, uint64_t& AValue) {
  if (AAt >= AEnd) return false;
  const uint8_t mask = uint8_t((1u << APrefix) - 1);
  AValue = *AAt++ & mask;
  if (AValue < mask) return true;
  for (int shift = 0; shift <= 56; shift += 7) {
    if (AAt >= AEnd) return false;
    const uint8_t b = *AAt++;
    AValue += uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool HpackString(const uint8_t*& AAt, const uint8_t* AEnd, std::string& AText) {
  if (AAt >= AEnd) return false;
  const bool huffman = (*AAt & 0x80) != 0;
  uint64_t len = 0;
  // Checking the length against the bytes left keeps the cursor from passing AEnd.
  if (!HpackInt(AAt, AEnd, 7, len) || len > uint64_t(AEnd - AAt)) return false;
  AText = huffman ? std::string() : std::string(reinterpret_cast<const char*>(AAt), size_t(len));
  AAt += len;
  return true;
}

TkztRFC8441HeaderFields HpackDecode(const uint8_t* AAt, const uint8_t* AEnd) {
  TkztRFC8441HeaderFields fields;
  while (AAt < AEnd) {
    const uint8_t b = *AAt;
    uint64_t index = 0;
    if (b & 0x80) {
      if (!HpackInt(AAt, AEnd, 7, index)) break;
      if (index >= 8 && index <= 14) fields.emplace_back(":status", kStaticStatus[index - 8]);
      continue;
    }
    if ((b & 0xe0) == 0x20) {  // dynamic table size update
      if (!HpackInt(AAt, AEnd, 5, index)) break;
      continue;
    }
    const int prefix = (b & 0x40) ? 6 : 4;
    if (!HpackInt(AAt, AEnd, prefix, index)) break;
    std::string name, value;
    if (index == 0) {
      if (!HpackString(AAt, AEnd, name)) break;
    } else if (index >= 8 && index <= 14) {
      name = ":status";
    }
    // The value is read even when the name index is outside 8 to 14 and name stays empty, because
    // the cursor must land on the next field.
    if (!HpackString(AAt, AEnd, value)) break;
    fields.emplace_back(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace

std::optional<TkztRFC8441FrameHead> kztRFC8441ReadFrameHead(std::span<const uint8_t> ABytes) {
  if (ABytes.size() < kztRFC8441FrameHeadSize) return std::nullopt;
  TkztRFC8441FrameHead head;
  head.Length = (uint32_t(ABytes[0]) << 16) | (uint32_t(ABytes[1]) << 8) | ABytes[2];
  head.Type = ABytes[3];
  head.Flags = ABytes[4];
  // The top bit is masked off, so 80 00 00 01 reads as stream 1.
  head.StreamID = ((uint32_t(ABytes[5]) & 0x7f) << 24) | (uint32_t(ABytes[6]) << 16) |
                  (uint32_t(ABytes[7]) << 8) | ABytes[8];
  return head;
}

bool kztRFC8441ConnectEnabled(std::span<const uint8_t> APayload) {
  bool enabled = false;
  // A tail shorter than six bytes is ignored here, whereas kztRFC8441Settings refuses it.
  for (size_t at = 0; at + 6 <= APayload.size(); at += 6) {
    const uint16_t id = uint16_t((APayload[at] << 8) | APayload[at + 1]);
    const uint32_t value = (uint32_t(APayload[at + 2]) << 24) | (uint32_t(APayload[at + 3]) << 16) |
                           (uint32_t(APayload[at + 4]) << 8) | APayload[at + 5];
    if (id == kSettingsEnableConnectProtocol) enabled = value == 1;
  }
  return enabled;
}

std::optional<std::span<const uint8_t>> kztRFC8441DataPayload(std::span<const uint8_t> APayload,
                                                              uint8_t AFlags) {
  if (!(AFlags & kztRFC8441FlagPadded)) return APayload;
  // The pad count has to leave room for its own byte: in a 10-byte payload 3 leaves 6 data bytes,
  // 9 leaves none and 10 is refused.
  if (APayload.empty() || APayload[0] >= APayload.size()) return std::nullopt;
  return APayload.subspan(1, APayload.size() - 1 - APayload[0]);
}

std::optional<std::span<const uint8_t>> kztRFC8441HeaderBlock(std::span<const uint8_t> APayload,
                                                              uint8_t AFlags) {
  size_t begin = 0, end = APayload.size();
  if (AFlags & kztRFC8441FlagPadded) {
    if (APayload.empty() || APayload[0] >= APayload.size()) return std::nullopt;
    end -= APayload[0];
    begin = 1;
  }
  if (AFlags & kztRFC8441FlagPriority) begin += 5;
  // With both flags and 10 bytes, a pad count of 4 gives begin 6 and end 6, an empty block; 5 is
  // refused.
  if (begin > end) return std::nullopt;
  return APayload.subspan(begin, end - begin);
}

std::optional<std::vector<std::pair<uint16_t, uint32_t>>> kztRFC8441Settings(
    std::span<const uint8_t> APayload) {
  if (APayload.size() % 6) return std::nullopt;
  std::vector<std::pair<uint16_t, uint32_t>> entries;
  for (size_t at = 0; at < APayload.size(); at += 6)
    entries.emplace_back(uint16_t((APayload[at] << 8) | APayload[at + 1]),
                         (uint32_t(APayload[at + 2]) << 24) | (uint32_t(APayload[at + 3]) << 16) |
                             (uint32_t(APayload[at + 4]) << 8) | APayload[at + 5]);
  return entries;
}

std::optional<TkztRFC8441HeaderFields> kztRFC8441HeaderFields(std::span<const uint8_t> APayload,
                                                              uint8_t AFlags) {
  // Bad padding is ruled out first, so a missing block below means the priority bytes do not fit,
  // which gives an empty list instead of nothing.
  if ((AFlags & kztRFC8441FlagPadded) && (APayload.empty() || APayload[0] >= APayload.size()))
    return std::nullopt;
  const std::optional<std::span<const uint8_t>> block = kztRFC8441HeaderBlock(APayload, AFlags);
  if (!block) return TkztRFC8441HeaderFields();
  return HpackDecode(block->data(), block->data() + block->size());
}

}  // namespace kzt
