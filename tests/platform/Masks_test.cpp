#include "platform/Masks.h"

#include <gtest/gtest.h>

using namespace kzt;

TEST(MatchesMask, Table) {
  struct Case {
    const char* Text;
    const char* Mask;
    bool Expected;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"ABC", "abc", true},  // case-insensitive
      {"abcd", "abc", false},
      {"", "", true},
      {"", "*", true},
      {"a", "", false},
      {"/chat/room1", "/chat/*", true},
      {"/chat", "/chat/*", false},
      {"file.txt", "*.TXT", true},
      {"file.txt.bak", "*.txt", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"aXbXc", "a*b*c", true},
      {"aXbXd", "a*b*c", false},
      {"b1", "[abc]1", true},
      {"d1", "[abc]1", false},
      {"D1", "[a-f]1", true},  // ranges fold case too
      {"g1", "[a-f]1", false},
      {"g1", "[!a-f]1", true},
      {"c1", "[!a-f]1", false},
      {"-", "[a-]", true},
      {"é", "?", true},  // one character, not one byte
      {"ÉTÉ", "été", true},
      {"x\xFFy", "x?y", true},  // a malformed byte is one character
      {"**", "*", true},
      {"abc", "***c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.Text, c.Mask), c.Expected) << c.Text << " ~ " << c.Mask;
}

TEST(MatchesMask, UnterminatedSetIsAnError) {
  EXPECT_THROW(MatchesMask("a", "[a"), EMaskException);
  EXPECT_THROW(MatchesMask("a", "x[!"), EMaskException);
}

TEST(MatchesMask, PathologicalPatternsFinish) {
  // A backtracking matcher takes exponential time on these.
  std::string mask;
  for (int i = 0; i < 60; ++i) mask += "*a";
  mask += "b";
  const std::string text(5000, 'a');
  EXPECT_FALSE(MatchesMask(text, mask));
  EXPECT_TRUE(MatchesMask(text + "b", mask));
  EXPECT_FALSE(MatchesMask(std::string(3000, 'a'),
                           std::string(40, '?') + "*" + std::string(40, '?') + "[!a]"));
}
