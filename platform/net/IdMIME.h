// The MIME-type table used to label files served over HTTP.
#pragma once

#include <string>
#include <string_view>

namespace kzt {

// The content type for a file name by its extension (letter case ignored);
// "application/octet-stream" for unknown extensions and names without one.
std::string GetMIMETypeFromFile(std::string_view AFileName);

}  // namespace kzt
