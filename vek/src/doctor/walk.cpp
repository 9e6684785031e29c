/*
 * Walks a folder tree depth first on open descriptors: each entry is looked up relative to its
 * parent's descriptor, so the paths built on the way serve the callback and not the lookups.
 * files() opens the root, records its identity and hands the descriptor to Walker, whose folder()
 * recurses with one set of counters and entered folders for the whole tree. collect() is the same
 * walk with a callback that gathers file names.
 */
#include "doctor/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "util/utf8.hpp"

namespace vek::doctor::walk {
namespace {

struct Walker {
  Links links;
  const Limits& limits;
  bool skip_hidden;
  const Visit& visit;
  Stats stats;
  std::set<std::pair<dev_t, ino_t>> entered;

  // Takes ownership of `fd`, an open folder.
  void folder(int fd, const std::filesystem::path& relative, unsigned depth) {
    DIR* dir = ::fdopendir(fd);
    // fdopendir takes over the descriptor only on success, so this path closes it and the normal
    // path leaves that to closedir.
    if (!dir) {
      ::close(fd);
      return;
    }
    while (!stats.truncated) {
      const dirent* entry = ::readdir(dir);
      if (!entry) break;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Hidden entries count too. With max_entries 2 the third entry raises the count to 3, is not
      // visited, and the flag ends the loops of the parent folders as well.
      if (++stats.entries > limits.max_entries) {
        stats.truncated = true;
        break;
      }
      if (skip_hidden && name.front() == '.') continue;
      struct stat st {};
      const int stat_flags = links == Links::Follow ? 0 : AT_SYMLINK_NOFOLLOW;
      if (::fstatat(::dirfd(dir), name.c_str(), &st, stat_flags) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        visit(relative / name, st);
        continue;
      }
      // The root has depth 0, so with max_depth 1 its subfolders are entered and theirs are not.
      // The flag also ends the loop, leaving later siblings unread.
      if (depth + 1 > limits.max_depth) {
        stats.truncated = true;
        continue;
      }
      const int open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Follow ? 0 : O_NOFOLLOW);
      const int child = ::openat(::dirfd(dir), name.c_str(), open_flags);
      if (child < 0) continue;
      // Judge the folder actually opened, not the name looked at before.
      struct stat opened {};
      if (::fstat(child, &opened) != 0 || !entered.emplace(opened.st_dev, opened.st_ino).second) {
        ::close(child);
        continue;
      }
      folder(child, relative / name, depth + 1);
    }
    ::closedir(dir);
  }
};

}  // namespace

Stats files(const std::filesystem::path& root, Links links, const Limits& limits, bool skip_hidden,
            const Visit& visit) {
  Walker walker{links, limits, skip_hidden, visit, {}, {}};
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return walker.stats;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return walker.stats;
  }
  walker.stats.listed = true;
  // Recorded up front so that a followed link back to the root is not walked again.
  walker.entered.emplace(st.st_dev, st.st_ino);
  walker.folder(fd, {}, 0);
  return walker.stats;
}

Stats collect(const std::filesystem::path& dir, std::set<std::string>& names, const Limits& limits) {
  return files(dir, Links::Follow, limits, false, [&names](const std::filesystem::path& relative, const struct stat&) {
    std::string name = relative.filename().string();
    if (util::utf8::valid(name)) names.insert(std::move(name));
  });
}

}  // namespace vek::doctor::walk
