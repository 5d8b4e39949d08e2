/*
 * Finds a resource by a linear scan of the build's table; AData then points at the table's own
 * bytes, and a miss leaves it untouched.
 */
#include "platform/Resources.h"

namespace kzt {

// Made by the build from resources/resources.txt.
extern const TResourceEntry kztResourceTable[];
extern const size_t kztResourceCount;

bool FindRCDataResource(std::string_view AName, std::span<const uint8_t>& AData) {
  for (size_t i = 0; i < kztResourceCount; ++i) {
    if (AName == kztResourceTable[i].Name) {
      AData = std::span<const uint8_t>(kztResourceTable[i].Data, kztResourceTable[i].Size);
      return true;
    }
  }
  return false;
}

}  // namespace kzt
