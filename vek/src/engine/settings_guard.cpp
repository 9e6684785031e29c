/*
 * Records what the home's and the project's .vek folders hold before a run and reverts what
 * changed there afterwards. scope_for names the folders, Snapshot::take records folder identities,
 * file metadata and contents, undo_changes compares them with the present state and puts things
 * back, and describe words the outcome. Writes by vek itself arrive through a write observer and
 * are left alone while the file is still as vek left it. The list of those writes and the text
 * about a lost folder are shared by the whole process, each under its own mutex; approval is kept
 * per thread.
 */
#include "engine/settings_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <deque>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "monitor/monitor.hpp"
#include "permissions/own_settings.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"
#include "workspace/project_root.hpp"

namespace vek::engine::settings_guard {

namespace fs = std::filesystem;

namespace {

// Entries read from one folder at most.
constexpr std::size_t kMaxEntries = 4096;

// Owns one descriptor and closes it at the end of its scope; -1 stands for none. The declared move
// constructor rules out copies, so two objects never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Closes the descriptor held so far before taking the other's, which open_parent relies on as it
  // steps down from folder to folder.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

}  // namespace

// Holds a folder open while a FolderId refers to it, so that its inode number cannot pass to
// another folder and where_now can still ask for its path after a rename.
struct FolderHandle {
  explicit FolderHandle(int f) : fd(f) {}
  ~FolderHandle() {
    if (fd >= 0) ::close(fd);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd;
};

namespace {

// The folder's identity; `keep` also holds it open and notes a link.
FolderId folder_id(const fs::path& folder, bool keep = false) {
  struct stat st {};
  // stat follows a link, so the identity is that of the folder the link leads to. Anything but a
  // folder counts as not present.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  FolderId id{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), false, {}, {}};
  if (!keep) return id;
  struct stat lst {};
  if (::lstat(folder.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(folder.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error, so a completely filled buffer is not trusted
    // to hold the whole target.
    if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      id.link = true;
      id.link_target = std::move(target);
    }
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // The path may lead elsewhere by the time it is opened; the handle is kept only when stat and
    // open saw the same device and inode.
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && static_cast<std::uint64_t>(opened.st_dev) == id.dev &&
        static_cast<std::uint64_t>(opened.st_ino) == id.ino)
      id.handle = std::make_shared<const FolderHandle>(fd);
    else
      ::close(fd);
  }
  return id;
}

// Opens a watched folder: one that was there before must be the same folder
// (it may be reached through a link, as a home's .vek often is); one that
// was not must be a real folder, not a link.
Fd open_root(const fs::path& root, const FolderId& before) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (before.present ? 0 : O_NOFOLLOW);
  Fd fd(::open(root.c_str(), flags));
  if (!fd.ok()) return fd;
  if (before.present) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != before.dev ||
        static_cast<std::uint64_t>(st.st_ino) != before.ino)
      return Fd();
  }
  return fd;
}

// Lists an open folder without "." and "..", stopping at kMaxEntries names. On an error it gives
// the names read so far, or none.
std::vector<std::string> list_names(int dirfd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it works on, so it gets a copy and the caller's stays
  // open. The copy shares the read position, hence the rewind before reading.
  const int copy = ::dup(dirfd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    if (names.size() >= kMaxEntries) break;
  }
  ::closedir(dir);
  return names;
}

// A link to a folder is no folder here, so walk_tree lists the link itself as a file.
bool is_dir_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Every file below `dirfd`, at most kMaxDepth folders deep, never through
// a link; at the top, the data vek keeps there itself is passed over.
void walk_tree(int dirfd, const fs::path& folder, int depth, std::vector<fs::path>& out) {
  for (const std::string& name : list_names(dirfd)) {
    if (out.size() >= kMaxFiles) return;
    if (depth == 0 && permissions::is_agent_data(name)) continue;
    if (is_dir_at(dirfd, name)) {
      // With a kMaxDepth of 3, the folders at depths 0, 1 and 2 would be read and deeper ones
      // skipped.
      if (depth + 1 >= kMaxDepth) continue;
      Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) walk_tree(sub.get(), folder / name, depth + 1, out);
    } else {
      out.push_back(folder / name);
    }
  }
}

