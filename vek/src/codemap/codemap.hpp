#pragma once

// The codemap: a digest of a project's file tree cached under
// ~/.vek/codemaps, rebuilt when the project's HEAD commit (or, outside git,
// the root folder's modification time) changes. Files and folders that the
// project's ignore rules exclude, and hidden ones, are left out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vek::codemap {

struct TreeEntry {
  std::string kind;  // "dir" or "file"
  std::string name;
  std::string path;  // relative to the root, "/"-separated
  uint64_t depth = 0;
  std::optional<uint64_t> size;         // files
  std::optional<uint64_t> child_count;  // folders: every entry they hold
};

struct FileTreeDigest {
  std::vector<TreeEntry> entries;
};

struct CodemapMeta {
  std::string built_at;
  std::string root_marker;
  uint64_t entry_count = 0;
  // The canonical project root the cache was built for.
  std::string root;
};

constexpr uint64_t kMaxDepth = 8;
constexpr size_t kMaxEntries = 2000;

// The folder-safe key of the canonical root, as the other per-project files
// under ~/.vek use it: two projects whose folders share a name get caches
// of their own.
std::string project_name(const std::filesystem::path& root);
std::filesystem::path codemap_dir(const std::filesystem::path& root);
std::string root_marker(const std::filesystem::path& root);
bool is_stale(const std::filesystem::path& root);
std::optional<CodemapMeta> load_meta(const std::filesystem::path& root);
std::optional<FileTreeDigest> load_file_tree(const std::filesystem::path& root);
std::expected<FileTreeDigest, std::string> build_file_tree(const std::filesystem::path& root);

}  // namespace vek::codemap
