// Encoding and decoding a typical browser request header set, on a fresh
// context (every field literal, Huffman-coded) and on a context that already
// holds the fields (every field one index byte). The baseline copies the
// request's header text once: the ratio of a run to it is the cost of the
// codec per byte of header text.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/kztHTTP2_HPACK.h"

namespace {

using namespace kzt;

// Thirteen "name: value" lines, the four pseudo-headers first because HTTP/2 wants them ahead of
// the regular fields. Every benchmark below starts from this same list, so their byte counts agree
// and their rates can be compared.
TStringList Request() {
  TStringList L;
  for (const char* Line :
       {":method: GET", ":scheme: https", ":authority: www.example.com",
        ":path: /static/js/app.7d3f1c2b.js?v=20231201",
        "user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36",
        "accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
        "q=0.8",
        "accept-language: en-US,en;q=0.9", "accept-encoding: gzip, deflate, br",
        "referer: https://www.example.com/products/list?page=2",
        "cookie: session=8f2b1c9a7e6d5f4a3b2c1d0e9f8a7b6c; theme=dark; consent=yes",
        "cache-control: no-cache", "sec-fetch-mode: navigate", "sec-fetch-site: same-origin"})
    L.Add(Line);
  return L;
}

// Counts the ": " separators too, since each entry is a whole line. That equals the length of the
// joined text the baseline copies, so both sides divide by the same number of bytes.
size_t TextSize(const TStringList& L) {
  size_t N = 0;
  for (const auto& S : L) N += S.size();
  return N;
}

void BM_BaselineCopyHeaderText(benchmark::State& State) {
  const TStringList L = Request();
  std::string Text;
  for (const auto& S : L) Text += S;
  std::string Out(Text.size(), '\0');
  for (auto _ : State) {
    std::memcpy(Out.data(), Text.data(), Text.size());
    // The pointer escapes here and the clobber below makes the compiler assume the buffer is read.
    // Without the pair it could drop the copy and time an empty loop.
    benchmark::DoNotOptimize(Out.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Text.size());
}

void BM_EncodeFreshContext(benchmark::State& State) {
  const TStringList L = Request();
  size_t Block = 0;
  for (auto _ : State) {
    // Built inside the loop so that no pass finds entries left by the one before. The price is
    // that setting up and tearing down the context is timed as well.
    TkztHTTP2_HPACK H;
    TBytes B = H.EncodeHeaderList(L);
    Block = B.size();
    benchmark::DoNotOptimize(B.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * TextSize(L));
  State.counters["block_bytes"] = double(Block);
}

void BM_EncodeIndexedContext(benchmark::State& State) {
  const TStringList L = Request();
  TkztHTTP2_HPACK H;
  // Untimed warm-up: it puts the fields in the encoder's table, which the timed calls then refer
  // to. Without it the first pass would be a literal one.
  H.EncodeHeaderList(L);
  size_t Block = 0;
  for (auto _ : State) {
    TBytes B = H.EncodeHeaderList(L);
    Block = B.size();
    benchmark::DoNotOptimize(B.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * TextSize(L));
  State.counters["block_bytes"] = double(Block);
}

void BM_DecodeFreshContext(benchmark::State& State) {
  const TStringList L = Request();
  TkztHTTP2_HPACK Enc;
  // The block comes from an encoder with no history, so it refers to no earlier block and a new
  // decoder can read it on each pass.
  const TBytes B = Enc.EncodeHeaderList(L);
  TStringList Out;
  for (auto _ : State) {
    TkztHTTP2_HPACK H;
    H.Decode(B, 0, static_cast<int>(B.size()), Out);
    benchmark::DoNotOptimize(Out.Count());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * TextSize(L));
}

void BM_DecodeIndexedContext(benchmark::State& State) {
  const TStringList L = Request();
  TkztHTTP2_HPACK Enc, H;
  TStringList Out;
  // HPACK keeps state on both sides, so the decoder must take the blocks in the order they were
  // encoded: First fills its table, and B then refers to those entries. Swapping the two encodes
  // or skipping the first decode would leave B's indexes pointing at nothing.
  const TBytes First = Enc.EncodeHeaderList(L);
  H.Decode(First, 0, static_cast<int>(First.size()), Out);
  const TBytes B = Enc.EncodeHeaderList(L);
  for (auto _ : State) {
    // The same block can be decoded over and over because an indexed field adds no table entry, so
    // the indexes keep their meaning from pass to pass.
    H.Decode(B, 0, static_cast<int>(B.size()), Out);
    benchmark::DoNotOptimize(Out.Count());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * TextSize(L));
}

}  // namespace

BENCHMARK(BM_BaselineCopyHeaderText);
BENCHMARK(BM_EncodeFreshContext);
BENCHMARK(BM_EncodeIndexedContext);
BENCHMARK(BM_DecodeFreshContext);
BENCHMARK(BM_DecodeIndexedContext);
