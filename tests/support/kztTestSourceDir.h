#pragma once

// Where the source tree lies (peers, fixtures), answered at run time by the
// support library, so a test's object code does not name the checkout it was
// compiled in and a second checkout compiles it from the compiler cache.
namespace kzt_test {
const char* SourceDir();
}  // namespace kzt_test

#define KZT_SOURCE_DIR (::kzt_test::SourceDir())
