// What a server-side memory connection wrote, read back as text messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/kztTestFrames.h"
#include "tests/support/kztWSMemoryConnection.h"

namespace kzt::test {

// The text messages written since the last call; each must be one whole,
// unfragmented text frame.
inline std::vector<std::string> TakeTextMessages(TkztWSMemoryConnection& AConnection) {
  const TBytes out = AConnection.TakeOutput();
  size_t used = 0;
  std::vector<std::string> texts;
  for (TServerFrame& frame : SplitServerFrames(
           std::string_view(reinterpret_cast<const char*>(out.data()), out.size()), &used)) {
    EXPECT_EQ(frame.First, 0x81) << "not one whole text frame";
    texts.push_back(std::move(frame.Payload));
  }
  EXPECT_EQ(used, out.size());
  return texts;
}

}  // namespace kzt::test
