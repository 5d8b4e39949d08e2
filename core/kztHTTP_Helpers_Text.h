// Allocation-free text tests shared by the request classifiers (internal to
// kztHTTP_Helpers and kztWebSocket_Helpers). ASCII case folding only: header
// names, methods and the fixed paths compared here are ASCII.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/kztBase_Helpers.h"

namespace kzt::text {

inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

inline bool StartsText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

inline bool ContainsText(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (SameText(text.substr(i, part.size()), part)) return true;
  return false;
}

// The trimmed value when `line` is the header `name` ("name: value" or
// "name=value", name in any case); nothing otherwise.
inline std::optional<std::string_view> HeaderLineValue(std::string_view line,
                                                       std::string_view name) {
  if (line.size() <= name.size() || !StartsText(line, name)) return std::nullopt;
  char sep = line[name.size()];
  if (sep != ':' && sep != '=') return std::nullopt;
  return kztTrim(line.substr(name.size() + 1));
}

}  // namespace kzt::text
