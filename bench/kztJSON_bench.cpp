// Reading and writing records of a few kilobytes, in bytes per second.
#include <benchmark/benchmark.h>

#include "core/kztJSON.h"

namespace {

// The index modulo 5 picks the kind, so the 120 fields hold 24 each of strings, integers,
// fractions, booleans and nested objects.
std::string Record() {
  kzt::TkztJSON Doc;
  for (int i = 0; i < 120; ++i) {
    const std::string N = "field" + std::to_string(i);
    switch (i % 5) {
      case 0:
        Doc.AddPair(N, "some text value number " + std::to_string(i));
        break;
      case 1:
        Doc.AddPair(N, int64_t(i) * 1234567);
        break;
      case 2:
        // Quarters are exact in binary: field2 is 0.5 and field7 is 1.75, so the numbers stay
        // short in the text.
        Doc.AddPair(N, i * 0.25);
        break;
      case 3:
        // The indexes here run 3, 8, 13 and so on, so false and true alternate.
        Doc.AddPair(N, i % 2 == 0);
        break;
      default:
        Doc.AddObject(N, R"({"id":42,"tags":["a","b","c"],"nested":{"x":1.5,"y":null}})");
    }
  }
  return Doc.GetText();
}

void BM_JSONRead(benchmark::State& State) {
  const std::string Text = Record();
  // One document takes every read, so its construction isn't timed.
  kzt::TkztJSON Doc;
  for (auto _ : State) {
    Doc.Read(Text);
    benchmark::DoNotOptimize(Doc.GetCount());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Text.size());
  State.counters["record_bytes"] = double(Text.size());
}

void BM_JSONWrite(benchmark::State& State) {
  const std::string Text = Record();
  kzt::TkztJSON Doc;
  // Parsed before the loop so that only producing the text is timed.
  Doc.Read(Text);
  for (auto _ : State) {
    std::string Out = Doc.GetText();
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Text.size());
}

}  // namespace

BENCHMARK(BM_JSONRead);
BENCHMARK(BM_JSONWrite);
