// Files for tests: a temporary folder of its own, removed afterwards, and
// whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kzt::test {

class TTempDir {
 public:
  TTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kzttest-XXXXXX").string();
    Path = mkdtemp(templ.data()) ? templ : std::string();
    // Daemons that drop their privileges still write their logs here.
    if (!Path.empty()) std::filesystem::permissions(Path, std::filesystem::perms::all);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  std::string File(const std::string& AName) const { return Path + "/" + AName; }
  std::string Path;
};

inline std::string ReadFile(const std::string& AName) {
  std::ifstream f(AName, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& AName, const std::string& AText) {
  std::ofstream f(AName, std::ios::binary | std::ios::trunc);
  f << AText;
}

}  // namespace kzt::test
