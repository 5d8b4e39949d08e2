// Reading back what the traffic logs wrote: their lines and the pattern of
// their time stamps.
#pragma once

#include <string>
#include <vector>

namespace kzt::test {

// A log line's date and time, as a regular expression.
inline const std::string kLogStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Lines ended by CR LF; a last line without one is kept so that a torn
// write shows up.
inline std::vector<std::string> LogLines(const std::string& AText) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t eol; (eol = AText.find("\r\n", start)) != std::string::npos; start = eol + 2)
    out.push_back(AText.substr(start, eol - start));
  if (start < AText.size()) out.push_back(AText.substr(start));
  return out;
}

}  // namespace kzt::test
