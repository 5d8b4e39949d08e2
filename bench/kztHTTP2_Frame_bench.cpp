// Reading a request with a 1 MB body in 16 KB DATA frames through the
// framing engine (windows granted as it goes), next to copying the same
// bytes once: the ratio is the engine's cost per byte of body.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/kztHTTP2_Frame.h"
#include "tests/support/kztTestH2Frames.h"

namespace {

using namespace kzt;

using h2test::Frame;

// Requests on streams 1, 3, 5, ...: each a POST head and a 1 MB body.
TBytes Requests(int Count) {
  TkztHTTP2_HPACK Enc;
  TStringList L;
  for (const char* Line : {":method: POST", ":scheme: https", ":path: /upload", ":authority: a",
                           "content-type: application/octet-stream"})
    L.Add(Line);
  TBytes Out;
  const TBytes Chunk(16384, 'b');
  for (int r = 0; r < Count; ++r) {
    const uint32_t Id = 1 + 2 * r;
    const TBytes H = Frame(1, 4, Id, Enc.EncodeHeaderList(L));
    Out.insert(Out.end(), H.begin(), H.end());
    for (int i = 0; i < 64; ++i) {
      const TBytes D = Frame(0, i == 63 ? 1 : 0, Id, Chunk);
      Out.insert(Out.end(), D.begin(), D.end());
    }
  }
  return Out;
}

void BM_BaselineCopy(benchmark::State& State) {
  const TBytes In = Requests(1);
  TBytes Out(In.size());
  for (auto _ : State) {
    std::memcpy(Out.data(), In.data(), In.size());
    benchmark::DoNotOptimize(Out.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * In.size());
}

void BM_ReadRequestBody(benchmark::State& State) {
  const TBytes In = Requests(1);
  const size_t Cut = static_cast<size_t>(State.range(0));
  for (auto _ : State) {
    TkztHTTP2_Frame E(h2frServerRead);
    E.FragmentedData = h2fdOnlyFragmented;  // delivered as it comes, nothing held
    size_t Got = 0;
    E.OnWriteBytes = [](TkztHTTP2_Frame*, const TBytes&) {};
    E.OnReadStreamResponseFragment = [&](TkztHTTP2_Frame*, TkztHTTP2_StreamResponse&,
                                         const TBytes& B) { Got += B.size(); };
    for (size_t P = 0; P < In.size(); P += Cut)
      E.ReadBytes(In.data() + P, std::min(Cut, In.size() - P));
    benchmark::DoNotOptimize(Got);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * In.size());
}

}  // namespace

BENCHMARK(BM_BaselineCopy);
BENCHMARK(BM_ReadRequestBody)->Arg(1460)->Arg(65536);
