// Shell commands for tests that drive peers nobody here wrote (curl, python,
// node, openssl): the command's standard output, and a text made one word.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace kzt::test {

// The standard output of a shell command ("" when it cannot be started).
inline std::string RunShell(const std::string& ACommand) {
  std::string out;
  FILE* p = ::popen(ACommand.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// AText as one single-quoted shell word, whatever quotes it holds.
inline std::string ShellQuote(const std::string& AText) {
  std::string q = "'";
  for (char c : AText) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace kzt::test
