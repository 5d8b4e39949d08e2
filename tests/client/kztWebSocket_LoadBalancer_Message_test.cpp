/*
 * Pins the wire format shared with the load balancer, both as exact text and by writing a value
 * and reading it back. A text message is a three-digit length, a JSON part of that length and then
 * the raw payload. A binary one is a ten-digit length, the guid and the data, written into and
 * stripped from the caller's own stream. The connection, binding and server records are bare JSON
 * objects told apart by their method member. Changing an expected string here means changing what
 * the other side must understand.
 */
#include "client/kztWebSocket_LoadBalancer_Message.h"

#include <gtest/gtest.h>

namespace kzt {
namespace {

const std::string kGuid = "0123456789ABCDEF0123456789ABCDEF";

TEST(LBMessage, GoldenTextOfAnEmptyBroadcast) {
  TkztWSLoadBalancerMessage m;
  m.Text = "hi";
  const std::string json =
      "{\"guid\":\"\",\"channel\":\"\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}";
  // With all five values empty the JSON is 64 bytes long, so the single "0" in front completes the
  // three digits: "064", the JSON, then "hi".
  EXPECT_EQ(m.Write(), "0" + std::to_string(json.size()) + json + "hi");
  TkztWSLoadBalancerMessage r;
  r.Guid = "stale";
  r.Clear();
  r.Read(m.Write());
  EXPECT_EQ(r.Text, "hi");
  EXPECT_EQ(r.Guid + r.Channel + r.Protocol + r.Include + r.Exclude, "");
}

TEST(LBMessage, RoundTripsCarryAnyValueAndAnyPayload) {
  struct Case {
    std::string Guid, Channel, Protocol, Include, Exclude, Text;
  };
  // The payload stands outside the JSON and is not escaped, so it may be empty, hold any bytes or
  // itself begin like a frame. Reading must trust only the first three digits and take everything
  // after the JSON part as payload.
  const Case cases[] = {
      {kGuid, "", "", "", "", "123{\"guid\":\"x\"} payload that looks like a header"},
      {"", "news\r\nsport\r\n", "chat", "A,B", "C", ""},
      // Values that would break or extend the JSON if written raw.
      {"\",\"guid\":\"evil", "{\"a\":1}", "[1]", "back\\slash\\", "tab\tnul\x01", "{}"},
      {"", "caf\xc3\xa9 \xe2\x82\xac", "", "", "", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    TkztWSLoadBalancerMessage w;
    w.Guid = c.Guid;
    w.Channel = c.Channel;
    w.Protocol = c.Protocol;
    w.Include = c.Include;
    w.Exclude = c.Exclude;
    w.Text = c.Text;
    TkztWSLoadBalancerMessage r;
    r.Read(w.Write());
    EXPECT_EQ(r.Guid, c.Guid);
    EXPECT_EQ(r.Channel, c.Channel);
    EXPECT_EQ(r.Protocol, c.Protocol);
    EXPECT_EQ(r.Include, c.Include);
    EXPECT_EQ(r.Exclude, c.Exclude);
    EXPECT_EQ(r.Text, c.Text);
  }
}

TEST(LBMessage, MalformedFramesAreRefused) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Conversion;  // EConvertError rather than a framing error
  };
  // The first three characters must form a number, so "-1{" and the two-character "12" fail as
  // conversions. The others convert but do not fit: 050 asks for 50 bytes where 11 follow, 000
  // leaves no JSON, and 005 stops at {"gui.
  const Case cases[] = {
      {"no number", "abc{}", true},
      {"negative length", "-1{}xyz", true},
      {"too short for its digits", "12", true},
      {"length past the end", "050{\"guid\":\"\"}", false},
      {"zero length", "000{}", false},
      {"JSON part cut inside", "005{\"guid\":\"\"}", false},
  };
  for (const Case& c : cases) {
    TkztWSLoadBalancerMessage r;
    if (c.Conversion)
      EXPECT_THROW(r.Read(c.Text), EConvertError) << c.Name;
    else
      EXPECT_THROW(r.Read(c.Text), Exception) << c.Name;
  }
  // A JSON part the three digits cannot frame is refused by the writer.
  TkztWSLoadBalancerMessage big;
  // The empty JSON takes 64 bytes, so 1000 letters make 1064, which needs four digits, while 900
  // make 964 and still fit.
  big.Include = std::string(1000, 'A');
  EXPECT_THROW(big.Write(), Exception);
  big.Include = std::string(900, 'A');
  EXPECT_NO_THROW(big.Write());
}

TEST(LBBinary, GoldenHeadersAndRoundTrips) {
  TkztWSLoadBalancerBinary b;
  {
    TStringStream s("data");
    b.Write(s);
    // An empty guid gives a length of 0, which marks a broadcast: ten zeros, then the data at
    // once.
    EXPECT_EQ(s.DataString(), "0000000000data");
    TkztWSLoadBalancerBinary r;
    r.Read(s);
    EXPECT_EQ(r.Guid, "");
    // A broadcast is handed on without its header.
    EXPECT_EQ(s.GetPosition(), 0);
    EXPECT_EQ(s.DataString(), "data");
  }
  {
    b.Guid = kGuid;
    // The binary header holds the guid alone, so the channel set here comes back empty.
    b.Channel = "not carried";
    // The explicit length keeps the data whole, as a plain literal would end at its leading zero
    // byte.
    TStringStream s(std::string("\x00\x01\xff", 3));
    b.Write(s);
    // 42 is the ten digits plus the 32 characters of the guid.
    EXPECT_EQ(s.DataString().substr(0, 42), "0000000032" + kGuid);
    // Write leaves the stream at its start, so Read can follow without a seek.
    EXPECT_EQ(s.GetPosition(), 0);
    TkztWSLoadBalancerBinary r;
    r.Read(s);
    EXPECT_EQ(r.Guid, kGuid);
    EXPECT_EQ(r.Channel, "");
    EXPECT_EQ(s.DataString(), std::string("\x00\x01\xff", 3));
    EXPECT_EQ(s.GetPosition(), 0);
  }
}

TEST(LBBinary, HeadersThatDoNotFitAreRefused) {
  // In turn: 99 bytes announced with 5 left, fewer than ten digits, and a length beyond the 32-bit
  // range with nothing after it.
  for (std::string text :
       {std::string("0000000099short"), std::string("000000"), std::string("9999999999")}) {
    TStringStream s(text);
    TkztWSLoadBalancerBinary r;
    EXPECT_THROW(r.Read(s), Exception) << text;
  }
  // Not digits: a broadcast whose data begins after the ten bytes, handed
  // on without them.
  TStringStream s("abcdefghijrest");
  TkztWSLoadBalancerBinary r;
  // Unlike the text frame, which raises EConvertError when its digits are not a number, the binary
  // reader takes this as an empty guid.
  r.Read(s);
  EXPECT_EQ(r.Guid, "");
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.DataString(), "rest");
}

