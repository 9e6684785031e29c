#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vek::checkpoint {

// Which paths below a folder changed since it was last asked, as the
// kernel's inotify reports them: one watch per folder, links never
// followed, `.git` folders not entered and a repository nested in the tree
// watched at its top only. The answer is a hint for a snapshot: whenever the
// paths might not name every change (events lost, a folder renamed, a watch
// that could not be placed, ignore files or repositories changed), it says
// the whole tree must be walked instead.
class TreeWatcher {
 public:
  struct Limits {
    size_t max_folders = 16384;  // watches placed at most
    size_t max_depth = 128;      // folder nesting followed at most
    size_t max_paths = 8192;     // changed paths kept before walking is cheaper
  };
  struct Changes {
    bool walk = false;               // the paths alone may miss a change
    std::string why;                 // the first reason to walk, for tests and traces
    std::vector<std::string> paths;  // relative to the root, sorted, each once
  };

  // Watches every folder below `root` (its real path); nullptr when inotify
  // cannot be used at all.
  static std::unique_ptr<TreeWatcher> start(const std::filesystem::path& root, Limits limits);
  static std::unique_ptr<TreeWatcher> start(const std::filesystem::path& root) { return start(root, Limits{}); }
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // What changed since the last call. When the watches no longer match the
  // tree (a folder moved, the root gone) they are placed again before this
  // returns, so a walk started afterwards misses nothing that follows.
  Changes take();

  size_t folders() const { return paths_.size(); }
  bool blind() const { return blind_; }

 private:
  TreeWatcher(std::filesystem::path root, Limits limits) : root_(std::move(root)), limits_(limits) {}
  bool open_instance();
  void close_instance();
  // Watches `rel` (a folder, "" for the root) and the folders below it.
  // False when a limit was reached or a watch failed.
  bool watch_tree(const std::string& rel, Changes& into);
  void drain(Changes& into);
  void note_walk(Changes& into, const char* why);
  void note_stale(Changes& into, const char* why);
  void add_path(Changes& into, std::string path);

  std::filesystem::path root_;
  Limits limits_;
  int fd_ = -1;
  struct Folder {
    std::string rel;      // relative to the root, "" for the root
    bool nested = false;  // holds a .git of its own: its insides are not watched
  };
  std::unordered_map<int, Folder> paths_;  // watch descriptor: folder
  bool stale_ = false;                     // the watches must be placed again
  bool blind_ = false;                     // a limit was reached: always walk
};

// The regular files below `root` (relative paths) whose permission bits
// are not 0644 or 0755, found by a walk that follows no link and enters no
// .git folder nor a repository nested in the tree; none when more than
// `max_entries` names would have to be looked at.
std::optional<std::vector<std::string>> unusual_modes(const std::filesystem::path& root, size_t max_entries);

}  // namespace vek::checkpoint
