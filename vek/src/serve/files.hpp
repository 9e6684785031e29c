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
struct Entry {
  std::string name;
  // The entry itself is a folder (a link to a folder is not).
  bool is_dir = false;
};
// The entries of a folder under `root`, sorted by name.
Result<std::vector<Entry>> list(const std::filesystem::path& root, std::string_view dir);
// Creates a regular file under `root`, or replaces one when `overwrite` is
// true ("File exists" otherwise), through a temporary file beside it; the
// parent folder must exist. A replaced file keeps its mode bits; a new
// one gets 0666 less the umask.
Result<void> write(const std::filesystem::path& root, std::string_view path, std::string_view content,
                   bool overwrite = false);

}  // namespace vek::serve::files
