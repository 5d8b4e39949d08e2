// Drives the connection's HTTP/2 read step with arbitrary bytes after the
// server's start: every complete request is answered (text, status or a
// response with two pushes), pushed requests are raised after each step.
// The first byte picks small limits and where the input is cut. Checks: no
// crash or leak, and nothing is raised once the connection is disconnected.
#include <cstdlib>

#include "core/kztWebSocket_Classes_HTTP2.h"
#include "tests/support/kztWSMemoryConnection.h"

using namespace kzt;

namespace {

class TFuzzConnection : public TkztWSMemoryConnection {
 public:
  TFuzzConnection() { Transport = trpHTTP2; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const uint8_t Config = AData[0];
  TFuzzConnection Conn;
  Conn.HTTP2MaxControlFramesPerSecond = (Config & 1) ? 5 : 1000;
  if (Config & 2) {
    TkztHTTP2_Frame_Settings& Mine = Conn.HTTP2FrameWrite().Frame_Settings();
    Mine.MaxFrameSize = 32768;
    Mine.HeaderTableSize = 256;
  }
  Conn.HTTP2FrameRead().MaxBufferedBodySize = 1 << 16;
  Conn.HTTP2FrameRead().MaxHeaderBlockSize = 1 << 14;
  TStringList Links;
  Links.Add("/a");
  Links.Add("/b");
  Conn.OnHTTP2Request = [&](TkztWSConnection_Base_HTTP2& C, const TStrings& H, const TBytes*,
                            int32_t S, int32_t P, TStream*) {
    if (C.Disconnected.load()) abort();
    const std::string Path = H.Values(":path");
    if (Path.size() % 3 == 0) {
      C.DoHTTP2WriteStatus(404, "", P > 0 ? P : S);
    } else if (Path.size() % 3 == 1) {
      C.DoHTTP2WriteResponseText(std::string(Path.size() * 100, 'x'), "text/plain", nullptr,
                                 P > 0 ? P : S);
    } else {
      TIdHTTPRequestInfo Req;
      Req.Command = H.Values(":method");
      TIdHTTPResponseInfo Res;
      Res.ContentText = Path;
      C.DoHTTP2WriteResponse(Req, Res, &Links, S, P);
    }
  };
  Conn.DoHTTP2Start();
  const size_t Cut = 1 + (Config >> 2) * 7;
  for (size_t Pos = 1; Pos < ASize && !Conn.Disconnected.load(); Pos += Cut) {
    Conn.Feed(std::span<const uint8_t>(AData + Pos, std::min(Cut, ASize - Pos)));
    try {
      Conn.DoHTTP2Read();
      Conn.DoHTTP2ProcessPushPromises();
    } catch (const Exception&) {
      break;  // the owner drops the peer
    }
    Conn.TakeOutput();
  }
  return 0;
}
