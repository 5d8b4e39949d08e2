// The HTTP/2 layer of the connection without sockets: the opening SETTINGS,
// the first-frame rule, SETTINGS/PING/WINDOW_UPDATE answers, request events,
// the answer writers, server push, stream errors, floods and GOAWAY.
#include "core/kztWebSocket_Classes_HTTP2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/net/IdExceptions.h"
#include "tests/core/kztH2Peer.h"

namespace kzt {
namespace {

using namespace h2test;

// Keeps copies of what the request event hands over by reference and pointer, because the tests
// look at them after Read has returned. Push stays 0 for a request from the client and holds the
// promised stream for a pushed one.
struct TRequest {
  TStringList Headers;
  std::string Body;
  int32_t Stream = 0;
  int32_t Push = 0;
};

class HTTP2Connection : public ::testing::Test {
 protected:
  HTTP2Connection() : Peer(Conn) {
    Conn.OnHTTP2Request = [this](TkztWSConnection_Base_HTTP2&, const TStrings& H, const TBytes* B,
                                 int32_t S, int32_t P, TStream*) {
      TRequest R;
      R.Headers.Assign(H);
      if (B) R.Body.assign(B->begin(), B->end());
      R.Stream = S;
      R.Push = P;
      Requests.push_back(R);
      // The request is recorded before the call, so it is counted even when Answer throws. The
      // reference points into the vector and holds just until the next request is added to it.
      if (Answer) Answer(Requests.back());
    };
  }
  // The server's start and the client's preface settings, output dropped.
  void Open(std::initializer_list<TBytes> APeerSettings = {}) {
    // The order is fixed by the protocol: the client's SETTINGS must be the first frame the
    // connection reads. The final Take throws away the server's own SETTINGS and its
    // acknowledgement, so a test that calls Open sees just the frames it caused.
    Conn.DoHTTP2Start();
    Peer.Settings(APeerSettings);
    Conn.Read();
    Peer.Take();
  }

  // Must stay declared above Peer: members are built in order of declaration, and the constructor
  // of Peer is given this connection.
  TH2Connection Conn;
  TH2Peer Peer;
  std::vector<TRequest> Requests;
  std::function<void(TRequest&)> Answer;
};

TEST_F(HTTP2Connection, StartAdvertisesOurSettingsAndTheReaderAcceptsThem) {
  TkztHTTP2_Frame_Settings& Mine = Conn.HTTP2FrameWrite().Frame_Settings();
  Mine.MaxFrameSize = 65536;
  Mine.InitialWindowSize = 1 << 20;
  int Updates = 0;
  // Switched off first, so that finding it on after DoHTTP2Start shows that the start did it.
  Conn.SetEnabled(false);
  Conn.OnUpdate = [&](TkztWSConnection*, int32_t T) { Updates += T == 1; };
  Conn.DoHTTP2Start();
  EXPECT_TRUE(Conn.GetEnabled());
  EXPECT_EQ(Updates, 1);
  auto Out = Peer.Take();
  ASSERT_EQ(Out.size(), 1u);
  EXPECT_EQ(Out[0].Type, SETTINGS);
  // Just the two settings changed above are announced, the window (4) before the frame size (5).
  // Each takes six bytes, two for the identifier and four for the value, so the payload is 12
  // bytes long.
  TBytes Expected = Setting(4, 1 << 20), Q = Setting(5, 65536);
  Expected.insert(Expected.end(), Q.begin(), Q.end());
  EXPECT_EQ(Out[0].Payload, Expected);

  // A body frame above the default 16384 is what we said we take.
  Peer.Settings();
  Peer.Request(1, {":method: POST", ":scheme: http", ":path: /up", ":authority: h"}, false);
  // 40000 lies between the protocol's default of 16384 and the 65536 announced above, so this
  // single frame is acceptable just because the reader honours the connection's own settings. The
  // request was left open, and END_STREAM here completes it.
  Peer.Send(Frame(DATA, ES, 1, TBytes(40000, 'b')));
  Conn.Read();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Body.size(), 40000u);
  EXPECT_EQ(Conn.Drops, 0);
}

TEST_F(HTTP2Connection, AnythingButSettingsFirstIsAProtocolError) {
  // The frames are well formed and would be acceptable after the settings exchange, so what is
  // refused is their position alone.
  const std::vector<std::pair<const char*, TBytes>> Firsts = {
      {"PING", Frame(PING, 0, 0, TBytes(8, 1))},
      {"WINDOW_UPDATE", Frame(WINDOW, 0, 0, U32(100))},
      {"PRIORITY", Frame(PRIORITY, 0, 1, TBytes{0, 0, 0, 0, 16})},
      {"GOAWAY", Frame(GOAWAY, 0, 0, TBytes(8, 0))},
  };
  for (const auto& [Name, Bytes] : Firsts) {
    SCOPED_TRACE(Name);
    TH2Connection C;
    TH2Peer P(C);
    C.DoHTTP2Start();
    P.Take();
    P.Send(Bytes);
    C.Read();
    auto Out = P.Take();
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].Type, GOAWAY);
    // A GOAWAY payload starts with four bytes for the last stream, followed by the error code at
    // offset 4. A length of exactly 8 means that no explanatory text was sent along.
    EXPECT_EQ(Out[0].U32At(4), uint32_t(h2erPROTOCOL_ERROR));
    EXPECT_EQ(Out[0].Payload.size(), 8u);  // the reason stays here
    EXPECT_EQ(C.Drops, 1);
  }
  // HEADERS first: also refused, and no request is raised.
  Conn.DoHTTP2Start();
  Peer.Take();
  Peer.Get(1, "/");
  Conn.Read();
  EXPECT_TRUE(Requests.empty());
  EXPECT_EQ(Peer.Take().back().Type, GOAWAY);
}

