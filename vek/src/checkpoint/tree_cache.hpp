#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/objects.hpp"
#include "error/error.hpp"

namespace vek::checkpoint {

// One file of the last recorded tree: its git mode and blob, and the
// stat of the file as it was when the blob was read. `racy` marks a file
// changed so shortly before it was read that a later change could leave
// the same stat; such a file is read again whenever it is looked at.
struct FileRecord {
  uint32_t mode = objects::kModeFile;
  objects::ObjectId id{};
  uint32_t perm = 0644;  // permission bits of a regular file
  uint64_t size = 0, ino = 0, dev = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool racy = true;
};

// The recorded files of a shadow repository, kept in memory so that a
// snapshot reads only the paths that changed and writes only the trees
// along them. Saved beside the repository (vek-tree-cache) for the next
// process of the session and for a new session of the same work tree.
class TreeCache {
 public:
  // Paths compare as bytes, and a map is searched with any string.
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };
  // The files live in memory mapped whole up front (see Arena): touching
  // fresh pages one at a time is what loading tens of thousands of records
  // would otherwise spend its time on.
  using Files = std::pmr::map<std::pmr::string, FileRecord, Less>;

  // `expected_files` sizes the memory made ready at once.
  explicit TreeCache(size_t expected_files = 0);
  TreeCache(TreeCache&&) noexcept;
  TreeCache& operator=(TreeCache&&) noexcept;
  ~TreeCache();

  // The files by path ('/'-separated, relative to the work tree).
  const Files& files() const;
  const FileRecord* find(const std::string& path) const;
  bool has_below(const std::string& folder) const;  // any file below "folder/"
  void set(const std::string& path, const FileRecord& record);
  // Removes `path` and everything recorded below it.
  void remove(const std::string& path);
  // The id of the top tree, writing the trees that changed since the last
  // call into `store`.
  Result<objects::ObjectId> root(const objects::Store& store);
  // The files whose permission bits are not git's own (0644, 0755).
  std::map<std::string, uint32_t> unusual_modes() const;

  // The last commit made from the cache, when this repository has one (a
  // cache a new repository starts from names its origin's).
  std::optional<objects::ObjectId> commit;

  std::string serialize() const;
  static std::optional<TreeCache> parse(std::string_view text);

 private:
  void touch(const std::string& path);
  Result<std::optional<objects::ObjectId>> tree_of(const std::string& prefix, const objects::Store& store);

  // The memory and the files in it, moved together.
  struct Data;
  std::unique_ptr<Data> data_;
  // Tree ids of folders ("" for the top, else "a/b/") known to be stored.
  std::map<std::string, objects::ObjectId> trees_;
};

// The record of a file as lstat sees it (blob id left empty).
FileRecord stat_record(const struct stat& st);
// Whether the file's stat still matches the record (and it is not racy).
bool same_stat(const FileRecord& record, const struct stat& st);

// What a stat walk of the tree found against a cache.
struct StatWalk {
  bool complete = true;               // false when a bound was reached
  std::vector<std::string> suspects;  // changed, new (a new folder once) or gone paths
  std::vector<std::string> nested;    // folders holding .git, each ending in "/"
};
// Walks the folders below `start` ("" for the top, else a folder without a
// trailing "/") of the tree at `root_fd` with `threads` threads, following
// no link and entering no .git and no nested repository; at most
// `max_entries` names.
StatWalk stat_walk(int root_fd, const TreeCache& cache, const std::string& start, size_t max_entries,
                   unsigned threads);

// Opens the folder `rel` below the folder `root_fd` (`rel` empty: a copy of
// it) without passing through a link; -1 with errno when that fails.
int open_folder_beneath(int root_fd, const std::string& rel);

}  // namespace vek::checkpoint
