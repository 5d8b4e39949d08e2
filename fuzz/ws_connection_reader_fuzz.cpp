// Drives the connection's read loop (routing, reassembly, decompression, pong
// matching, UTF-8 rules, the close path) with arbitrary bytes over an
// in-memory transport. The first byte picks the settings: server or client
// side, permessage-deflate negotiated or not, fragment delivery mode, UTF-8
// validation, raising close path, small limits. The rest arrives in pieces.
// Checks: nothing is delivered once the close path has started, a text
// delivered under validation is valid UTF-8, and no delivery exceeds the
// message limit.
#include <cstdlib>

#include "tests/support/kztWSMemoryConnection.h"

using namespace kzt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const uint8_t config = AData[0];
  const bool serverSide = (config & 1) != 0;
  TkztWSMemoryConnection conn(serverSide);
  if (config & 2) conn.ActivatePerMessageDeflate();
  conn.FragmentedMessages = TwsFragmentedMessages((config >> 2) % 3);
  conn.ValidateUTF8 = (config & 0x10) != 0;
  conn.RaiseDisconnectExceptions = (config & 0x20) != 0;
  conn.MaxFrameSize = (config & 0x40) ? 300 : 1 << 20;
  conn.MaxMessageSize = (config & 0x40) ? 1000 : 1 << 20;
  if (config & 0x80) conn.SendPing("fuzz");

  auto check = [&](size_t ALength) {
    if (conn.CloseStarted() || conn.Disconnected.load()) abort();
    if (ALength > conn.MaxMessageSize) abort();
  };
  conn.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    check(AText.size());
    if (conn.ValidateUTF8 && !kztIsValidUTF8(kztBytesOf(AText))) abort();
  };
  conn.OnBinary = [&](TkztWSConnection*, TMemoryStream& AStream) {
    check(size_t(AStream.GetSize()));
  };
  conn.OnFragmented = [&](TkztWSConnection*, TMemoryStream& AStream, TOpcode, bool) {
    check(size_t(AStream.GetSize()));
  };

  uint32_t state = config * 2654435761u + uint32_t(ASize);
  size_t at = 1;
  while (at < ASize && conn.Open) {
    state = state * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(ASize - at, 1 + (state >> 16) % 64);
    conn.Feed(std::span<const uint8_t>(AData + at, piece));
    at += piece;
    conn.Read();
    conn.TakeOutput();
  }
  return 0;
}