TEST_F(HTTP2Connection, PeerSettingsAreAcknowledgedAndApplied) {
  Conn.DoHTTP2Start();
  Peer.Take();
  // Setting 4 raises the window of new streams to 1048576, and setting 1 limits the header table
  // to 0. Both describe what the peer accepts, so the effect is looked for on the writing side,
  // and even for stream 1, which nobody has opened yet.
  Peer.Settings({Setting(4, 1 << 20), Setting(1, 0)});
  Conn.Read();
  auto Out = Peer.Take();
  ASSERT_EQ(Out.size(), 1u);
  EXPECT_EQ(Out[0].Type, SETTINGS);
  EXPECT_EQ(Out[0].Flags, ACK);
  EXPECT_TRUE(Out[0].Payload.empty());
  EXPECT_TRUE(Conn.SettingsReceived);
  // Still false although our SETTINGS have left: it turns true when the peer acknowledges them, as
  // the second half of the test shows. That acknowledgement gets no answer, or the two ends would
  // go on confirming each other.
  EXPECT_FALSE(Conn.SettingsSent);
  TkztHTTP2_Frame& W = Conn.HTTP2FrameWrite();
  EXPECT_EQ(W.WriteDataFrames().GetInitialWindowSize(), 1 << 20);
  EXPECT_EQ(W.WriteDataFrames().GetStreamWindowSize(1), 1 << 20);
  EXPECT_EQ(W.HPACK().GetDynamicTableSizeLimit(), 0);

  Peer.Send(Frame(SETTINGS, ACK, 0));
  Conn.Read();
  EXPECT_TRUE(Conn.SettingsSent);
  EXPECT_TRUE(Peer.Take().empty());
}

TEST_F(HTTP2Connection, PingsAreEchoedAndAcksAreNot) {
  Open();
  const TBytes Payload = {1, 2, 3, 4, 5, 6, 7, 8};
  Peer.Send(Frame(PING, 0, 0, Payload));
  Peer.Send(Frame(PING, ACK, 0, TBytes(8, 9)));
  Conn.Read();
  auto Out = Peer.Take();
  ASSERT_EQ(Out.size(), 1u);
  EXPECT_EQ(Out[0].Type, PING);
  EXPECT_EQ(Out[0].Flags, ACK);
  EXPECT_EQ(Out[0].Payload, Payload);

  // Our own PING (the heartbeat's) carries no ACK.
  Conn.SendPing("beat");
  Out = Peer.Take();
  ASSERT_EQ(Out.size(), 1u);
  EXPECT_EQ(Out[0].Flags, 0);
  // A PING payload is exactly eight bytes long, so the four letters are followed by four zeros.
  EXPECT_EQ(Out[0].Payload, (TBytes{'b', 'e', 'a', 't', 0, 0, 0, 0}));
}

