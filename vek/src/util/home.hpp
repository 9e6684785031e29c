#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vek::util {

// The user's home folder: HOME when set and non-empty, else the user database.
std::optional<std::filesystem::path> home_dir();
// The user name: USER, else LOGNAME, else the user database.
std::optional<std::string> user_name();

}  // namespace vek::util
