/*
 * Reads, lists and writes files for requests while keeping each path inside the project folder. A
 * path is first resolved by confine and made relative to the root, then open_below walks it one
 * component at a time from the root's descriptor, and the work is done through the descriptor it
 * returns. A write also has to pass the control-file check; it fills a temporary file beside the
 * target and renames it into place, so a failure before the rename leaves the target as it was.
 */
#include "serve/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "permissions/check.hpp"

namespace vek::serve::files {
namespace fs = std::filesystem;
namespace {

// Owns one descriptor and closes it once; -1 means none. Moving leaves -1 in the source, and
// declaring the moves removes copying, so two objects do not close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Unexpected fail(std::string_view what, std::string_view path, std::string_view why) {
  return Unexpected(Error::cli(fmt::format("{} {}: {}", what, path, why)));
}

// The path below `root` that `path` names once every link is resolved
// (dangling ones too); nothing when it leads outside.
std::optional<fs::path> confine(const fs::path& root, std::string_view path) {
  // C calls stop at a NUL, so the path opened could differ from the one judged here.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path wanted = fs::path(path).is_absolute() ? fs::path(path) : base / fs::path(path);
  // Follows every link that exists, however deep; a dangling link's target
  // is judged too because its parent is resolved and its own name kept.
  fs::path resolved = fs::weakly_canonical(wanted, ec);
  if (ec) return std::nullopt;
  fs::path rel = resolved.lexically_relative(base);
  if (rel.empty()) return std::nullopt;
  if (rel == ".") return fs::path(".");
  // A `..` part means the path left the root: /srv/p2/x seen from /srv/p becomes ../p2/x, although
  // the two share a text prefix.
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  return rel;
}

// Opens `rel` below `root` component by component, never following a link.
Result<Fd> open_below(const fs::path& root, const fs::path& rel, int last_flags, std::string_view what,
                      std::string_view shown) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(what, shown, std::strerror(errno));
  std::vector<std::string> parts;
  for (const auto& p : rel)
    if (p != ".") parts.push_back(p.string());
  // Both `.` and the empty parent of a top-level file mean the root itself, whose descriptor is
  // already open.
  if (parts.empty()) return dir;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    int flags = last ? last_flags : O_RDONLY | O_DIRECTORY;
    // Each name is looked up in the folder already held open, so a folder swapped for a link after
    // confine ran makes the open fail instead of leading elsewhere.
    Fd next(::openat(dir.fd, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (next.fd < 0) return fail(what, shown, errno == ELOOP ? "symbolic link refused" : std::strerror(errno));
    dir = std::move(next);
  }
  return dir;
}

constexpr std::string_view kControlRefusal =
    "refused: it is a control file (inside .git or .vek, or a .gitignore or .vekignore)";

bool changes_control_file(const fs::path& root, std::string_view path) {
  return permissions::writes_control_file("write", nlohmann::json{{"file_path", std::string(path)}}, root, std::nullopt);
}

}  // namespace

Result<std::string> read(const fs::path& root, std::string_view path) {
  auto rel = confine(root, path);
  if (!rel) return fail("read", path, "outside the project folder");
  // Non-blocking so that opening a FIFO does not wait for a writer.
  auto fd = open_below(fs::canonical(root), *rel, O_RDONLY | O_NONBLOCK, "read", path);
  if (!fd) return Unexpected(fd.error());
  // Asks the open descriptor, not the path, so the checks and the reads below concern the same
  // file.
  struct stat st {};
  if (::fstat(fd->fd, &st) != 0) return fail("read", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("read", path, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
    return fail("read", path, fmt::format("larger than {} bytes", kMaxFileBytes));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", path, std::strerror(errno));
    if (n == 0) break;
    // Checked again before appending because the file can grow after fstat.
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes)
      return fail("read", path, fmt::format("larger than {} bytes", kMaxFileBytes));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::vector<Entry>> list(const fs::path& root, std::string_view dir) {
  auto rel = confine(root, dir);
  if (!rel) return fail("list", dir, "outside the project folder");
  auto fd = open_below(fs::canonical(root), *rel, O_RDONLY | O_DIRECTORY, "list", dir);
  if (!fd) return Unexpected(fd.error());
  // On failure the descriptor still belongs to `fd`, which closes it; on success closedir will, so
  // `fd` must let go.
  DIR* d = ::fdopendir(fd->fd);
  if (!d) return fail("list", dir, std::strerror(errno));
  fd->fd = -1;  // owned by the stream now
  std::vector<Entry> entries;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The limit applies before sorting, so in a larger folder the entries kept are the first that
    // readdir gave, not the first by name.
    if (entries.size() >= kMaxEntries) break;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type; it is then looked up without following links, and
    // a failed lookup counts as not a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

Result<void> write(const fs::path& root, std::string_view path, std::string_view content, bool overwrite) {
  if (content.size() > kMaxFileBytes) return fail("write", path, fmt::format("larger than {} bytes", kMaxFileBytes));
  auto rel = confine(root, path);
  if (!rel || *rel == ".") return fail("write", path, "outside the project folder");
  // The files that steer git and the agent are refused as the agent's own
  // write tools refuse them: judged as named and where links really lead.
  if (changes_control_file(root, path) || changes_control_file(root, (fs::canonical(root) / *rel).string()))
    return fail("write", path, kControlRefusal);
  auto parent = open_below(fs::canonical(root), rel->parent_path(), O_RDONLY | O_DIRECTORY, "write", path);
  if (!parent) return Unexpected(parent.error());
  const std::string name = rel->filename().string();
  struct stat st {};
  const bool exists = ::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !overwrite) return fail("write", path, "File exists");
  if (exists && !S_ISREG(st.st_mode)) return fail("write", path, "not a regular file");
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // O_EXCL makes the open fail if the name is already taken.
  std::string tmp = fmt::format(".{}.vek-{}", name, std::random_device{}());
  Fd out(::openat(parent->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail("write", path, std::strerror(errno));
  // The replacement keeps the replaced file's permissions (a 0600 secret
  // stays private, a script stays executable).
  if (exists && ::fchmod(out.fd, st.st_mode & 07777) != 0) {
    // unlinkat may change errno, so the cause is saved first.
    int err = errno;
    ::unlinkat(parent->fd, tmp.c_str(), 0);
    return fail("write", path, std::strerror(err));
  }
  // One call may write less than asked: if 60 of 100 bytes went out, the next starts at offset 60
  // with 40 left.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(out.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(parent->fd, tmp.c_str(), 0);
      return fail("write", path, std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Without `overwrite`, a file that appeared meanwhile is not replaced.
  const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
  // The rename switches the name in one step, so a reader opens either the old file or the
  // complete new one. If a file appeared since the check above, EEXIST gives the same text as that
  // check.
  if (::renameat2(parent->fd, tmp.c_str(), parent->fd, name.c_str(), flags) != 0) {
    int err = errno;
    ::unlinkat(parent->fd, tmp.c_str(), 0);
    return fail("write", path, err == EEXIST ? "File exists" : std::strerror(err));
  }
  return {};
}

}  // namespace vek::serve::files