TEST_F(HTTP2Connection, RequestsAreRaisedAndAnsweredOnTheirStreams) {
  Open();
  Answer = [this](TRequest& R) {
    const std::string Path = R.Headers.Values(":path");
    if (Path == "/text") {
      TStringList Custom;
      Custom.Add("x-one: 1");
      // This field manages an HTTP/1.1 connection and is not allowed in HTTP/2, so the writer has
      // to leave it out even when the caller asks for it; its absence is checked below.
      Custom.Add("Connection: keep-alive");
      Conn.DoHTTP2WriteResponseText("hello", "text/plain", &Custom, R.Stream);
    } else if (Path == "/moved") {
      Conn.DoHTTP2WriteRedirect("/there", nullptr, R.Stream);
    } else {
      Conn.DoHTTP2WriteStatus(404, "Not Found", R.Stream);
    }
  };
  Peer.Get(1, "/text");
  Peer.Get(3, "/moved");
  Peer.Get(5, "/missing");
  Conn.Read();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_EQ(Requests[0].Headers.Values(":method"), "GET");
  EXPECT_EQ(Requests[2].Stream, 5);
  EXPECT_EQ(Requests[2].Push, 0);

  auto Out = Peer.Take();
  // Entries read as type:stream, with 1 for HEADERS and 0 for DATA. The text answer takes two
  // frames, and END_STREAM sits on the second. The redirect and the 404 have no body, so their
  // HEADERS frame must carry END_STREAM itself, or the client would wait for more.
  ASSERT_EQ(Kinds(Out), (std::vector<std::string>{"1:1", "0:1", "1:3", "1:5"}));
  EXPECT_EQ(Out[0].Flags & ES, 0);
  EXPECT_EQ(Out[0].Headers.Values(":status"), "200");
  EXPECT_EQ(Out[0].Headers.Values("content-type"), "text/plain");
  EXPECT_EQ(Out[0].Headers.Values("x-one"), "1");
  EXPECT_EQ(Out[0].Headers.IndexOfName("connection"), -1);
  EXPECT_EQ(Out[1].Flags & ES, ES);
  EXPECT_EQ(std::string(Out[1].Payload.begin(), Out[1].Payload.end()), "hello");
  EXPECT_EQ(Out[2].Flags & ES, ES);
  EXPECT_EQ(Out[2].Headers.Values(":status"), "302");
  EXPECT_EQ(Out[2].Headers.Values("location"), "/there");
  EXPECT_EQ(Out[3].Flags & ES, ES);
  EXPECT_EQ(Out[3].Headers.Values(":status"), "404");
  EXPECT_EQ(Out[3].Headers.Values("server"), "kztWebSockets 2023.2.0");
  // Every stream is done on both sides: the reader's table is empty.
  Conn.Read();
  EXPECT_EQ(Conn.HTTP2FrameRead().Streams().Count(), 0);
}

