#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::testing {

namespace fs = std::filesystem;

// The home folder every test of this binary runs under (set before main).
const fs::path& home();

// A fresh folder under the test home, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  fs::path operator/(const std::string& rel) const { return path / rel; }
};

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write);
std::string read_file(const fs::path& p);

}  // namespace ostrel::testing
