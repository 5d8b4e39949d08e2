// The HTTP/2 vocabulary: wire values of the enumerations, the byte routines,
// the request record and the push configuration.
#include "core/kztHTTP2_Classes.h"

#include <gtest/gtest.h>

#include "core/kztHTTP2_Helpers.h"
#include "core/kztHTTP2_Types.h"

namespace kzt {
namespace {

// Holds the HTTP/2 building blocks to fixed values, so that a reordered enumerator or a changed
// byte layout shows up here. Enumerators are compared with plain numbers because their ordinals
// serve as protocol codes, and the first two texts tables lookups use them as indexes. The later
// tests go from number fields to the exception, then to the request and push records, where the
// main concern is that stored data is copied. Each test builds its own objects, so their order
// does not matter.
TEST(HTTP2Types, OrdinalsAreTheWireCodes) {
  EXPECT_EQ(h2ftCONTINUATION, 9);
  EXPECT_EQ(h2ftUNKNOWN, 10);
  EXPECT_EQ(h2erHTTP_1_1_REQUIRED, 0xd);
  EXPECT_EQ(h2erCOMPRESSION_ERROR, 9);
  EXPECT_EQ(kztHTTP2MethodTexts[h2mePatch], "PATCH");
  EXPECT_EQ(kztHTTP2MethodTexts[h2meHead], "HEAD");
}

TEST(HTTP2Helpers, BigEndianFields) {
  const TBytes B = {0x00, 0x00, 0x40, 0x00};
  // The arguments are count, then offset: bytes 00 40 00 from index 1 give 0x40 * 256 = 16384.
  EXPECT_EQ(kztBytesToInteger(B, 3, 1), 16384);
  EXPECT_EQ(kztBytesToInteger(B, 5, 0), 0);
  EXPECT_EQ(kztBytesToInteger(B, 4, 1), 0);  // past the end
  // With the top bit set the 32 bits are kept as they are, so the result is negative.
  EXPECT_EQ(kztBytesToInteger(TBytes{0x80, 0, 0, 1}, 4, 0), static_cast<int32_t>(0x80000001u));

  struct Case {
    int32_t Value;
    int Count;
    TBytes Expected;
  } Cases[] = {
      {16384, 3, {0x00, 0x40, 0x00}},
      {255, 4, {0, 0, 0, 0xFF}},
      {-1, 4, {0, 0, 0, 0}},
      {0x7FFFFFFF, 4, {0x7F, 0xFF, 0xFF, 0xFF}},
      {0x1234, 1, {0x34}},  // too wide: the low byte only, nothing beyond the field
  };
  for (const Case& C : Cases) {
    // One guard byte on each side of the field reveals a write outside it. Among the rows, -1 is
    // written as zeros, not as FF bytes.
    TBytes Out(C.Count + 2, 0xAA);
    kztIntegerToBytes(C.Value, 1, C.Count, Out);
    EXPECT_EQ(Out.front(), 0xAA);
    EXPECT_EQ(Out.back(), 0xAA);
    EXPECT_EQ(TBytes(Out.begin() + 1, Out.end() - 1), C.Expected) << C.Value;
  }
  TBytes Grow;
  // An array that is too short grows to offset + count, 2 + 2 = 4 bytes, with the gap filled with
  // zeros.
  kztIntegerToBytes(5, 2, 2, Grow);
  EXPECT_EQ(Grow, (TBytes{0, 0, 0, 5}));

  TBytes Text;
  kztAnsiStringToBytes("caf\xC3\xA9", Text);
  // Bytes are counted, not characters: three letters plus two bytes for the accented one make 5.
  EXPECT_EQ(Text.size(), 5u);
  EXPECT_EQ(kztASCIIByteCount("caf\xC3\xA9"), 5);
  EXPECT_EQ(kztAnsiByteCount(""), 0);
}

TEST(HTTP2Exception, CarriesItsAnswer) {
  try {
    kztRaiseHTTP2Exception(h2erFLOW_CONTROL_ERROR, "too much", h2errRST_STREAM, 7);
  } catch (const Exception& E) {
    // Casting to a reference throws if the type is another one, so a wrong exception class fails
    // the test.
    auto& H = dynamic_cast<const TkztHTTP2Exception&>(E);
    EXPECT_STREQ(E.ClassName(), "TkztHTTP2Exception");
    EXPECT_EQ(H.Message, "too much");
    EXPECT_EQ(H.ErrorCode, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(H.ErrorResponse, h2errRST_STREAM);
    EXPECT_EQ(H.StreamIdentifier, 7);
  }
  TkztHTTP2Exception Default(h2erPROTOCOL_ERROR, "x");
  // Unless told otherwise, the error concerns the whole connection, which is why the stream is 0.
  EXPECT_EQ(Default.ErrorResponse, h2errGO_AWAY);
  EXPECT_EQ(Default.StreamIdentifier, 0);
}

TEST(HTTP2Request, DefaultsCookiesAndAssign) {
  TkztHTTP2Request R;
  EXPECT_EQ(R.Accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(R.UserAgent, "Mozilla/5.0 (kztWebSockets 2023.2.0)");
  EXPECT_FALSE(R.BasicAuthentication);
  EXPECT_FALSE(R.BearerAuthentication);
  EXPECT_EQ(R.CustomHeaders.Count(), 0);
  EXPECT_EQ(R.Method, h2meHead);
  EXPECT_EQ(R.GetCookiesHeader(), "");
  R.AddCookie("a", "1");
  R.AddCookie("b", "2");
  // Pairs keep the order of adding, joined by a bare semicolon with none at the end.
  EXPECT_EQ(R.GetCookiesHeader(), "a=1;b=2");

  R.ID = "7";
  R.Method = h2mePost;
  R.URL = "/x";
  R.Redirect = true;
  R.Host = "h";
  R.Date = 45000.5;
  TStringList H;
  H.Add("x-a: 1");
  R.SetCustomHeaders(H);
  TkztHTTP2Request C;
  C.Assign(R);
  EXPECT_EQ(C.ID, "7");
  EXPECT_EQ(C.Method, h2mePost);
  EXPECT_EQ(C.URL, "/x");
  EXPECT_TRUE(C.Redirect);
  EXPECT_EQ(C.Host, "h");
  // 45000.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(C.Date, 45000.5);
  EXPECT_EQ(C.CustomHeaders[0], "x-a: 1");
  EXPECT_EQ(C.GetCookiesHeader(), "a=1;b=2");
  R.ClearCookies();
  EXPECT_EQ(R.GetCookiesHeader(), "");
  EXPECT_EQ(C.GetCookiesHeader(), "a=1;b=2");  // a copy, not shared
}

TEST(HTTP2PushPromiseList, LinksByExactPath) {
  TkztHTTP2PushPromiseList L;
  TStringList Links;
  Links.Add("/style.css");
  Links.Add("/app.js");
  L.AddPushPromise("/index.html", Links);
  L.AddPushPromise("/empty.html", TStringList());
  Links.Clear();  // the list keeps its own copy
  const TStringList* Got = L.GetPushPromiseLinks("/index.html");
  // Stops the test before a null pointer is dereferenced below.
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(Got->Count(), 2);
  EXPECT_EQ((*Got)[1], "/app.js");
  // Paths are case-sensitive.
  EXPECT_EQ(L.GetPushPromiseLinks("/Index.html"), nullptr);
  // A path stored with no links looks the same as an unknown one, so a caller needs just the null
  // check.
  EXPECT_EQ(L.GetPushPromiseLinks("/empty.html"), nullptr);
  EXPECT_EQ(L.GetPushPromiseLinks("/none"), nullptr);
}

}  // namespace
}  // namespace kzt