TEST_F(HTTP2Connection, ResponsesFromTheServerRecords) {
  struct TCase {
    const char* Name;
    const char* Method;
    std::string Text;
    bool Stream;
    // Decides both the number of frames and the place of END_STREAM: on DATA when there is a body,
    // on HEADERS when there is none. The HEAD row has text but expects none of it, as an answer to
    // HEAD consists of headers alone.
    bool ExpectBody;
  };
  const TCase Cases[] = {
      {"empty", "GET", "", false, false},
      {"text", "GET", "abc", false, true},
      {"stream", "GET", "", true, true},
      {"HEAD with text", "HEAD", "abc", false, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TH2Connection Cn;
    TH2Peer P(Cn);
    Cn.DoHTTP2Start();
    P.Take();
    P.Settings();
    Cn.OnHTTP2Request = [&](TkztWSConnection_Base_HTTP2& AConn, const TStrings&, const TBytes*,
                            int32_t S, int32_t, TStream*) {
      TIdHTTPRequestInfo Req;
      Req.Command = C.Method;
      TIdHTTPResponseInfo Res;
      Res.ResponseNo = 200;
      Res.ContentText = C.Text;
      if (C.Stream) {
        auto M = std::make_unique<TMemoryStream>();
        M->WriteBuffer("0123456789", 10);
        // Skips two of the ten bytes, so the body expected below is the remaining eight, 23456789.
        // A writer that rewound the stream first would send all ten.
        M->SetPosition(2);  // sent from where it stands
        Res.ContentStream = std::move(M);
      }
      Res.RawHeaders.AddValue("Content-Type", "text/plain");
      Res.RawHeaders.AddValue("Transfer-Encoding", "chunked");
      Res.RawHeaders.AddValue("Keep-Alive", "timeout=5");
      Res.Cookies.Add("sid", "42");
      AConn.DoHTTP2WriteResponse(Req, Res, nullptr, S, 0);
      // In the row with a stream this shows that the writer has taken it over. Res is a local of
      // this handler and would destroy a stream it still held, while a body may have to wait for
      // window space after the handler has returned.
      EXPECT_EQ(Res.ContentStream, nullptr);
    };
    P.Get(1, "/", C.Method);
    Cn.Read();
    auto Out = P.Take();
    ASSERT_EQ(Out.size(), C.ExpectBody ? 3u : 2u);  // SETTINGS ACK first
    const TFrame& H = Out[1];
    EXPECT_EQ(H.Type, HEADERS);
    EXPECT_EQ(H.Flags & ES, C.ExpectBody ? 0 : ES);
    EXPECT_EQ(H.Headers.Values("content-type"), "text/plain");
    // Compares the beginning only, so attributes that follow the cookie's value do not matter
    // here.
    EXPECT_EQ(H.Headers.Values("set-cookie").rfind("sid=42", 0), 0u);
    EXPECT_EQ(H.Headers.IndexOfName("transfer-encoding"), -1);
    EXPECT_EQ(H.Headers.IndexOfName("keep-alive"), -1);
    if (C.ExpectBody) {
      EXPECT_EQ(Out[2].Type, DATA);
      EXPECT_EQ(Out[2].Flags & ES, ES);
      EXPECT_EQ(std::string(Out[2].Payload.begin(), Out[2].Payload.end()),
                C.Stream ? "23456789" : C.Text);
    }
  }
}

// The writer keeps its fields' room from one answer to the next: each
// answer carries its own fields only, cleaned as a field line is.
TEST_F(HTTP2Connection, EachAnswerCarriesOnlyItsOwnFields) {
  TH2Connection Cn;
  TH2Peer P(Cn);
  Cn.DoHTTP2Start();
  P.Take();
  P.Settings();
  Cn.OnHTTP2Request = [&](TkztWSConnection_Base_HTTP2& AConn, const TStrings& H, const TBytes*,
                          int32_t S, int32_t, TStream*) {
    TIdHTTPRequestInfo Req;
    Req.Command = "GET";
    TIdHTTPResponseInfo Res;
    Res.ContentText = "x";
    if (H.Values(":path") == "/first") {
      Res.ResponseNo = 200;
      Res.RawHeaders.AddValue("Content-Type", "text/plain");
      Res.RawHeaders.AddValue("X-First-Answer-Long-Name", std::string(40, 'f'));
      Res.CustomHeaders.AddValue("X-Custom", "c1");
      Res.Cookies.Add("sid", "42");
    } else {
      Res.ResponseNo = 404;
      // Both halves need cleaning: the name is trimmed and put in lower case, the value loses the
      // blanks at its ends and the line break inside it, which gives x-second and "two words". A
      // raw line break is not permitted in an HTTP/2 field value.
      Res.RawHeaders.AddValue(" X-Second ", " \ttwo\r\n words \r\n");
      // The blank is inside the name, where trimming cannot help, so the field is left out as a
      // whole. The empty value on the next line is a different matter: it is legal and stays.
      Res.RawHeaders.AddValue("Bad Name", "dropped");
      Res.RawHeaders.AddValue("X-Empty", "");
      Res.RawHeaders.AddValue("Connection", "close");
    }
    AConn.DoHTTP2WriteResponse(Req, Res, nullptr, S, 0);
  };
  P.Get(1, "/first");
  Cn.Read();
  P.Get(3, "/second");
  Cn.Read();
  std::vector<std::string> Blocks;
  for (const TFrame& F : P.Take()) {
    if (F.Type != HEADERS) continue;
    std::string Fields;
    for (const std::string& L : F.Headers) Fields += L + "|";
    Blocks.push_back(Fields);
  }
  ASSERT_EQ(Blocks.size(), 2u);
  const std::string First = Blocks[0];
  EXPECT_NE(First.find(":status=200|content-type=text/plain|x-first-answer-long-name=" +
                       std::string(40, 'f') + "|x-custom=c1|set-cookie=sid=42"),
            std::string::npos)
      << First;
  EXPECT_NE(First.find("|server=kztWebSockets 2023.2.0|"), std::string::npos) << First;
  // Compared as a whole, unlike the first block, because the point is what must be missing: a
  // leftover x-custom or set-cookie from the first answer would make the text longer.
  EXPECT_EQ(Blocks[1], ":status=404|x-second=two words|x-empty=|server=kztWebSockets 2023.2.0|");
}

TEST_F(HTTP2Connection, PushesPrecedeTheBodyAndPushedRequestsPushNothing) {
  struct TCase {
    const char* Name;
    std::vector<TBytes> PeerSettings;
    std::vector<uint32_t> Promised;
  };
  // Setting 2 with 0 forbids pushes altogether. Setting 3 with 1 leaves room for a single pushed
  // stream, so the second link is not promised. Streams opened by a server have even numbers,
  // hence 2 and 4.
  const TCase Cases[] = {
      {"push allowed", {}, {2, 4}},
      {"push disabled", {Setting(2, 0)}, {}},
      {"one concurrent stream", {Setting(3, 1)}, {2}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TH2Connection Cn;
    TH2Peer P(Cn);
    std::vector<std::pair<std::string, int32_t>> Seen;  // path and promised stream
    TStringList Links;
    Links.Add("/a.css");
    Links.Add("/b.js");
    Cn.OnHTTP2Request = [&](TkztWSConnection_Base_HTTP2& AConn, const TStrings& H, const TBytes*,
                            int32_t S, int32_t Push, TStream*) {
      // Runs for the client's request and again for each pushed one, since both are raised through
      // the same event; Push greater than 0 tells them apart.
      Seen.emplace_back(H.Values(":path"), Push);
      if (Push > 0) {
        EXPECT_EQ(H.Values(":scheme"), "http");
      }
      TIdHTTPRequestInfo Req;
      Req.Command = "GET";
      Req.Host = "example";
      TIdHTTPResponseInfo Res;
      Res.ContentText = "body of " + H.Values(":path");
      // The same links for every path: a pushed request must not push again.
      AConn.DoHTTP2WriteResponse(Req, Res, &Links, S, Push);
    };
    Cn.DoHTTP2Start();
    TBytes SettingsPayload;
    for (const TBytes& S : C.PeerSettings)
      SettingsPayload.insert(SettingsPayload.end(), S.begin(), S.end());
    P.Send(Frame(SETTINGS, 0, 0, SettingsPayload));
    P.Get(1, "/index.html");
    Cn.Read();
    auto Out = P.Take();
    // With both links allowed the list becomes 4:0 4:0 1:1 5:1 5:1 0:1 1:2 0:2 1:4 0:4. The
    // promises (type 5) travel on the stream of the page and come ahead of its body, so the client
    // knows of the pushes before it reads links it might otherwise request itself.
    std::vector<std::string> Expected = {"4:0", "4:0", "1:1"};
    for (size_t i = 0; i < C.Promised.size(); ++i) Expected.push_back("5:1");
    Expected.push_back("0:1");
    for (uint32_t Id : C.Promised) {
      Expected.push_back("1:" + std::to_string(Id));
      Expected.push_back("0:" + std::to_string(Id));
    }
    EXPECT_EQ(Kinds(Out), Expected);
    std::vector<uint32_t> Promised;
    for (const TFrame& F : Out) {
      if (F.Type != PUSH) continue;
      Promised.push_back(F.Promised);
      EXPECT_EQ(F.Headers.Values(":authority"), "example");
      EXPECT_EQ(F.Headers.Values(":scheme"), "http");
    }
    EXPECT_EQ(Promised, C.Promised);
    ASSERT_EQ(Seen.size(), 1 + C.Promised.size());
    for (size_t i = 0; i < C.Promised.size(); ++i) {
      EXPECT_EQ(Seen[1 + i].first, i == 0 ? "/a.css" : "/b.js");
      EXPECT_EQ(Seen[1 + i].second, int32_t(C.Promised[i]));
    }
    EXPECT_EQ(Cn.Drops, 0);
  }
}

TEST_F(HTTP2Connection, BodiesLargerThanTheWindowsCompleteAsThePeerGrants) {
  // No more than 16384 bytes of the stream can be on their way at once. Since 18 x 16384 = 294912
  // is still short of 300000, the body needs at least 19 rounds of the loop below.
  Open({Setting(4, 16384)});
  const std::string Body(300000, 'q');
  Answer = [&](TRequest& R) {
    Conn.DoHTTP2WriteResponseText(Body, "text/plain", nullptr, R.Stream);
  };
  Peer.Get(1, "/big");
  Conn.Read();
  std::string Got;
  bool Ended = false;
  for (int Round = 0; Round < 1000 && !Ended; ++Round) {
    size_t Now = 0;
    for (const TFrame& F : Peer.Take()) {
      if (F.Type != DATA) continue;
      Got.append(F.Payload.begin(), F.Payload.end());
      Now += F.Payload.size();
      Ended = Ended || (F.Flags & ES) != 0;
    }
    // A round without DATA means the transfer has stalled. Going on would send window updates of
    // 0, which are an error in themselves, so the loop ends and the checks below report the
    // missing part.
    if (Now == 0) break;
    // The stream is half-closed only for us until the last byte leaves: its
    // updates must still reach the queue.
    Peer.Send(Frame(WINDOW, 0, 1, U32(uint32_t(Now))));
    // DATA counts against the window of the stream and that of the connection, so both get back
    // what arrived. With the stream's alone, the transfer would stop once the connection's 65535
    // bytes were used up.
    Peer.Send(Frame(WINDOW, 0, 0, U32(uint32_t(Now))));
    Conn.Read();
  }
  EXPECT_TRUE(Ended);
  EXPECT_EQ(Got, Body);
  EXPECT_EQ(Conn.HTTP2FrameWrite().WriteDataFrames().Count(), 0);
  EXPECT_EQ(Conn.Drops, 0);
}

// A stream that says it holds AClaimed bytes and gives only AContent: a file
// cut short while it is served.
class TClaimingStream : public TStream {
 public:
  TClaimingStream(std::string AContent, int64_t AClaimed)
      : FContent(std::move(AContent)), FClaimed(AClaimed) {}
  // Serves from the real content and returns 0 at its end, whatever GetSize says. With 3000
  // claimed and 1000 given, a reader gets 1000 bytes and then nothing. The test for N <= 0 also
  // covers a position beyond the content.
  int64_t Read(void* ABuffer, int64_t ACount) override {
    const int64_t N = std::min<int64_t>(ACount, int64_t(FContent.size()) - FPosition);
    if (N <= 0) return 0;
    std::memcpy(ABuffer, FContent.data() + FPosition, size_t(N));
    FPosition += N;
    return N;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
    // Positions from the end are counted from the claimed size, so a caller that measures the
    // stream by seeking gets the same answer as from GetSize.
    FPosition = AOrigin == soBeginning ? AOffset
                : AOrigin == soCurrent ? FPosition + AOffset
                                       : FClaimed + AOffset;
    return FPosition;
  }
  void SetSize(int64_t) override {}
  int64_t GetSize() override { return FClaimed; }

 private:
  std::string FContent;
  int64_t FClaimed;
  int64_t FPosition = 0;
};

// A body read from a stream leaves whole, in order, with one END_STREAM,
// whether its small frames are read straight into the read step's gathered
// output or sent on their own; a stream that comes short resets its stream
// (INTERNAL_ERROR) on both roads and never ends it as if whole.
TEST_F(HTTP2Connection, StreamedBodiesArriveWholeOrAreReset) {
  struct TCase {
    const char* Name;
    size_t Size;
    size_t Given;  // what the stream really holds
    bool InStep;   // answered inside the read step
  };
  const TCase Cases[] = {
      {"empty, in step", 0, 0, true},
      {"one byte, in step", 1, 1, true},
      {"one gathered frame's most, in step", 4096, 4096, true},
      {"past it, in step", 4097, 4097, true},
      {"frames and a small tail, in step", 20000, 20000, true},
      {"small, outside a step", 1000, 1000, false},
      {"large, outside a step", 40000, 40000, false},
      {"small and cut short, in step", 3000, 1000, true},
      {"large and cut short, in step", 40000, 20000, true},
      {"small and cut short, outside a step", 3000, 1000, false},
  };
  Open();
  // Room on the connection for every case's body.
  Peer.Send(Frame(WINDOW, 0, 0, U32(1u << 20)));
  int32_t Stream = 1;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Body(C.Given, '\0');
    // A running alphabet instead of one repeated letter, so that pieces sent out of order or twice
    // make the comparison fail.
    for (size_t i = 0; i < Body.size(); ++i) Body[i] = char('a' + i % 26);
    auto Make = [&] { return std::make_unique<TClaimingStream>(Body, int64_t(C.Size)); };
    Answer = [&](TRequest& R) {
      // In the rows marked InStep the answer is written while Read is still at work. In the others
      // this handler does nothing and the answer follows after Read has returned. The lambda
      // refers to locals of this round, so it must be replaced before the next request.
      if (C.InStep) Conn.DoHTTP2WriteResponseStream(Make(), "text/plain", nullptr, R.Stream);
    };
    Peer.Get(uint32_t(Stream), "/s");
    Conn.Read();
    if (!C.InStep) Conn.DoHTTP2WriteResponseStream(Make(), "text/plain", nullptr, Stream);
    std::string Got;
    int Ends = 0, Resets = 0;
    for (const TFrame& F : Peer.Take()) {
      if (F.Stream != uint32_t(Stream)) continue;
      if (F.Type == DATA) {
        Got.append(F.Payload.begin(), F.Payload.end());
        Ends += (F.Flags & ES) != 0;
      }
      if (F.Type == RST) {
        ++Resets;
        EXPECT_EQ(F.Payload, U32(uint32_t(h2erINTERNAL_ERROR)));
      }
    }
    if (C.Given == C.Size) {
      EXPECT_EQ(Got, Body);
      EXPECT_EQ(Ends, 1);
      EXPECT_EQ(Resets, 0);
    } else {
      // An END_STREAM here would make the client take a truncated body for a complete one. How
      // much leaves before the shortage is noticed is left open; whatever did leave must be an
      // unaltered beginning of the content.
      EXPECT_EQ(Ends, 0);
      EXPECT_EQ(Resets, 1);
      EXPECT_LE(Got.size(), Body.size());
      EXPECT_EQ(Got, Body.substr(0, Got.size()));
    }
    Stream += 2;
  }
  EXPECT_EQ(Conn.HTTP2FrameWrite().WriteDataFrames().Count(), 0);
  EXPECT_EQ(Conn.Drops, 0);
}

TEST_F(HTTP2Connection, StreamErrorsLeaveTheConnectionServing) {
  // Large stream windows: the body waits for the connection's window, and
  // the stream's own window is far from empty.
  Open({Setting(4, 1 << 30)});
  Answer = [this](TRequest& R) {
    Conn.DoHTTP2WriteResponseText(std::string(100000, 'z'), "text/plain", nullptr, R.Stream);
  };
  Peer.Get(1, "/");
  Conn.Read();
  auto Out = Peer.Take();
  ASSERT_GE(Out.size(), 2u);
  size_t Sent = 0;
  // The stream may take 1073741824 bytes, but the connection's window starts at 65535, so of
  // 100000 bytes 65535 leave and 34465 stay queued.
  for (const TFrame& F : Out)
    if (F.Type == DATA) Sent += F.Payload.size();
  EXPECT_EQ(Sent, 65535u);
  EXPECT_EQ(Conn.HTTP2FrameWrite().WriteDataFrames().Count(), 1);

  // An increment that overflows the stream's window ends only that stream,
  // and its queued DATA is dropped.
  Peer.Send(Frame(WINDOW, 0, 1, U32(0x7FFFFFFF)));
  // Sent along with the bad update and handled in the same read, which shows that the error stays
  // with stream 1. The connection's window is still used up, so this answer can send its HEADERS
  // but its body has to queue.
  Peer.Get(3, "/next");
  Conn.Read();
  Out = Peer.Take();
  ASSERT_GE(Out.size(), 2u);
  EXPECT_EQ(Out[0].Type, RST);
  EXPECT_EQ(Out[0].Stream, 1u);
  EXPECT_EQ(Out[0].U32At(0), uint32_t(h2erFLOW_CONTROL_ERROR));
  EXPECT_EQ(Out[1].Type, HEADERS);
  EXPECT_EQ(Out[1].Stream, 3u);
  EXPECT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Conn.Drops, 0);

  // The peer's RST_STREAM drops what is queued for that stream.
  Peer.Send(Frame(RST, 0, 3, U32(h2erCANCEL)));
  Conn.Read();
  // Zero proves both removals: the rest of stream 1 went with its reset by us, and the body of
  // stream 3 goes with the reset by the peer.
  EXPECT_EQ(Conn.HTTP2FrameWrite().WriteDataFrames().Count(), 0);
}

