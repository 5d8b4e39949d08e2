// The client's reader of a server's answer to a WebSocket opened over HTTP/2
// (the extended CONNECT): frame heads, the SETTINGS that allow the extended
// CONNECT, and the header fields of the answer (":status" and the literal
// fields; Huffman-coded strings read empty). Bytes in, values out, no I/O: the
// client's socket step feeds it. A full HTTP/2 framing and HPACK engine can
// take its place behind the same calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kzt {

// The nine bytes in front of every HTTP/2 frame.
struct TkztRFC8441FrameHead {
  uint32_t Length = 0;  // of the payload, 24 bits
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t StreamID = 0;  // 31 bits
};

inline constexpr size_t kztRFC8441FrameHeadSize = 9;
inline constexpr uint8_t kztRFC8441FrameHeaders = 0x1;
inline constexpr uint8_t kztRFC8441FrameSettings = 0x4;
inline constexpr uint8_t kztRFC8441FlagAck = 0x1;
inline constexpr uint8_t kztRFC8441FlagPadded = 0x8;
inline constexpr uint8_t kztRFC8441FlagPriority = 0x20;

// The frame head at the start of ABytes; nothing while fewer than nine bytes
// are there.
std::optional<TkztRFC8441FrameHead> kztRFC8441ReadFrameHead(std::span<const uint8_t> ABytes);

// True when a SETTINGS payload sets SETTINGS_ENABLE_CONNECT_PROTOCOL to 1 (the
// last such setting counts).
bool kztRFC8441ConnectEnabled(std::span<const uint8_t> APayload);

// The data of a DATA payload without its padding; nothing when the padding
// does not fit in the payload.
std::optional<std::span<const uint8_t>> kztRFC8441DataPayload(std::span<const uint8_t> APayload,
                                                              uint8_t AFlags);

// The header block of a HEADERS payload, after the padding and priority the
// flags announce; nothing when they do not fit in the payload.
std::optional<std::span<const uint8_t>> kztRFC8441HeaderBlock(std::span<const uint8_t> APayload,
                                                              uint8_t AFlags);

// The (identifier, value) entries of a SETTINGS payload in order; nothing
// when its length is not a multiple of six.
std::optional<std::vector<std::pair<uint16_t, uint32_t>>> kztRFC8441Settings(
    std::span<const uint8_t> APayload);

using TkztRFC8441HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The header fields of a HEADERS payload, after the padding and priority the
// flags announce; decoding stops at the first malformed field. Nothing when
// the padding is longer than the payload.
std::optional<TkztRFC8441HeaderFields> kztRFC8441HeaderFields(std::span<const uint8_t> APayload,
                                                              uint8_t AFlags);

}  // namespace kzt
