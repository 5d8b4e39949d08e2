// HTTP/2 framing without sockets: frames written and compared with
// python3-hyperframe, hyperframe's bytes read back at every split, a table of
// malformed input with the answer each calls for, the stream table, and flow
// control in both directions.
#include "core/kztHTTP2_Frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kztTestH2Frames.h"

namespace kzt {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using h2test::Setting;
using h2test::U32;

// High nibble first, so {0x68, 0x69} gives "6869". An empty array gives "-" because the job lines
// for the Python script are separated by blanks: an empty field would vanish there, while "-"
// keeps its place and stands for no payload.
std::string ToHex(const TBytes& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t b : B) {
    S.push_back(D[b >> 4]);
    S.push_back(D[b & 15]);
  }
  return S.empty() ? "-" : S;
}

// Reads two digits per byte and ignores an odd digit at the end, so ToHex's "-" turns back into an
// empty array. std::stoi throws on a pair that does not start with a hex digit, which ends the
// running test.
TBytes FromHex(const std::string& S) {
  TBytes B;
  for (size_t i = 0; i + 1 < S.size(); i += 2)
    B.push_back(static_cast<uint8_t>(std::stoi(S.substr(i, 2), nullptr, 16)));
  return B;
}

// Builds a new array and returns it, so B = Cat({B, ...}) is a valid way to append. The elements
// of a braced list are evaluated from left to right; the cases depend on this, since each Encoder
// call inside the list changes the table that the next block refers to.
TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes Out;
  for (const TBytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// One raw frame.
TBytes F(uint8_t Type, uint8_t Flags, uint32_t Stream, const TBytes& Payload = {}) {
  // Stream goes through unmasked. The case with the reserved bit depends on that: it passes
  // 0x80000001 and expects the engine to report stream 1.
  return h2test::Frame(Type, Flags, Stream, Payload);
}

// Filler for payloads whose content does not matter. Where the octets are read as fields the
// callers pass 0: five zero octets make a PRIORITY payload with dependency 0 and weight 0.
TBytes Bytes(size_t N, uint8_t V = 'x') {
  return TBytes(N, V);
}

// Flag bits as they stand on the wire. 0x1 is END_STREAM on DATA and HEADERS but ACK on SETTINGS
// and PING, where the tests write a plain 1.
constexpr uint8_t ES = 0x1, EH = 0x4, PAD = 0x8, PRIO = 0x20;
// The order is the wire value: DATA is 0, HEADERS 1, and so on to CONT, which is 9. A name
// inserted or moved would change the type octet of every frame built after it. 0x0A, the first
// value past the end, serves the tests as an unknown type.
enum : uint8_t { DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WINDOW, CONT };

// Expected log lines list the fields in this order, so reordering them changes what the tests
// compare with.
const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};
// The method has to stay at index 0, because RequestBodyDelivery turns a copy into a PUT by
// overwriting the first entry.
const Fields kPost = {
    {":method", "POST"}, {":scheme", "https"}, {":path", "/up"}, {":authority", "a"}};

// Base is a copy, so kGet and kPost stay as they are. More goes behind Base, which keeps regular
// fields after the pseudo-headers. Cases that need an odd pseudo-header in front pass it as Base
// and the normal ones as More.
Fields With(Fields Base, std::initializer_list<std::pair<std::string, std::string>> More) {
  Base.insert(Base.end(), More.begin(), More.end());
  return Base;
}

// The peer's header encoder: one per connection, so blocks refer to its table.
struct Encoder {
  // The dynamic table lives here and changes with the blocks encoded, so the reader can decode
  // them only if it gets all of them, in the order they were made. One Encoder therefore serves
  // one direction of one connection.
  TkztHTTP2_HPACK H;
  // Turns name and value pairs into table entries and returns one complete header block. It holds
  // no frame header, so callers may cut it anywhere and spread it over HEADERS and CONTINUATION.
  TBytes operator()(const Fields& L) {
    std::vector<TkztHTTP2_TableEntry> E;
    for (auto& [N, V] : L) E.push_back({N, V});
    TBytes Out;
    // Both are handed to Encode and start from zero for each block; nothing here reads them
    // afterwards.
    int Used = 0, Count = 0;
    H.Encode(Out, 0, E, Used, Count);
    return Out;
  }
};

// A frame taken apart by Split, with the length left out since Payload.size() gives it.
struct Frame {
  uint8_t Type, Flags;
  uint32_t Stream;
  TBytes Payload;
};

// Cuts engine output into frames. B must hold whole frames: the payload is copied by the length
// its header states, without a look at how much is left.
std::vector<Frame> Split(const TBytes& B) {
  std::vector<Frame> Out;
  size_t P = 0;
  while (P + 9 <= B.size()) {
    // The length is 24 bits, big-endian, and leaves out the nine header octets: 00 40 00 is 16384,
    // so the next frame starts 16393 bytes further on.
    const size_t Len = (size_t(B[P]) << 16) | (size_t(B[P + 1]) << 8) | B[P + 2];
    // The stream identifier has 31 bits; the mask drops the reserved top bit so that it compares
    // equal to the plain number.
    Frame Fr{B[P + 3], B[P + 4],
             ((uint32_t(B[P + 5]) << 24) | (uint32_t(B[P + 6]) << 16) | (uint32_t(B[P + 7]) << 8) |
              B[P + 8]) &
                 0x7FFFFFFF,
             TBytes(B.begin() + P + 9, B.begin() + P + 9 + Len)};
    Out.push_back(Fr);
    P += 9 + Len;
  }
  // Fewer than nine bytes left over end the loop with P below the size, which is reported here.
  // The check is not fatal, so the frames found so far are still returned.
  EXPECT_EQ(P, B.size()) << "partial frame in output";
  return Out;
}

// A read engine with every event logged in order and its output kept.
struct Reader {
  // The callbacks capture this, so a Reader has to stay where it was built: in a copy they would
  // go on writing to the first object's Log and Out.
  explicit Reader(Th2FrameRole Role = h2frServerRead) : E(Role) {
    // What the engine itself sends while reading, such as the WINDOW_UPDATE frames of the
    // receive-window test, gathers here across calls.
    E.OnWriteBytes = [this](TkztHTTP2_Frame*, const TBytes& B) {
      Out.insert(Out.end(), B.begin(), B.end());
    };
    // The size is that of the body collected so far, not of one frame. With the engine's starting
    // mode the event comes once, at END_STREAM: DATA frames of 5 and 1 bytes log "data 1 6".
    E.OnReadFrameData = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Data& D) {
      Log.push_back("data " + std::to_string(D.StreamIdentifier) + " " +
                    std::to_string(D.Data.size()));
    };
    // The lines come as name=value and are joined with blanks, so one comparison covers the names,
    // the values, their order and their number.
    E.OnReadFrameHeaders = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Headers& H) {
      std::string S = "headers " + std::to_string(H.StreamIdentifier);
      for (const auto& L : H.Headers) S += " " + L;
      Log.push_back(S);
    };
    // The dependency is logged as the signed 32-bit number the frame object holds. With the
    // exclusive bit set, a dependency on stream 1 is 0x80000001 and prints as -2147483647.
    E.OnReadFramePriority = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Priority& P) {
      Log.push_back("priority " + std::to_string(P.StreamIdentifier) + " " +
                    std::to_string(P.StreamDependency) + " " + std::to_string(P.Weight));
    };
    E.OnReadFrameRSTStream = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_RSTStream& R) {
      Log.push_back("rst " + std::to_string(R.StreamIdentifier) + " " +
                    std::to_string(R.ErrorCode));
    };
    // Logs the window size, the frame size and the table size, in this order, whichever of them
    // the frame named. They are the values in force after the frame, so an ACK shows the same
    // numbers as the SETTINGS before it.
    E.OnReadFrameSettings = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Settings& S) {
      Log.push_back("settings " + std::string(S.ACK ? "ack " : "") +
                    std::to_string(S.InitialWindowSize) + " " + std::to_string(S.MaxFrameSize) +
                    " " + std::to_string(S.HeaderTableSize));
    };
    // The number logged is the promised stream, not the one that carried the frame: a promise of
    // stream 2 on stream 1 logs "push 2".
    E.OnReadFramePushPromise = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_PushPromise& P) {
      Log.push_back("push " + std::to_string(P.PromisedStreamid) + " " + P.GetURL());
    };
    E.OnReadFramePing = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_Ping& P) {
      Log.push_back("ping " + std::string(P.ACK ? "ack " : "") + ToHex(P.PayLoad));
    };
    E.OnReadFrameGoAway = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_GoAway& G) {
      Log.push_back("goaway " + std::to_string(G.LastStreamid) + " " + std::to_string(G.ErrorCode) +
                    " " + G.AdditionalDebugData);
    };
    E.OnReadFrameWindowUpdate = [this](TkztHTTP2_Frame*, TkztHTTP2_Frame_WindowUpdate& W) {
      Log.push_back("window " + std::to_string(W.StreamIdentifier) + " " +
                    std::to_string(W.WindowSizeIncrement));
    };
    // A request or response without a body may have no data object at all, so a null Frame_Data
    // counts as 0 bytes.
    E.OnReadStreamResponse = [this](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse& S) {
      Log.push_back("response " + std::to_string(S.StreamIdentifier) + " " +
                    std::to_string(S.Frame_Data ? S.Frame_Data->Data.size() : 0));
    };
    E.OnReadStreamResponseFragment = [this](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse& S,
                                            const TBytes& B) {
      Log.push_back("fragment " + std::to_string(S.StreamIdentifier) + " " +
                    std::to_string(B.size()));
    };
  }
  TkztHTTP2_Frame E;
  std::vector<std::string> Log;
  TBytes Out;
};

// The starting values stand for success. Response means something only when Raised is true, while
// a test that compares Code alone still fails if nothing was thrown, since Code is then
// h2erNO_ERROR.
struct Failure {
  bool Raised = false;
  Th2ErrorCodes Code = h2erNO_ERROR;
  Th2ErrorResponse Response = h2errGO_AWAY;
  int32_t Stream = 0;
  std::string Message;
};

// Makes the engine's exception a value that can be compared. Other exception types pass through
// and fail the test. An empty B is a useful call too: it lets the engine go on with bytes it kept
// from before.
Failure Feed(TkztHTTP2_Frame& E, const TBytes& B) {
  Failure R;
  try {
    E.ReadBytes(B);
  } catch (const TkztHTTP2Exception& X) {
    R = {true, X.ErrorCode, X.ErrorResponse, X.StreamIdentifier, X.Message};
  }
  return R;
}

