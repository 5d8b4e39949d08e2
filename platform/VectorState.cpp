#include "platform/VectorState.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kzt {

#if defined(__x86_64__)
namespace {

// The register sets of the XSAVE feature mask (XCR0) this clears: opmask
// k0-7, the upper 256 bits of zmm0-15 and zmm16-31.
constexpr uint64_t kWideStates = 0xE0;

__attribute__((target("xsave"))) bool Shedable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // XSAVE enabled by the system, and XGETBV(1) reporting the sets in use.
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0) return false;
  if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || (a & (1u << 2)) == 0) return false;
  return (_xgetbv(0) & kWideStates) != 0;
}

const bool GShedable = Shedable();

// An XSAVE area in the standard form whose header marks every set as
// initial: restoring from it initialises the sets asked for and reads
// nothing else.
alignas(64) const uint8_t GInitialArea[1024] = {};

}  // namespace

// Never inlined: the compiler does not know which registers the restore
// clears, and a call is what tells it that no vector register outlives it.
__attribute__((target("xsave"), noinline)) void ShedWideVectorState() noexcept {
  if (!GShedable || (_xgetbv(1) & kWideStates) == 0) return;
  _xrstor64(const_cast<uint8_t*>(GInitialArea), kWideStates);
}

bool WideVectorStateShedable() noexcept {
  return GShedable;
}

#else

void ShedWideVectorState() noexcept {}

bool WideVectorStateShedable() noexcept {
  return false;
}

#endif

}  // namespace kzt
