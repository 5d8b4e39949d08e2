/*
 * Checks the conversion, date, tick, GUID and text helpers against fixed expectations. Most tests
 * run a table of inputs through one function or a family of related ones, and the date tests also
 * encode and decode values to see that nothing is lost. The local time test takes its expectation
 * from the C library, so it holds in whatever time zone the machine uses. The tests share no state
 * and can run in any order.
 */
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <set>

using namespace kzt;

TEST(Conversions, IntegerTextsTable) {
  struct Case {
    const char* Text;
    bool Ok32;
    int32_t Value32;
    bool Ok64;
    int64_t Value64;
  };
  // Leading blanks are accepted, trailing ones are not. Hexadecimal may fill all 32 bits, so
  // "$FFFFFFFF" is -1 as a 32-bit value and 4294967295 as a 64-bit one, while the decimal
  // 2147483648 does not fit 32 bits.
  const Case cases[] = {
      {"12", true, 12, true, 12},
      {"  -7", true, -7, true, -7},
      {"+5", true, 5, true, 5},
      {"$FF", true, 255, true, 255},
      {"0x10", true, 16, true, 16},
      {"$FFFFFFFF", true, -1, true, 4294967295LL},
      {"2147483647", true, INT32_MAX, true, INT32_MAX},
      {"-2147483648", true, INT32_MIN, true, INT32_MIN},
      {"2147483648", false, 0, true, 2147483648LL},
      {"9223372036854775807", false, 0, true, INT64_MAX},
      {"-9223372036854775808", false, 0, true, INT64_MIN},
      {"9223372036854775808", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"$", false, 0, false, 0},
      {"12a", false, 0, false, 0},
      {"12 ", false, 0, false, 0},
      {"1.5", false, 0, false, 0},
      {"abc", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // No row expects 99, so a call that reports success without storing a value is noticed.
    int32_t v32 = 99;
    EXPECT_EQ(TryStrToInt(c.Text, v32), c.Ok32);
    int64_t v64 = 99;
    EXPECT_EQ(TryStrToInt64(c.Text, v64), c.Ok64);
    if (c.Ok32) {
      EXPECT_EQ(v32, c.Value32);
      EXPECT_EQ(StrToInt(c.Text), c.Value32);
    } else {
      EXPECT_THROW(StrToInt(c.Text), EConvertError);
      // The fallback -42 is no row's value either, so it can only come from the default argument.
      EXPECT_EQ(StrToIntDef(c.Text, -42), -42);
    }
    if (c.Ok64) {
      EXPECT_EQ(v64, c.Value64);
      EXPECT_EQ(StrToInt64(c.Text), c.Value64);
    } else {
      EXPECT_THROW(StrToInt64(c.Text), EConvertError);
      EXPECT_EQ(StrToInt64Def(c.Text, -42), -42);
    }
  }
  try {
    StrToInt("x1");
    // Reached only if the call above did not throw.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'x1' is not a valid integer value");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
  EXPECT_EQ(IntToStr(-123), "-123");
  // The second argument is a minimum width: 4 pads AB to 00AB, while 2 does not shorten 12345.
  EXPECT_EQ(IntToHex(0xAB, 4), "00AB");
  EXPECT_EQ(IntToHex(0x12345, 2), "12345");
}

TEST(DateTime, EncodeDecodeAndUnixEpoch) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
  // Before the epoch day the whole part is negative and the time still counts forward.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  struct Case {
    int Y, M, D, H, N, S, Ms;
  };
  // A leap day, a day before day zero, and times one millisecond short of midnight, where a
  // rounding error would tip the result into the next day.
  const Case cases[] = {{2024, 2, 29, 13, 5, 9, 7},
                        {1899, 12, 29, 6, 0, 0, 0},
                        {1600, 3, 1, 23, 59, 59, 999},
                        {1970, 1, 1, 0, 0, 0, 0},
                        {9999, 12, 31, 23, 59, 59, 999}};
  for (const auto& c : cases) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(EncodeDateTime(c.Y, c.M, c.D, c.H, c.N, c.S, c.Ms), y, m, d, h, n, s, ms);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}),
              (std::vector<int>{c.Y, c.M, c.D, c.H, c.N, c.S, c.Ms}));
  }
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);

  // The 45 milliseconds are dropped, not rounded into the seconds.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1970, 1, 1, 0, 0, 7, 45)), 7);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1969, 12, 31, 23, 59, 59, 0)), -1);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
  // Steps back across day zero to 23:59:58.500 on the 29th. There the whole part is -1 and the
  // time counts forward, so the raw value is close to -2; plain subtraction would give almost two
  // days instead of 1500 ms.
  EXPECT_EQ(MilliSecondsBetween(IncMilliSecond(EncodeDate(1899, 12, 30), -1500),
                                EncodeDate(1899, 12, 30)),
            1500);
  EXPECT_EQ(SecondsBetween(IncSecond(EncodeDate(2000, 1, 1), 90), EncodeDate(2000, 1, 1)), 90);
}

