#pragma once

// Reading small text files that the user or a cloned repository supplies:
// the size is capped before anything is read, every error names the file,
// and a file that must stay inside a folder is resolved first and then
// opened without following links, so what is read is what was checked.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vek::util {

// The cap for settings files (configuration, hooks, per-user files).
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{4} << 20;

// Reads the whole regular file at `path` as UTF-8 text of at most
// `max_bytes`. Errors are Error::Io texts that begin with the path:
// "<path>: <system text>", "<path>: larger than N bytes",
// "<path>: stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// As read_text_file, for a file that must lie inside `folder`: the path is
// resolved (links followed) and read only when the real file is inside the
// real folder. A file that leads elsewhere fails with Error::Config
// "refusing '<path>': it is a link leading out of '<folder>'".
Result<std::string> read_text_file_within(const std::filesystem::path& path, const std::filesystem::path& folder,
                                          std::size_t max_bytes);

// Whether the real path of `path` is the real path of `folder` or lies
// below it. Links are resolved component by component, dangling ones too.
bool leads_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vek::util
