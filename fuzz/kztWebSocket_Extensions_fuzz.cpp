// Inflates peer payloads: the first byte picks the extension and the peer's
// window, the rest is split into messages at 0xFF 0x00 markers. Failures must
// be clean exceptions with bounded output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/kztWebSocket_Extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  kzt::TkztWSExtensions E;
  E.SetMode(kzt::appClient);
  const bool Frame = Data[0] & 0x80;
  if (Frame) {
    E.DeflateFrame().Enabled = true;
    E.DecodeExtensions("x-webkit-deflate-frame");
  } else {
    E.PerMessage_Deflate().Enabled = true;
    const int Bits = 8 + (Data[0] & 7);
    E.DecodeExtensions("permessage-deflate; server_max_window_bits=" + std::to_string(Bits) +
                       ((Data[0] & 8) ? "; server_no_context_takeover" : ""));
  }
  E.PerMessage_Deflate().MaxDecompressedSize = 1 << 20;
  E.DeflateFrame().MaxDecompressedSize = 1 << 20;
  size_t Start = 1;
  for (size_t i = 1; i <= Size; ++i) {
    if (i < Size && !(Data[i] == 0xFF && i + 1 < Size && Data[i + 1] == 0x00)) continue;
    kzt::TBytes Message(Data + Start, Data + i);
    E.DecodeHeader(0xC1);
    try {
      E.ReadStream(Message);
    } catch (const kzt::EDecompressionError&) {
      return 0;
    }
    if (Message.size() > (1u << 20)) std::abort();
    Start = i + 2;
  }
  return 0;
}