TEST_F(HTTP2Connection, ControlFrameFloodsEndWithEnhanceYourCalm) {
  const std::vector<std::pair<const char*, TBytes>> Floods = {
      {"PING", Frame(PING, 0, 0, TBytes(8, 7))},
      {"SETTINGS", Frame(SETTINGS, 0, 0)},
  };
  for (const auto& [Name, One] : Floods) {
    SCOPED_TRACE(Name);
    TH2Connection C;
    TH2Peer P(C);
    C.HTTP2MaxControlFramesPerSecond = 10;
    C.DoHTTP2Start();
    P.Settings();
    for (int i = 0; i < 60; ++i) P.Send(One);
    C.Read();
    auto Out = P.Take();
    ASSERT_FALSE(Out.empty());
    EXPECT_EQ(Out.back().Type, GOAWAY);
    EXPECT_EQ(Out.back().U32At(4), uint32_t(h2erENHANCE_YOUR_CALM));
    // Sixty frames were sent, and each would normally be answered. Fewer than 40 in return shows
    // that answering stopped on the way, instead of the whole batch being served before the
    // GOAWAY.
    EXPECT_LT(Out.size(), 40u);
    EXPECT_EQ(C.Drops, 1);
  }
}

TEST_F(HTTP2Connection, CloseSendsGoAwayWithTheLastStreamProcessed) {
  Open();
  Answer = [this](TRequest& R) { Conn.DoHTTP2WriteStatus(204, "", R.Stream); };
  Peer.Get(1, "/");
  // Stream numbers may skip, so 7 can follow 1. The GOAWAY then names 7, the highest stream
  // handled, which tells the client that later ones were not processed and may be sent again.
  Peer.Get(7, "/");
  Conn.Read();
  Peer.Take();
  Conn.Close();
  auto Out = Peer.Take();
  ASSERT_EQ(Out.size(), 1u);
  EXPECT_EQ(Out[0].Type, GOAWAY);
  EXPECT_EQ(Out[0].U32At(0), 7u);
  EXPECT_EQ(Out[0].U32At(4), uint32_t(h2erNO_ERROR));
  EXPECT_TRUE(Conn.Disconnected.load());
}

