/*
 * Checks MatchesMask on whole-text matching with wildcards and character sets, on malformed masks,
 * and on its running time. A table covers the small rules one by one, while the later tests
 * generate long masks and texts to stress the matcher. All calls are independent and share no
 * state.
 */
#include "platform/Masks.h"

#include <gtest/gtest.h>

using namespace kzt;

TEST(MatchesMask, Table) {
  struct Case {
    const char* Text;
    const char* Mask;
    bool Expected;
  };
  // The mask must cover the whole text. A '-' that ends a set stands for itself, as in "[a-]".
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
      {"abc", "?*?", true},
      {"a", "?*?", false},
      {"GET /a.HTML HTTP/2", "get *.html *", true},
      {"GET /a.html", "GET *.html *", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.Text, c.Mask), c.Expected) << c.Text << " ~ " << c.Mask;
}

TEST(MatchesMask, UnterminatedSetIsAnError) {
  EXPECT_THROW(MatchesMask("a", "[a"), EMaskException);
  // The text already fails at 'x', yet the open set behind it is still reported.
  EXPECT_THROW(MatchesMask("a", "x[!"), EMaskException);
}

TEST(MatchesMask, PathologicalPatternsFinish) {
  // A backtracking matcher takes exponential time on these.
  std::string mask;
  for (int i = 0; i < 60; ++i) mask += "*a";
  // The mask now demands a final 'b'. A text of only 'a' fails, and with one 'b' appended the
  // stars absorb the surplus.
  mask += "b";
  const std::string text(5000, 'a');
  EXPECT_FALSE(MatchesMask(text, mask));
  EXPECT_TRUE(MatchesMask(text + "b", mask));
  EXPECT_FALSE(MatchesMask(std::string(3000, 'a'),
                           std::string(40, '?') + "*" + std::string(40, '?') + "[!a]"));
}

// Masks of as many tokens as a machine word holds states, and of more: the
// same answers either way.
TEST(MatchesMask, MasksOfManyTokens) {
  for (size_t n : {61u, 62u, 63u, 64u, 100u}) {
    // Makes n tokens: for 64, 63 question marks and a star. Texts of 63 and 69 characters match,
    // one of 62 is too short.
    const std::string mask = std::string(n - 1, '?') + "*";
    EXPECT_TRUE(MatchesMask(std::string(n - 1, 'a'), mask)) << n;
    EXPECT_TRUE(MatchesMask(std::string(n + 5, 'a'), mask)) << n;
    EXPECT_FALSE(MatchesMask(std::string(n - 2, 'a'), mask)) << n;
    const std::string exact(n, 'x');
    EXPECT_TRUE(MatchesMask(std::string(n, 'X'), exact)) << n;
    EXPECT_FALSE(MatchesMask(std::string(n - 1, 'X') + "y", exact)) << n;
  }
}
