// Program resources (RCDATA): the files under resources/ that the build
// compiles into the library, looked up by their resource name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/SysUtils.h"

namespace kzt {

// A resource the program does not carry.
KZT_DECLARE_EXCEPTION(EResNotFound, Exception);

struct TResourceEntry {
  const char* Name;
  const uint8_t* Data;
  size_t Size;
};

// The bytes of the RCDATA resource of that name (exact case); false when the
// program has none.
bool FindRCDataResource(std::string_view AName, std::span<const uint8_t>& AData);

}  // namespace kzt
