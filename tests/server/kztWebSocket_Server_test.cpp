/*
 * Checks how the server reads a client's first bytes and picks a subprotocol, without starting a
 * server. Header lines, captured from real clients or edited from such a capture, go to
 * TkztWSHandShakeServer, and its fields or its exception are compared with tables. Some tests also
 * hand it a loopback TCP connection, because a Hixie-76 request needs eight key bytes from behind
 * its head. The RequestHead tests cover the step before parsing: where the head ends in a raw
 * buffer and how many bytes are still due after it. The last test calls the heartbeat events of
 * server and client by hand.
 */
#include "server/kztWebSocket_Server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "core/kztHTTP_Helpers.h"
#include "platform/net/IdTCPConnection.h"

namespace kzt {
namespace {

using TLines = std::vector<std::string>;

// A missing file yields no text and thus no lines; the check then names it, as opening an ifstream
// does not throw by default.
TLines Fixture(const std::string& AName) {
  std::ifstream in(std::string(KZT_SOURCE_DIR) + "/tests/core/fixtures/" + AName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  TLines lines = kztSplitHeaderLines(text.str());
  EXPECT_FALSE(lines.empty()) << AName;
  return lines;
}

// The python3-websockets head with the line of header AName (the request
// line for "GET") replaced by ALine, removed when ALine is empty, or
// appended when the head has no such line.
TLines Edit(std::string_view AName, std::string ALine,
            TLines ALines = Fixture("python3-websockets.http")) {
  for (auto it = ALines.begin(); it != ALines.end(); ++it) {
    // The colon has to follow the name at once, so Sec-WebSocket-Key does not match a line
    // starting Sec-WebSocket-Key1, where index 17 holds the 1. The size test comes first because
    // it guards that index.
    bool match = AName == "GET" ? it == ALines.begin()
                                : it->size() > AName.size() && (*it)[AName.size()] == ':' &&
                                      SameText(it->substr(0, AName.size()), AName);
    if (!match) continue;
    if (ALine.empty())
      ALines.erase(it);
    else
      *it = std::move(ALine);
    // Only the first match is changed, and the loop must not go on after erase, which invalidates
    // the iterator.
    return ALines;
  }
  ALines.push_back(std::move(ALine));
  return ALines;
}

// Appends after the existing lines, so an extra line that repeats a header is the later of the
// two.
TLines With(TLines ALines, std::initializer_list<const char*> AExtra) {
  for (const char* line : AExtra) ALines.emplace_back(line);
  return ALines;
}

// The sample request of the Hixie-76 handshake draft; its eight key bytes
// are "^n:ds[4U".
const TLines kHixie76 = {"GET /demo HTTP/1.1",
                         "Host: example.com",
                         "Connection: Upgrade",
                         "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                         "Sec-WebSocket-Protocol: sample",
                         "Upgrade: WebSocket",
                         "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                         "Origin: http://example.com"};

struct TExpect {
  std::string Get, Host, Key, Protocols, Extensions;
};

struct TCase {
  const char* Name;
  TLines Head;
  std::string Following;  // bytes after the head
  const char* Error;      // nullptr: accepted
  // Compared only when given; rows that expect an error leave it out.
  std::optional<TExpect> Values = std::nullopt;
};

// The constructor does the parsing, so a row either yields an object whose fields are compared or
// throws with the message in Error. Edited rows change one or two lines of the python head, so a
// failure points at those lines.
TEST(WSHandShakeServer, RequestHeadsTable) {
  const TExpect python{"/chat?room=1", "127.0.0.1:37403", "mfGRtMtNBxHS+vcKaTWMog==", "chat",
                       "permessage-deflate; client_max_window_bits"};
  // Copies the python values and lets the row change some, so a row states only what differs; the
  // others must stay as they were.
  auto pythonWith = [&](auto AChange) {
    TExpect e = python;
    AChange(e);
    return e;
  };
  const char* kGET = "Error Decoding Header: GET";
  const char* kKey = "Error Decoding Header: WebSocket-Key";
  const char* kUpgrade = "Error Decoding Header: Upgrade";
  const char* kWebSocket = "Error Decoding Header: WebSocket";

  const TCase cases[] = {
      // Captured heads of real clients.
      {"python3-websockets", Fixture("python3-websockets.http"), "", nullptr, python},
      {"node ws", Fixture("node-ws.http"), "", nullptr,
       TExpect{"/kzt/protocol/chat", "127.0.0.1:53777", "hjmeMe7MEeM2VAengQZkJQ==", "kzt-json",
               "permessage-deflate; client_max_window_bits"}},
      {"curl upgrade", Fixture("curl-upgrade.http"), "", nullptr,
       TExpect{"/kzt/auth/url/", "127.0.0.1:36141", "dGhlIHNhbXBsZSBub25jZQ==", "", ""}},
      {"curl through a proxy: absolute path is no request line", Fixture("curl-proxy.http"), "",
       nullptr, TExpect{"", "example.test", "dGhlIHNhbXBsZSBub25jZQ==", "", ""}},
      {"curl event stream has no key", Fixture("curl-sse.http"), "", kKey},
      {"curl delete has no key", Fixture("curl-delete.http"), "", kKey},

      // Request line.
      {"HTTP/1.0", Edit("GET", "GET /chat?room=1 HTTP/1.0"), "", kGET},
      {"HTTP/0.9", Edit("GET", "GET /chat HTTP/0.9"), "", kGET},
      {"version in lower case", Edit("GET", "GET /chat?room=1 http/1.1"), "", kGET},
      {"no version", Edit("GET", "GET /chat?room=1"), "", kGET},
      {"version not a number", Edit("GET", "GET /chat HTTP/x.y"), "", kGET},
      {"HTTP/2.0 is above 1.1", Edit("GET", "GET /chat?room=1 HTTP/2.0"), "", nullptr, python},
      {"lower-case method", Edit("GET", "get /chat?room=1 HTTP/1.1"), "", nullptr, python},
      {"HTTP inside the path", Edit("GET", "GET /HTTP/1.0/x?v=HTTP/1.0 HTTP/1.1"), "", nullptr,
       pythonWith([](TExpect& e) { e.Get = "/HTTP/1.0/x?v=HTTP/1.0"; })},
      {"HTTP/1.1 inside the path of a 1.0 request", Edit("GET", "GET /HTTP/1.1 HTTP/1.0"), "",
       kGET},

      // Upgrade and Connection lines.
      {"upgrade to h2c", Edit("Upgrade", "Upgrade: h2c"), "", kWebSocket},
      {"upgrade list holding websocket", Edit("Upgrade", "Upgrade: h2c, WebSocket"), "", nullptr,
       python},
      {"upgrade to websocketx", Edit("Upgrade", "Upgrade: notwebsocket"), "", kWebSocket},
      {"connection keep-alive only", Edit("Connection", "Connection: keep-alive"), "", kUpgrade},
      {"connection keep-alive and upgrade", Edit("Connection", "Connection: keep-alive, Upgrade"),
       "", nullptr, python},
      {"connection token containing upgrade",
       Edit("Connection", "Connection: keep-alive, X-Upgrade-Later"), "", kUpgrade},
      {"no upgrade or connection line passes", Edit("Connection", "", Edit("Upgrade", "")), "",
       nullptr, python},

      // Keys.
      {"no key line", Edit("Sec-WebSocket-Key", ""), "", kKey},
      {"empty key", Edit("Sec-WebSocket-Key", "Sec-WebSocket-Key:   "), "", kKey},
      {"key without a blank after the colon", Edit("Sec-WebSocket-Key", "Sec-WebSocket-Key:k=="),
       "", nullptr, pythonWith([](TExpect& e) { e.Key = "k=="; })},
      {"header names in any case, values trimmed",
       Edit("Host", "hOST: \t example.org:80 \t",
            Edit("Sec-WebSocket-Key", "sec-websocket-key:  k  ")),
       "", nullptr, pythonWith([](TExpect& e) {
         e.Host = "example.org:80";
         e.Key = "k";
       })},
      {"blank before the colon is another header",
       Edit("Sec-WebSocket-Key", "Sec-WebSocket-Key : k"), "", kKey},

      // Values.
      {"other headers naming host and origin are ignored",
       With(Fixture("python3-websockets.http"), {"X-Forwarded-Host: evil", "X-Origin: evil"}), "",
       nullptr, python},
      {"later host line wins", With(Fixture("python3-websockets.http"), {"Host: second"}), "",
       nullptr, pythonWith([](TExpect& e) { e.Host = "second"; })},
      {"repeated list headers are joined",
       With(Fixture("python3-websockets.http"),
            {"Sec-WebSocket-Protocol: b, c", "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}),
       "", nullptr, pythonWith([](TExpect& e) {
         // Values are joined in order of arrival with a comma and a blank: chat and then "b, c"
         // become "chat, b, c".
         e.Protocols = "chat, b, c";
         e.Extensions = "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame";
       })},
      {"no host, origin or version passes", Edit("Sec-WebSocket-Version", "", Edit("Host", "")), "",
       nullptr, pythonWith([](TExpect& e) { e.Host = ""; })},

      // Hixie-76.
      {"hixie-76 with its key bytes", kHixie76, "^n:ds[4U\x00hi\xff", nullptr,
       TExpect{"/demo", "example.com", "", "sample", ""}},
      {"hixie-76 without its key bytes", kHixie76, "^n:ds", kKey},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      TkztWSHandShakeServer request(c.Head, c.Following);
      EXPECT_EQ(c.Error, nullptr) << "accepted";
      if (!c.Values) continue;
      EXPECT_EQ(request.Get, c.Values->Get);
      EXPECT_EQ(request.Host, c.Values->Host);
      EXPECT_EQ(request.Key, c.Values->Key);
      EXPECT_EQ(request.GetProtocols(), c.Values->Protocols);
      EXPECT_EQ(request.GetExtensions(), c.Values->Extensions);
    } catch (const TkztWSException& e) {
      // For a row that should pass, "(accepted)" does not equal the message, so the failure shows
      // the unexpected error.
      EXPECT_EQ(c.Error ? c.Error : "(accepted)", e.Message);
    }
  }
}

// Covers what the table leaves out: the Seen flags, the version and the kind of handshake. The two
// heads contrast: the python one has no Origin, Key1 or Key2, while the Hixie-76 one has both
// numbered keys and needs Key3.
TEST(WSHandShakeServer, ParsedValuesOfRealHeads) {
  TkztWSHandShakeServer python(Fixture("python3-websockets.http"), "");
  EXPECT_EQ(python.GetSpecification(), spRFC6455);
  EXPECT_EQ(python.Version, "13");
  EXPECT_TRUE(python.RequestLineSeen && python.HostSeen && python.KeySeen && python.UpgradeSeen &&
              python.ConnectionSeen && python.VersionSeen && python.ProtocolsSeen &&
              python.ExtensionsSeen);
  EXPECT_FALSE(python.OriginSeen || python.Key1Seen || python.Key2Seen);
  EXPECT_TRUE(python.Key3.empty());

  TkztWSHandShakeServer hixie(kHixie76, "^n:ds[4U");
  EXPECT_EQ(hixie.GetSpecification(), spHixie76);
  EXPECT_EQ(hixie.Key1, "4 @1  46546xW%0l 1 5");
  EXPECT_EQ(hixie.Key2, "12998 5 Y3 1  .P00");
  // Key3 keeps the eight bytes after the head as hex: ^ is 5E, n is 6E, and so on to U as 55.
  EXPECT_EQ(hixie.Key3, "5E6E3A64735B3455");
  EXPECT_EQ(hixie.Origin, "http://example.com");
  EXPECT_TRUE(hixie.NeedsKey3());
}

TEST(WSHandShakeServer, ProtocolListSplitsAndTrims) {
  // Cut at the commas this gives a, b, an empty part, c with a tab and a blank, and another empty
  // part. Trimming and dropping the empty ones leaves three.
  TLines head = Edit("Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: a, b,,\tc ,");
  TkztWSHandShakeServer request(head, "");
  EXPECT_EQ(request.GetProtocolList(), (std::vector<std::string>{"a", "b", "c"}));
  TkztWSHandShakeServer none(Edit("Sec-WebSocket-Protocol", ""), "");
  EXPECT_FALSE(none.ProtocolsSeen);
  EXPECT_TRUE(none.GetProtocolList().empty());
}

// ---- Fed by a TCP connection ---------------------------------------------------

// A connected loopback pair: our TIdTCPConnection and the raw peer socket.
struct TLoopback {
  // Works on one thread because the kernel completes connect through the listen backlog before
  // accept is called. The bind uses port 0, so getsockname has to fill in the chosen port before
  // Peer connects.
  TLoopback() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Peer = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(Peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    auto io = std::make_shared<TIdIOHandlerStack>();
    io->Open(accepted, Id_IPv4);
    // Milliseconds; a read of bytes that never arrive fails instead of blocking the test.
    io->ReadTimeout = 5000;
    Connection.IOHandler = io;
  }
  ~TLoopback() {
    if (Peer >= 0) close(Peer);
  }
  void Send(std::string_view ABytes) {
    ASSERT_EQ(send(Peer, ABytes.data(), ABytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ABytes.size()));
  }

  int Peer = -1;
  TIdTCPConnection Connection;
};

// Sends twelve bytes in one go: the eight of the key and a four-byte frame, 00 h i FF. The parser
// may take only the first eight.
TEST(WSHandShakeServer, Hixie76KeyBytesComeFromTheConnectionAndTheRestStays) {
  TLoopback link;
  // Sent before the parse: the bytes are still in the kernel, not in the
  // input buffer, so the parse has to read them from the socket.
  link.Send(std::string("^n:ds[4U\x00hi\xff", 12));
  TkztWSHandShakeServer request(&link.Connection, kHixie76);
  EXPECT_EQ(request.Key3, "5E6E3A64735B3455");
  // The early frame behind the key bytes is left for the frame reader.
  EXPECT_EQ(link.Connection.IOHandler->ReadString(4), std::string("\x00hi\xff", 4));
}

TEST(WSHandShakeServer, Hixie76KeyBytesAlreadyBuffered) {
  TLoopback link;
  const std::string bytes = "^n:ds[4U";
  link.Connection.IOHandler->InputBuffer.Write(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size());
  // With a limit of 0 there is no time to wait for the socket, so the eight bytes must come from
  // the input buffer, which ends up empty.
  TkztWSHandShakeServer request(&link.Connection, kHixie76, 0);
  EXPECT_EQ(request.Key3, "5E6E3A64735B3455");
  EXPECT_TRUE(link.Connection.IOHandler->InputBuffer.Empty());
}

TEST(WSHandShakeServer, Hixie76KeyBytesMissingAreRefused) {
  {
    SCOPED_TRACE("peer closes after three bytes");
    TLoopback link;
    link.Send("^n:");
    // Ends the peer's sending side but keeps the socket open, so the parser sees the end of the
    // stream after three of eight bytes.
    shutdown(link.Peer, SHUT_WR);
    // A long limit: the end of the stream, not the time-out, ends the wait.
    EXPECT_THROW(
        {
          try {
            TkztWSHandShakeServer request(&link.Connection, kHixie76, 60000);
          } catch (const TkztWSException& e) {
            // EXPECT_THROW checks only the type, so the message is compared here and the exception
            // is thrown on for it.
            EXPECT_EQ(e.Message, "Error Decoding Header: WebSocket-Key");
            throw;
          }
        },
        TkztWSException);
  }
  {
    SCOPED_TRACE("silent peer");
    TLoopback link;
    // This peer stays connected and says nothing, so only the 50 ms limit can end the wait.
    EXPECT_THROW(TkztWSHandShakeServer(&link.Connection, kHixie76, 50), TkztWSException);
  }
  EXPECT_THROW(TkztWSHandShakeServer(nullptr, kHixie76), TkztWSException);
}

// An RFC 6455 request has its whole key in the head, so bytes behind it belong to the first frame
// and must still be readable after the parse.
TEST(WSHandShakeServer, RFC6455RequestReadsNothingFromTheConnection) {
  TLoopback link;
  link.Send("\x81\x80");  // an early frame header
  TkztWSHandShakeServer request(&link.Connection, Fixture("node-ws.http"));
  EXPECT_EQ(request.Key, "hjmeMe7MEeM2VAengQZkJQ==");
  EXPECT_EQ(link.Connection.IOHandler->ReadString(2), "\x81\x80");
  // No connection is needed either.
  TkztWSHandShakeServer without(nullptr, Fixture("node-ws.http"));
  EXPECT_EQ(without.GetSpecification(), spRFC6455);
}

// A buffer counts as complete in one of several ways: a blank line ends an HTTP head, the limit is
// reached, a full preface or policy request is there, or the first bytes are not those of a
// request. Incomplete means that more bytes may still settle it, as with GE.
TEST(RequestHead, WholeOnlyAtItsEnd) {
  const std::string upgrade = "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n";
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  struct TCase {
    const char* Name;
    std::string Buffer;
    size_t Limit;
    bool Complete;
    // Size is what to take from the buffer, TextSize what is left as text. They differ for the
    // policy request: 23 bytes with its NUL, 22 without.
    size_t Size;      // when complete
    size_t TextSize;  // when complete
  } cases[] = {
      {"empty", "", 100, false, 0, 0},
      {"request line only", "GET /chat HTTP/1.1\r\n", 100, false, 0, 0},
      {"head cut inside a header", upgrade.substr(0, 35), 100, false, 0, 0},
      {"method still arriving", "GE", 100, false, 0, 0},
      {"whole head", upgrade, 1000, true, upgrade.size(), upgrade.size()},
      {"frame bytes after the head stay outside it", upgrade + "\x81\x85xxxxhello", 1000, true,
       upgrade.size(), upgrade.size()},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\nrest", 1000, true, 24, 24},
      {"limit reached without an end", "GET /" + std::string(200, 'a'), 100, true, 205, 205},
      {"preface prefix", preface.substr(0, 10), 100, false, 0, 0},
      {"preface and a frame", preface + "\x00\x00\x00", 100, true, 24, 24},
      {"flash policy without its NUL", "<policy-file-request/>", 100, false, 0, 0},
      {"flash policy", std::string("<policy-file-request/>\0", 23), 100, true, 23, 22},
      {"a raw protocol's first line", "HELLO raw\n", 100, true, 10, 10},
      {"binary bytes", "\x16\x03\x01\x02", 100, true, 4, 4},
      {"lower-case first bytes", "hello", 100, true, 5, 5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkztRequestHead head = kztFindRequestHead(c.Buffer, c.Limit);
    EXPECT_EQ(head.Complete, c.Complete);
    if (!c.Complete) continue;
    EXPECT_EQ(head.Size, c.Size);
    EXPECT_EQ(head.Text.size(), c.TextSize);
  }
}

// 0 stands for nothing more to wait for, whether the request has no body or its length is
// unusable. With the limit of 100 passed below, a length of 100 is still awaited and 101 is not;
// 1e3, -5 and a number of 23 digits give 0 as well.
TEST(RequestHead, BytesDueAfterTheHead) {
  struct TCase {
    const char* Name;
    std::string Head;
    size_t Due;
  } cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a", 0},
      {"Hixie-76 upgrade waits for its key bytes",
       "GET /d HTTP/1.1\r\nsec-websocket-key1: 4 @1 46546xW%0l 1 5\r\nSec-WebSocket-Key2: 1", 8},
      {"body of a POST", "POST /f HTTP/1.1\r\nContent-Length:  10 \r\nHost: a", 10},
      {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 100", 100},
      {"body beyond the limit is refused as it stands", "POST / HTTP/1.1\r\nContent-Length: 101",
       0},
      {"unreadable length", "POST / HTTP/1.1\r\nContent-Length: 1e3", 0},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5", 0},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 0},
      {"a request line alone", "GET / HTTP/1.1", 0},
      {"bare LF line ends", "POST / HTTP/1.1\nContent-Length: 3\n", 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(kztBytesDueAfterHead(c.Head, 100), c.Due);
  }
}

// The client's order decides: with a,b on the server, a request for b then a gets b. Names match
// in any case but the server's spelling is returned, and asking for nothing gives an empty choice
// even when the server has protocols.
TEST(WSConnectionServer, ProtocolChoice) {
  struct TCase {
    const char* Name;
    std::string Server;
    std::vector<std::string> Requested;
    const char* Chosen;  // nullptr: refused
  } cases[] = {
      {"none requested", "chat", {}, ""},
      {"client order wins", "a,b", {"b", "a"}, "b"},
      {"server list with blanks", "a, b", {"b"}, "b"},
      {"any case; the server's spelling is answered", "Chat", {"chat"}, "Chat"},
      {"no match", "a", {"x", "y"}, nullptr},
      {"server offers none", "", {"x", "y"}, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      // If a row expects a refusal but a name comes back, "(refused)" makes the comparison fail.
      EXPECT_EQ(TkztWSConnectionServer::ChooseProtocol(c.Server, c.Requested),
                c.Chosen ? c.Chosen : "(refused)");
    } catch (const TkztWSException& e) {
      EXPECT_EQ(c.Chosen, nullptr) << e.Message;
      // Both refused rows ask for x and y, so one text fits both; the names are listed one per
      // line.
      EXPECT_EQ(e.Message, "Error Protocol: x\ny not supported.");
    }
  }
}

// A program may use the server and the client together: their heartbeat
// events have their own shapes and names.
TEST(ServerAndClient, HeartBeatEventsOfBothComponentsTogether) {
  // Neither component is started or connected; the events are called by hand below.
  TkztWebSocketHTTPServer server;
  TkztWSClient client;
  TkztWSServer_Indy_Base* serverSender = nullptr;
  TkztWSClient* clientSender = nullptr;
  // The lambdas differ in the type of their first parameter, the component that raises the event,
  // so one shared event type could not take both.
  server.OnBeforeHeartBeat = [&](TkztWSServer_Indy_Base* S, TkztWSConnection*, bool& H) {
    serverSender = S;
    H = true;
  };
  client.OnBeforeHeartBeat = [&](TkztWSClient* S, TkztWSConnection*, bool& H) {
    clientSender = S;
    H = true;
  };
  bool handled = false;
  // The connection can be null because neither lambda touches it.
  server.OnBeforeHeartBeat(&server, nullptr, handled);
  client.OnBeforeHeartBeat(&client, nullptr, handled);
  EXPECT_EQ(serverSender, &server);
  EXPECT_EQ(clientSender, &client);
  EXPECT_TRUE(handled);
}

}  // namespace
}  // namespace kzt