// The files watched in `root` now. In the home's folder the files the
// agent reads at start-up are watched even while absent, so that one a run
// creates is seen wherever the listing stops.
std::vector<fs::path> watched_in(const fs::path& root, bool home, const FolderId& id) {
  std::vector<fs::path> out;
  if (home) {
    for (const char* name : {"permissions.json", "sandbox.toml", "hooks.toml", "mcp.toml", "computer.toml",
                             "config.toml", "config.yaml", "config.yml", "config.json", "lsp.toml", "vek.env",
                             "trusted-skills.json"})
      out.push_back(root / name);
  }
  // For an absent home folder the fixed names are still returned, and are then recorded as absent.
  if (!id.present) return out;
  Fd fd = open_root(root, id);
  if (!fd.ok()) return out;
  std::vector<fs::path> found;
  walk_tree(fd.get(), root, 0, found);
  for (fs::path& f : found)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  return out;
}

// Opens the folder holding `file` (below `root`), each step below the root
// without following a link; `create` makes missing steps (in a folder made
// anew).
Fd open_parent(const fs::path& root, const FolderId& id, const fs::path& file, bool create = false) {
  Fd fd = open_root(root, id);
  if (!fd.ok()) return fd;
  // For /h/.vek/rules/a.md below /h/.vek this is rules/a.md. The last part, the file name, is
  // dropped, which leaves rules to be opened.
  const fs::path rel = file.lexically_relative(root);
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  if (parts.empty()) return Fd();
  parts.pop_back();
  for (const std::string& part : parts) {
    // A file outside the root gives a relative path with "..", which would climb out of it.
    if (part == ".." || part == ".") return Fd();
    // The result is not looked at: a step that exists already is fine, and any other failure shows
    // in the openat that follows.
    if (create) ::mkdirat(fd.get(), part.c_str(), 0700);
    fd = Fd(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fd;
  }
  return fd;
}

// Reads an entry's metadata without following a link, then a regular file's bytes up to max_bytes
// or a link's target. A negative dirfd or a failed stat gives the default state, which stands for
// an absent file. Unset content means that it could not be kept; an empty file has content of
// length zero.
FileState state_at(int dirfd, const std::string& name, std::uint64_t max_bytes = kMaxKeptBytes) {
  FileState s;
  struct stat st {};
  if (dirfd < 0 || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) {
    s.kind = FileState::Kind::Link;
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      s.content = std::move(target);
    }
    return s;
  }
  if (!S_ISREG(st.st_mode)) {
    s.kind = FileState::Kind::Other;
    return s;
  }
  s.kind = FileState::Kind::Regular;
  if (s.size > max_bytes) return s;
  // The name may have come to mean something else since the stat: O_NOFOLLOW refuses a link,
  // O_NONBLOCK keeps a pipe from stalling the open, and the fstat afterwards turns away whatever
  // is not a regular file.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return s;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return s;
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return s;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read, so the size seen by stat does not bound this loop.
    if (content.size() > max_bytes) return s;
  }
  s.content = std::move(content);
  return s;
}

// Compares metadata alone. A program can set mtime back after a write, but doing so moves ctime
// forward, so ctime is compared too.
bool same_stat(const FileState& a, const FileState& b) {
  return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns && a.mode == b.mode;
}

// Whether `now` holds what `before` held, metadata aside.
bool same_file(const FileState& before, const FileState& now) {
  if (before.kind != now.kind) return false;
  switch (before.kind) {
    case FileState::Kind::Absent: return true;
    // The content of such an entry, a folder or a pipe for example, is never read, so the metadata
    // must decide.
    case FileState::Kind::Other: return same_stat(before, now);
    case FileState::Kind::Link: return before.content == now.content;
    case FileState::Kind::Regular:
      // Equal metadata settles it, also for a file whose content was not kept. Otherwise both
      // contents must be known: a file rewritten with the same bytes and mode counts as unchanged.
      if (same_stat(before, now)) return true;
      return before.content && now.content && *before.content == *now.content && before.mode == now.mode;
  }
  return false;
}

