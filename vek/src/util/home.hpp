#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vek::util {

// The user's home folder: HOME when set and non-empty, else the user database.
std::optional<std::filesystem::path> home_dir();
// `rel` (relative, "/"-separated, such as ".vek/logs") inside the home
// folder: the same path as home_dir() / rel, put together as text and read
// once (the start asks for a score of these, and each `/` reads the whole
// path again).
std::optional<std::filesystem::path> home_path(std::string_view rel);
// The user name: USER, else LOGNAME, else the user database.
std::optional<std::string> user_name();

// Whether `name` can stand as one file name inside a folder without leaving
// it: not empty, not "." or "..", no "/", "\\" or NUL, no "..".
bool is_plain_name(std::string_view name);

}  // namespace vek::util
