#include "checkpoint/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vek::checkpoint {
namespace {

namespace fs = std::filesystem;

// Everything that changes a folder's entries or a file's bytes or bits.
// Events of a name already unlinked (a temporary file still open) are not
// wanted.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// The names in the folder at `path`, opened without following a link, with
// whether each is a folder (not a link to one).
bool list_folder(const fs::path& path, std::vector<std::pair<std::string, bool>>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(std::string(name), folder);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> unusual_modes(const fs::path& root, size_t max_entries) {
  std::vector<std::string> out;
  std::vector<std::string> stack{""};
  size_t seen = 0;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const fs::path path = rel.empty() ? root : root / rel;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> folders;
    bool nested = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > max_entries) {
        ::closedir(dir);
        return std::nullopt;
      }
      if (name == ".git") {
        nested = !rel.empty();
        continue;
      }
      if (entry->d_type == DT_LNK) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) folders.push_back(join(rel, name));
      const mode_t bits = st.st_mode & 07777;
      if (S_ISREG(st.st_mode) && bits != 0644 && bits != 0755) out.push_back(join(rel, name));
    }
    ::closedir(dir);
    if (nested) {
      // Nothing of a nested repository is recorded.
      std::erase_if(out, [&](const std::string& p) { return p.starts_with(rel + "/"); });
      continue;
    }
    for (auto& folder : folders) stack.push_back(std::move(folder));
  }
  return out;
}

std::unique_ptr<TreeWatcher> TreeWatcher::start(const fs::path& root, Limits limits) {
  std::unique_ptr<TreeWatcher> watcher(new TreeWatcher(root, limits));
  if (!watcher->open_instance()) return nullptr;
  Changes ignored;
  if (!watcher->watch_tree("", ignored)) {
    // A tree too large to watch is walked every time; one that could not be
    // read is tried again at the next question.
    if (!watcher->blind_) watcher->stale_ = true;
    watcher->close_instance();
  }
  return watcher;
}

TreeWatcher::~TreeWatcher() { close_instance(); }

bool TreeWatcher::open_instance() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return fd_ >= 0;
}

void TreeWatcher::close_instance() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  paths_.clear();
}

bool TreeWatcher::watch_tree(const std::string& top, Changes& into) {
  struct Pending {
    std::string rel;
    size_t depth;
  };
  std::vector<Pending> stack{{top, top.empty() ? 0 : static_cast<size_t>(std::count(top.begin(), top.end(), '/')) + 1}};
  std::vector<std::pair<std::string, bool>> names;
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    if (at.depth > limits_.max_depth || paths_.size() >= limits_.max_folders) {
      blind_ = true;
      return false;
    }
    const fs::path path = at.rel.empty() ? root_ : root_ / at.rel;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) {
      // Gone or replaced by a link since it was listed: its parent's events
      // name it. The watch limit of the user reached: walk from now on.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      if (!at.rel.empty() && (errno == EACCES || errno == ELOOP)) continue;
      if (errno == ENOSPC || errno == ENOMEM) blind_ = true;
      return false;
    }
    names.clear();
    if (!list_folder(path, names)) {
      // Removed between the watch and the listing: the parent's events tell.
      (void)::inotify_rm_watch(fd_, wd);
      continue;
    }
    const bool nested =
        !at.rel.empty() && std::any_of(names.begin(), names.end(), [](const auto& n) { return n.first == ".git"; });
    auto [it, fresh] = paths_.try_emplace(wd, Folder{at.rel, nested});
    if (!fresh && it->second.rel != at.rel) {
      // One folder reached under two names (a bind mount): the events could
      // not say which name changed.
      blind_ = true;
      return false;
    }
    it->second.nested = nested;
    if (nested) {
      // A repository inside the tree is not recorded; its own .git going
      // away is seen at its top. Found below a new folder, it changes what
      // the snapshot leaves out.
      note_walk(into, "a repository inside the tree");
      continue;
    }
    for (const auto& [name, folder] : names)
      if (folder && name != ".git") stack.push_back({join(at.rel, name), at.depth + 1});
  }
  return true;
}

void TreeWatcher::note_walk(Changes& into, const char* why) {
  if (!into.walk) into.why = why;
  into.walk = true;
  into.paths.clear();
}

void TreeWatcher::note_stale(Changes& into, const char* why) {
  note_walk(into, why);
  stale_ = true;
}

void TreeWatcher::add_path(Changes& into, std::string path) {
  if (into.walk) return;
  if (into.paths.size() >= limits_.max_paths) {
    note_walk(into, "too many changes");
    return;
  }
  into.paths.push_back(std::move(path));
}

void TreeWatcher::drain(Changes& into) {
  alignas(inotify_event) char buffer[64 * 1024];
  while (fd_ >= 0 && !blind_) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN) note_stale(into, "the watch could not be read");
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const uint32_t mask = event->mask;
      if (mask & IN_Q_OVERFLOW) {
        note_walk(into, "events were lost");
        continue;
      }
      auto found = paths_.find(event->wd);
      if (found == paths_.end()) continue;
      if (mask & IN_IGNORED) {
        paths_.erase(found);
        continue;
      }
      const Folder folder = found->second;
      if (mask & IN_UNMOUNT) {
        note_stale(into, "a file system was unmounted");
        continue;
      }
      if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder below the root going is named by its parent's events; a
        // folder moved keeps its watches under a name no longer true.
        if (folder.rel.empty()) note_stale(into, "the root moved or went");
        else if (mask & IN_MOVE_SELF) note_stale(into, "a folder moved");
        continue;
      }
      if (event->len == 0) continue;
      const std::string_view name(event->name, ::strnlen(event->name, event->len));
      if (name == ".git") {
        if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
          note_stale(into, "a repository appeared or went");
        continue;
      }
      if (name == ".gitignore") note_walk(into, "ignore rules changed");
      std::string rel = join(folder.rel, name);
      if ((mask & IN_ISDIR) && (mask & IN_MOVED_FROM)) note_stale(into, "a folder moved");
      // A folder made readable again (or new) gets its watches; placing a
      // watch twice is harmless.
      if ((mask & IN_ISDIR) && (mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) && !folder.nested && !stale_) {
        // Files may have appeared in it before its watch: the folder itself
        // is named, so the snapshot reads all of it.
        if (!watch_tree(rel, into)) {
          if (blind_) {
            close_instance();
            note_walk(into, "the tree is too large to watch");
            return;
          }
          note_stale(into, "a new folder could not be watched");
        }
      }
      add_path(into, std::move(rel));
    }
  }
}

TreeWatcher::Changes TreeWatcher::take() {
  Changes out;
  if (!blind_) drain(out);
  if (!blind_ && stale_) {
    // Watches placed again from the top; what the old ones had not yet
    // reported is left to the walk the caller makes.
    close_instance();
    stale_ = false;
    if (!open_instance() || !watch_tree("", out)) {
      if (!blind_) stale_ = true;
      close_instance();
    }
    if (!out.walk) note_walk(out, "the watches were placed again");
  }
  if (blind_) {
    close_instance();
    if (!out.walk) note_walk(out, "the tree is too large to watch");
  }
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return out;
}

}  // namespace vek::checkpoint