TEST(DateTime, FormatPatterns) {
  // Month, hour of the afternoon, minute, second and millisecond are chosen so that padded and
  // unpadded fields print differently.
  const TDateTime dt = EncodeDateTime(2024, 2, 29, 13, 5, 9, 7);
  struct Case {
    const char* Format;
    const char* Expected;
  };
  const Case cases[] = {
      {"yyyymmddhhnnsszzz", "20240229130509007"},
      {"yyyy-mm-dd hh:mm:ss", "2024-02-29 13:05:09"},  // "mm" after "hh" is minutes
      {"d/m/yy h:n:s.z", "29/2/24 13:5:9.7"},
      {"ddd, dd mmm yyyy", "Thu, 29 Feb 2024"},
      {"dddd mmmm", "Thursday February"},
      {"hh:nn am/pm", "01:05 pm"},
      {"YYYY'-x-'\"mm\"", "2024-x-mm"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Format, dt), c.Expected) << c.Format;
}

TEST(DateTime, LocalAndUniversalAgreeWithTheSystem) {
  const TDateTime utc = UnixToDateTime(1700000000);
  const time_t t = 1700000000;
  tm local{};
  localtime_r(&t, &local);
  // The C library counts years from 1900 and months from 0, hence the two corrections.
  const TDateTime expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                            local.tm_hour, local.tm_min, local.tm_sec, 0);
  EXPECT_DOUBLE_EQ(UniversalToLocal(utc), expected);
  EXPECT_EQ(DateTimeToUnix(LocalToUniversal(expected)), 1700000000);
  // The clock is read twice, so a small gap is allowed. A zone error of one hour would be 3600000
  // ms.
  EXPECT_LT(MilliSecondsBetween(LocalToUniversal(Now()), NowUTC()), 60000);
}

TEST(Ticks, MonotonicAndLowBits) {
  const uint64_t a = GetTickCount64();
  const uint64_t b = GetTickCount64();
  // Equal is fine, since both reads may fall within the same tick.
  EXPECT_LE(a, b);
  // The upper half changes only once in 2^32 ticks, so reads this close together are expected to
  // share it.
  EXPECT_EQ(static_cast<uint32_t>(GetTickCount64() >> 32), static_cast<uint32_t>(b >> 32));
}

TEST(Guids, RandomVersion4InBraces) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = GUIDToString(CreateGUID());
    // 36 characters plus two braces. This one is an ASSERT because the fixed positions below must
    // exist.
    ASSERT_EQ(s.size(), 38u);
    EXPECT_EQ(s.front(), '{');
    // The opening brace is at 0 and the first eight digits at 1 to 8, which puts the first dash at
    // 9, the version at 15 and the variant at 20.
    EXPECT_EQ(s[9], '-');
    EXPECT_EQ(s[15], '4');                                          // version nibble
    EXPECT_NE(std::string("89AB").find(s[20]), std::string::npos);  // RFC 4122 variant
    seen.insert(s);
  }
  // The set swallows duplicates, so a full count means that no GUID came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Text, CaseAndTrim) {
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_EQ(UpperCase("aé"), "Aé");  // ASCII only
  // The sharp s has no single capital letter here and stays, and both forms of the small sigma
  // become the same capital.
  EXPECT_EQ(AnsiUpperCase("straße éÿ жё αςω ğ"), "STRAßE ÉŸ ЖЁ ΑΣΩ Ğ");
  EXPECT_EQ(AnsiLowerCase("ÉŸ ЖЁ ΑΩ Ğ İ"), "éÿ жё αω ğ i");
  EXPECT_TRUE(AnsiSameText("Ärger", "äRGER"));
  EXPECT_TRUE(ContainsText("Hello Wörld", "wÖR"));
  EXPECT_TRUE(StartsText("HEL", "hello"));
  // The prefix comes first, and one longer than the text cannot match.
  EXPECT_FALSE(StartsText("hello!", "hello"));
  EXPECT_TRUE(EndsText("LO", "hello"));
  // Control characters such as \x01 are trimmed like blanks, while the blank inside the text
  // stays.
  EXPECT_EQ(Trim(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimLeft("  x "), "x ");
  EXPECT_EQ(TrimRight("  x "), "  x");
  EXPECT_EQ(Format("%s-%03d", "a", 7), "a-007");
}

// The token test the HTTP layers read "Connection" and "Upgrade" values
// with: whole items only, any letter case, blanks around items ignored.
TEST(Text, CommaListHoldsToken) {
  struct {
    const char* List;
    const char* Token;
    bool Holds;
  } cases[] = {
      {"keep-alive", "keep-alive", true},
      {"Upgrade, Keep-Alive", "keep-alive", true},
      {" close\t", "close", true},
      {"keep-alive, upgrade", "Upgrade", true},
      {"closed", "close", false},
      {"keep-alive-ish, x", "keep-alive", false},
      {"", "close", false},
      {",,", "close", false},
      {"clo se", "close", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kztListHasToken(c.List, c.Token), c.Holds) << c.List << " / " << c.Token;
}

TEST(Text, Utf8DecodingRejectsMalformedSequences) {
  struct Case {
    const char* Bytes;
    bool Valid;
  };
  // Valid sequences of one, two and four bytes, then one row for each way of being malformed.
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid) << c.Bytes;
  // The cut-off sequence has two bytes and each becomes its own U+FFFD (EF BF BD), while the 'z'
  // after it survives.
  EXPECT_EQ(Utf8Sanitize("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}
