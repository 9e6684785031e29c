#include "util/path.hpp"

#include <vector>

#include "util/home.hpp"

namespace vek::util::path {

std::filesystem::path normalize(const std::filesystem::path& path) {
  std::filesystem::path root;
  std::vector<std::filesystem::path> parts;
  for (const auto& c : path) {
    if (c == "/" || (c.has_root_directory() && c.native() == "/")) {
      root = "/";
      parts.clear();
    } else if (c == "." || c.empty()) {
      continue;
    } else if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
  }
  std::filesystem::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

std::filesystem::path expand_path(std::string_view input, const std::filesystem::path& base) {
  std::filesystem::path result;
  if (input.empty()) {
    result = base;
  } else if (input.front() == '~') {
    auto home = home_dir();
    if (home && (input == "~" || input.starts_with("~/"))) {
      result = home->string() + std::string(input.substr(1));
    } else {
      result = base / std::filesystem::path(input);
    }
  } else if (input.front() == '/') {
    result = std::filesystem::path(input);
  } else {
    result = base / std::filesystem::path(input);
  }
  return normalize(result);
}

}  // namespace vek::util::path