// Guards own_writes and own_write_order, which name the same paths and must change together.
std::mutex g_own_mutex;
std::map<fs::path, FileState>& own_writes() {
  static std::map<fs::path, FileState> writes;
  return writes;
}
// The paths of own_writes in the order they were first written.
std::deque<fs::path>& own_write_order() {
  static std::deque<fs::path> order;
  return order;
}

// Whether the file is still exactly as vek's last recorded write left it. A later write by a run
// changes the metadata, so the entry no longer covers the file.
bool written_by_vek(const fs::path& path, const FileState& now) {
  std::lock_guard lock(g_own_mutex);
  auto it = own_writes().find(path);
  return it != own_writes().end() && now.kind != FileState::Kind::Absent && same_stat(it->second, now);
}

// For config.toml this gives .config.toml.vek-undo- followed by 16 hex digits. Each thread has its
// own generator, so no lock is needed.
std::string temp_name(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.vek-undo-{:016x}", name, rng());
}

// Puts `before` back at `name` in `dirfd`: a temporary file (or link)
// beside it, renamed over whatever is there now.
std::optional<std::string> put_back(int dirfd, const std::string& name, const FileState& before) {
  // before.content must be set, since both branches read it; undo_changes sorts out states without
  // content first.
  const std::string tmp = temp_name(name);
  if (before.kind == FileState::Kind::Link) {
    if (::symlinkat(before.content->c_str(), dirfd, tmp.c_str()) != 0) return std::strerror(errno);
  } else {
    // O_EXCL refuses a name that is already taken. The file stays at mode 0600 while it is being
    // filled and gets its recorded mode only afterwards.
    Fd out(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return std::strerror(errno);
    const std::string& bytes = *before.content;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Copied first, because the unlinkat that follows may change errno.
        const std::string why = std::strerror(errno);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return why;
      }
      done += static_cast<std::size_t>(n);
    }
    // fchmod is not subject to the umask, so the recorded mode comes back exactly. The fsync
    // precedes the rename because a crash could otherwise leave the name on a file whose bytes
    // never reached the disk.
    if (::fchmod(out.get(), before.mode) != 0 || ::fsync(out.get()) != 0) {
      const std::string why = std::strerror(errno);
      ::unlinkat(dirfd, tmp.c_str(), 0);
      return why;
    }
  }
  // Swaps the entry in one step, so a reader finds either the present file or the restored one. A
  // link at this name is replaced itself; its target is not touched.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return why;
  }
  return std::nullopt;
}

// Removes what a run created; returns the error text, or nothing on success.
std::optional<std::string> take_away(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return std::nullopt;
  // A folder cannot be unlinked: Linux answers EISDIR, POSIX names EPERM. The second try removes
  // the folder only when it is empty, and if it fails, its errno is the one reported.
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
  }
  return std::strerror(errno);
}

// One watched folder; home marks the one whose start-up files are listed even while absent.
struct Root {
  fs::path path;
  bool home = false;
};

std::mutex g_lost_mutex;
std::optional<std::string>& lost_text() {
  static std::optional<std::string> text;
  return text;
}

// Keeps the text of the first loss for the rest of the process; later losses do not replace it.
// Control bytes in the path become "?" so that a newline cannot split the message.
void note_lost(const fs::path& root, const std::string& why) {
  std::string shown = root.string();
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  std::lock_guard lock(g_lost_mutex);
  if (lost_text()) return;
  lost_text() = fmt::format(
      "The agent's settings folder {} was replaced (renamed, removed or swapped for another folder or a link) and "
      "could not be put back: {}. This session no longer uses the files now found there: it runs no more tool calls. "
      "Check the folder, then start vek again.",
      shown, why);
}

bool same_folder(const FolderId& a, const FolderId& b) {
  return a.present && b.present && a.dev == b.dev && a.ino == b.ino;
}

