// Frame read and write throughput through the connection (routing, limits,
// delivery, frame assembly, masking) over an in-memory transport, next to a
// plain memcpy of the same bytes measured in the same run: the ratio to
// memcpy is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstring>

#include "tests/support/kztBenchBaseline.h"
#include "tests/support/kztWSMemoryConnection.h"

using namespace kzt;

namespace {

using test::Ascii;
using test::BM_Memcpy;

// Writes one binary message per iteration; range(1) selects the masked
// (client) side.
void BM_WriteBinary(benchmark::State& state) {
  TkztWSMemoryConnection conn(state.range(1) == 0);
  TBytesStream payload(Ascii(size_t(state.range(0))));
  for (auto _ : state) {
    conn.WriteData(payload);
    conn.Output.clear();  // single-threaded here: no lock needed
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_WriteText(benchmark::State& state) {
  TkztWSMemoryConnection conn(true);
  const TBytes bytes = Ascii(size_t(state.range(0)));
  const std::string text(bytes.begin(), bytes.end());
  for (auto _ : state) {
    conn.WriteData(text);
    conn.Output.clear();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Reads one message per iteration from the wire a peer would send (masked
// towards the server); range(1) selects text with UTF-8 validation.
void BM_Read(benchmark::State& state) {
  const bool text = state.range(1) != 0;
  TkztWSMemoryConnection client(false);
  TBytes payload = Ascii(size_t(state.range(0)));
  if (text)
    client.WriteData(std::string(payload.begin(), payload.end()));
  else {
    TBytesStream stream(payload);
    client.WriteData(stream);
  }
  TkztWSMemoryConnection server(true);
  server.ValidateUTF8 = text;
  size_t delivered = 0;
  server.OnMessage = [&](TkztWSConnection*, const std::string& AText) {
    delivered += AText.size();
  };
  server.OnBinary = [&](TkztWSConnection*, TMemoryStream& AStream) {
    delivered += size_t(AStream.GetSize());
  };
  server.Input = client.TakeOutput();
  for (auto _ : state) {
    server.InputPos = 0;
    server.Read();
  }
  if (delivered != size_t(state.range(0)) * state.iterations()) state.SkipWithError("lost data");
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {16, 1024, 1 << 20}) b->Arg(size);
}
void SizesAndFlag(benchmark::internal::Benchmark* b) {
  for (int64_t size : {16, 1024, 1 << 20})
    for (int64_t flag : {0, 1}) b->Args({size, flag});
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_WriteBinary)->Apply(SizesAndFlag);
BENCHMARK(BM_WriteText)->Apply(Sizes);
BENCHMARK(BM_Read)->Apply(SizesAndFlag);
