/*
 * Answers calls for the source tree's path.
 */
#include "tests/support/kztTestSourceDir.h"

namespace kzt_test {

const char* SourceDir() {
  // The header leaves this undefined, so the build must supply it.
  return KZT_SOURCE_DIR_VALUE;
}

}  // namespace kzt_test
