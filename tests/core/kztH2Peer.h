// Test-only HTTP/2 peer over the in-memory connection: builds the client's
// frames and cuts what the connection wrote back into frames, decoding
// header blocks with an HPACK context of its own (so the encoder's table
// changes are checked in wire order).
#pragma once

#include <string>
#include <vector>

#include "core/kztHTTP2_HPACK.h"
#include "tests/support/kztTestH2Frames.h"
#include "tests/support/kztWSMemoryConnection.h"

namespace kzt::h2test {

enum : uint8_t { DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WINDOW, CONT };
constexpr uint8_t ES = 0x1, ACK = 0x1, EH = 0x4;

struct TFrame {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Stream = 0;
  TBytes Payload;
  TStringList Headers;  // HEADERS and PUSH_PROMISE, decoded
  uint32_t Promised = 0;
  uint32_t U32At(size_t P) const {
    return (uint32_t(Payload[P]) << 24 | uint32_t(Payload[P + 1]) << 16 |
            uint32_t(Payload[P + 2]) << 8 | Payload[P + 3]) &
           0x7FFFFFFFu;
  }
};

// A connection on the HTTP/2 road, enabled, as after the preface.
class TH2Connection : public TkztWSMemoryConnection {
 public:
  TH2Connection() { Transport = trpHTTP2; }
};

class TH2Peer {
 public:
  explicit TH2Peer(TH2Connection& AConn) : FConn(AConn) {}

  void Send(const TBytes& ABytes) { FConn.Feed(ABytes); }
  void Settings(std::initializer_list<TBytes> AItems = {}) {
    TBytes P;
    for (const TBytes& I : AItems) P.insert(P.end(), I.begin(), I.end());
    Send(Frame(SETTINGS, 0, 0, P));
  }
  // A request's HEADERS; lines "name: value".
  void Request(uint32_t AStream, std::initializer_list<std::string> ALines,
               bool AEndStream = true) {
    TStringList L;
    for (const std::string& S : ALines) L.Add(S);
    Send(
        Frame(HEADERS, uint8_t(EH | (AEndStream ? ES : 0)), AStream, FEncoder.EncodeHeaderList(L)));
  }
  void Get(uint32_t AStream, const std::string& APath, const std::string& AMethod = "GET") {
    Request(AStream, {":method: " + AMethod, ":scheme: http", ":path: " + APath, ":authority: h"});
  }

  // Every whole frame the connection wrote since the last call.
  std::vector<TFrame> Take() {
    TBytes Out = FConn.TakeOutput();
    FPending.insert(FPending.end(), Out.begin(), Out.end());
    std::vector<TFrame> Frames;
    size_t P = 0;
    while (FPending.size() - P >= 9) {
      const size_t Len = size_t(FPending[P]) << 16 | size_t(FPending[P + 1]) << 8 | FPending[P + 2];
      if (FPending.size() - P < 9 + Len) break;
      TFrame F;
      F.Type = FPending[P + 3];
      F.Flags = FPending[P + 4];
      F.Stream = (uint32_t(FPending[P + 5]) << 24 | uint32_t(FPending[P + 6]) << 16 |
                  uint32_t(FPending[P + 7]) << 8 | FPending[P + 8]) &
                 0x7FFFFFFFu;
      F.Payload.assign(FPending.begin() + long(P + 9), FPending.begin() + long(P + 9 + Len));
      if (F.Type == HEADERS) {
        FDecoder.Decode(F.Payload, 0, int(F.Payload.size()), F.Headers);
      } else if (F.Type == PUSH) {
        F.Promised = F.U32At(0);
        FDecoder.Decode(F.Payload, 4, int(F.Payload.size()), F.Headers);
      }
      Frames.push_back(std::move(F));
      P += 9 + Len;
    }
    FPending.erase(FPending.begin(), FPending.begin() + long(P));
    return Frames;
  }
  size_t Leftover() const { return FPending.size(); }

 private:
  TH2Connection& FConn;
  TkztHTTP2_HPACK FEncoder;
  TkztHTTP2_HPACK FDecoder;
  TBytes FPending;
};

// "type:stream" of each frame, e.g. "1:3" for HEADERS on stream 3.
inline std::vector<std::string> Kinds(const std::vector<TFrame>& AFrames) {
  std::vector<std::string> K;
  for (const TFrame& F : AFrames)
    K.push_back(std::to_string(F.Type) + ":" + std::to_string(F.Stream));
  return K;
}

}  // namespace kzt::h2test
