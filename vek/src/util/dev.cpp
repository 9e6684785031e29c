/*
 * Tells a development build by asking the environment first, reading the /proc link only when
 * VEK_DEV is not exactly 1.
 */
#include "util/dev.hpp"

#include <filesystem>

#include "util/env.hpp"

namespace vek::util {

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

bool is_dev() {
  if (env::get("VEK_DEV") == "1") return true;
  auto exe = current_exe();
  return exe && exe->filename().string().find("vek-dev") != std::string::npos;
}

}  // namespace vek::util
