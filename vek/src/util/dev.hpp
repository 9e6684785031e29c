#pragma once

#include <filesystem>
#include <optional>

namespace vek::util {

// The running program's own file (from /proc/self/exe); nothing when it
// cannot be read.
std::optional<std::filesystem::path> current_exe();

// A development build: VEK_DEV is exactly "1", or the executable's file name
// contains "vek-dev".
bool is_dev();

}  // namespace vek::util
