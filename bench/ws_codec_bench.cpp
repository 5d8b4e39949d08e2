// Throughput of the WebSocket codec's hot paths, each next to a plain memcpy
// of the same buffer measured in the same run, so the ratio shows how close
// unmasking, UTF-8 checking, frame building and frame reading come to it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/kztWebSocket_Codec.h"
#include "tests/support/kztBenchBaseline.h"

using namespace kzt;

namespace {

using test::Ascii;
using test::BM_Memcpy;

const TkztWSMaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

void BM_Unmask(benchmark::State& state) {
  TBytes buf = Ascii(size_t(state.range(0)));
  for (auto _ : state) {
    kztMaskBytes(buf.data(), buf.size(), kKey, 1);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_UTF8Ascii(benchmark::State& state) {
  const TBytes buf = Ascii(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kztIsValidUTF8(buf.data(), buf.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_UTF8Multilingual(benchmark::State& state) {
  const std::string unit = "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ";
  TBytes buf;
  while (buf.size() < size_t(state.range(0))) buf.insert(buf.end(), unit.begin(), unit.end());
  for (auto _ : state) benchmark::DoNotOptimize(kztIsValidUTF8(buf.data(), buf.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

// Build one frame per message into a reused buffer; range(1) = masked.
void BM_FrameWrite(benchmark::State& state) {
  const TBytes payload = Ascii(size_t(state.range(0)));
  TBytes out;
  for (auto _ : state) {
    out.clear();
    kztWSAppendFrame(out, opBinary, payload, true, false, state.range(1) ? &kKey : nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Read a buffer of masked text frames in 16 KiB reads, as a server does, and
// make each message the handler's text. Second argument 0: every payload is
// copied out of the reads first (the baseline); 1: a message that came whole
// is handed on in place and unmasked straight into the text.
void BM_FrameRead(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  const TBytes payload = Ascii(len);
  TBytes wire;
  const size_t frames = std::max<size_t>(1, (size_t(1) << 20) / len);
  for (size_t i = 0; i < frames; ++i) kztWSAppendFrame(wire, opText, payload, true, false, &kKey);
  TkztWSFrameReaderSettings settings;
  settings.MustBeMasked = true;
  TkztWSFrameReader reader(settings);
  reader.OfferViews = state.range(1) != 0;
  size_t got = 0;
  reader.OnFrame = [&](TkztWSFrame& f) {
    std::string text;
    if (f.IsView()) {
      text.assign(reinterpret_cast<const char*>(f.View.data()), f.View.size());
      if (f.ViewMasked)
        kztMaskBytes(reinterpret_cast<uint8_t*>(text.data()), text.size(), f.Key, 0);
    } else {
      text.assign(reinterpret_cast<const char*>(f.Payload.data()), f.Payload.size());
    }
    got += text.size();
    benchmark::DoNotOptimize(text.data());
    return true;
  };
  for (auto _ : state) {
    for (size_t at = 0; at < wire.size(); at += 16384)
      reader.Feed(wire.data() + at, std::min<size_t>(16384, wire.size() - at));
  }
  if (reader.Failed()) state.SkipWithError("reader failed");
  benchmark::DoNotOptimize(got);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frames * len));
  state.counters["frames/s"] =
      benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// A masked text payload made the handler's text: copied, unmasked and checked
// as UTF-8. Second argument 0: unmasking and the check are two passes (the
// baseline); 1: one pass that also sees whether all bytes were ASCII.
void BM_TextOfMaskedPayload(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  TBytes wire = Ascii(len);
  kztMaskBytes(wire.data(), wire.size(), kKey);
  const bool fused = state.range(1) != 0;
  for (auto _ : state) {
    std::string text(reinterpret_cast<const char*>(wire.data()), wire.size());
    auto* bytes = reinterpret_cast<uint8_t*>(text.data());
    bool valid;
    if (fused) {
      valid = kztMaskBytesASCII(bytes, text.size(), &kKey) || kztIsValidUTF8(bytes, text.size());
    } else {
      kztMaskBytes(bytes, text.size(), kKey);
      valid = kztIsValidUTF8(bytes, text.size());
    }
    if (!valid) state.SkipWithError("not UTF-8");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

}  // namespace

BENCHMARK(BM_TextOfMaskedPayload)->ArgsProduct({{16, 1 << 10, 16 << 10}, {0, 1}});
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Unmask)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_UTF8Ascii)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_UTF8Multilingual)->Arg(1 << 20);
BENCHMARK(BM_FrameWrite)->ArgsProduct({{16, 1 << 10, 1 << 20}, {0, 1}});
BENCHMARK(BM_FrameRead)->ArgsProduct({{16, 1 << 10, 1 << 20}, {0, 1}});
