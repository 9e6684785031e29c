#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// File access for clients of the app-server, confined to the served project
// folder: a path is resolved (links included) before it is judged, and the
// judged path is then opened one component at a time without following
// links, so a link swapped in meanwhile cannot lead outside.
namespace vek::serve::files {

// The largest file read or written through the app-server.
inline constexpr size_t kMaxFileBytes = 4u << 20;
// The most entries one listing returns.
inline constexpr size_t kMaxEntries = 10000;

// The text of a regular file under `root`; devices, FIFOs, folders, files
// over the limit and paths that lead outside are refused.
Result<std::string> read(const std::filesystem::path& root, std::string_view path);
// The names in a folder under `root`, sorted; folders end with "/".
Result<std::vector<std::string>> list(const std::filesystem::path& root, std::string_view dir);
// Replaces (or creates) a regular file under `root` through a temporary
// file beside it; the parent folder must exist.
Result<void> write(const std::filesystem::path& root, std::string_view path, std::string_view content);

}  // namespace vek::serve::files
