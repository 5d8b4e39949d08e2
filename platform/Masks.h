// File-name style wildcard masks: "*" any run, "?" one character, "[set]"
// with ranges and "[!set]" for the complement; case-insensitive.
#pragma once

#include <string_view>

#include "platform/SysUtils.h"

namespace kzt {

// A mask with an unterminated "[" set.
KZT_DECLARE_EXCEPTION(EMaskException, Exception);

// True when AText matches AMask as a whole. Matching simulates every mask
// position at once, so it takes time proportional to text length times mask
// length whatever the pattern (no backtracking blow-up). Characters are
// UTF-8 code points; a malformed byte counts as one character.
bool MatchesMask(std::string_view AText, std::string_view AMask);

}  // namespace kzt
