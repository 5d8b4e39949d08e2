// Compression and decompression of one message through the extension, next
// to raw zlib doing the same work on the same data: the ratio of the two is
// the extension's per-message overhead.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "core/kztWebSocket_Extensions.h"

namespace {

using kzt::TBytes;

// The generator starts from the same seed on each call, so the benchmarks of one size work on
// identical bytes and their times can be compared. Words are added until the text is long enough
// and then cut, so the last word may be partial.
TBytes Message(size_t Size) {
  std::mt19937 Rng(1);
  const char* Words[] = {"socket ",  "frame ", "deflate ", "window ", "message ",
                         "{\"id\":", "12, ",   "true",     "server ", "client\n"};
  std::string S;
  while (S.size() < Size) S += Words[Rng() % 10];
  S.resize(Size);
  return TBytes(S.begin(), S.end());
}

std::unique_ptr<kzt::TkztWSExtensions> Extension(kzt::TwsApplicationMode Mode, const char* Header) {
  auto E = std::make_unique<kzt::TkztWSExtensions>();
  E->SetMode(Mode);
  E->PerMessage_Deflate().Enabled = true;
  E->DecodeExtensions(Header);
  // 0xC1 is binary 1100 0001: the first byte of a final text frame with RSV1 set, the bit that
  // marks a compressed message.
  E->DecodeHeader(0xC1);
  return E;
}

void BM_RawZlibDeflate(benchmark::State& State) {
  const TBytes In = Message(State.range(0));
  z_stream S{};
  deflateInit2(&S, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound does not count the marker that a sync flush adds, so the extra 16 bytes let one
  // call finish the block.
  TBytes Out(deflateBound(&S, In.size()) + 16);
  for (auto _ : State) {
    S.next_in = const_cast<Bytef*>(In.data());
    S.avail_in = In.size();
    S.next_out = Out.data();
    S.avail_out = Out.size();
    // The stream is not reset between iterations, so each message is matched against the window
    // left by earlier ones, as with context takeover.
    deflate(&S, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(S.avail_out);
  }
  deflateEnd(&S);
  State.SetBytesProcessed(int64_t(State.iterations()) * In.size());
}

void BM_PerMessageDeflate(benchmark::State& State) {
  const TBytes In = Message(State.range(0));
  auto E = Extension(kzt::appServer, "permessage-deflate");
  TBytes Out;
  for (auto _ : State) {
    E->Compress(In, Out);
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * In.size());
}

// Inflate a payload made without context takeover, so the same payload can be
// taken again and again.
TBytes Payload(size_t Size) {
  auto E = Extension(kzt::appServer, "permessage-deflate; server_no_context_takeover");
  TBytes Out;
  E->Compress(Message(Size), Out);
  return Out;
}

void BM_RawZlibInflate(benchmark::State& State) {
  TBytes In = Payload(State.range(0));
  // permessage-deflate strips these four bytes, the end of a sync flush, from each message. Raw
  // zlib needs them back to bring out the last data.
  In.insert(In.end(), {0x00, 0x00, 0xFF, 0xFF});
  z_stream S{};
  inflateInit2(&S, -15);
  TBytes Out(State.range(0) + 1024);
  for (auto _ : State) {
    S.next_in = In.data();
    S.avail_in = In.size();
    S.next_out = Out.data();
    S.avail_out = Out.size();
    inflate(&S, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(S.avail_out);
  }
  inflateEnd(&S);
  // Counts the inflated size, not the payload's, so both inflate benchmarks report the same unit.
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void BM_PerMessageInflate(benchmark::State& State) {
  const TBytes In = Payload(State.range(0));
  auto E = Extension(kzt::appClient, "permessage-deflate; server_no_context_takeover");
  TBytes Out;
  for (auto _ : State) {
    E->Decompress(In, Out);
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

}  // namespace

BENCHMARK(BM_RawZlibDeflate)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_PerMessageDeflate)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawZlibInflate)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_PerMessageInflate)->Arg(1024)->Arg(1 << 20);
