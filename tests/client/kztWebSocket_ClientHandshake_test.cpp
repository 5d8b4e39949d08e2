/*
 * Exercises the client's opening handshake without connecting: some tests build a request and read
 * its lines back, others hand crafted answer lines to CheckHandshakeAnswer and look at the error
 * text, the enabled state and the callbacks. GetHeadersResponse is where the built request lines
 * are found, for the HTTP/1.1 form as well as the HTTP/2 one. A request has to be built before an
 * answer is checked, because the right accept value is derived from the key that
 * BuildHandshakeRequest draws. A new client is made for each table row, so no state passes from
 * one case to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "core/kztBase_Helpers.h"

namespace kzt {
namespace {

// Copies the list into a vector, so the lines a test holds stay as they were even if the client
// builds another request.
std::vector<std::string> RequestLines(TkztWSConnectionClient& AConnection) {
  const TStringList& lines = AConnection.GetHeadersResponse();
  return {lines.begin(), lines.end()};
}

TEST(ClientHandshakeRequest, LinesInOrder) {
  TkztWSConnectionClient c;
  c.Host = "example.org";
  c.Port = 8080;
  // Given without a leading slash; the request line below must still start its path with one.
  c.GetOptions().SetParameters("chat?room=1");
  c.Protocol = "chat,superchat";
  c.GetAuthentication().Enabled = true;
  c.GetAuthentication().User = "ana";
  // The colon is deliberate: user and password are joined as "ana:p:w", and a reader splits at the
  // first colon, so a password may hold further ones.
  c.GetAuthentication().Password = "p:w";
  c.GetAuthentication().GetBasic().Enabled = true;
  c.GetAuthentication().GetToken().Enabled = true;
  c.GetAuthentication().GetToken().AuthToken = "tok";
  c.GetExtensions().PerMessage_Deflate().Enabled = true;
  c.BuildHandshakeRequest();
  const std::string key = c.GetKey();
  // 16 random bytes make six base64 groups of four characters, the last one padded, hence 24.
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(kztDecodeBase64(key).size(), 16u);
  const std::vector<std::string> lines = RequestLines(c);
  // Asserted, not just expected, because the indexes up to 10 below would run past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "GET /chat?room=1 HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: example.org:8080");
  EXPECT_EQ(lines[2], "Upgrade: websocket");
  EXPECT_EQ(lines[3], "Connection: Upgrade");
  EXPECT_EQ(lines[4], "Sec-WebSocket-Key: " + key);
  EXPECT_EQ(lines[5], "Origin: example.org");
  EXPECT_EQ(lines[6], "Sec-WebSocket-Protocol: chat,superchat");
  // Basic and Bearer are both switched on, and each gives its own Authorization line, Basic first.
  EXPECT_EQ(lines[7], "Authorization: Basic " + kztEncodeBase64("ana:p:w", false));
  EXPECT_EQ(lines[8], "Authorization: Bearer tok");
  // Only the start is compared, which leaves the extension's parameters free to change without
  // breaking this test.
  EXPECT_TRUE(kztStartsText(lines[9], "Sec-WebSocket-Extensions: permessage-deflate")) << lines[9];
  EXPECT_EQ(lines[10], "Sec-WebSocket-Version: 13");

  // A new key for every request, drawn afresh.
  c.BuildHandshakeRequest();
  EXPECT_NE(c.GetKey(), key);
}

// Pins three rules: ports 80 and 443 are left out of the Host line, an IPv6 address gets brackets
// unless it already has them, and an empty Origin falls back to the host without its port. So
// "::1" with port 9001 gives "Host: [::1]:9001" but "Origin: [::1]".
TEST(ClientHandshakeRequest, HostLineAndOrigin) {
  struct Case {
    const char* Host;
    int32_t Port;
    const char* Origin;
    const char* HostLine;
    const char* OriginLine;
  } cases[] = {
      {"example.org", 80, "", "Host: example.org", "Origin: example.org"},
      {"example.org", 443, "", "Host: example.org", "Origin: example.org"},
      {"127.0.0.1", 9001, "", "Host: 127.0.0.1:9001", "Origin: 127.0.0.1"},
      {"::1", 9001, "", "Host: [::1]:9001", "Origin: [::1]"},
      {"fe80::1", 80, "", "Host: [fe80::1]", "Origin: [fe80::1]"},
      {"[::1]", 9001, "", "Host: [::1]:9001", "Origin: [::1]"},
      {"example.org", 80, "https://app.example.org", "Host: example.org",
       "Origin: https://app.example.org"},
  };
  for (const Case& k : cases) {
    TkztWSConnectionClient c;
    c.Host = k.Host;
    c.Port = k.Port;
    c.GetOptions().Origin = k.Origin;
    c.BuildHandshakeRequest();
    const std::vector<std::string> lines = RequestLines(c);
    // No path was set, so the request must ask for the root.
    EXPECT_EQ(lines[0], "GET / HTTP/1.1");
    EXPECT_EQ(lines[1], k.HostLine) << k.Host;
    // Origin keeps index 5 in every row, since the request line and four header lines come before
    // it.
    EXPECT_EQ(lines[5], k.OriginLine) << k.Host;
  }
}

// A line break inside a value would end its header line and begin another one, so each field that
// reaches the request is tried with CR, LF or both. The refusal has to come before any state
// changes: afterwards the client holds neither request lines nor a key.
TEST(ClientHandshakeRequest, LineBreaksRefusedBeforeAnythingIsBuilt) {
  struct Case {
    const char* Name;
    // Lambdas without captures convert to a plain function pointer, so a row can carry its own
    // setup step.
    void (*Set)(TkztWSConnectionClient&);
    const char* Message;
  } cases[] = {
      {"host", [](TkztWSConnectionClient& c) { c.Host = "a\r\nX-Evil: 1"; }, "Host holds CR or LF"},
      {"path", [](TkztWSConnectionClient& c) { c.GetOptions().SetParameters("/a\nb"); },
       "Path holds CR or LF"},
      {"user",
       [](TkztWSConnectionClient& c) {
         // The row turns on authentication as a whole but neither scheme's own switch, and the
         // refusal is expected all the same.
         c.GetAuthentication().Enabled = true;
         c.GetAuthentication().User = "u\r";
       },
       "User holds CR or LF"},
      {"password",
       [](TkztWSConnectionClient& c) {
         c.GetAuthentication().Enabled = true;
         c.GetAuthentication().Password = "p\n";
       },
       "Password holds CR or LF"},
      {"origin", [](TkztWSConnectionClient& c) { c.GetOptions().Origin = "o\r\n"; },
       "Origin holds CR or LF"},
      {"subprotocol", [](TkztWSConnectionClient& c) { c.Protocol = "a\nb"; },
       "Subprotocol holds CR or LF"},
      {"token",
       [](TkztWSConnectionClient& c) {
         c.GetAuthentication().Enabled = true;
         c.GetAuthentication().GetToken().AuthToken = "t\r\nX: y";
       },
       "Token holds CR or LF"},
  };
  for (const Case& k : cases) {
    TkztWSConnectionClient c;
    // A valid host first, so that the row's own field is the only possible cause of a refusal; the
    // host row overwrites it in Set.
    c.Host = "h";
    k.Set(c);
    try {
      c.BuildHandshakeRequest();
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << k.Name << ": accepted";
    } catch (const TkztWSException& e) {
      EXPECT_EQ(e.Message, k.Message) << k.Name;
    }
    EXPECT_EQ(c.GetHeadersResponse().Count(), 0) << k.Name;
    EXPECT_EQ(c.GetKey(), "") << k.Name;
  }
}

// One crafted answer per row; "{accept}" stands for the right accept value.
struct AnswerCase {
  const char* Name;
  const char* Offered;  // subprotocols offered
  std::vector<std::string> Lines;
  const char* Error;  // empty: accepted
  // What the client's Protocol must hold after an accepted answer; not looked at for rows that
  // expect an error. The defaults let most rows leave out the last two fields.
  const char* Protocol = "";
  bool Compression = false;
};

// Several rows also fix the order of the checks. The h2c row has no accept line either, yet must
// fail on Upgrade, so that check comes before the accept key. A 302 without a Location is not
// reported as a bad status but falls through to the accept key error. "200 OK 101" shows that the
// status code itself counts, not a 101 somewhere in the line. When no subprotocol is chosen, the
// name in the message is empty, which leaves "supported ." with a blank before the dot.
std::vector<AnswerCase> AnswerCases() {
  const std::string ok = "HTTP/1.1 101 Switching Protocols";
  return {
      {"plain",
       "",
       {ok, "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: {accept}"},
       ""},
      {"other case and token lists",
       "",
       {"HTTP/1.1 101 Web Socket Protocol Handshake", "upgrade: WebSocket",
        "connection: keep-alive, Upgrade", "sec-websocket-accept: {accept}"},
       ""},
      {"values trimmed, no blank after colon",
       "",
       {ok, "Upgrade:websocket   ", "Connection:\tUpgrade", "Sec-WebSocket-Accept:   {accept}  "},
       ""},
      {"missing upgrade lines are no error", "", {ok, "Sec-WebSocket-Accept: {accept}"}, ""},
      {"status 400",
       "",
       {"HTTP/1.1 400 Bad Request", "Content-Length: 0"},
       "Error Decoding Header: Switching Protocols [HTTP/1.1 400 Bad Request]"},
      {"status 401",
       "",
       {"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\""},
       "Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]"},
      {"101 only in the reason",
       "",
       {"HTTP/1.1 200 OK 101"},
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK 101]"},
      {"upgrade to something else",
       "",
       {ok, "Upgrade: h2c", "Connection: Upgrade"},
       "Error Decoding Header: Upgrade"},
      {"connection without upgrade",
       "",
       {ok, "Upgrade: websocket", "Connection: close"},
       "Error Decoding Header: Upgrade"},
      {"no accept",
       "",
       {ok, "Upgrade: websocket", "Connection: Upgrade"},
       "Handshake Error: Invalid Accept Key"},
      {"wrong accept",
       "",
       {ok, "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ=="},
       "Handshake Error: Invalid Accept Key"},
      {"redirect",
       "",
       {"HTTP/1.1 302 Found", "Location: ws://other:81/x"},
       "Redirect to: ws://other:81/x"},
      {"redirect 301, location trimmed",
       "",
       {"HTTP/1.1 301 Moved", "Location:   ws://o/   "},
       "Redirect to: ws://o/"},
      {"redirect without location",
       "",
       {"HTTP/1.1 302 Found", "Content-Length: 0"},
       "Handshake Error: Invalid Accept Key"},
      {"subprotocol chosen in another case",
       "chat, superchat",
       {ok, "Sec-WebSocket-Accept: {accept}", "Sec-WebSocket-Protocol: SuperChat"},
       "",
       "SuperChat"},
      {"subprotocols offered, none chosen",
       "chat",
       {ok, "Sec-WebSocket-Accept: {accept}"},
       "Protocol not supported ."},
      {"none offered, one chosen",
       "",
       {ok, "Sec-WebSocket-Accept: {accept}", "Sec-WebSocket-Protocol: chat"},
       "Protocol not supported chat."},
      {"chosen one not offered",
       "chat",
       {ok, "Sec-WebSocket-Accept: {accept}", "Sec-WebSocket-Protocol: mqtt"},
       "Protocol not supported mqtt."},
      {"compression accepted",
       "",
       {ok, "Sec-WebSocket-Accept: {accept}",
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=15"},
       "",
       "",
       true},
  };
}

TEST(ClientHandshakeAnswer, ChecksAndTexts) {
  for (const AnswerCase& k : AnswerCases()) {
    TkztWSConnectionClient c;
    c.Host = "h";
    // Protocol serves both ways: it holds the offer before the handshake and the server's choice
    // after it, so "chat, superchat" becomes "SuperChat", in the server's spelling.
    c.Protocol = k.Offered;
    // Offered in every row, so Compression turning true depends on the answer alone.
    c.GetExtensions().PerMessage_Deflate().Enabled = true;
    int enabled = 0;
    c.OnEnabled = [&](TkztWSConnectionClient*) { ++enabled; };
    // Must come before the placeholders are filled in, because AcceptKey needs the key of this
    // very request.
    c.BuildHandshakeRequest();
    std::vector<std::string> lines;
    for (std::string line : k.Lines)
      lines.push_back(kztReplaceAll(line, "{accept}", TkztWSHandshake::AcceptKey(c.GetKey())));
    std::string error;
    try {
      c.CheckHandshakeAnswer(lines);
    } catch (const Exception& e) {
      // Caught by the base type so that both kinds arrive here. "Error Decoding Header: Upgrade"
      // must be a TkztWSException, while the text going on with "Switching" must not be.
      error = e.Message;
      // Only the status failure comes as a plain exception.
      EXPECT_EQ(dynamic_cast<const TkztWSException*>(&e) == nullptr,
                kztStartsText(error, "Error Decoding Header: Switching"))
          << k.Name;
    }
    // With no exception the text stays empty, which is how a row marks an accepted answer.
    EXPECT_EQ(error, k.Error) << k.Name;
    EXPECT_EQ(c.GetEnabled(), error.empty()) << k.Name;
    // The callback fires once on acceptance and not at all on failure, in step with GetEnabled.
    EXPECT_EQ(enabled, error.empty() ? 1 : 0) << k.Name;
    if (error.empty()) {
      EXPECT_EQ(c.Protocol, k.Protocol) << k.Name;
      EXPECT_EQ(c.GetExtensions().Compression(), k.Compression) << k.Name;
    }
  }
}

// With OnRedirect set, a redirect is handed to the handler instead of being thrown as "Redirect
// to: ...", as the table above expects without one. The client must still not count as enabled.
TEST(ClientHandshakeAnswer, RedirectHandlerGetsTheLocation) {
  TkztWSConnectionClient c;
  c.Host = "h";
  c.BuildHandshakeRequest();
  std::string location;
  c.OnRedirect = [&](TkztWSConnectionClient*, const std::string& ALocation) {
    location = ALocation;
  };
  c.CheckHandshakeAnswer({"HTTP/1.1 307 Temporary Redirect", "Location: ws://b:2/p"});
  EXPECT_EQ(location, "ws://b:2/p");
  EXPECT_FALSE(c.GetEnabled());
}

// The HTTP/2 form of the request: pseudo-headers come first, names and values are joined by " = ",
// and there are no Upgrade, Connection or key lines. The port is 8443, so it shows in :authority
// but, as in HTTP/1.1, not in the origin.
TEST(ClientHandshakeRequest, ExtendedConnectHeaderList) {
  TkztWSConnectionClient c;
  c.Host = "example.org";
  c.Port = 8443;
  c.GetOptions().SetParameters("/ws");
  c.Protocol = "chat";
  c.GetExtensions().PerMessage_Deflate().Enabled = true;
  c.WriteHTTP2ConnectRequest();
  const std::vector<std::string> lines = RequestLines(c);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], ":method = CONNECT");
  EXPECT_EQ(lines[1], ":protocol = websocket");
  EXPECT_EQ(lines[2], ":scheme = https");
  EXPECT_EQ(lines[3], ":path = /ws");
  EXPECT_EQ(lines[4], ":authority = example.org:8443");
  EXPECT_EQ(lines[5], "origin = example.org");
  EXPECT_EQ(lines[6], "sec-websocket-protocol = chat");
  EXPECT_TRUE(kztStartsText(lines[7], "sec-websocket-extensions = permessage-deflate")) << lines[7];
  EXPECT_EQ(lines[8], "sec-webSocket-version = 13");
}

}  // namespace
}  // namespace kzt
