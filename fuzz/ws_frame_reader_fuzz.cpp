// Drives the RFC 6455 frame reader with arbitrary bytes. The first byte picks
// the settings (masking required, extension negotiated, small limits, frames
// handed on in place) and seeds the split sizes; the rest is fed in pieces of
// varying size. Every reported frame is checked against the reader's
// promises; a frame handed on in place is copied out while it is valid.
#include <cstdlib>

#include "core/kztWebSocket_Codec.h"

using namespace kzt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const uint8_t config = AData[0];
  TkztWSFrameReaderSettings settings;
  settings.MustBeMasked = (config & 1) != 0;
  settings.ExtensionNegotiated = (config & 2) != 0;
  if (config & 4) {
    settings.MaxFrameSize = 300;
    settings.MaxMessageSize = 1000;
  }
  TkztWSFrameReader reader(settings);
  reader.OfferViews = (config & 16) != 0;
  bool failed = false;
  reader.OnFrame = [&](TkztWSFrame& f) {
    if (failed) abort();  // nothing after a violation
    if (f.IsView()) {
      // Only a whole small message of one plain data frame is read in place.
      if (!reader.OfferViews || !f.Payload.empty() || !f.Fin || f.Compressed ||
          kztIsControlOpcode(f.FrameOpCode) || f.FrameOpCode == opContinuation ||
          f.View.size() > TkztWSFrameReader::kPassThroughSize)
        abort();
      f.Materialize();
    }
    const bool control = kztIsControlOpcode(f.FrameOpCode);
    if (control && (f.Payload.size() > 125 || !f.Fin || f.Rsv1)) abort();
    if (!control && f.Payload.size() > settings.MaxFrameSize) abort();
    if (f.Rsv1 && (!settings.ExtensionNegotiated || f.FrameOpCode == opContinuation)) abort();
    if (f.FrameOpCode == opClose && f.Payload.size() >= 2 &&
        !kztIsValidUTF8(f.Payload.data() + 2, f.Payload.size() - 2))
      abort();
    return true;
  };
  reader.OnError = [&](int32_t, const std::string&) {
    if (failed) abort();  // reported once
    failed = true;
  };
  // Splits from a small generator seeded by the input, so a crash replays.
  uint32_t state = config * 2654435761u + uint32_t(ASize);
  size_t at = 1;
  while (at < ASize) {
    state = state * 1103515245u + 12345u;
    size_t step = 1 + (state >> 16) % ((config & 8) ? 3 : 64);
    if (step > ASize - at) step = ASize - at;
    size_t used = reader.Feed(AData + at, step);
    if (used != step && !reader.Failed()) abort();
    if (reader.Failed()) break;
    at += step;
  }
  return 0;
}