// However many frames an answer's last write takes, the stream ends when
// its END_STREAM leaves: with one stream allowed, request after request is
// admitted, and the table ends empty.
TEST_F(HTTP2Connection, StreamsLeaveTheTableHoweverTheirLastWriteWasFramed) {
  // Set before Open, because the start announces the settings. With a limit of one, a finished
  // stream that stayed in the table would make the next request fail, which is why the loop below
  // accepts no RST frame.
  Conn.HTTP2FrameWrite().Frame_Settings().MaxConcurrentStreams = 1;
  Open();
  Answer = [this](TRequest& R) {
    Conn.DoHTTP2WriteResponseText(std::string(40000, 'a'), "text/plain", nullptr, R.Stream);
  };
  for (uint32_t Id = 1; Id <= 9; Id += 2) {
    SCOPED_TRACE(Id);
    Peer.Get(Id, "/big");
    Conn.Read();
    size_t Got = 0;
    bool Ended = false;
    for (const TFrame& F : Peer.Take()) {
      EXPECT_NE(F.Type, RST);
      if (F.Type != DATA) continue;
      EXPECT_EQ(F.Stream, Id);
      Got += F.Payload.size();
      Ended = Ended || (F.Flags & ES) != 0;
    }
    EXPECT_EQ(Got, 40000u);
    EXPECT_TRUE(Ended);
    // Gives the connection back what the body used. Without it 65535 - 40000 = 25535 bytes would
    // remain, and the second body could not finish. The stream windows need no such refill, as
    // each request opens a new stream.
    Peer.Send(Frame(WINDOW, 0, 0, U32(40000)));
  }
  EXPECT_EQ(Requests.size(), 5u);
  Conn.Read();
  EXPECT_EQ(Conn.HTTP2FrameRead().Streams().Count(), 0);
  EXPECT_EQ(Conn.Drops, 0);
}