// Where `handle`'s folder is now, when it is still linked anywhere.
std::optional<fs::path> where_now(const FolderHandle& handle, const FolderId& id) {
  struct stat st {};
  // A link count of zero means the folder was removed and lives on only through the open handle.
  if (::fstat(handle.fd, &st) != 0 || st.st_nlink == 0) return std::nullopt;
  std::string target(4096, '\0');
  // The kernel resolves this link to the folder's current path, wherever it was renamed to.
  const std::string proc = fmt::format("/proc/self/fd/{}", handle.fd);
  const ssize_t n = ::readlink(proc.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // The text is only a hint: it must be an absolute path without the mark of a removed folder, and
  // the lstat after it must find the recorded device and inode there.
  if (target.empty() || target.front() != '/' || target.ends_with(" (deleted)")) return std::nullopt;
  struct stat there {};
  if (::lstat(target.c_str(), &there) != 0 || !S_ISDIR(there.st_mode) ||
      static_cast<std::uint64_t>(there.st_dev) != id.dev || static_cast<std::uint64_t>(there.st_ino) != id.ino)
    return std::nullopt;
  return fs::path(target);
}

// Moves whatever is at `root` now out of the way, beside it under a name of
// its own; nothing is deleted.
std::expected<std::optional<fs::path>, std::string> move_aside(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    // Nothing at the path is no failure; the empty optional tells the caller that the place is
    // already free.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 8; ++attempt) {
    // For /h/.vek this is a name such as /h/.vek.replaced-0012ab34. RENAME_NOREPLACE fails with
    // EEXIST when the name is taken, and only that error leads to another try, eight in all.
    const fs::path aside = root.parent_path() / fmt::format("{}.replaced-{:08x}", root.filename().string(),
                                                            static_cast<std::uint32_t>(rng()));
    if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("no free name beside it"));
}

// Puts a replaced folder back: what replaced it is moved aside, then the
// original (a link as it was, or the folder itself from wherever the run
// moved it) returns to its place. An original that is gone is made anew,
// empty, for its files to be put back into (`rebuilt`).
Change restore_folder(const fs::path& root, const FolderId& before, bool& rebuilt) {
  Change c;
  c.path = root;
  c.what = Change::What::Replaced;
  rebuilt = false;
  std::optional<fs::path> original;
  // Looked up before anything moves, to tell a renamed folder from one that is gone. An original
  // at /h/.vek/old ends up at /h/.vek.replaced-0012ab34/old once its surroundings are moved aside,
  // which is why its path is asked for a second time before the move back.
  if (!before.link && before.handle) original = where_now(*before.handle, before);
  auto aside = move_aside(root);
  if (!aside) {
    c.why_not = fmt::format("what replaced it cannot be moved aside: {}", aside.error());
    return c;
  }
  c.moved_aside = *aside;
  if (before.link) {
    if (::symlink(before.link_target.c_str(), root.c_str()) != 0) {
      c.why_not = fmt::format("the link cannot be made again: {}", std::strerror(errno));
      return c;
    }
  } else if (original) {
    // Found again: it may have been moved into what replaced it.
    original = where_now(*before.handle, before);
    // RENAME_NOREPLACE keeps the move from overwriting something that appeared at root after it
    // was cleared.
    if (!original || ::renameat2(AT_FDCWD, original->c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) {
      c.why_not = original ? fmt::format("it cannot be moved back: {}", std::strerror(errno))
                           : std::string("the original folder can no longer be found");
      return c;
    }
  } else {
    // The new folder has an identity of its own, so this branch returns before the same_folder
    // check and the caller must go on with the new identity.
    if (::mkdir(root.c_str(), 0700) != 0) {
      c.why_not = fmt::format("the original folder is gone and cannot be made anew: {}", std::strerror(errno));
      return c;
    }
    rebuilt = true;
    c.made_anew = true;
    c.undone = true;
    return c;
  }
  // Looks through a link made again, so its target must still be the recorded folder too.
  if (!same_folder(folder_id(root), before)) {
    c.why_not = "another folder took its place while it was put back";
    return c;
  }
  c.undone = true;
  return c;
}

// The home folder comes first, then the project folders without repeats, so that no folder is
// compared twice.
std::vector<Root> roots_of(const Scope& scope) {
  std::vector<Root> roots;
  if (scope.home_vek) roots.push_back(Root{*scope.home_vek, true});
  for (const auto& p : scope.project_vek) {
    bool seen = false;
    for (const auto& r : roots) seen = seen || r.path == p;
    if (!seen) roots.push_back(Root{p, false});
  }
  return roots;
}

}  // namespace