// Runs a fixture script with a job file and an output file as its arguments and returns what it
// wrote. The result is empty if the directory or the output is missing, so callers check the
// number of lines before they use them.
std::string RunPython(const std::string& Script, const std::string& Job) {
  // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and not a
  // pointer to a literal.
  char Dir[] = "/tmp/kzt_h2_XXXXXX";
  if (!mkdtemp(Dir)) return {};
  const std::string JobPath = std::string(Dir) + "/job", OutPath = std::string(Dir) + "/out";
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the file before the script is started.
  std::ofstream(JobPath) << Job;
  const std::string Cmd = std::string("/usr/bin/python3 ") + KZT_SOURCE_DIR +
                          "/tests/core/fixtures/" + Script + " " + JobPath + " " + OutPath;
  // Waits for the script to end. The check is not fatal, so the clean-up below runs after a failed
  // script as well.
  EXPECT_EQ(std::system(Cmd.c_str()), 0) << Cmd;
  std::ifstream In(OutPath);
  std::string Out((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The files go first because rmdir removes only an empty directory.
  std::remove(JobPath.c_str());
  std::remove(OutPath.c_str());
  rmdir(Dir);
  return Out;
}

// Drops empty lines, so a final newline adds no entry. WrittenFramesMatchHyperframe also counts
// the lines of a job entry with it to learn how many frames the entry describes.
std::vector<std::string> Lines(const std::string& S) {
  std::vector<std::string> L;
  std::istringstream In(S);
  std::string Line;
  while (std::getline(In, Line))
    if (!Line.empty()) L.push_back(Line);
  return L;
}

// ---- Writing: byte for byte with hyperframe ---------------------------------------------

struct Writer {
  Writer() : E(h2frServerWrite) {
    E.OnWriteBytes = [this](TkztHTTP2_Frame*, const TBytes& B) {
      Out.insert(Out.end(), B.begin(), B.end());
    };
  }
  // Hands over the bytes written since the last call. A moved-from vector may hold anything, so
  // the clear is what guarantees that the next case starts empty.
  TBytes Take() {
    TBytes B = std::move(Out);
    Out.clear();
    return B;
  }
  TkztHTTP2_Frame E;
  TBytes Out;
};

// Each case pairs a job line, which tells hyperframe what to build, with the bytes the engine
// wrote for the same frame. All lines go to the script in one run at the end, and the results are
// compared in order.
TEST(HTTP2Frames, WrittenFramesMatchHyperframe) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  Writer W;
  TkztHTTP2_HPACK Twin;  // encodes the same blocks as the writer's context
  std::vector<std::pair<std::string, TBytes>> Cases;
  // Has to run exactly once for each header block W.E writes, and in the same order. One call more
  // or less would give Twin another dynamic table, and later blocks would differ although the
  // writer is right.
  auto Block = [&](const std::vector<std::string>& L) {
    TStringList S;
    for (auto& Line : L) S.Add(Line);
    return Twin.EncodeHeaderList(S);
  };
  // The frame objects belong to the engine and are used again, so lines from the case before must
  // go first.
  auto SetHeaders = [](TStrings& H, const std::vector<std::string>& L) {
    H.Clear();
    for (auto& Line : L) H.Add(Line);
  };

  {
    // The object keeps its values between writes, and each payload names the settings that differ
    // from their starting values. The first frame is thus empty, and 4:1048576, set once, shows up
    // again in the third.
    auto& S = W.E.Frame_Settings();
    S.WriteBytes();
    Cases.push_back({"settings - -", W.Take()});
    S.InitialWindowSize = 1 << 20;
    S.EnableConnectProtocol = true;
    S.WriteBytes();
    Cases.push_back({"settings - 4:1048576,8:1", W.Take()});
    S.HeaderTableSize = 8192;
    S.EnablePush = false;
    S.MaxConcurrentStreams = 100;
    S.MaxFrameSize = 32768;
    S.MaxHeaderListSize = 10000;
    // Back at its starting value, so identifier 8 leaves the payload again.
    S.EnableConnectProtocol = false;
    S.WriteBytes();
    Cases.push_back({"settings - 1:8192,2:0,3:100,4:1048576,5:32768,6:10000", W.Take()});
    // The six changed settings are still set, but an ACK has to be empty, so none of them may be
    // written.
    S.ACK = true;
    S.WriteBytes();
    Cases.push_back({"settings ACK -", W.Take()});
  }
  {
    const std::vector<std::string> L = {":status: 200", "content-type: text/html", "x-trace: abc"};
    auto& H = W.E.Frame_Headers();
    SetHeaders(H.Headers, L);
    H.StreamIdentifier = 1;
    H.EndStream = true;
    H.WriteBytes();
    Cases.push_back({"headers 1 END_STREAM,END_HEADERS " + ToHex(Block(L)), W.Take()});
    H.EndStream = false;
    H.StreamIdentifier = 3;
    H.WriteBytes();
    Cases.push_back({"headers 3 END_HEADERS " + ToHex(Block(L)), W.Take()});
    // A block past 16384 bytes: HEADERS and CONTINUATION frames, END_HEADERS on the last.
    const std::vector<std::string> Big = {":status: 200", "x-big: " + std::string(40000, '~')};
    SetHeaders(H.Headers, Big);
    H.StreamIdentifier = 5;
    H.EndStream = true;
    H.WriteBytes();
    const TBytes B = Block(Big);
    // "~" takes 13 bits in HPACK's Huffman code, so the value is shorter as 40000 plain octets.
    // Past 32768 the block needs three frames: two of 16384 and one of a little over 7200. The
    // assertion is fatal since the iterators below would otherwise leave the array.
    ASSERT_GT(B.size(), 32768u);
    // One write of ours stands against three job lines. END_STREAM belongs on the HEADERS frame
    // even though two more frames follow, because CONTINUATION has no such flag.
    Cases.push_back(
        {"headers 5 END_STREAM " + ToHex(TBytes(B.begin(), B.begin() + 16384)) +
             "\ncontinuation 5 - " + ToHex(TBytes(B.begin() + 16384, B.begin() + 32768)) +
             "\ncontinuation 5 END_HEADERS " + ToHex(TBytes(B.begin() + 32768, B.end())),
         W.Take()});
  }
  {
    const std::vector<std::string> L = {":method: GET", ":path: /style.css", ":scheme: https",
                                        ":authority: a"};
    auto& P = W.E.Frame_PushPromise();
    SetHeaders(P.Headers, L);
    P.StreamIdentifier = 1;
    // The promised identifier is asked for while the frame is written, and the answer is also
    // stored in PromisedStreamid, as the check below shows.
    P.OnRequestPromisedStreamId = [](int32_t& Id) { Id = 2; };
    P.WriteBytes();
    EXPECT_EQ(P.PromisedStreamid, 2);
    Cases.push_back({"push 1 2 END_HEADERS " + ToHex(Block(L)), W.Take()});
  }
  {
    // Writes one DATA frame from an object of its own, whose sink leads straight to W.Out, so no
    // send window and no queue of the engine takes part. A Pad above zero also sets PADDED.
    auto Data = [&](int32_t Id, const std::string& Text, bool End, int Pad = 0) {
      TkztHTTP2_Frame_Data D(h2frServerWrite);
      D.WriteSink = [&W](const TBytes& B) { W.Out.insert(W.Out.end(), B.begin(), B.end()); };
      D.StreamIdentifier = Id;
      D.Data.assign(Text.begin(), Text.end());
      D.EndStream = End;
      D.Padded = Pad > 0;
      D.PadLength = Pad;
      D.WriteBytes();
      return W.Take();
    };
    Cases.push_back({"data 1 END_STREAM 68656c6c6f", Data(1, "hello", true)});
    Cases.push_back({"data 3 - 6869", Data(3, "hi", false)});
    // Four octets of padding make a payload of eight: the pad length, "abc" and four zeros.
    Cases.push_back({"data 5 END_STREAM,PADDED 616263 4", Data(5, "abc", true, 4)});
    Cases.push_back({"data 7 END_STREAM -", Data(7, "", true)});
  }
  {
    auto& P = W.E.Frame_Ping();
    P.SetPayLoad({1, 2, 3, 4, 5, 6, 7, 8});
    P.WriteBytes();
    Cases.push_back({"ping - 0102030405060708", W.Take()});
    // The payload set above stays in the object, so the ACK returns the same eight octets, as a
    // PING answer must.
    P.ACK = true;
    P.WriteBytes();
    Cases.push_back({"ping ACK 0102030405060708", W.Take()});
    auto& G = W.E.Frame_GoAway();
    G.LastStreamid = 7;
    G.ErrorCode = h2erINTERNAL_ERROR;
    G.AdditionalDebugData = "debug";
    G.WriteBytes();
    Cases.push_back({"goaway 7 2 6465627567", W.Take()});
    // The highest stream identifier there is, 2^31 - 1; it checks that all 31 bits are written.
    G.LastStreamid = kztHTTP2MaxInt31;
    G.ErrorCode = 0;
    G.AdditionalDebugData.clear();
    G.WriteBytes();
    Cases.push_back({"goaway 2147483647 0 -", W.Take()});
    auto& U = W.E.Frame_WindowUpdate();
    U.StreamIdentifier = 0;
    U.WindowSizeIncrement = 65535;
    U.WriteBytes();
    Cases.push_back({"window 0 65535", W.Take()});
    U.StreamIdentifier = 5;
    U.WindowSizeIncrement = kztHTTP2MaxInt31;
    U.WriteBytes();
    Cases.push_back({"window 5 2147483647", W.Take()});
    auto& R = W.E.Frame_RSTStream();
    R.StreamIdentifier = 9;
    R.ErrorCode = h2erCANCEL;
    R.WriteBytes();
    Cases.push_back({"rst 9 8", W.Take()});
    // The engine's own WriteBytes writes the object of the current type only
    // for HEADERS, RST_STREAM, PING and GOAWAY: nothing is buffered here.
    W.E.WriteBytes();
    EXPECT_TRUE(W.Out.empty());
  }

  std::string Job;
  for (auto& [Line, Bytes] : Cases) Job += Line + "\n";
  // The script answers with one line of hex for each job line, so Theirs runs along the lines and
  // not along the cases.
  const std::vector<std::string> Theirs = Lines(RunPython("hyperframe_peer.py", Job));
  size_t k = 0;
  for (auto& [Line, Ours] : Cases) {
    std::string Expected;
    // A case with three job lines takes three answers and joins them, because the writer produced
    // those frames in a single call.
    for (size_t n = 0; n < Lines(Line).size(); ++n) {
      // Stops the test if the script failed or wrote too little, before the index runs past the
      // end.
      ASSERT_LT(k, Theirs.size());
      Expected += Theirs[k++];
    }
    EXPECT_EQ(ToHex(Ours), Expected) << Line.substr(0, 60);
  }
  // No answer may be left over, which would mean that lines and cases had drifted apart.
  EXPECT_EQ(k, Theirs.size());
}

// ---- Reading hyperframe's bytes, split at every offset -------------------------------------

std::vector<std::string> ReadWhole(Th2FrameRole Role, const TBytes& B, TBytes& Out) {
  // The reference for the split tests: one call with all the bytes, its log returned and the
  // engine's own output given back through Out.
  Reader R(Role);
  Failure X = Feed(R.E, B);
  EXPECT_FALSE(X.Raised) << X.Message;
  Out = R.Out;
  return R.Log;
}

// Cuts B in two at each inner offset, so the cut falls inside frame headers, payloads and padding
// as well as between frames. Log and output must equal those of a single call, which shows that no
// event depends on how the bytes arrive.
void ExpectSameAtEverySplit(Th2FrameRole Role, const TBytes& B) {
  TBytes WholeOut;
  const std::vector<std::string> Whole = ReadWhole(Role, B, WholeOut);
  for (size_t Cut = 1; Cut < B.size(); ++Cut) {
    // A new engine for each cut, since the header table, the streams and the windows change as B
    // is read.
    Reader R(Role);
    Failure X = Feed(R.E, TBytes(B.begin(), B.begin() + Cut));
    // The rest is fed only if the first part passed; otherwise the first error would be replaced
    // by the result of the second call.
    if (!X.Raised) X = Feed(R.E, TBytes(B.begin() + Cut, B.end()));
    ASSERT_FALSE(X.Raised) << "cut " << Cut << ": " << X.Message;
    ASSERT_EQ(R.Log, Whole) << "cut " << Cut;
    ASSERT_EQ(R.Out, WholeOut) << "cut " << Cut;
    // B ends with a whole frame, so the engine may hold nothing back.
    ASSERT_EQ(R.E.GetBufferedBytes(), 0u);
  }
}

TEST(HTTP2Frames, HyperframeBytesReadBackAtEverySplit) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  // Each direction has its own header table, hence two encoders. The blocks are made in the order
  // their frames stand in the job below; changing one order without the other would make them
  // undecodable.
  Encoder Client, Server;
  const TBytes Req1 = Client(kPost), Req3 = Client(With(kGet, {{"x-c", "3"}})),
               Req5 = Client(With(kGet, {{"x-a", "1"}}));
  const TBytes Resp1 = Server({{":status", "200"}}), Promise = Server({{":method", "GET"},
                                                                       {":path", "/a.css"},
                                                                       {":scheme", "https"},
                                                                       {":authority", "a"}});
  const TBytes Resp2 = Server({{":status", "200"}, {"content-length", "3"}});
  // Fifteen frames to the server, then six to the client. The block of stream 3 is cut after 3 and
  // after 5 bytes, which spreads it over HEADERS and two CONTINUATION frames, so it must be longer
  // than five bytes.
  const std::string Job =
      // Client to server.
      "settings - 4:1048576,1:8192\n"
      "window 0 1000\n"
      "headers 1 END_HEADERS " +
      ToHex(Req1) +
      "\n"
      "data 1 PADDED 68656c6c6f 3\n"
      "priority 3 1 200 1\n"
      "data 1 END_STREAM 21\n"
      "headers 3 END_STREAM " +
      ToHex(TBytes(Req3.begin(), Req3.begin() + 3)) +
      "\n"
      "continuation 3 - " +
      ToHex(TBytes(Req3.begin() + 3, Req3.begin() + 5)) +
      "\n"
      "continuation 3 END_HEADERS " +
      ToHex(TBytes(Req3.begin() + 5, Req3.end())) +
      "\n"
      "ping - 0102030405060708\n"
      "window 3 77\n"
      "headers 5 END_HEADERS,PADDED,PRIORITY " +
      ToHex(Req5) +
      "\n"
      "rst 5 8\n"
      "settings ACK -\n"
      "goaway 5 0 627965\n"
      // Server to client.
      "headers 1 END_HEADERS " +
      ToHex(Resp1) +
      "\n"
      "push 1 2 END_HEADERS " +
      ToHex(Promise) +
      "\n"
      "data 1 END_STREAM 6f6b\n"
      "headers 2 END_HEADERS " +
      ToHex(Resp2) +
      "\n"
      "data 2 END_STREAM 637373\n"
      "ping ACK 0102030405060708\n";
  const std::vector<std::string> Hex = Lines(RunPython("hyperframe_peer.py", Job));
  // Has to match the number of frame lines in the job; the limit of 15 in the loop below marks
  // where the client's frames begin and changes with it.
  ASSERT_EQ(Hex.size(), 21u);
  TBytes ToServer, ToClient;
  for (size_t i = 0; i < Hex.size(); ++i) {
    TBytes B = FromHex(Hex[i]);
    (i < 15 ? ToServer : ToClient).insert((i < 15 ? ToServer : ToClient).end(), B.begin(), B.end());
  }
  TBytes Out;
  const std::vector<std::string> ServerLog = ReadWhole(h2frServerRead, ToServer, Out);
  // The priority line precedes "data 1 6" although a DATA frame came first, because the body is
  // reported at END_STREAM. Padding is not counted, the CONTINUATION frames leave no line of their
  // own, and the priority fields inside HEADERS on stream 5 raise no priority event.
  const std::vector<std::string> ExpectServer = {
      "settings 1048576 16384 8192",
      "window 0 1000",
      "headers 1 :method=POST :scheme=https :path=/up :authority=a",
      "priority 3 -2147483647 200",  // the exclusive bit kept
      "data 1 6",
      "response 1 6",
      "headers 3 :method=GET :scheme=https :path=/ :authority=a x-c=3",
      "response 3 0",
      "ping 0102030405060708",
      "window 3 77",
      "headers 5 :method=GET :scheme=https :path=/ :authority=a x-a=1",
      "rst 5 8",
      "settings ack 1048576 16384 8192",
      "goaway 5 0 bye"};
  EXPECT_EQ(ServerLog, ExpectServer);
  const std::vector<std::string> ClientLog = ReadWhole(h2frClientRead, ToClient, Out);
  const std::vector<std::string> ExpectClient = {"headers 1 :status=200",
                                                 "push 2 /a.css",
                                                 "data 1 2",
                                                 "response 1 2",
                                                 "headers 2 :status=200 content-length=3",
                                                 "data 2 3",
                                                 "response 2 3",
                                                 "ping ack 0102030405060708"};
  EXPECT_EQ(ClientLog, ExpectClient);
  ExpectSameAtEverySplit(h2frServerRead, ToServer);
  ExpectSameAtEverySplit(h2frClientRead, ToClient);
}

