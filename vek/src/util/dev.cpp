#include "util/dev.hpp"

#include <filesystem>

#include "util/env.hpp"

namespace vek::util {

bool is_dev() {
  if (env::get("VEK_DEV") == "1") return true;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return exe.filename().string().find("vek-dev") != std::string::npos;
}

}  // namespace vek::util
