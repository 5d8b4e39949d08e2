// What the byte benchmarks share: their input (printable ASCII, valid UTF-8
// and compressible like text) and the baseline each figure is reported
// against, a plain copy of the same number of bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "platform/SysUtils.h"

namespace kzt::test {

inline TBytes Ascii(size_t ALen) {
  TBytes b(ALen);
  for (size_t i = 0; i < ALen; ++i) b[i] = uint8_t('a' + i % 26);
  return b;
}

// The baseline: memcpy of range(0) bytes.
inline void BM_Memcpy(benchmark::State& state) {
  const TBytes src = Ascii(size_t(state.range(0)));
  TBytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace kzt::test