// ---- Malformed input ------------------------------------------------------------------------

struct BadCase {
  // Printed with each failed check, as all the cases share the same five lines of checks.
  const char* Name;
  // Called with a fresh encoder when the case runs, so no case sees table entries left by another.
  std::function<TBytes(Encoder&)> Bytes;
  Th2ErrorCodes Code;
  Th2ErrorResponse Response;
  // Zero where the error names no stream. The four-byte PRIORITY ends the connection and still
  // names stream 3, so Response and Stream are checked apart.
  int32_t Stream;
  std::string Message;
  Th2FrameRole Role = h2frServerRead;
  // Runs on the new engine before any byte is read, to lower a limit or replace a callback.
  std::function<void(TkztHTTP2_Frame&)> Setup = nullptr;
};

// A whole request on stream 1 by default. EH alone leaves the stream open for a body, and 0 leaves
// the header block itself open, so that the next frame has to be a CONTINUATION.
TBytes Get1(Encoder& C, uint8_t Flags = ES | EH) {
  return F(HEADERS, Flags, 1, C(kGet));
}

// Each case is valid up to the one point it tests, so that no other check can answer first. A
// GOAWAY answer means the connection is over; an RST_STREAM answer ends one stream only and lets
// the rest go on.
TEST(HTTP2Frames, MalformedInputGetsItsAnswer) {
  // The trailing underscore keeps these two apart from the frame types GOAWAY and RST.
  const auto GOAWAY_ = h2errGO_AWAY;
  const auto RST_ = h2errRST_STREAM;
  const std::string Idle = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
  const std::vector<BadCase> Cases = {
      // Sizes.
      {"frame above MaxFrameSize", [](Encoder&) { return F(DATA, 0, 1, Bytes(16385)); },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0, "Frame size greater than MaxFrameSize: 16384"},
      {"PING of 9 bytes", [](Encoder&) { return F(PING, 0, 0, Bytes(9)); }, h2erFRAME_SIZE_ERROR,
       GOAWAY_, 0, "PING FRAME: Frame size must be 8 octets."},
      {"PRIORITY of 4 bytes", [](Encoder&) { return F(PRIORITY, 0, 3, Bytes(4, 0)); },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 3, "Frame Size Error."},
      {"RST_STREAM of 3 bytes",
       [](Encoder& C) {
         // Opens the stream first, so that the size is the one thing wrong with the RST_STREAM and
         // not its idle stream.
         return Cat({Get1(C), F(RST, 0, 1, Bytes(3, 0))});
       },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0, "Frame Size Error."},
      {"SETTINGS of 5 bytes", [](Encoder&) { return F(SETTINGS, 0, 0, Bytes(5, 0)); },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0, "SETTINGS FRAME: Payload must be multiple of 6 octets."},
      {"SETTINGS ACK with a payload", [](Encoder&) { return F(SETTINGS, 1, 0, Setting(4, 1)); },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0,
       "When Settings FRAME has ACK enabled, payload must be empty."},
      {"GOAWAY of 7 bytes", [](Encoder&) { return F(GOAWAY, 0, 0, Bytes(7, 0)); },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0, "Frame Size Error."},
      {"WINDOW_UPDATE of 3 bytes", [](Encoder&) { return F(WINDOW, 0, 0, Bytes(3, 1)); },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0,
       "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."},
      {"WINDOW_UPDATE of 8 bytes",
       [](Encoder&) {
         // Eight octets, although a multiple of four, are refused as well: a frame carries exactly
         // one increment.
         return F(WINDOW, 0, 0, Cat({U32(1), U32(1)}));
       },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0,
       "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."},
      {"PADDED DATA without its pad length",
       [](Encoder& C) {
         // PADDED promises a pad length octet, and an empty payload does not have one.
         return Cat({Get1(C, EH), F(DATA, PAD, 1)});
       },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0, "Frame Size Error."},
      {"PADDED PRIORITY HEADERS shorter than their fields",
       [](Encoder&) { return F(HEADERS, EH | PAD | PRIO, 1, Bytes(5, 0)); }, h2erFRAME_SIZE_ERROR,
       GOAWAY_, 0, "Frame Size Error."},
      {"PUSH_PROMISE shorter than its promised id",
       [](Encoder& C) {
         // A client receives pushes only on a stream it knows, so a response opens stream 1. The
         // promised identifier takes four octets and three are there.
         return Cat({F(HEADERS, EH, 1, C({{":status", "200"}})), F(PUSH, EH, 1, Bytes(3, 0))});
       },
       h2erFRAME_SIZE_ERROR, GOAWAY_, 0, "Frame Size Error.", h2frClientRead},
      // Padding.
      {"DATA pad length equal to the payload",
       [](Encoder& C) {
         // The first octet claims 3 octets of padding and only 2 follow it. A pad length equal to
         // the whole payload length is already too much, as the pad length octet itself is part of
         // that payload.
         return Cat({Get1(C, EH), F(DATA, PAD, 1, {3, 1, 2})});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Padding Length is invalid."},
      {"HEADERS padding over the priority fields",
       [](Encoder& C) {
         // Laid out as pad length, dependency, weight and block. The 4 only holds the place of the
         // pad length until the size is known.
         TBytes P = Cat({{4}, U32(0), {16}, C(kGet)});
         // After the pad length octet size - 1 octets remain, and padding of size - 5 leaves 4 of
         // them for the five octets of priority fields. The pad length is still below the payload
         // length, so comparing those two alone would let it through.
         P[0] = static_cast<uint8_t>(P.size() - 5);
         return F(HEADERS, EH | PAD | PRIO, 1, P);
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Padding Length is invalid."},
      {"HEADERS depending on itself",
       [](Encoder& C) {
         return F(HEADERS, EH | PRIO, 1, Cat({U32(1), {16}, C(kGet)}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Stream cannot depends on itself."},
      {"PRIORITY depending on itself",
       [](Encoder&) {
         // The exclusive bit is set above the number 3. It has to be masked off before the
         // comparison with the frame's own stream, or the dependency would look like another one.
         return F(PRIORITY, 0, 3, Cat({U32(0x80000003), {1}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Stream cannot depends on itself."},
      // Stream identifiers.
      {"DATA on stream 0", [](Encoder&) { return F(DATA, 0, 0, Bytes(1)); }, h2erPROTOCOL_ERROR,
       GOAWAY_, 0, "DATA FRAME: Stream Identifier can not be zero."},
      {"HEADERS on stream 0", [](Encoder& C) { return F(HEADERS, EH, 0, C(kGet)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "HEADER FRAME: Stream Identifier can not be zero."},
      {"PRIORITY on stream 0", [](Encoder&) { return F(PRIORITY, 0, 0, Bytes(5, 0)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PRIORITY FRAME: Stream Identifier can not be zero."},
      {"RST_STREAM on stream 0", [](Encoder&) { return F(RST, 0, 0, U32(0)); }, h2erPROTOCOL_ERROR,
       GOAWAY_, 0, "RST_STREAM FRAME: Stream Identifier can not be zero."},
      {"SETTINGS on a stream", [](Encoder&) { return F(SETTINGS, 0, 1); }, h2erPROTOCOL_ERROR,
       GOAWAY_, 0, "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
      {"PING on a stream", [](Encoder&) { return F(PING, 0, 1, Bytes(8)); }, h2erPROTOCOL_ERROR,
       GOAWAY_, 0, "PING FRAME: Stream Identifier can not be greater than zero."},
      {"GOAWAY on a stream", [](Encoder&) { return F(GOAWAY, 0, 1, Bytes(8, 0)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "GO AWAY: Stream Identifier can not be greater than zero."},
      {"CONTINUATION on stream 0",
       [](Encoder& C) {
         // The block is left open so that a CONTINUATION is due, and its stream number is all that
         // is wrong.
         return Cat({F(HEADERS, 0, 1, C(kGet)), F(CONT, EH, 0)});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "CONTINUATION FRAME: Stream Identifier can not be zero."},
      {"PUSH_PROMISE sent to a server",
       [](Encoder& C) {
         return Cat({Get1(C, EH), F(PUSH, EH, 1, Cat({U32(2), C(kGet)}))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PUSH PROMISE FRAME: a client cannot push streams."},
      {"HEADERS opening an even stream", [](Encoder& C) { return F(HEADERS, EH | ES, 2, C(kGet)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Received Stream Identifier is Even."},
      {"HEADERS opening a stream below the last",
       [](Encoder& C) {
         // Both numbers are odd and so fit a client; what is refused is going back from 5 to 3.
         return Cat({F(HEADERS, EH | ES, 5, C(kGet)), F(HEADERS, EH | ES, 3, C(kGet))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "StreamIdentifier is lower than LAST Stream Received."},
      {"first response above stream 100",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 101, C({{":status", "200"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "StreamIdentifier is Unexpected.", h2frClientRead},
      // Header blocks.
      {"DATA inside an open header block",
       [](Encoder& C) {
         // The same stream does not help: between HEADERS and the frame with END_HEADERS no other
         // type may come, or the block could not be put together.
         return Cat({Get1(C, 0), F(DATA, 0, 1, Bytes(1))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
      {"HEADERS inside an open header block",
       [](Encoder& C) {
         return Cat({Get1(C, 0), F(HEADERS, EH, 3, C(kGet))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
      {"CONTINUATION on another stream",
       [](Encoder& C) {
         // The frame is empty and would close the block, but stream 3 may not finish a block
         // opened on stream 1.
         return Cat({Get1(C, 0), F(CONT, EH, 3)});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "CONTINUATION FRAME: Stream Identifier differs from the open header block."},
      {"CONTINUATION after a finished block",
       [](Encoder& C) {
         return Cat({Get1(C, EH), F(CONT, EH, 1)});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
      {"CONTINUATION as the first frame", [](Encoder&) { return F(CONT, EH, 1); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
      {"CONTINUATION after an ignored unknown frame",
       [](Encoder& C) {
         // The skipped frame must leave the state alone: after it the last block is still
         // finished, and a CONTINUATION is as wrong as before.
         return Cat({Get1(C, EH), F(0x0B, 0, 0), F(CONT, EH, 1)});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
      {"unknown type as the first frame", [](Encoder&) { return F(0x0A, 0, 0); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "UNKNOWN frame must be preceded by Frame with no EndHeaders."},
      {"unknown type inside an open header block",
       [](Encoder& C) {
         // The counterpart of the accepted unknown type: it may be skipped between frames but not
         // inside a header block.
         return Cat({Get1(C, 0), F(0x0A, 0, 1)});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "UNKNOWN frame must be preceded by Frame with no EndHeaders."},
      {"CONTINUATION flood",
       [](Encoder& C) {
         TBytes B = Get1(C, 0);
         // The added frames are empty, so the block stays at the few bytes of the first one and
         // never reaches the limit of 1000 by its content. The number of frames has to weigh in
         // too: their headers alone come to 200 * 9 = 1800 bytes.
         for (int i = 0; i < 200; ++i) B = Cat({B, F(CONT, 0, 1)});
         return B;
       },
       h2erENHANCE_YOUR_CALM, GOAWAY_, 0,
       "HEADER FRAME: header block larger than MaxHeaderBlockSize.", h2frServerRead,
       [](TkztHTTP2_Frame& E) { E.MaxHeaderBlockSize = 1000; }},
      {"undecodable header block", [](Encoder&) { return F(HEADERS, EH, 1, {0xFF}); },
       h2erCOMPRESSION_ERROR, GOAWAY_, 0, "HPACK: header block ends inside a representation."},
      // Header fields.
      {"upper-case name",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1, C(With(kGet, {{"Content-Type", "a"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "HEADER name cannot contain UPPERCASE letters."},
      {"connection header",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1, C(With(kGet, {{"connection", "close"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "CONNECTION HEADER fields are not allowed."},
      {"te other than trailers",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1, C(With(kGet, {{"te", "gzip"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "TE HEADER must not contain any value other than \"trailers\"."},
      {"line feed in a value",
       [](Encoder& C) {
         // HPACK carries any octet, so the line break arrives intact. Let through, the value would
         // read as a second field, x-b, wherever the headers are handled as lines of text.
         return F(HEADERS, EH | ES, 1, C(With(kGet, {{"x-a", "1\r\nx-b: 2"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "HEADER field contains a character that is not allowed."},
      {"NUL in a value",
       [](Encoder& C) {
         // The explicit length keeps the NUL; built from the literal alone the string would end
         // before it.
         return F(HEADERS, EH | ES, 1, C(With(kGet, {{"x-a", std::string("1\0", 2)}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "HEADER field contains a character that is not allowed."},
      {"\"=\" in a name",
       [](Encoder& C) {
         // The engine keeps fields as name=value lines. With "=" in the name, x=a with value 1
         // would read back as x with value a=1.
         return F(HEADERS, EH | ES, 1, C(With(kGet, {{"x=a", "1"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "HEADER field contains a character that is not allowed."},
      {"pseudo-header after a regular one",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1, C({{":method", "GET"}, {"x-a", "1"}, {":path", "/"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
      {"request without :authority",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1,
                  C({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER :authority not found."},
      {"lower-case method",
       [](Encoder& C) {
         return F(
             HEADERS, EH | ES, 1,
             C({{":method", "get"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER :method value \"get\" is invalid."},
      {"empty :path",
       [](Encoder& C) {
         return F(
             HEADERS, EH | ES, 1,
             C({{":method", "GET"}, {":scheme", "https"}, {":path", ""}, {":authority", "a"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER :path value \"\" is invalid."},
      {"duplicated pseudo-header",
       [](Encoder& C) {
         // The extra :path is the base and so comes first, which keeps all five pseudo-headers
         // ahead of regular fields. The duplicate is then the one thing wrong.
         return F(
             HEADERS, EH | ES, 1,
             C(With(
                 {{":path", "/"}},
                 {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER field cannot be duplicated."},
      {"unknown pseudo-header",
       [](Encoder& C) {
         return F(
             HEADERS, EH | ES, 1,
             C(With(
                 {{":foo", "1"}},
                 {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}})));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER field is Unknown."},
      {"response without :status",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1, C({{"server", "x"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER :status not found.", h2frClientRead},
      {"response with a request pseudo-header",
       [](Encoder& C) {
         return F(HEADERS, EH | ES, 1, C({{":status", "200"}, {":path", "/"}}));
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "PSEUDO-HEADER field is Unknown.", h2frClientRead},
      {"second HEADERS on an open stream",
       [](Encoder& C) {
         return Cat({Get1(C, EH), Get1(C)});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "HEADER Frame cannot be received after receive EndHeaders = True."},
      {"content-length above the body",
       [](Encoder& C) {
         // The sum can be judged only when the body ends, so the last DATA frame carries
         // END_STREAM: 5 announced, 4 received.
         return Cat({F(HEADERS, EH, 1, C(With(kPost, {{"content-length", "5"}}))),
                     F(DATA, ES, 1, Bytes(4))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "CONTENT-LENGTH is not equal the DATA frame payload length"},
      {"content-length read as 64 bits",
       [](Encoder& C) {
         // 4294967301 is 2^32 + 5. Cut to 32 bits it would be 5 and match the five-byte body, so
         // the error shows that the whole number is compared.
         return Cat({F(HEADERS, EH, 1, C(With(kPost, {{"content-length", "4294967301"}}))),
                     F(DATA, ES, 1, Bytes(5))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "CONTENT-LENGTH is not equal the DATA frame payload length"},
      // Settings values.
      {"ENABLE_PUSH 2", [](Encoder&) { return F(SETTINGS, 0, 0, Setting(2, 2)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Invalid value Enable Push"},
      {"ENABLE_PUSH 0x100", [](Encoder&) { return F(SETTINGS, 0, 0, Setting(2, 0x100)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Invalid value Enable Push"},
      {"INITIAL_WINDOW_SIZE 2^31",
       [](Encoder&) { return F(SETTINGS, 0, 0, Setting(4, 0x80000000u)); }, h2erFLOW_CONTROL_ERROR,
       GOAWAY_, 0, "Invalid Initial Window Size"},
      {"INITIAL_WINDOW_SIZE 2^32-1",
       [](Encoder&) { return F(SETTINGS, 0, 0, Setting(4, 0xFFFFFFFFu)); }, h2erFLOW_CONTROL_ERROR,
       GOAWAY_, 0, "Invalid Initial Window Size"},
      {"MAX_FRAME_SIZE 16383", [](Encoder&) { return F(SETTINGS, 0, 0, Setting(5, 16383)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Invalid Max Frame Size"},
      {"MAX_FRAME_SIZE 2^24", [](Encoder&) { return F(SETTINGS, 0, 0, Setting(5, 16777216)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "Invalid Max Frame Size"},
      {"WINDOW_UPDATE of 0", [](Encoder&) { return F(WINDOW, 0, 0, U32(0)); }, h2erPROTOCOL_ERROR,
       GOAWAY_, 0, "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
      {"WINDOW_UPDATE of 0 behind the reserved bit",
       [](Encoder&) { return F(WINDOW, 0, 0, U32(0x80000000u)); }, h2erPROTOCOL_ERROR, GOAWAY_, 0,
       "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
      // Stream states.
      {"DATA on an idle stream", [](Encoder&) { return F(DATA, 0, 1, Bytes(1)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, Idle},
      {"WINDOW_UPDATE on an idle stream", [](Encoder&) { return F(WINDOW, 0, 1, U32(1)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, Idle},
      {"RST_STREAM on an idle stream", [](Encoder&) { return F(RST, 0, 1, U32(8)); },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, Idle},
      {"DATA after the request ended",
       [](Encoder& C) {
         // The request ended with its HEADERS, so the peer's side of stream 1 is closed. The error
         // stays with that stream.
         return Cat({Get1(C), F(DATA, 0, 1, Bytes(1))});
       },
       h2erSTREAM_CLOSED, RST_, 1,
       "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
      {"DATA on a reset stream",
       [](Encoder& C) {
         // DATA may still be under way when a stream is reset, so the answer is for the stream
         // alone. HEADERS in the same place, the next case, end the connection.
         return Cat({Get1(C, EH), F(RST, 0, 1, U32(8)), F(DATA, 0, 1, Bytes(1))});
       },
       h2erSTREAM_CLOSED, RST_, 1, "DATA FRAME: Stream Identifier already closed."},
      {"HEADERS on a reset stream",
       [](Encoder& C) {
         return Cat({Get1(C, EH), F(RST, 0, 1, U32(8)), Get1(C)});
       },
       h2erSTREAM_CLOSED, GOAWAY_, 0, "Half Closed Remote Stream only accepts PRIORITY Frames."},
      {"DATA on the stream recorded as closed",
       [](Encoder& C) {
         // Stream 3 never appeared on the wire; Setup recorded it as closed. Unlike DATA after an
         // RST_STREAM, this ends the connection.
         return Cat({Get1(C, EH), F(DATA, 0, 3, Bytes(1))});
       },
       h2erPROTOCOL_ERROR, GOAWAY_, 0, "DATA FRAME: Stream Identifier already closed.",
       h2frServerRead, [](TkztHTTP2_Frame& E) { E.AddClosedStream(3); }},
      {"request past MaxConcurrentStreams",
       [](Encoder& C) {
         // Stream 1 is still open and fills the single place. REFUSED_STREAM goes to stream 3
         // alone, and stream 1 is not touched.
         return Cat({Get1(C, EH), F(HEADERS, EH, 3, C(kGet))});
       },
       h2erREFUSED_STREAM, RST_, 3, "CONCURRENT STREAM limit has been exceeded.", h2frServerRead,
       [](TkztHTTP2_Frame& E) { E.MaxConcurrentStreams = 1; }},
      // Flow control and memory.
      {"DATA beyond the stream window",
       [](Encoder& C) {
         // One byte more than the window of 100.
         return Cat({Get1(C, EH), F(DATA, 0, 1, Bytes(101))});
       },
       h2erFLOW_CONTROL_ERROR, RST_, 1, "DATA FRAME: stream flow-control window exceeded.",
       h2frServerRead, [](TkztHTTP2_Frame& E) { E.ReadInitialWindowSize = 100; }},
      {"DATA beyond the connection window",
       [](Encoder& C) {
         TBytes B = Get1(C, EH);
         // Three frames make 49152 bytes, which the connection window of 65535 still holds; the
         // fourth makes 65536, one too many. The fifth is a reserve.
         for (int i = 0; i < 5; ++i) B = Cat({B, F(DATA, 0, 1, Bytes(16384))});
         return B;
       },
       h2erFLOW_CONTROL_ERROR, GOAWAY_, 0, "DATA FRAME: connection flow-control window exceeded.",
       h2frServerRead,
       [](TkztHTTP2_Frame& E) {
         // The stream's window is moved out of the way, since at its usual size it would be
         // exhausted at the same frame and might answer first.
         E.ReadInitialWindowSize = 1 << 20;
         E.OnWriteBytes = nullptr;  // nothing is ever granted
       }},
      {"PRIORITY on endless idle streams",
       [](Encoder&) {
         TBytes B;
         // Fifteen different streams, 1 to 29, against a limit of 10. PRIORITY is legal on an idle
         // stream, so the number of them is all that is refused.
         for (uint32_t Id = 1; Id < 30; Id += 2) B = Cat({B, F(PRIORITY, 0, Id, Bytes(5, 0))});
         return B;
       },
       h2erENHANCE_YOUR_CALM, GOAWAY_, 0, "PRIORITY FRAME: too many idle streams.", h2frServerRead,
       [](TkztHTTP2_Frame& E) { E.MaxIdleStreams = 10; }},
      {"request bodies past MaxBufferedBodySize",
       [](Encoder& C) {
         // The limit covers all streams together: 600 and 600 are each below 1000, their sum is
         // not. Neither body has ended, so both are still held.
         return Cat({F(HEADERS, EH, 1, C(kPost)), F(DATA, 0, 1, Bytes(600)),
                     F(HEADERS, EH, 3, C(kPost)), F(DATA, 0, 3, Bytes(600))});
       },
       h2erENHANCE_YOUR_CALM, GOAWAY_, 0,
       "DATA FRAME: buffered request bodies exceed MaxBufferedBodySize.", h2frServerRead,
       [](TkztHTTP2_Frame& E) { E.MaxBufferedBodySize = 1000; }},
  };
  // New Reader and Encoder for each case, because an error may leave an engine unusable and the
  // header tables have to start level. The checks are not fatal, so one bad case does not hide
  // those after it.
  for (const BadCase& C : Cases) {
    Reader R(C.Role);
    if (C.Setup) C.Setup(R.E);
    Encoder Enc;
    const Failure X = Feed(R.E, C.Bytes(Enc));
    EXPECT_TRUE(X.Raised) << C.Name;
    EXPECT_EQ(X.Code, C.Code) << C.Name;
    EXPECT_EQ(X.Response, C.Response) << C.Name;
    EXPECT_EQ(X.Stream, C.Stream) << C.Name;
    EXPECT_EQ(X.Message, C.Message) << C.Name;
  }
}

// The whole log is compared, so a frame that has to be ignored must also leave no line behind.
TEST(HTTP2Frames, AcceptedEdgeInput) {
  // Each sequence is valid and must pass without an error.
  struct Good {
    const char* Name;
    std::function<TBytes(Encoder&)> Bytes;
    std::vector<std::string> Log;
    Th2FrameRole Role = h2frServerRead;
  };
  const std::vector<Good> Cases = {
      {"unknown type after a finished frame",
       [](Encoder&) {
         // All flags are set and the payload has 20 bytes. That the PING is read correctly
         // afterwards shows the unknown frame was skipped by its full length.
         return Cat({F(SETTINGS, 0, 0), F(0x0A, 0xFF, 7, Bytes(20)), F(PING, 0, 0, Bytes(8, 0))});
       },
       {"settings 65535 16384 4096", "ping 0000000000000000"}},
      {"reserved bit of the stream identifier",
       [](Encoder& C) { return F(HEADERS, EH | ES, 0x80000001u, C(kGet)); },
       {"headers 1 :method=GET :scheme=https :path=/ :authority=a", "response 1 0"}},
      {"DATA on a lower stream interleaved with a newer one",
       [](Encoder& C) {
         // Stream 3 is the newest when the DATA for stream 1 comes, so the engine has to find the
         // stream by its number and not take the last one opened.
         return Cat({F(HEADERS, EH, 1, C(kPost)), F(HEADERS, EH, 3, C(kPost)),
                     F(DATA, ES, 1, Bytes(2)), F(DATA, ES, 3, Bytes(3))});
       },
       {"headers 1 :method=POST :scheme=https :path=/up :authority=a",
        "headers 3 :method=POST :scheme=https :path=/up :authority=a", "data 1 2", "response 1 2",
        "data 3 3", "response 3 3"}},
      {"padding and priority stripped before the block is joined",
       [](Encoder& C) {
         const TBytes B = C(kGet);
         // Pad length 3, dependency 0, weight 9, the first two octets of the block, then three of
         // padding. If any of these extra octets got into the joined block, the HPACK decoder
         // would read them as fields.
         const TBytes First = Cat({{3}, U32(0), {9}, TBytes(B.begin(), B.begin() + 2), {0, 0, 0}});
         // END_STREAM stands on the HEADERS frame but takes effect only once the CONTINUATION has
         // completed the block: the headers line comes before the response.
         return Cat({F(HEADERS, PAD | PRIO | ES, 1, First),
                     F(CONT, EH, 1, TBytes(B.begin() + 2, B.end()))});
       },
       {"headers 1 :method=GET :scheme=https :path=/ :authority=a", "response 1 0"}},
      {"WINDOW_UPDATE and PRIORITY on a finished request",
       [](Encoder& C) {
         return Cat({Get1(C), F(WINDOW, 0, 1, U32(5)), F(PRIORITY, 0, 1, Bytes(5, 0))});
       },
       {"headers 1 :method=GET :scheme=https :path=/ :authority=a", "response 1 0", "window 1 5",
        "priority 1 0 0"}},
      {"late WINDOW_UPDATE and RST_STREAM on a closed stream",
       [](Encoder& C) {
         // WINDOW_UPDATE and the second RST_STREAM can cross our view of a closed stream and are
         // dropped without an event. PRIORITY is allowed in any state and is still reported.
         return Cat({Get1(C, EH), F(RST, 0, 1, U32(8)), F(WINDOW, 0, 1, U32(5)),
                     F(RST, 0, 1, U32(8)), F(PRIORITY, 0, 1, Bytes(5, 0))});
       },
       {"headers 1 :method=GET :scheme=https :path=/ :authority=a", "rst 1 8", "priority 1 0 0"}},
      {"HEADERS on a stream announced by PRIORITY",
       [](Encoder& C) {
         // A PRIORITY frame must not count as the last stream received, or the HEADERS that open
         // stream 5 would come too late.
         return Cat({F(PRIORITY, 0, 5, Bytes(5, 0)), F(HEADERS, EH | ES, 5, C(kGet))});
       },
       {"priority 5 0 0", "headers 5 :method=GET :scheme=https :path=/ :authority=a",
        "response 5 0"}},
      {"content-length equal to the body",
       [](Encoder& C) {
         // Blanks around the number are ignored when it is compared with 1 + 3 bytes, but the
         // reported line keeps them.
         return Cat({F(HEADERS, EH, 1, C(With(kPost, {{"content-length", " 4 "}}))),
                     F(DATA, 0, 1, Bytes(1)), F(DATA, ES, 1, Bytes(3))});
       },
       {"headers 1 :method=POST :scheme=https :path=/up :authority=a content-length= 4 ",
        "data 1 4", "response 1 4"}},
      {"responses in any order, updates and resets before a response",
       [](Encoder& C) {
         // A client has sent its requests through another engine, so the reader has not seen
         // streams 1 and 5 before. What would be an error on an idle stream at a server has to
         // pass here. Stream 1 has not ended, hence no response line for it.
         return Cat({F(WINDOW, 0, 1, U32(100)), F(HEADERS, EH | ES, 3, C({{":status", "200"}})),
                     F(HEADERS, EH, 1, C({{":status", "204"}})), F(RST, 0, 5, U32(7))});
       },
       {"window 1 100", "headers 3 :status=200", "response 3 0", "headers 1 :status=204",
        "rst 5 7"},
       h2frClientRead},
  };
  for (const Good& G : Cases) {
    Reader R(G.Role);
    Encoder Enc;
    const Failure X = Feed(R.E, G.Bytes(Enc));
    EXPECT_FALSE(X.Raised) << G.Name << ": " << X.Message;
    EXPECT_EQ(R.Log, G.Log) << G.Name;
  }
}

// A value is checked eight bytes at a time: a NUL, CR or LF is found at any
// place of the word or of the tail, and bytes next to them in value (VT, FF,
// SO, DEL, high bytes) pass.
TEST(HTTP2Frames, ValueBytesAreCheckedAtEveryPlace) {
  // The length is given because the string begins with a NUL.
  const std::string Refused("\0\r\n", 3);
  // Neighbours of the refused octets, and with 0x80, 0x8a and 0x8d the same three with the top bit
  // set. A test on whole words that lets a carry or a high bit slip would mistake these for NUL,
  // LF or CR.
  const std::string Allowed("\x01\x0b\x0c\x0e\x7f\x80\x8a\x8d\xff", 9);
  // Lengths up to 19 give zero, one and two full words with every length of tail, so each place of
  // a word and of a tail is reached.
  for (size_t Length = 1; Length <= 19; ++Length)
    for (size_t At = 0; At < Length; ++At) {
      for (const char C : Refused) {
        std::string Value(Length, 'v');
        Value[At] = C;
        Reader R;
        Encoder Enc;
        const Failure X = Feed(R.E, F(HEADERS, EH | ES, 1, Enc(With(kGet, {{"x-a", Value}}))));
        EXPECT_TRUE(X.Raised) << "byte " << int(C) << " at " << At << " of " << Length;
        EXPECT_EQ(X.Message, "HEADER field contains a character that is not allowed.");
      }
      std::string Value(Length, 'v');
      // Starts at another octet for each At, so the allowed ones move through all the places: with
      // At 8 the value begins 0xff, 0x01, 0x0b.
      for (size_t i = 0; i < Length; ++i) Value[i] = Allowed[(At + i) % Allowed.size()];
      Reader R;
      Encoder Enc;
      const Failure X = Feed(R.E, F(HEADERS, EH | ES, 1, Enc(With(kGet, {{"x-a", Value}}))));
      EXPECT_FALSE(X.Raised) << "from " << At << " of " << Length << ": " << X.Message;
    }
}

TEST(HTTP2Frames, SettingsCarryOnlyWhatTheyName) {
  Reader R;
  ASSERT_FALSE(Feed(R.E, F(SETTINGS, 0, 0, Cat({Setting(1, 100), Setting(3, 100)}))).Raised);
  // Identifiers 7 and 0x400 are none that HTTP/2 or this engine's other tests use; they have to be
  // skipped without harm to the setting in front of them.
  ASSERT_FALSE(
      Feed(R.E, F(SETTINGS, 0, 0, Cat({Setting(4, 65536), Setting(7, 1), Setting(0x400, 9)})))
          .Raised);
  // A reference into the engine, so the checks further down see the values of later frames without
  // asking again.
  auto& S = R.E.Frame_Settings();
  EXPECT_EQ(S.HeaderTableSize, 100);
  EXPECT_EQ(S.MaxConcurrentStreams, 100);
  EXPECT_EQ(S.InitialWindowSize, 65536);
  // No frame has named it yet, so it keeps its starting value.
  EXPECT_EQ(S.MaxFrameSize, 16384);
  // 16777215, or 2^24 - 1, is the highest valid size and must pass even though the next entry
  // replaces it.
  ASSERT_FALSE(
      Feed(R.E, F(SETTINGS, 0, 0, Cat({Setting(5, 16777215), Setting(5, 20000), Setting(8, 5)})))
          .Raised);
  EXPECT_EQ(S.MaxFrameSize, 20000);  // the last of a repeated setting wins
  // The frame carried 5, so a value other than zero and one reads as true here and is not an
  // error.
  EXPECT_TRUE(S.EnableConnectProtocol);
  EXPECT_EQ(S.HeaderTableSize, 100);
  // An ACK changes nothing.
  ASSERT_FALSE(Feed(R.E, F(SETTINGS, 1, 0)).Raised);
  EXPECT_EQ(S.InitialWindowSize, 65536);
}

TEST(HTTP2Frames, HeaderAccessors) {
  TkztHTTP2_HPACK H;
  TkztHTTP2_Frame_Headers F(&H, nullptr, h2frClientRead);
  // A status that is no number must give 0, the charset is found whatever the case of its name and
  // loses its quotes, and 5000000000 does not fit in 32 bits.
  for (const char* L : {":status=abc", "content-type=text/html; Charset=\"utf-8\"",
                        "content-length=5000000000", "location=/next"})
    F.Headers.Add(L);
  EXPECT_EQ(F.GetStatus(), 0);
  EXPECT_EQ(F.GetCharset(), "utf-8");
  EXPECT_EQ(F.GetContentLength(), 5000000000);
  EXPECT_EQ(F.GetLocation(), "/next");
  TkztHTTP2_Frame_PushPromise P(&H, nullptr, h2frClientRead);
  // Method names are case-sensitive, so "get" is not GET and gives h2meHead.
  P.Headers.Add(":method=get");
  P.Headers.Add(":path=/a.css");
  EXPECT_EQ(P.GetMethod(), h2meHead);
  EXPECT_EQ(P.GetURL(), "/a.css");
  P.Headers.Clear();
  P.Headers.Add(":method=DELETE");
  EXPECT_EQ(P.GetMethod(), h2meDelete);
}

// An answer's field names are lower-cased eight bytes at a time: every byte
// value at every place of names of 1 to 19 bytes, capitals lowered, every
// other byte (non-ASCII ones included) kept; values lose CR, LF and NUL
// wherever they are, and the blanks that uncovers.
TEST(HTTP2Frames, AnswerFieldsAreLoweredAndCleanedAtEveryPlace) {
  TkztHTTP2_HPACK H;
  TkztHTTP2_Frame_Headers F(&H, nullptr, h2frServerWrite);
  // Starts at 1, so a NUL in a name is not part of this test.
  for (int Byte = 1; Byte < 256; ++Byte)
    for (size_t Length = 1; Length <= 19; ++Length)
      for (size_t At = 0; At < Length; ++At) {
        // The other places hold capitals, so a step that lowers only part of a word fails as well.
        std::string Name(Length, 'N');
        Name[At] = static_cast<char>(Byte);
        std::string Expected(Length, 'n');
        // Only A to Z move by 32, as 65 becomes 97. 0xC1, which is "A" with the top bit set, has
        // to stay as it is.
        Expected[At] =
            Byte >= 'A' && Byte <= 'Z' ? static_cast<char>(Byte + 32) : static_cast<char>(Byte);
        F.Clear();
        F.AddField(Name, "v");
        ASSERT_EQ(F.Field(0).Name, Expected) << "byte " << Byte << " at " << At << " of " << Length;
      }
  for (size_t Length = 1; Length <= 19; ++Length)
    for (size_t At = 0; At < Length; ++At)
      for (const char C : std::string("\0\r\n", 3)) {
        // For length 3, place 1 and CR, the field goes in as blank, v, CR, v, blank and must come
        // out as "vv".
        std::string Value(Length, 'v');
        Value[At] = C;
        std::string Expected = Value;
        Expected.erase(At, 1);
        F.Clear();
        F.AddField("x", " " + Value + " ");
        EXPECT_EQ(F.Field(0).Value, Expected) << int(C) << " at " << At << " of " << Length;
      }
  F.Clear();
  // Taking out the line break leaves "a " with a blank at its end. That the result is "a" shows
  // the blanks are trimmed after the removal, not before.
  F.AddField("x", "a \r\n\0");
  EXPECT_EQ(F.Field(0).Value, "a");
}

// ---- Reading mechanics ----------------------------------------------------------------------

TEST(HTTP2Engine, FramesSplitAcrossCallsAndEmptyPayloads) {
  Reader R;
  Encoder C;
  const TBytes H = F(HEADERS, EH | ES, 1, C(kGet));
  // Five of the nine header octets, so not even the length can be relied on yet and the engine
  // waits for the rest of the header.
  ASSERT_FALSE(Feed(R.E, TBytes(H.begin(), H.begin() + 5)).Raised);
  EXPECT_EQ(R.E.GetReadState(), h2rsHeaderWait);
  // Makes twelve octets: the header is complete and three octets of its payload are there, which
  // moves the wait to the payload.
  ASSERT_FALSE(Feed(R.E, TBytes(H.begin() + 5, H.begin() + 12)).Raised);
  EXPECT_EQ(R.E.GetReadState(), h2rsPayloadWait);
  ASSERT_FALSE(Feed(R.E, TBytes(H.begin() + 12, H.end())).Raised);
  EXPECT_EQ(R.Log.size(), 2u);  // headers and the response, once
  // A zero-length frame is handled in the call that brings its header.
  ASSERT_FALSE(Feed(R.E, F(SETTINGS, 1, 0)).Raised);
  EXPECT_EQ(R.Log.back(), "settings ack 65535 16384 4096");
  // Back at the start of a frame, with nothing kept over.
  EXPECT_EQ(R.E.GetReadState(), h2rsHeader);
  EXPECT_EQ(R.E.GetBufferedBytes(), 0u);
}

TEST(HTTP2Engine, ReadingGoesOnAfterAStreamError) {
  Reader R;
  // One place only, so stream 3 is refused while the body of stream 1 is outstanding.
  R.E.MaxConcurrentStreams = 1;
  // The answer to each request goes out as soon as it is complete.
  auto Log = R.E.OnReadStreamResponse;
  R.E.OnReadStreamResponse = [&](TkztHTTP2_Frame* E, TkztHTTP2_StreamResponse& S) {
    Log(E, S);
    // Ending our side frees the place as soon as a request is complete. Without it stream 5 would
    // be refused just like stream 3.
    E->DoStreamEndSent(S.StreamIdentifier);
  };
  Encoder C;
  // Stream 3 is refused; its block still enters the decoder's table, which
  // the block of stream 5 then refers to.
  const TBytes B =
      Cat({F(HEADERS, EH, 1, C(kPost)), F(HEADERS, EH | ES, 3, C(With(kGet, {{"x-k", "v"}}))),
           F(DATA, ES, 1, Bytes(3)), F(HEADERS, EH | ES, 5, C(With(kGet, {{"x-k", "v"}})))});
  // The exception leaves ReadBytes at the second of four frames; the other two stay in the
  // engine's buffer.
  Failure X = Feed(R.E, B);
  ASSERT_TRUE(X.Raised);
  EXPECT_EQ(X.Code, h2erREFUSED_STREAM);
  EXPECT_EQ(X.Response, h2errRST_STREAM);
  EXPECT_EQ(X.Stream, 3);
  // Brings no new bytes and lets the engine read what it still holds.
  X = Feed(R.E, {});
  ASSERT_FALSE(X.Raised) << X.Message;
  // Guards the iterator arithmetic in the next statement.
  ASSERT_GE(R.Log.size(), 4u);
  const std::vector<std::string> Tail(R.Log.end() - 4, R.Log.end());
  EXPECT_EQ(Tail,
            (std::vector<std::string>{
                "data 1 3", "response 1 3",
                "headers 5 :method=GET :scheme=https :path=/ :authority=a x-k=v", "response 5 0"}));
  // Frames on the refused stream are for a closed stream.
  X = Feed(R.E, F(DATA, 0, 3, Bytes(1)));
  EXPECT_EQ(X.Code, h2erSTREAM_CLOSED);
  EXPECT_EQ(X.Response, h2errRST_STREAM);
}

TEST(HTTP2Engine, RequestBodyDelivery) {
  // The three body frames have 1, 2 and 3 bytes, so the logged sizes tell fragments and totals
  // apart. Buffered, the body is reported once with 6; fragmented only, the data event holds just
  // the last 3 and no response follows; with both, all of it appears.
  struct Case {
    Th2FragmentedData Mode;
    std::vector<std::string> Log;
  } Cases[] = {
      {h2fdOnlyBuffer, {"data 1 6", "response 1 6"}},
      {h2fdOnlyFragmented, {"fragment 1 1", "fragment 1 2", "fragment 1 3", "data 1 3"}},
      {h2fdAll, {"fragment 1 1", "fragment 1 2", "fragment 1 3", "data 1 6", "response 1 6"}},
  };
  for (const Case& K : Cases) {
    Reader R;
    R.E.FragmentedData = K.Mode;
    Encoder C;
    ASSERT_FALSE(Feed(R.E, Cat({F(HEADERS, EH, 1, C(kPost)), F(DATA, 0, 1, Bytes(1)),
                                F(DATA, 0, 1, Bytes(2)), F(DATA, ES, 1, Bytes(3))}))
                     .Raised);
    // Leaves out the headers line, which is the same in all three modes.
    const std::vector<std::string> Tail(R.Log.begin() + 1, R.Log.end());
    EXPECT_EQ(Tail, K.Log) << K.Mode;
  }
  // A POST without END_STREAM asks for a post stream, which then takes the body.
  Reader R;
  TMemoryStream Post;
  std::vector<std::string> Asked, Done;
  // The handler supplies the stream through its reference parameter, and the engine then writes
  // the body into it. Post stays with the test, which reads it after the last frame.
  R.E.OnReadCreatePostStream = [&](TkztHTTP2_Frame*, const TStrings& H, TStream*& S) {
    Asked.push_back(H.Values(":method"));
    S = &Post;
  };
  R.E.OnReadDonePostStream = [&](TkztHTTP2_Frame*, const TStrings& H, TStream* S) {
    Done.push_back(H.Values(":path") + " " + std::to_string(S->GetSize()));
  };
  Encoder C;
  Fields Put = kPost;
  // The first entry is the method. A PUT with a body must not ask for a stream, so Asked ends up
  // with POST alone.
  Put[0].second = "PUT";
  ASSERT_FALSE(Feed(R.E, Cat({F(HEADERS, EH, 1, C(Put)), F(DATA, ES, 1, Bytes(2)),
                              F(HEADERS, EH, 3, C(kPost)), F(DATA, 0, 3, Bytes(4, 'a')),
                              F(DATA, ES, 3, Bytes(5, 'b'))}))
                   .Raised);
  EXPECT_EQ(Asked, std::vector<std::string>{"POST"});
  EXPECT_EQ(Done, std::vector<std::string>{"/up 9"});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Post.Memory()), 9), "aaaabbbbb");
  // Both bodies have ended, and the one of the POST went to the stream, so no bytes may be counted
  // as buffered any more.
  EXPECT_EQ(R.E.Streams().BufferedBodyBytes, 0);
}

// The engine reads each request's HEADERS into the frame object (and the
// line strings) of a request already raised: every request must see its own
// lines and no more, whatever came before it on the connection.
TEST(HTTP2Engine, EachRequestSeesOnlyItsOwnLines) {
  // Eight lines with long values against four short ones in Short. A line object used again
  // without being cut to its new length, or a list that is not shortened, would leave pieces of
  // Long in the next request.
  const Fields Long = With(kGet, {{"user-agent", std::string(120, 'u')},
                                  {"accept-language", "en-GB,en;q=0.9,fr;q=0.8"},
                                  {"x-trace", std::string(40, 't')},
                                  {"cookie", "a=1"}});
  const Fields Short = {
      {":method", "GET"}, {":path", "/s"}, {":scheme", "http"}, {":authority", "b"}};
  const Fields Other = With(kGet, {{"accept", "*/*"}});
  // The expected text in the form the callback below builds, with "|" after each line so that a
  // missing or surplus line changes it.
  auto Lines = [](const Fields& L) {
    std::string S;
    for (const auto& [N, V] : L) S += N + "=" + V + "|";
    return S;
  };
  struct Step {
    uint32_t Stream;
    const Fields* Request;
    bool Continued;  // the block split over HEADERS and CONTINUATION
  };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
  } Cases[] = {
      {"long, then shorter", {{1, &Long, false}, {3, &Short, false}, {5, &Other, false}}},
      {"short, then longer", {{1, &Short, false}, {3, &Long, false}, {5, &Short, false}}},
      {"blocks with continuation", {{1, &Long, true}, {3, &Short, true}, {5, &Long, false}}},
  };
  for (const Case& K : Cases) {
    Reader R;
    std::vector<std::string> Seen;
    // Takes the place of the Reader's own callback, so these responses go to Seen and not to the
    // log.
    R.E.OnReadStreamResponse = [&](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse& S) {
      std::string L;
      for (const std::string& Line : S.GetHeaders()) L += Line + "|";
      Seen.push_back(std::to_string(S.StreamIdentifier) + " " + L);
    };
    Encoder C;
    std::vector<std::string> Expected;
    for (const Step& St : K.Steps) {
      const TBytes Block = C(*St.Request);
      if (St.Continued) {
        // Half the block's bytes, which may fall inside a field; the joined block has to decode
        // the same.
        const size_t Half = Block.size() / 2;
        ASSERT_FALSE(
            Feed(R.E, Cat({F(HEADERS, ES, St.Stream, TBytes(Block.begin(), Block.begin() + Half)),
                           F(CONT, EH, St.Stream, TBytes(Block.begin() + Half, Block.end()))}))
                .Raised)
            << K.Name;
      } else {
        ASSERT_FALSE(Feed(R.E, F(HEADERS, ES | EH, St.Stream, Block)).Raised) << K.Name;
      }
      Expected.push_back(std::to_string(St.Stream) + " " + Lines(*St.Request));
      // Each answer ends its stream before the next request (the object is free again).
      R.E.DoStreamEndSent(static_cast<int32_t>(St.Stream));
    }
    EXPECT_EQ(Seen, Expected) << K.Name;
  }
  // A request still receiving its body keeps its own lines while others are
  // read and raised meanwhile.
  Reader R;
  std::vector<std::string> Seen;
  R.E.OnReadStreamResponse = [&](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse& S) {
    Seen.push_back(std::to_string(S.StreamIdentifier) + " " + S.GetHeaders().Values(":method") +
                   " " + std::to_string(S.GetHeaders().Count()));
  };
  Encoder C;
  // Stream 1 is opened first and finished last. Its four lines must survive the reading of the
  // eight of stream 3 and the four of stream 5, which are both raised before it.
  ASSERT_FALSE(Feed(R.E, Cat({F(HEADERS, EH, 1, C(kPost)), F(HEADERS, ES | EH, 3, C(Long)),
                              F(HEADERS, ES | EH, 5, C(Short)), F(DATA, ES, 1, Bytes(3))}))
                   .Raised);
  EXPECT_EQ(Seen, (std::vector<std::string>{"3 GET 8", "5 GET 4", "1 POST 4"}));
}

// ---- Streams ------------------------------------------------------------------------------

TEST(HTTP2Streams, IdentifiersAndTheStreamLifecycle) {
  TkztHTTP2_StreamIdentifierCounter Read(h2frServerRead), Write(h2frServerWrite);
  // A braced list is evaluated from left to right, so the three calls count upwards. The read role
  // of a server gives even numbers, the write role odd ones.
  EXPECT_EQ(
      std::vector<int>({Read.GetNewIdentifier(), Read.GetNewIdentifier(), Read.GetNewIdentifier()}),
      std::vector<int>({2, 4, 6}));
  EXPECT_EQ(std::vector<int>(
                {Write.GetNewIdentifier(), Write.GetNewIdentifier(), Write.GetNewIdentifier()}),
            std::vector<int>({1, 3, 5}));

  Reader R;
  Encoder C;
  auto& T = R.E.Streams();
  ASSERT_FALSE(Feed(R.E, Get1(C)).Raised);
  // Fatal, because the next check goes through the pointer.
  ASSERT_NE(R.E.GetStreamResponse(1), nullptr);
  EXPECT_EQ(R.E.GetStreamResponse(1)->StreamState, h2ssHalfClosedRemote);
  EXPECT_EQ(T.ConcurrentStreams(), 1);
  R.E.DoStreamEndSent(1);  // our answer ended: closed both ways
  EXPECT_EQ(R.E.GetStreamResponse(1), nullptr);
  EXPECT_EQ(T.ConcurrentStreams(), 0);

  ASSERT_FALSE(Feed(R.E, F(HEADERS, EH, 3, C(kPost))).Raised);
  EXPECT_EQ(R.E.GetStreamResponse(3)->StreamState, h2ssOpen);
  // This time our side ends first, so the stream has to stay until the peer's END_STREAM comes
  // with the DATA below. Either order must end with the stream gone.
  R.E.DoStreamEndSent(3);
  EXPECT_EQ(R.E.GetStreamResponse(3)->StreamState, h2ssHalfClosedLocal);
  ASSERT_FALSE(Feed(R.E, F(DATA, ES, 3, Bytes(1))).Raised);
  EXPECT_EQ(R.E.GetStreamResponse(3), nullptr);
  EXPECT_EQ(T.Count(), 0);

  // RST_STREAM closes at once.
  ASSERT_FALSE(Feed(R.E, Cat({F(HEADERS, EH, 5, C(kPost)), F(RST, 0, 5, U32(8))})).Raised);
  EXPECT_EQ(T.Count(), 0);

  // A stream reserved for a push takes WINDOW_UPDATE, PRIORITY and RST_STREAM only.
  TkztHTTP2Request Req;
  Req.URL = "/style.css";
  // An even number, as for any stream a server opens. The request is ours, so the peer has nothing
  // to send on the stream except control frames.
  R.E.AddStreamRequest(2, Req);
  EXPECT_EQ(R.E.GetStreamResponse(2)->StreamState, h2ssReservedLocal);
  EXPECT_EQ(R.E.GetStreamResponse(2)->GetRequest().URL, "/style.css");
  EXPECT_FALSE(Feed(R.E, F(WINDOW, 0, 2, U32(100))).Raised);
  EXPECT_EQ(R.Log.back(), "window 2 100");
  Failure X = Feed(R.E, F(DATA, 0, 2, Bytes(1)));
  EXPECT_EQ(X.Code, h2erPROTOCOL_ERROR);
  EXPECT_EQ(X.Message,
            "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
  R.E.DoStreamEndSent(2);
  EXPECT_EQ(R.E.GetStreamResponse(2), nullptr);

  // Many requests on one connection: the table holds only the live ones.
  Reader Many;
  // Two hundred requests follow with room for two. If ended streams still took up a place, the
  // third would be refused.
  Many.E.MaxConcurrentStreams = 2;
  Encoder MC;
  for (uint32_t Id = 1; Id < 400; Id += 2) {
    ASSERT_FALSE(Feed(Many.E, F(HEADERS, EH | ES, Id, MC(kGet))).Raised) << Id;
    Many.E.DoStreamEndSent(static_cast<int32_t>(Id));
  }
  EXPECT_EQ(Many.E.Streams().Count(), 0);
}

// ---- Writing mechanics ----------------------------------------------------------------------

TEST(HTTP2Write, AllowancesAndLargeHeaderBlocks) {
  // A data frame without an engine: the caller gives the allowance, and the object keeps what it
  // could not send for the next call.
  TkztHTTP2_Frame_Data D(h2frServerWrite);
  TBytes Out;
  D.WriteSink = [&](const TBytes& B) { Out.insert(Out.end(), B.begin(), B.end()); };
  D.StreamIdentifier = 1;
  D.Data = Bytes(40000);
  D.EndStream = true;
  int64_t Sent = 0;
  // Returns the bytes still to send, while Sent receives the payload written. 20000 goes out as
  // 16384 and 3616, and 20000 remain, so neither frame may carry END_STREAM.
  EXPECT_EQ(D.WriteDataFrame(20000, Sent), 20000);
  EXPECT_EQ(Sent, 20000);
  auto Fr = Split(Out);
  ASSERT_EQ(Fr.size(), 2u);
  EXPECT_EQ(Fr[0].Payload.size(), 16384u);
  EXPECT_EQ(Fr[1].Payload.size(), 3616u);
  EXPECT_EQ(Fr[1].Flags, 0);
  Out.clear();
  // An allowance of 0 writes a single frame of 16384 bytes, which leaves 3616.
  EXPECT_EQ(D.WriteDataFrame(0, Sent), 20000 - 16384);  // one frame
  Fr = Split(Out);
  ASSERT_EQ(Fr.size(), 1u);
  EXPECT_EQ(Fr[0].Flags, 0);
  Out.clear();
  // The allowance is larger than what is left, so the rest goes out and END_STREAM comes with it.
  EXPECT_EQ(D.WriteDataFrame(100000, Sent), 0);
  Fr = Split(Out);
  ASSERT_EQ(Fr.size(), 1u);
  EXPECT_EQ(Fr[0].Payload.size(), 3616u);
  EXPECT_EQ(Fr[0].Flags, ES);

  // A header block of any size reaches the peer whole.
  Writer W;
  auto& H = W.E.Frame_Headers();
  const std::string Big(70000, 'z');
  H.Headers.Add(":status: 200");
  H.Headers.Add("x-big: " + Big);
  H.EndStream = true;
  H.WriteBytes();
  EXPECT_EQ(H.StreamIdentifier, 1);  // a new stream from the write counter
  Reader R(h2frClientRead);
  // Both limits have to rise for a field of 70000 bytes: this one concerns the block as received,
  // the next one the decoded list.
  R.E.MaxHeaderBlockSize = 1 << 20;
  R.E.HPACK().MaxHeaderListSize = 1 << 20;
  const Failure X = Feed(R.E, W.Out);
  EXPECT_FALSE(X.Raised) << X.Message;
  ASSERT_EQ(R.Log.size(), 2u);
  EXPECT_EQ(R.Log[0], "headers 1 :status=200 x-big=" + Big);
  int Continuations = 0;
  // "z" takes 7 bits in HPACK's Huffman code, so the value is at least 61250 bytes and exceeds
  // three frames of 16384. Two or more CONTINUATION frames are needed whether or not the encoder
  // packs it.
  for (auto& Fm : Split(W.Out)) Continuations += Fm.Type == CONT;
  EXPECT_GE(Continuations, 2);
}

// ---- Flow control --------------------------------------------------------------------------

// A write engine's queue with the bytes it releases kept apart per stream.
struct Sender {
  Sender() {
    E.OnWriteBytes = [this](TkztHTTP2_Frame*, const TBytes& B) {
      for (auto& Fr : Split(B)) {
        // Nothing but DATA may leave this engine, as its tests write no other frame.
        EXPECT_EQ(Fr.Type, DATA);
        Sent[Fr.Stream] += Fr.Payload.size();
        Frames.push_back(Fr);
      }
    };
  }
  // Goes through the engine's own data object and so through the queue: what the windows allow
  // leaves at once, the rest waits for an update. The object can be filled again right away for
  // another stream.
  void Queue(int32_t Id, size_t Size, bool End = true) {
    auto& D = E.Frame_Data();
    D.StreamIdentifier = Id;
    D.Data = Bytes(Size);
    D.EndStream = End;
    D.WriteBytes();
  }
  TkztHTTP2_Frame E{h2frServerWrite};
  std::map<uint32_t, size_t> Sent;
  std::vector<Frame> Frames;
};

// A transport that holds more than it should (the event engine's outbox
// above its mark) stops the queue where it stands: nothing more is made
// while it holds, at most one step is made past the mark before it is asked
// again, and after each drain every stream goes on from where it stopped:
// each body arrives whole and in order, with one END_STREAM at its end.
TEST(HTTP2FlowControl, AHoldingTransportPausesTheQueueInPlace) {
  Sender S;
  const size_t Mark = 100000, Step = size_t(TkztHTTP2_Write_Data_Frames::kHoldStep);
  size_t Drained = 0;
  // What the transport would still hold: all payload made so far less what was drained.
  auto Waiting = [&] {
    size_t T = 0;
    for (auto& [Id, N] : S.Sent) T += N;
    return T - Drained;
  };
  S.E.WriteDataFrames().OnHold = [&] { return Waiting() > Mark; };
  S.E.SetWriteDataFramesInitialWindowSize(kztHTTP2MaxInt31);
  // The connection starts with 65535, so this difference brings it exactly to 2^31 - 1; a larger
  // step would overflow. With all windows at their maximum only OnHold can stop the queue.
  S.E.SetWriteDataFramesWindowSize(0, kztHTTP2MaxInt31 - 65535);
  std::map<uint32_t, TBytes> Want;
  for (uint32_t Id : {1u, 3u, 5u}) {
    TBytes B(300000 + Id);
    // The stream number shifts the pattern, so bytes sent on the wrong stream would show, and the
    // lengths differ as well.
    for (size_t i = 0; i < B.size(); ++i) B[i] = uint8_t(i * 7 + Id);
    Want[Id] = B;
    auto& D = S.E.Frame_Data();
    D.StreamIdentifier = int32_t(Id);
    D.Data = B;
    D.EndStream = true;
    D.WriteBytes();
    EXPECT_LE(Waiting(), Mark + Step);
  }
  // If all had gone out already, the rest of the test would prove nothing.
  ASSERT_GT(S.E.WriteDataFrames().Count(), 0);
  const size_t Held = Waiting();
  // Asked again with the transport still above its mark, the queue must make nothing.
  S.E.WriteDataFrames().WriteFrames();
  EXPECT_EQ(Waiting(), Held) << "made while the transport holds";
  int Drains = 0;
  // The bound ends the test if the queue stops moving.
  while (S.E.WriteDataFrames().Count() > 0 && Drains < 1000) {
    Drained += Waiting();  // the transport has sent what it held
    ++Drains;
    S.E.WriteDataFrames().WriteFrames();
    EXPECT_LE(Waiting(), Mark + Step);
  }
  EXPECT_GT(Drains, 5);
  std::map<uint32_t, TBytes> Got;
  std::map<uint32_t, int> Ends;
  for (const Frame& F : S.Frames) {
    EXPECT_EQ(Ends[F.Stream], 0) << "DATA after END_STREAM on " << F.Stream;
    Got[F.Stream].insert(Got[F.Stream].end(), F.Payload.begin(), F.Payload.end());
    if (F.Flags & ES) ++Ends[F.Stream];
  }
  // Compared as a plain condition so that a failure does not print about 900000 bytes.
  EXPECT_TRUE(Got == Want);
  for (uint32_t Id : {1u, 3u, 5u}) EXPECT_EQ(Ends[Id], 1) << Id;
}

TEST(HTTP2FlowControl, SendWindowsPerStreamAndConnection) {
  {
    // Stream and connection windows are apart: the connection's update
    // releases nothing while the stream's window is spent.
    Sender S;
    // Three frames of 16384 make 49152, and 16383 more reach the window of 65535. The other 34465
    // bytes stay in the queue.
    S.Queue(1, 100000);
    EXPECT_EQ(S.Sent[1], 65535u);
    ASSERT_EQ(S.Frames.size(), 4u);
    EXPECT_EQ(S.Frames[3].Payload.size(), 16383u);
    S.E.SetWriteDataFramesWindowSize(0, 65535);
    EXPECT_EQ(S.Sent[1], 65535u);
    S.E.SetWriteDataFramesWindowSize(1, 65535);
    EXPECT_EQ(S.Sent[1], 100000u);
    EXPECT_EQ(S.Frames.back().Flags, ES);
    EXPECT_EQ(S.E.WriteDataFrames().Count(), 0);
  }
  {
    // A stream whose window is shut holds back only itself.
    Sender S;
    // Shuts the window of streams that do not exist yet, so both bodies below wait.
    S.E.SetWriteDataFramesInitialWindowSize(0);
    S.Queue(1, 1000);
    S.Queue(3, 1000);
    EXPECT_TRUE(S.Frames.empty());
    S.E.SetWriteDataFramesWindowSize(3, 1000);
    EXPECT_EQ(S.Sent[3], 1000u);
    EXPECT_EQ(S.Sent[1], 0u);
    // An empty END_STREAM frame needs no window.
    S.Queue(5, 0);
    EXPECT_EQ(S.Frames.back().Stream, 5u);
    // RST_STREAM received: the stream's queued DATA is dropped.
    S.E.DeleteWriteDataFrames(1);
    EXPECT_EQ(S.E.WriteDataFrames().Count(), 0);
    // A window for the dropped stream releases nothing, which shows that its data is gone and was
    // not merely held back.
    S.E.SetWriteDataFramesWindowSize(1, 1000);
    EXPECT_EQ(S.Sent[1], 0u);
  }
  {
    // A new initial size moves every stream window by the difference.
    Sender S;
    S.Queue(1, 70000);
    EXPECT_EQ(S.Sent[1], 65535u);
    // Opens the connection window first, so that the stream's window alone decides in the steps
    // that follow.
    S.E.SetWriteDataFramesWindowSize(0, 100000);
    S.E.SetWriteDataFramesInitialWindowSize(66535);  // +1000
    EXPECT_EQ(S.Sent[1], 66535u);
    S.E.SetWriteDataFramesInitialWindowSize(535);  // -66000: the window is now -66000
    // 535 - 66535 is -66000. The window had been used up, so it goes below zero, which is legal
    // and has to be made good before anything is sent.
    EXPECT_EQ(S.E.WriteDataFrames().GetStreamWindowSize(1), -66000);
    // Brings the window back to exactly 0, so still nothing leaves. The next 3465 are just what
    // remains of the 70000.
    S.E.SetWriteDataFramesWindowSize(1, 66000);
    EXPECT_EQ(S.Sent[1], 66535u);
    S.E.SetWriteDataFramesWindowSize(1, 3465);
    EXPECT_EQ(S.Sent[1], 70000u);
  }
  {
    // Overflow is judged on the real window.
    Sender S;
    // Uses up both windows without ending the stream. An increment of 2^31 - 1 then fits exactly,
    // and one more is too much; judged against the starting size, the first would already have
    // failed.
    S.Queue(1, 65535, false);
    EXPECT_EQ(S.E.WriteDataFrames().GetConnectionWindowSize(), 0);
    EXPECT_NO_THROW(S.E.SetWriteDataFramesWindowSize(0, kztHTTP2MaxInt31));
    EXPECT_NO_THROW(S.E.SetWriteDataFramesWindowSize(1, kztHTTP2MaxInt31));
    try {
      S.E.SetWriteDataFramesWindowSize(1, 1);
      // Reached only if no exception came. The same overflow resets a stream in the first block
      // and ends the connection in the second.
      ADD_FAILURE() << "no overflow";
    } catch (const TkztHTTP2Exception& X) {
      EXPECT_EQ(X.ErrorCode, h2erFLOW_CONTROL_ERROR);
      EXPECT_EQ(X.ErrorResponse, h2errRST_STREAM);
      EXPECT_EQ(X.StreamIdentifier, 1);
    }
    try {
      S.E.SetWriteDataFramesWindowSize(0, 1);
      ADD_FAILURE() << "no overflow";
    } catch (const TkztHTTP2Exception& X) {
      EXPECT_EQ(X.ErrorCode, h2erFLOW_CONTROL_ERROR);
      EXPECT_EQ(X.ErrorResponse, h2errGO_AWAY);
    }
  }
}

TEST(HTTP2FlowControl, ReceiveWindowsAreGrantedAsDataIsDelivered) {
  Reader R;
  Encoder C;
  ASSERT_FALSE(Feed(R.E, Cat({F(HEADERS, EH, 1, C(kPost)), F(DATA, 0, 1, Bytes(16384))})).Raised);
  EXPECT_TRUE(R.Out.empty());
  // One frame of 16384 brought no update. This second one makes 32768, and both updates leave
  // together, the connection's first, each for what has been delivered.
  ASSERT_FALSE(Feed(R.E, F(DATA, 0, 1, Bytes(16384))).Raised);
  auto Fr = Split(R.Out);
  ASSERT_EQ(Fr.size(), 2u);
  EXPECT_EQ(Fr[0].Type, WINDOW);
  EXPECT_EQ(Fr[0].Stream, 0u);
  EXPECT_EQ(Fr[1].Stream, 1u);
  EXPECT_EQ(Fr[1].Payload, U32(32768));
  EXPECT_EQ(R.E.GetReadWindowSize(), 65535);
}

// Moves a body of Size bytes from a write engine to a read engine through
// windows of Window bytes, the reader's WINDOW_UPDATE frames driving the writer.
void Transfer(size_t Size, int32_t Window, bool Upload) {
  // Two engines joined by two byte arrays. Out writes into ToReader, In answers into ToWriter, and
  // the loop at the end carries both across until neither has anything left.
  TkztHTTP2_Frame Out(Upload ? h2frClientWrite : h2frServerWrite),
      In(Upload ? h2frServerRead : h2frClientRead);
  TBytes ToReader, ToWriter;
  Out.OnWriteBytes = [&](TkztHTTP2_Frame*, const TBytes& B) {
    for (auto& Fr : Split(B))
      if (Fr.Type == DATA) {
        EXPECT_LE(Fr.Payload.size(), static_cast<size_t>(Window));
      }
    ToReader.insert(ToReader.end(), B.begin(), B.end());
  };
  In.OnWriteBytes = [&](TkztHTTP2_Frame*, const TBytes& B) {
    ToWriter.insert(ToWriter.end(), B.begin(), B.end());
  };
  In.ReadInitialWindowSize = Window;
  In.FragmentedData = h2fdAll;
  // Exactly the size of the body, so a body that just reaches the limit has to pass.
  In.MaxBufferedBodySize = static_cast<int64_t>(Size);
  // Set before anything is queued. With its starting window of 65535 the writer would send more
  // than the reader allows.
  Out.SetWriteDataFramesInitialWindowSize(Window);  // the reader's SETTINGS
  size_t Fragments = 0, Received = 0;
  bool Done = false;
  TBytes Body;
  In.OnReadStreamResponseFragment = [&](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse&,
                                        const TBytes& B) {
    ++Fragments;
    Received += B.size();
  };
  In.OnReadStreamResponse = [&](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse& S) {
    Done = true;
    Body = S.Frame_Data->Data;
  };
  auto& H = Out.Frame_Headers();
  if (Upload) {
    for (const char* L : {":method: POST", ":scheme: https", ":path: /up", ":authority: a"})
      H.Headers.Add(L);
  } else {
    H.Headers.Add(":status: 200");
  }
  // Goes first, since it opens the stream at the reader and gives H the stream number that the
  // data needs.
  H.WriteBytes();
  auto& D = Out.Frame_Data();
  D.StreamIdentifier = H.StreamIdentifier;
  D.Data.resize(Size);
  // The second term changes every 9973 bytes. With i * 7 alone the pattern would repeat every 256
  // bytes, and a lost or swapped frame of 16384 would not be noticed.
  for (size_t i = 0; i < Size; ++i) D.Data[i] = static_cast<uint8_t>(i * 7 + i / 9973);
  // A copy for the comparison at the end, because WriteBytes works on D.Data itself.
  const TBytes Sent = D.Data;
  D.EndStream = true;
  D.WriteBytes();
  for (int Round = 0; Round < 100000 && (!ToReader.empty() || !ToWriter.empty()); ++Round) {
    // Taken out before the call, since reading and the updates below add new bytes to the same two
    // arrays through the callbacks.
    TBytes A = std::move(ToReader);
    ToReader.clear();
    Failure X = Feed(In, A);
    ASSERT_FALSE(X.Raised) << X.Message;
    TBytes B = std::move(ToWriter);
    ToWriter.clear();
    for (auto& Fr : Split(B)) {
      ASSERT_EQ(Fr.Type, WINDOW);
      // The increment is a big-endian number of four octets. Raising the window lets the queue
      // send at once, so the next DATA is in ToReader when this returns.
      Out.SetWriteDataFramesWindowSize(
          static_cast<int32_t>(Fr.Stream),
          static_cast<int32_t>((uint32_t(Fr.Payload[0]) << 24) | (uint32_t(Fr.Payload[1]) << 16) |
                               (uint32_t(Fr.Payload[2]) << 8) | Fr.Payload[3]));
    }
  }
  EXPECT_TRUE(Done);
  EXPECT_EQ(Received, Size);
  // For ten million bytes this asks for at least 610 fragments, so the body did come in pieces of
  // at most one frame on average.
  EXPECT_GE(Fragments, Size / 16384);
  EXPECT_TRUE(Body == Sent);
  EXPECT_EQ(Out.WriteDataFrames().Count(), 0);
}

TEST(HTTP2FlowControl, TenMegabytesThroughSixteenKilobyteWindows) {
  // Far above 65535 as well, so the transfer ends only if updates come for the connection and for
  // the stream.
  Transfer(10 * 1000 * 1000, 16384, false);  // a response body
  Transfer(10 * 1000 * 1000, 16384, true);   // a request body
}

}  // namespace
}  // namespace kzt
