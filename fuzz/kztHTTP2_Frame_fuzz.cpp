// The framing engine takes any bytes, in any cuts, without crashing: it reads
// them or raises TkztHTTP2Exception (or, for the decoder's own faults, a plain
// Exception). After a stream error it goes on at the next frame, as a
// connection answering with RST_STREAM does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/kztHTTP2_Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kzt;
  if (Size < 2) return 0;
  // The first byte picks the role and the limits, the second the cut size.
  const Th2FrameRole Role = (Data[0] & 1) ? h2frClientRead : h2frServerRead;
  TkztHTTP2_Frame E(Role);
  E.MaxConcurrentStreams = (Data[0] & 2) ? 2 : kztHTTP2MaxInt31;
  E.FragmentedData = static_cast<Th2FragmentedData>((Data[0] >> 2) % 3);
  E.ReadInitialWindowSize = (Data[0] & 0x10) ? 100 : 65535;
  E.MaxHeaderBlockSize = 8192;
  E.MaxIdleStreams = 8;
  E.MaxBufferedBodySize = 1 << 16;
  E.HPACK().MaxHeaderListSize = 8192;
  size_t Written = 0;
  E.OnWriteBytes = [&](TkztHTTP2_Frame*, const TBytes& B) { Written += B.size(); };
  TMemoryStream Post;
  E.OnReadCreatePostStream = [&](TkztHTTP2_Frame*, const TStrings&, TStream*& S) {
    if (Data[0] & 0x20) S = &Post;
  };
  E.OnReadStreamResponse = [&](TkztHTTP2_Frame* F, TkztHTTP2_StreamResponse& S) {
    if (Data[0] & 0x40) F->DoStreamEndSent(S.StreamIdentifier);
  };
  const size_t Cut = 1 + Data[1] % 64;
  size_t Pos = 2;
  int Errors = 0;
  while (Pos < Size && Errors < 64) {
    const size_t N = std::min(Cut, Size - Pos);
    try {
      E.ReadBytes(Data + Pos, N);
      Pos += N;
    } catch (const TkztHTTP2Exception& X) {
      if (X.ErrorResponse != h2errRST_STREAM) return 0;
      Pos += N;
      ++Errors;
      // The stream error left the rest buffered: go on with it.
      while (Errors < 64) {
        try {
          E.ReadBytes(nullptr, 0);
          break;
        } catch (const TkztHTTP2Exception& Y) {
          if (Y.ErrorResponse != h2errRST_STREAM) return 0;
          ++Errors;
        } catch (const Exception&) {
          return 0;
        }
      }
    } catch (const Exception&) {
      return 0;
    }
  }
  if (E.Streams().ConcurrentStreams() < 0 || E.Streams().BufferedBodyBytes < 0) std::abort();
  if (E.GetBufferedBytes() > Size) std::abort();
  return 0;
}