TEST(LBRecords, GoldenJSONAndRoundTrips) {
  TkztWSLoadBalancerClientConnection c;
  c.Active = true;
  c.Guid = kGuid;
  c.IP = "127.0.0.1";
  c.Channel = "news\r\n";
  c.Protocol = "chat";
  // The exact text also pins the member order, the unquoted booleans and the line break escaped
  // inside the channel.
  EXPECT_EQ(c.Write(),
            "{\"method\":\"kzt@lb@client@connection\",\"active\":true,\"guid\":\"" + kGuid +
                "\",\"ip\":\"127.0.0.1\",\"channel\":\"news\\r\\n\",\"protocol\":\"chat\"}");
  TkztWSLoadBalancerClientConnection c2;
  c2.Read(c.Write());
  EXPECT_TRUE(c2.Active);
  EXPECT_EQ(c2.Guid, kGuid);
  EXPECT_EQ(c2.IP, "127.0.0.1");
  EXPECT_EQ(c2.Channel, "news\r\n");
  EXPECT_EQ(c2.Protocol, "chat");
  TkztWSLoadBalancerClientConnection c3;
  c3.Assign(c2);
  // Comparing the written text checks all the copied fields at once.
  EXPECT_EQ(c3.Write(), c.Write());

  TkztWSLoadBalancerServerBinding b;
  b.Host = "example.org";
  b.Port = 443;
  b.SSL = true;
  EXPECT_EQ(b.Write(),
            "{\"method\":\"kzt@lb@server@binding\",\"host\":\"example.org\",\"port\":443,"
            "\"ssl\":true}");
  TkztWSLoadBalancerServerBinding b2;
  b2.Read(b.Write());
  EXPECT_EQ(b2.Host, "example.org");
  EXPECT_EQ(b2.Port, 443);
  EXPECT_TRUE(b2.SSL);
  b2.Clear();
  EXPECT_EQ(b2.Write(),
            "{\"method\":\"kzt@lb@server@binding\",\"host\":\"\",\"port\":0,\"ssl\":false}");

  TkztWSLoadBalancerServerData d;
  d.Guid = kGuid;
  EXPECT_EQ(d.Write(), "{\"method\":\"kzt@lb@server@data\",\"guid\":\"" + kGuid + "\"}");
  TkztWSLoadBalancerServerData d2;
  d2.Read(d.Write());
  EXPECT_EQ(d2.Guid, kGuid);
}

TEST(LBRecords, WrongKindsRaiseMissingMembersLeaveFields) {
  TkztWSLoadBalancerServerBinding b;
  EXPECT_THROW(b.Read("{\"host\":\"h\",\"port\":\"eighty\"}"), EConvertError);
  EXPECT_THROW(b.Read("{\"ssl\":\"maybe\"}"), EConvertError);
  // Read leaves absent members untouched, so Clear is needed to give Port and SSL a known value
  // before the next read.
  b.Clear();
  b.Read("{\"host\":\"only\"}");
  EXPECT_EQ(b.Host, "only");
  EXPECT_EQ(b.Port, 0);
  EXPECT_FALSE(b.SSL);
  TkztWSLoadBalancerClientConnection c;
  // Text that is not JSON raises nothing, unlike a member of the wrong kind; the fields just keep
  // their defaults.
  c.Read("not json at all");
  EXPECT_FALSE(c.Active);
  EXPECT_EQ(c.Guid, "");
}

}  // namespace
}  // namespace kzt
