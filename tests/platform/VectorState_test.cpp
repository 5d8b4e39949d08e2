#include "platform/VectorState.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace kzt {
namespace {

constexpr uint64_t kWideStates = 0xE0;

__attribute__((target("xsave"), noinline)) uint64_t WideStatesInUse() {
  return _xgetbv(1) & kWideStates;
}

// Leaves a value in zmm16 and k1, as the C library's string functions do.
__attribute__((target("avx512f"), noinline)) void TouchWideRegisters() {
  asm volatile(
      "vpternlogd $0xff, %%zmm16, %%zmm16, %%zmm16\n\t"
      "kxnorw %%k1, %%k1, %%k1" ::
          : "xmm16", "k1");
}

TEST(VectorState, ShedsTheWideRegistersAndNothingElse) {
  if (!WideVectorStateShedable()) GTEST_SKIP() << "no AVX-512 state reported here";
  const int rounding = std::fegetround();
  const unsigned mxcsr = _mm_getcsr();
  ASSERT_EQ(0, std::fesetround(FE_TOWARDZERO));
  _MM_SET_ROUNDING_MODE(_MM_ROUND_UP);
  const unsigned changed = _mm_getcsr();

  TouchWideRegisters();
  const uint64_t before = WideStatesInUse();
  ShedWideVectorState();
  const uint64_t after = WideStatesInUse();
  // Nothing in use: nothing to do, and no fault.
  ShedWideVectorState();

  // The x87 and SSE control state stay as the thread set them.
  const int roundingAfter = std::fegetround();
  const unsigned mxcsrAfter = _mm_getcsr();
  std::fesetround(rounding);
  _mm_setcsr(mxcsr);
  EXPECT_NE(0u, before);
  EXPECT_EQ(0u, after);
  EXPECT_EQ(FE_TOWARDZERO, roundingAfter);
  EXPECT_EQ(changed, mxcsrAfter);
}

}  // namespace
}  // namespace kzt

#endif