// For /w/app/src in a project rooted at /w/app this adds /w/app/src/.vek and /w/app/.vek to the
// home's folder. If the working folder cannot be made absolute, only the home's is covered.
Scope scope_for(const fs::path& workdir) {
  Scope scope;
  if (auto home = util::home_dir()) scope.home_vek = (*home / ".vek").lexically_normal();
  std::error_code ec;
  const fs::path work = fs::absolute(workdir, ec).lexically_normal();
  if (ec) return scope;
  scope.project_vek.push_back(work / ".vek");
  const fs::path root = workspace::find_project_root(work).lexically_normal();
  if (!root.empty() && root / ".vek" != work / ".vek") scope.project_vek.push_back(root / ".vek");
  // A project .vek that is the home's own is watched as the home's.
  std::erase_if(scope.project_vek, [&](const fs::path& p) { return scope.home_vek && p == *scope.home_vek; });
  return scope;
}

// Call it before the run starts, with the scope that undo_changes gets later. Kept bytes are
// counted across all folders, so a later regular file may be recorded without its content; a
// change to it is then noticed by its metadata but cannot be put back.
Snapshot Snapshot::take(const Scope& scope) {
  Snapshot snap;
  std::size_t count = 0;
  std::uint64_t kept = 0;
  for (const Root& root : roots_of(scope)) {
    const FolderId id = folder_id(root.path, true);
    snap.folders[root.path] = id;
    for (const fs::path& file : watched_in(root.path, root.home, id)) {
      if (count++ >= kMaxFiles) break;
      Fd dir = open_parent(root.path, id, file);
      FileState state = state_at(dir.get(), file.filename().string(), std::min(kMaxKeptBytes, kMaxKeptTotal - kept));
      if (state.content) kept += state.content->size();
      snap.files[file] = std::move(state);
    }
  }
  return snap;
}

