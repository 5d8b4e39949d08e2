#include "platform/Masks.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kzt {
namespace {

enum class TTokenKind { Star, Any, Literal, Set };

struct TToken {
  explicit TToken(TTokenKind AKind) : Kind(AKind) {}
  TTokenKind Kind;
  char32_t Char = 0;                                  // Literal, upper-cased
  bool Negated = false;                               // Set
  std::vector<std::pair<char32_t, char32_t>> Ranges;  // Set, upper-cased bounds
};

// Reads the next character of a UTF-8 text, folded to upper case. A malformed
// byte is taken as a character of its own, above every Unicode value, so it
// only ever matches the same byte.
char32_t NextFolded(std::string_view s, size_t& i) {
  char32_t c;
  const size_t start = i;
  if (Utf8Next(s, i, c)) return UnicodeUpper(c);
  return 0x110000 + static_cast<uint8_t>(s[start]);
}

std::vector<TToken> Compile(std::string_view mask) {
  std::vector<TToken> tokens;
  size_t i = 0;
  while (i < mask.size()) {
    const char c = mask[i];
    if (c == '*') {
      ++i;
      // Consecutive stars mean the same as one.
      if (tokens.empty() || tokens.back().Kind != TTokenKind::Star)
        tokens.emplace_back(TTokenKind::Star);
    } else if (c == '?') {
      ++i;
      tokens.emplace_back(TTokenKind::Any);
    } else if (c == '[') {
      const size_t open = i++;
      TToken t(TTokenKind::Set);
      if (i < mask.size() && mask[i] == '!') {
        t.Negated = true;
        ++i;
      }
      bool closed = false;
      while (i < mask.size()) {
        if (mask[i] == ']') {
          closed = true;
          ++i;
          break;
        }
        const char32_t lo = NextFolded(mask, i);
        char32_t hi = lo;
        if (i + 1 < mask.size() && mask[i] == '-' && mask[i + 1] != ']') {
          ++i;
          hi = NextFolded(mask, i);
        }
        t.Ranges.emplace_back(lo, hi);
      }
      if (!closed)
        throw EMaskException("'" + std::string(mask) + "' is an invalid mask at (" +
                             std::to_string(open + 1) + ")");
      tokens.push_back(std::move(t));
    } else {
      TToken t(TTokenKind::Literal);
      t.Char = NextFolded(mask, i);
      tokens.push_back(std::move(t));
    }
  }
  return tokens;
}

bool Matches(const TToken& t, char32_t c) {
  switch (t.Kind) {
    case TTokenKind::Any:
      return true;
    case TTokenKind::Literal:
      return t.Char == c;
    case TTokenKind::Set: {
      bool in = false;
      for (const auto& [lo, hi] : t.Ranges)
        if (c >= lo && c <= hi) {
          in = true;
          break;
        }
      return in != t.Negated;
    }
    case TTokenKind::Star:
      break;
  }
  return false;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The same matcher for an ASCII text and an ASCII mask without sets and of
// at most kMaxAsciiTokens tokens: the tokens in an array, the states in the
// bits of a word, no allocation. Folding ASCII letters is all that Unicode
// folding does to them.
constexpr size_t kMaxAsciiTokens = 62;

bool MatchesAsciiMask(std::string_view AText, const char* ATokens, size_t k) {
  auto closeOverStars = [&](uint64_t ASet) {
    for (size_t j = 0; j < k; ++j)
      if ((ASet >> j & 1) && ATokens[j] == '*') ASet |= uint64_t(1) << (j + 1);
    return ASet;
  };
  uint64_t active = closeOverStars(1);
  for (char ch : AText) {
    const char c = AsciiUpper(ch);
    uint64_t next = 0;
    for (size_t j = 0; j < k; ++j) {
      if (!(active >> j & 1)) continue;
      if (ATokens[j] == '*')
        next |= uint64_t(1) << j;
      else if (ATokens[j] == '?' || ATokens[j] == c)
        next |= uint64_t(1) << (j + 1);
    }
    if (!next) return false;
    active = closeOverStars(next);
  }
  return (active >> k & 1) != 0;
}

}  // namespace

bool MatchesMask(std::string_view AText, std::string_view AMask) {
  if (AMask.find('[') == std::string_view::npos && IsAscii(AMask) && IsAscii(AText)) {
    char tokens[kMaxAsciiTokens];
    size_t k = 0;
    bool fits = true;
    for (char c : AMask) {
      if (c == '*' && k > 0 && tokens[k - 1] == '*') continue;  // "**" is "*"
      if (k == kMaxAsciiTokens) {
        fits = false;
        break;
      }
      tokens[k++] = c == '*' || c == '?' ? c : AsciiUpper(c);
    }
    if (fits) return MatchesAsciiMask(AText, tokens, k);
  }
  const std::vector<TToken> tokens = Compile(AMask);
  const size_t k = tokens.size();
  // active[j]: the mask's first j tokens can match the text read so far.
  std::vector<char> active(k + 1, 0), next(k + 1, 0);
  auto closeOverStars = [&](std::vector<char>& set) {
    for (size_t j = 0; j < k; ++j)
      if (set[j] && tokens[j].Kind == TTokenKind::Star) set[j + 1] = 1;
  };
  active[0] = 1;
  closeOverStars(active);
  size_t i = 0;
  while (i < AText.size()) {
    const char32_t c = NextFolded(AText, i);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t j = 0; j < k; ++j) {
      if (!active[j]) continue;
      if (tokens[j].Kind == TTokenKind::Star) {
        next[j] = 1;
        any = true;
      } else if (Matches(tokens[j], c)) {
        next[j + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    closeOverStars(next);
    active.swap(next);
  }
  return active[k] != 0;
}

}  // namespace kzt
