// The client's reader of HTTP/2 answers to the extended CONNECT, on buffers.
#include "core/kztWebSocket_RFC8441AnswerReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kzt {
namespace {

using TBytesV = std::vector<uint8_t>;

TEST(RFC8441AnswerReader, FrameHeads) {
  EXPECT_FALSE(kztRFC8441ReadFrameHead(TBytesV{0, 0, 6, 4, 0, 0, 0, 0}));  // eight bytes
  // A head has nine bytes: three of length, one of type, one of flags and four of stream number.
  // 01 02 03 gives 0x010203, and ff 00 00 03 without its top bit gives 0x7f000003.
  const auto head = kztRFC8441ReadFrameHead(TBytesV{0x01, 0x02, 0x03, 0x01, 0x25, 0xff, 0, 0, 3});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Length, 0x010203u);
  EXPECT_EQ(head->Type, kztRFC8441FrameHeaders);
  EXPECT_EQ(head->Flags, 0x25);
  EXPECT_EQ(head->StreamID, 0x7f000003u);  // the reserved bit is not part of it
}

TEST(RFC8441AnswerReader, ExtendedConnectSetting) {
  // Each entry is a two-byte identifier and a four-byte value. Identifier 8 is the extended
  // CONNECT setting of RFC 8441: only the value 1 enables it, and a later entry overrides an
  // earlier one.
  struct {
    const char* Name;
    TBytesV Payload;
    bool Enabled;
  } cases[] = {
      {"none", {}, false},
      {"enabled", {0, 8, 0, 0, 0, 1}, true},
      {"other setting", {0, 3, 0, 0, 0, 1}, false},
      {"enabled then disabled", {0, 8, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0}, false},
      {"value two", {0, 8, 0, 0, 0, 2}, false},
      {"cut short", {0, 8, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(kztRFC8441ConnectEnabled(c.Payload), c.Enabled) << c.Name;
}

// The tunnel's payloads: padding and priority taken off, or refused when
// they do not fit (never read past the payload).
TEST(RFC8441AnswerReader, PayloadsWithoutPaddingAndPriority) {
  constexpr uint8_t P = kztRFC8441FlagPadded, R = kztRFC8441FlagPriority;
  struct {
    const char* Name;
    TBytesV Payload;
    uint8_t Flags;
    // nullopt means refused, while an empty vector is a valid payload with nothing in it. Data
    // ignores the priority flag, so its five bytes stay in Data and are dropped only from Block.
    std::optional<TBytesV> Data, Block;
  } cases[] = {
      {"plain", {1, 2, 3}, 0, TBytesV{1, 2, 3}, TBytesV{1, 2, 3}},
      {"empty", {}, 0, TBytesV{}, TBytesV{}},
      {"padded", {2, 7, 9, 0, 0}, P, TBytesV{7, 9}, TBytesV{7, 9}},
      {"all padding", {2, 0, 0}, P, TBytesV{}, TBytesV{}},
      {"padding longer than the payload", {3, 0, 0}, P, std::nullopt, std::nullopt},
      {"padded but empty", {}, P, std::nullopt, std::nullopt},
      {"priority", {0, 0, 0, 1, 16, 5, 6}, R, TBytesV{0, 0, 0, 1, 16, 5, 6}, TBytesV{5, 6}},
      {"priority cut short", {0, 0, 1}, R, TBytesV{0, 0, 1}, std::nullopt},
      {"padded priority", {1, 0, 0, 0, 1, 16, 4, 0}, P | R, TBytesV{0, 0, 0, 1, 16, 4}, TBytesV{4}},
      {"padding eats the priority", {3, 0, 0, 0, 1, 16}, P | R, TBytesV{0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    // In "padding eats the priority" the first byte announces three bytes of padding, and two of
    // the other five remain. That is a valid data payload, but too short for the five priority
    // bytes a header block must skip.
    const auto data = kztRFC8441DataPayload(c.Payload, c.Flags);
    const auto block = kztRFC8441HeaderBlock(c.Payload, c.Flags);
    EXPECT_EQ(data ? std::optional<TBytesV>(TBytesV(data->begin(), data->end())) : std::nullopt,
              c.Data)
        << c.Name;
    EXPECT_EQ(block ? std::optional<TBytesV>(TBytesV(block->begin(), block->end())) : std::nullopt,
              c.Block)
        << c.Name;
  }
}

TEST(RFC8441AnswerReader, SettingsEntries) {
  using TEntries = std::vector<std::pair<uint16_t, uint32_t>>;
  // The bytes 0 4 0 0 3 232 read as setting 4 with the value 3 * 256 + 232 = 1000. A length that
  // is no multiple of six refuses the whole payload, even when its first entry is complete.
  struct {
    const char* Name;
    TBytesV Payload;
    std::optional<TEntries> Entries;
  } cases[] = {
      {"none", {}, TEntries{}},
      {"two in order", {0, 4, 0, 0, 3, 232, 0, 5, 0, 1, 0, 0}, TEntries{{4, 1000}, {5, 65536}}},
      {"largest value", {0, 4, 255, 255, 255, 255}, TEntries{{4, 0xffffffffu}}},
      {"cut short", {0, 4, 0, 0, 3}, std::nullopt},
      {"one and a bit", {0, 4, 0, 0, 3, 232, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kztRFC8441Settings(c.Payload), c.Entries) << c.Name;
}

TEST(RFC8441AnswerReader, HeaderFields) {
  using TFields = TkztRFC8441HeaderFields;
  // The payloads are HPACK: 0x88 is entry 8 of the static table, ":status 200", and 0x48 takes
  // only the name from that entry. A block that breaks off keeps the fields read so far. Bad
  // padding gives nullopt, but a priority part that is too short gives an empty list.
  struct {
    const char* Name;
    TBytesV Payload;
    uint8_t Flags;
    std::optional<TFields> Fields;
  } cases[] = {
      {"indexed :status 200", {0x88}, 0x4, TFields{{":status", "200"}}},
      {"indexed :status 404", {0x8d}, 0x4, TFields{{":status", "404"}}},
      {"literal with a literal name",
       {0x00, 0x06, 's', 'e', 'c', '-', 'w', 's', 0x04, 'c', 'h', 'a', 't'},
       0x4,
       TFields{{"sec-ws", "chat"}}},
      {"literal :status", {0x48, 0x03, '2', '0', '0'}, 0x4, TFields{{":status", "200"}}},
      {"table size update skipped", {0x3f, 0xe1, 0x1f, 0x88}, 0x4, TFields{{":status", "200"}}},
      {"huffman value reads empty", {0x48, 0x82, 0x10, 0x01}, 0x4, TFields{{":status", ""}}},
      {"string longer than the payload stops",
       {0x88, 0x48, 0x05, '2'},
       0x4,
       TFields{{":status", "200"}}},
      {"padded", {0x02, 0x88, 0, 0}, 0x8, TFields{{":status", "200"}}},
      {"padding beyond the payload", {0x05, 0x88}, 0x8, std::nullopt},
      {"padded, empty", {}, 0x8, std::nullopt},
      {"priority skipped", {0, 0, 0, 0, 0, 0x88}, 0x20, TFields{{":status", "200"}}},
      {"priority longer than the payload", {0, 0}, 0x20, TFields{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(kztRFC8441HeaderFields(c.Payload, c.Flags), c.Fields);
  }
}

}  // namespace
}  // namespace kzt