// Handles each folder first and its files second, since a file path means something only once the
// right folder is back in its place. Every difference gives one Change, undone or not; files still
// as vek wrote them give none.
std::vector<Change> undo_changes(const Snapshot& before, const Scope& scope) {
  std::vector<Change> changes;
  for (const Root& root : roots_of(scope)) {
    auto known = before.folders.find(root.path);
    if (known == before.folders.end()) continue;
    const FolderId& id = known->second;
    FolderId now_id = folder_id(root.path);
    bool rebuilt = false;
    if (id.present && !same_folder(id, now_id)) {
      // Renamed away (and perhaps made anew, or a link put in its place):
      // the original comes back before its files are compared.
      Change c = restore_folder(root.path, id, rebuilt);
      // Read here because c is moved into the list below.
      const bool back = c.undone;
      if (!back) note_lost(root.path, c.why_not);
      changes.push_back(std::move(c));
      // The files are left alone: what the path leads to now is not the folder the snapshot
      // describes.
      if (!back) continue;
      now_id = folder_id(root.path);
    }
    if (!id.present) {
      // A folder that was not there: one the run put there as a link (or
      // anything but a real folder) is moved aside whole.
      struct stat st {};
      if (::lstat(root.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        Change c;
        c.path = root.path;
        c.what = Change::What::Created;
        auto aside = move_aside(root.path);
        if (aside) c.moved_aside = *aside;
        else c.why_not = aside.error();
        c.undone = c.why_not.empty();
        changes.push_back(std::move(c));
        continue;
      }
    }
    // For a folder made anew, the Change about the folder itself stands just before this index,
    // which the check after the file loop relies on.
    const size_t first_file = changes.size();
    // The files known before, then the ones the run added. A folder the run
    // created is opened only as a real folder, never through a link.
    const std::string prefix = root.path.string() + "/";
    std::vector<fs::path> files;
    // The prefix ends in a slash, so /w/.vek does not take in files of /w/.vek-old.
    for (const auto& entry : before.files)
      if (entry.first.string().starts_with(prefix)) files.push_back(entry.first);
    for (const fs::path& file : watched_in(root.path, root.home, rebuilt || !id.present ? now_id : id))
      if (!before.files.contains(file)) files.push_back(file);
    // The identity open_root must meet: the new folder's after a rebuild, else the recorded one.
    // The empty one, for a folder that was not there, makes it refuse a link.
    const FolderId open_as = rebuilt ? now_id : id.present ? id : FolderId{};
    for (const fs::path& file : files) {
      auto it = before.files.find(file);
      const FileState was = it == before.files.end() ? FileState{} : it->second;
      // Subfolders are made only inside a rebuilt folder, and only for files that existed before.
      Fd dir = open_parent(root.path, open_as, file, rebuilt && was.kind != FileState::Kind::Absent);
      const std::string name = file.filename().string();
      const FileState now = state_at(dir.get(), name);
      if (same_file(was, now)) continue;
      if (written_by_vek(file, now)) continue;
      Change c;
      c.path = file;
      c.what = was.kind == FileState::Kind::Absent  ? Change::What::Created
               : now.kind == FileState::Kind::Absent ? Change::What::Removed
                                                     : Change::What::Modified;
      // When the folder does not open, state_at reports the file as absent, so one that existed
      // before arrives here as Removed and gets this reason.
      if (!dir.ok()) {
        c.why_not = "its folder cannot be opened safely";
      } else if (c.what == Change::What::Created) {
        if (auto why = take_away(dir.get(), name)) c.why_not = *why;
      } else if (was.kind == FileState::Kind::Other || !was.content) {
        c.why_not = was.kind == FileState::Kind::Other ? "it is not a regular file"
                                                       : std::string("it was too large to be kept");
      } else if (auto why = put_back(dir.get(), name, was)) {
        c.why_not = *why;
      }
      // An empty reason stands for success.
      c.undone = c.why_not.empty();
      changes.push_back(std::move(c));
    }
    if (rebuilt) {
      // A folder made anew holds the user's settings only when every one of
      // them came back.
      bool whole = true;
      for (size_t k = first_file; k < changes.size(); ++k) whole = whole && changes[k].undone;
      if (!whole) {
        // Turns the success restore_folder reported into a loss: if nine of ten files came back,
        // the folder still counts as lost, and lost_folder starts to report it.
        Change& folder = changes[first_file - 1];
        folder.undone = false;
        folder.why_not = "the original folder is gone, and not every settings file could be made again in its place";
        note_lost(root.path, folder.why_not);
      }
    }
  }
  return changes;
}

// Call it once the write is complete, as any later change to the file makes the record stop
// matching. If the file cannot be examined, the record is an absent state, which written_by_vek
// never accepts.
void note_own_write(const fs::path& path) {
  const fs::path normal = fs::absolute(path).lexically_normal();
  Fd dir(::open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileState s = state_at(dir.get(), normal.filename().string());
  // Only metadata is compared later, so the bytes need not stay in memory.
  s.content.reset();
  std::lock_guard lock(g_own_mutex);
  // Bounded: the oldest entries go first.
  if (!own_writes().contains(normal)) {
    if (own_writes().size() >= kMaxFiles) {
      own_writes().erase(own_write_order().front());
      own_write_order().pop_front();
    }
    own_write_order().push_back(normal);
  }
  // A path written again gets fresh metadata but keeps its place in the order, so it is dropped by
  // the time of its first write.
  own_writes()[normal] = s;
}

// Sorts the changes into undone, not undone and lost folders, and joins the groups in that order.
// No changes give an empty text.
std::string describe(const std::vector<Change>& changes) {
  if (changes.empty()) return {};
  // A newline in a file name would otherwise start a line of its own in the report and could pass
  // for another entry.
  auto shown = [](const fs::path& p) {
    std::string path = p.string();
    for (char& ch : path)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return path;
  };
  std::string undone, failed, lost;
  for (const Change& c : changes) {
    const char* what = c.what == Change::What::Created    ? "created"
                       : c.what == Change::What::Removed  ? "removed"
                       : c.what == Change::What::Replaced ? "replaced"
                                                          : "modified";
    // made_anew is tested before the plain Replaced case, which would otherwise hide it.
    const char* done = c.what == Change::What::Created    ? "removed again"
                       : c.what == Change::What::Removed  ? "put back"
                       : c.made_anew ? "the original folder was gone; it was made anew and its settings put back"
                       : c.what == Change::What::Replaced ? "the original folder was put back"
                                                          : "put back as it was";
    // A link put where no folder had been is moved, not deleted, so "removed again" would be
    // untrue here.
    if (c.undone && c.what == Change::What::Created && c.moved_aside) {
      undone += fmt::format("\n- {} ({}): moved aside to {}", shown(c.path), what, shown(*c.moved_aside));
    } else if (c.undone) {
      undone += fmt::format("\n- {} ({}): {}", shown(c.path), what, done);
      if (c.moved_aside) undone += fmt::format("; what had replaced it is now {}", shown(*c.moved_aside));
    } else if (c.what == Change::What::Replaced) {
      lost += fmt::format(
          "\nThe agent's settings folder {} was replaced (renamed, removed or swapped for another folder or a link) "
          "and could not be put back: {}. This session no longer uses the files now found there: it runs no more "
          "tool calls. Check the folder, then start vek again.",
          shown(c.path), c.why_not);
    } else {
      failed += fmt::format("\n- {} ({}): could not be undone: {}", shown(c.path), what, c.why_not);
    }
  }
  std::string out;
  // The first of the undone and failed groups that has entries carries this sentence; failures
  // after undone changes get only a short heading.
  const char* lead = "The run changed the agent's own settings or rule files, which only the user may change";
  if (!undone.empty()) out = fmt::format("{}; the change was undone:{}", lead, undone);
  if (!failed.empty())
    out += out.empty() ? fmt::format("{}; the change could not be undone:{}", lead, failed)
                       : fmt::format("\nNot undone:{}", failed);
  // Each lost entry begins with a newline, which is dropped when it opens the text.
  if (!lost.empty()) out += out.empty() ? lost.substr(1) : lost;
  return out;
}

std::optional<std::string> lost_folder() {
  std::lock_guard lock(g_lost_mutex);
  return lost_text();
}

namespace {
// Kept per thread, so an approval does not reach runs started from other threads.
thread_local bool tl_approved = false;
}  // namespace

// Nested objects can add approval but not withdraw it: ApprovedRun(false) inside ApprovedRun(true)
// leaves active() true.
ApprovedRun::ApprovedRun(bool approved) : previous_(tl_approved) { tl_approved = previous_ || approved; }
// Brings back the outer value, so nested objects must end in reverse order of their creation, as
// locals do.
ApprovedRun::~ApprovedRun() { tl_approved = previous_; }
bool ApprovedRun::active() { return tl_approved; }

namespace {
// vek's own writes into a .vek folder (the computer session, the local
// server's registry, a detected model list, ...) are never a run's.
void observe_own_write(const fs::path& path) {
  // vek's data in the folder (sessions, logs, ...) is never watched.
  for (auto part = path.begin(); part != path.end(); ++part)
    if (*part == ".vek") {
      // The part right after the first .vek decides; a path that ends at .vek itself is recorded.
      const auto first = std::next(part);
      if (first == path.end() || !permissions::is_agent_data(first->string())) note_own_write(path);
      // Only a path without a .vek part goes on to the check against the resolved home folder,
      // since a linked .vek may be written to under its target's name.
      return;
    }
  if (auto home = util::home_dir())
    if (util::path::is_within(path, util::path::resolve_links(*home / ".vek"))) note_own_write(path);
}

// A background command (a monitor) is a shell run too: its changes are
// undone when it ends, and its report says so.
struct MonitorGuard {
  // Runs when the static object below is initialised. The guard takes its snapshot when called and
  // returns a function that undoes and describes the changes; that function shares ownership of
  // scope and snapshot, which keeps the folder handles open until it is dropped. An approved run
  // gets an empty one.
  MonitorGuard() {
    util::atomic::set_write_observer(&observe_own_write);
    monitor::registry().set_run_guard([](const fs::path& folder) -> monitor::MonitorRegistry::Settle {
      if (ApprovedRun::active()) return {};
      auto scope = std::make_shared<const Scope>(scope_for(folder));
      auto before = std::make_shared<const Snapshot>(Snapshot::take(*scope));
      return [scope, before] { return describe(undo_changes(*before, *scope)); };
    });
  }
} monitor_guard;
}  // namespace

}  // namespace vek::engine::settings_guard