// A header block the decoder cannot take ends the connection with GOAWAY
// COMPRESSION_ERROR, naming the last stream whose request was raised.
TEST_F(HTTP2Connection, HeaderBlocksTheDecoderRefusesEndWithCompressionError) {
  // Header compression keeps one table for the whole connection, changed by the blocks as they
  // arrive. After a block that cannot be decoded the two ends may disagree about that table, so
  // resetting the one stream would not be enough and the connection has to end.
  const std::vector<std::pair<const char*, TBytes>> Blocks = {
      {"an index past the table", TBytes{0x82, 0x86, 0x84, 0x80 | 0x70}},
      {"a size update above the limit", TBytes{0x3F, 0xE1, 0x3F, 0x82}},
      {"a size update after a field", TBytes{0x82, 0x20}},
      {"a bad Huffman string", TBytes{0x82, 0x86, 0x84, 0x41, 0x81, 0xFF}},
  };
  for (const auto& [Name, Block] : Blocks) {
    SCOPED_TRACE(Name);
    TH2Connection C;
    TH2Peer P(C);
    std::vector<int32_t> Raised;
    C.OnHTTP2Request = [&](TkztWSConnection_Base_HTTP2&, const TStrings&, const TBytes*, int32_t S,
                           int32_t, TStream*) {
      Raised.push_back(S);
      C.DoHTTP2WriteStatus(204, "", S);
    };
    C.DoHTTP2Start();
    P.Settings();
    P.Get(1, "/");
    // Opened, never completed: not processed.
    P.Request(3, {":method: POST", ":scheme: http", ":path: /up", ":authority: h"}, false);
    P.Send(Frame(HEADERS, EH | ES, 5, Block));
    C.Read();
    auto Out = P.Take();
    ASSERT_FALSE(Out.empty());
    EXPECT_EQ(Out.back().Type, GOAWAY);
    EXPECT_EQ(Out.back().U32At(4), uint32_t(h2erCOMPRESSION_ERROR));
    // Stream 3 was opened but its request was never raised, and stream 5 carried the bad block, so
    // the last stream processed is 1. A client may therefore send both of the others again.
    EXPECT_EQ(Out.back().U32At(0), 1u);
    EXPECT_EQ(Raised, std::vector<int32_t>{1});
    EXPECT_EQ(C.Drops, 1);
  }
}

