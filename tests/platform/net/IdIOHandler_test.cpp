#include "platform/net/IdIOHandler.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/IdExceptions.h"

namespace kzt {
namespace {

std::string Str(const TIdBytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(IdBuffer, ConsumesAcrossCompactionAndGrowth) {
  TIdBuffer buffer;
  std::string expected;
  std::string got;
  // Writes and partial reads of uneven sizes force both the slide-down and
  // the growth paths; the content must come out in order.
  for (int round = 0; round < 200; ++round) {
    std::string chunk(static_cast<size_t>(round * 37 % 5000 + 1),
                      static_cast<char>('a' + round % 26));
    buffer.Write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    expected += chunk;
    got += buffer.ExtractToString(buffer.Size() / 2 + 1);
  }
  got += buffer.ExtractToString(buffer.Size());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(IdBuffer, PeekSearchAndExtract) {
  TIdBuffer buffer;
  std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
  buffer.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(buffer.AsString(), text);  // left in place
  EXPECT_EQ(buffer.IndexOf("\r\n\r\n"), 23);
  EXPECT_EQ(buffer.IndexOf("\r\n", 16), 23);
  EXPECT_EQ(buffer.IndexOf("missing"), -1);
  EXPECT_EQ(buffer.PeekByte(0), 'G');
  EXPECT_THROW(buffer.PeekByte(text.size()), EListError);
  TIdBytes out{'>'};
  buffer.ExtractToBytes(out, 3);
  EXPECT_EQ(Str(out), ">GET");
  buffer.ExtractToBytes(out, 2, false);
  EXPECT_EQ(Str(out), " /");
  buffer.Remove(1000);
  EXPECT_TRUE(buffer.Empty());
}

}  // namespace
}  // namespace kzt
