#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// The staging cache on the internal disk: before a model is served it is
// copied into ~/.vek/active-cache (VEK_SSD_CACHE_ROOT), compared file by
// file with a manifest of its source and published under a stable name in
// one rename. Before each copy the cache keeps a 2 GiB reserve free,
// removing the least recently changed entries nobody serves.
namespace vek::crucible::stage {

namespace fs = std::filesystem;

fs::path cache_root();
// "<last component>-<8 hex digits>" of the canonical source path (FNV-1a
// folded to 32 bits).
std::string entry_name(const fs::path& source);
fs::path entry_dir(const fs::path& source);

struct FileEntry {
  std::string rel;
  std::string digest;
  std::uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::vector<FileEntry> files;  // sorted by rel
  std::uint64_t total = 0;
};

// SHA-256 over the size (8 bytes, little-endian) and the whole file when it
// is at most 128 KiB, else its first and last 64 KiB.
Result<std::string> sample_digest(const fs::path& path, std::uint64_t size);
// Every file under the folder (links skipped), bounded in depth and count.
Result<Manifest> build(const fs::path& folder);
// config.json at the top, some .safetensors/.npz weights, and no empty
// .json/.safetensors/.npz file.
Result<void> required_check(const Manifest& manifest);
Result<void> verify(const fs::path& folder, const Manifest& expected);
// Recursive copy; a link to a file is copied as the file's bytes.
Result<void> copy_tree(const fs::path& source, const fs::path& destination);

// Free bytes of the volume holding a path; replaceable for tests.
using FreeSpaceFn = std::optional<std::uint64_t> (*)(const fs::path&);
std::optional<std::uint64_t> statvfs_free(const fs::path& path);

inline constexpr std::uint64_t kReserve = std::uint64_t{2} << 30;

struct Reclaimed {
  std::vector<fs::path> removed;
  std::uint64_t freed = 0;
};

// What must not be removed: the entries holding the crucible's served
// folder (`served`) and the --model folders of running servers.
std::set<fs::path> protected_entries(const fs::path& root, const std::optional<fs::path>& served,
                                     const std::vector<fs::path>& in_use);
// The --model argument of a server's command line (NUL-separated words as
// in /proc/<pid>/cmdline), when the program is varnix-server or
// mlx_lm.server.
std::optional<fs::path> model_arg_of(std::string_view cmdline);
// The model folders of this user's running servers.
std::vector<fs::path> in_use_model_dirs();

struct SpaceOptions {
  FreeSpaceFn free_space = &statvfs_free;
  // The crucible's served folder, protected from removal.
  std::optional<fs::path> served;
  // Running servers' model folders; read from /proc when not given.
  std::optional<std::vector<fs::path>> in_use;
};

// Entries of the cache root oldest first (newest file time), without the
// protected ones and .staging.
std::vector<fs::path> reclaim_candidates(const fs::path& root, const SpaceOptions& options);
Result<Reclaimed> reclaim(const fs::path& root, std::uint64_t need, const SpaceOptions& options);
Result<void> ensure_room(const fs::path& root, std::uint64_t need, const SpaceOptions& options);

// Copies the source into the cache (or reuses a verified entry) and gives
// the entry folder.
Result<fs::path> stage(const fs::path& source, const SpaceOptions& options);
Result<fs::path> stage(const fs::path& source);

}  // namespace vek::crucible::stage