// A refused request is answered 401 on its own stream; the connection, and
// the request that came with it in the same read, go on.
TEST_F(HTTP2Connection, UnsupportedAuthorisationIsAnsweredOnTheRequestStream) {
  Open();
  Answer = [this](TRequest& R) {
    if (R.Headers.Values(":path") == "/secret")
      throw EIdHTTPUnsupportedAuthorisationScheme("Unsupported scheme");
    Conn.DoHTTP2WriteStatus(204, "", R.Stream);
  };
  Peer.Get(5, "/secret");
  Peer.Get(7, "/open");
  // The exception is thrown inside the request event, in the middle of the read. It must be caught
  // for the one request and not reach this caller, or the frames of stream 7, queued behind it,
  // would stay unread.
  EXPECT_NO_THROW(Conn.DoHTTP2Read());
  auto Out = Peer.Take();
  ASSERT_EQ(Out.size(), 2u);
  EXPECT_EQ(Out[0].Type, HEADERS);
  EXPECT_EQ(Out[0].Stream, 5u);
  EXPECT_EQ(Out[0].Flags & ES, ES);
  EXPECT_EQ(Out[0].Headers.Values(":status"), "401");
  EXPECT_EQ(Out[1].Stream, 7u);
  EXPECT_EQ(Out[1].Headers.Values(":status"), "204");
  EXPECT_EQ(Conn.Drops, 0);
}

}  // namespace
}  // namespace kzt
