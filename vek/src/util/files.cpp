/*
 * Reads, replaces, backs up and trashes files through raw descriptors, reporting failures as
 * values instead of throwing them from its own code. Both bounded readers end in read_fd and both
 * backup entry points end in copy_to_backups; each caller opens the descriptor its own way and an
 * Fd closes it. A path-based replacement runs in a fixed order: resolve links, open the parent
 * through open_folder, write a temporary file there, rename it over the name, then tell the
 * observer. Backups and trash share one naming scheme, the final name plus the time in seconds,
 * with a counter when that is taken. The per-thread name generator and the observer pointer are
 * the only state kept between calls.
 */
#include "util/files.hpp"

#include <atomic>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "util/home.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace vek::util {

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write is not an error: only the n bytes accepted are dropped from the view and the
    // loop offers the rest. With 10 bytes and a write of 4, the next call starts at byte 4 with 6
    // left.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 would give a negative count and put a minus sign in file names, so it
  // is clamped to 0.
  return s < 0 ? 0 : s;
}

// Seeds the temporary names from the kernel's generator. std::random_device
// would probe the CPU for RDRAND first, and in a virtual machine that probe
// costs more than the whole name; the clock stands in if getrandom fails.
std::uint64_t temp_name_seed() {
  std::uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's pool is not ready yet;
  // a failure or a short result both lead to the clock.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Mixing in the process id separates two processes that read the same clock value.
  return seed ^ static_cast<std::uint64_t>(::getpid());
}

std::string random_suffix(std::mt19937_64& rng) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // sizeof counts the terminating NUL, so 63 - 1 = 62 characters are eligible and the NUL is never
  // picked. Six of them give about 56.8 billion names.
  for (int i = 0; i < 6; ++i) s.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
  return s;
}

std::string quoted(const std::filesystem::path& p) { return fmt::format("\"{}\"", p.string()); }

Result<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Unexpected(Error::io(ec, os_error_text(ec.value())));
  return {};
}

// A unique name "<base><suffix>" in `dir`, with "-N" added before `suffix`
// when the plain name is taken.
std::filesystem::path unique_name(const std::filesystem::path& dir, const std::string& base,
                                  const std::string& suffix, int n) {
  // With base "a.txt.100" and suffix ".bak", n = 0 gives "a.txt.100.bak" and n = 2 gives
  // "a.txt.100-2.bak". Callers count n upwards until a name is free.
  if (n == 0) return dir / (base + suffix);
  return dir / fmt::format("{}-{}{}", base, n, suffix);
}

}  // namespace

std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  auto name = path.filename();
  // "/", ".." and a path ending in a slash such as "/a/b/" have no usable final name and take the
  // fallback, so a backup or trash name never starts out empty or as a dot entry.
  if (name.empty() || name == ".." || name == ".") return std::string(fallback);
  return utf8::lossy(name.native());
}

namespace {

// Reads an open descriptor whole after judging it by its type: a folder, a
// FIFO or a device is never read, nor more than `max_bytes`.
std::expected<std::string, std::string> read_fd(int fd, std::uint64_t max_bytes, std::string_view not_regular) {
  // 0 means "no limit of the caller's own", and the cap holds either way: 0 and 100 MiB both
  // become 64 MiB, while 1 MiB stays 1 MiB.
  if (max_bytes == 0 || max_bytes > kMaxFileBytes) max_bytes = kMaxFileBytes;
  struct stat st {};
  // The type is taken from the open descriptor, not from the path, so the file judged is the very
  // one read below even if the name is changed in between.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(not_regular));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(fmt::format(
        "file is too large ({} bytes, the limit is {} bytes); search it with grep or read parts "
        "of it with bash",
        static_cast<std::uint64_t>(st.st_size), max_bytes));
  int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was only needed so that opening a FIFO could not hang; now that the file is known
  // to be regular, reads go back to the ordinary mode.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // The loop runs to end of file instead of trusting st_size, which may be 0 or out of date by
    // now; the size only serves the early refusal and the reservation.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is still cut off at the limit.
    if (data.size() > max_bytes)
      return std::unexpected(fmt::format("file is too large (more than {} bytes)", max_bytes));
  }
  return data;
}

// O_NOFOLLOW together with O_DIRECTORY makes each step of the folder walk fail on a symbolic link
// or a plain file. The access mode is left out because callers add O_RDONLY or O_PATH.
constexpr int kDirFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The final name of a resolved path; "" for a root or "..".
std::string entry_name(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return name.native();
}

// Copies an open regular file into the backup folder.
Result<std::optional<std::filesystem::path>> copy_to_backups(int in, const std::filesystem::path& named) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return Unexpected(Error::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(Error::io_text("not a regular file", EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return Unexpected(Error::io_errno(EFBIG));
  int flags = ::fcntl(in, F_GETFL);
  if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  auto dir = backup::backups_dir();
  if (auto r = create_dirs(dir); !r) return Unexpected(r.error());
  const std::string base = fmt::format("{}.{}", file_name_or(named, "file"), now_seconds());
  std::filesystem::path dest;
  int out = -1;
  for (int n = 0; n < 10000 && out < 0; ++n) {
    dest = unique_name(dir, base, ".bak", n);
    // O_EXCL tests and claims the name in one step, so two processes backing up the same file
    // within one second get different names. Mode 0600 keeps the copy private whatever the
    // original's mode was.
    out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another number; any other error would come back for every n.
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return Unexpected(Error::io_errno(errno));
  char buf[1 << 16];
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The count is raised before the chunk is written, so a file that grows past the limit during
    // the copy is refused without writing the chunk that crossed it.
    copied += n > 0 ? static_cast<std::uint64_t>(n) : 0;
    if (n < 0 || copied > kMaxFileBytes ||
        (n > 0 && !write_all(out, std::string_view(buf, static_cast<size_t>(n))))) {
      // The error is picked before close and unlink, which may overwrite errno. Going over the
      // limit sets no errno, hence EFBIG for that case.
      int err = n < 0 || copied <= kMaxFileBytes ? errno : EFBIG;
      ::close(out);
      ::unlink(dest.c_str());
      return Unexpected(Error::io_errno(err));
    }
    if (n == 0) break;
  }
  if (::close(out) != 0) return Unexpected(Error::io_errno(errno));
  return std::optional<std::filesystem::path>(dest);
}

}  // namespace

// The source gives up its descriptor by going to -1; otherwise both destructors would close the
// same number, and the second could hit an unrelated file opened since.
safe::Folder::Folder(Folder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

safe::Folder& safe::Folder::operator=(Folder&& other) noexcept {
  // Without this test, assigning a folder to itself would close the descriptor it is about to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

safe::Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks down from "/" holding one descriptor at a time: the next component is opened relative to
// the current folder, then the current one is closed. The returned Folder owns the last
// descriptor, and its path is rebuilt from the components passed, so "/a/./b/" comes back as
// "/a/b".
Result<safe::Folder> safe::open_folder(const std::filesystem::path& dir, bool create) {
  if (!dir.is_absolute()) return Unexpected(Error::io_text("not an absolute folder path", EINVAL));
  int fd = ::open("/", O_RDONLY | kDirFlags);
  if (fd < 0) return Unexpected(Error::io_errno(errno));
  std::filesystem::path reached = "/";
  for (const auto& part : dir.relative_path()) {
    const std::string& comp = part.native();
    if (comp.empty() || comp == ".") continue;
    // Going up could leave the part of the tree already walked, so ".." is refused rather than
    // interpreted.
    if (comp == "..") {
      ::close(fd);
      return Unexpected(Error::io_text("folder path holds \"..\"", EINVAL));
    }
    int next = ::openat(fd, comp.c_str(), O_RDONLY | kDirFlags);
    // A folder that can be searched but not listed is still passed through.
    if (next < 0 && errno == EACCES) next = ::openat(fd, comp.c_str(), O_PATH | kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open;
      // the open below still rejects it if it is a link or not a folder.
      if (::mkdirat(fd, comp.c_str(), 0777) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return Unexpected(Error::io_text(
            fmt::format("{} at path {}", os_error_text(err), quoted(reached / comp)), err));
      }
      next = ::openat(fd, comp.c_str(), O_RDONLY | kDirFlags);
    }
    // Saved before close can change errno. It has a meaning only when next is negative.
    int err = errno;
    ::close(fd);
    if (next < 0) {
      // ELOOP or ENOTDIR: a symbolic link (or a file) where a folder was judged.
      return Unexpected(Error::io_text(
          fmt::format("{} at path {}", os_error_text(err), quoted(reached / comp)), err));
    }
    fd = next;
    reached /= comp;
  }
  return Folder(fd, reached);
}

std::expected<std::string, std::string> safe::read_in(const Folder& folder, const std::string& name,
                                                      std::uint64_t max_bytes, std::string_view not_regular) {
  // O_NOFOLLOW covers only the last component, so `name` has to be a bare entry name for the read
  // to stay in the folder. O_NONBLOCK lets the open of a FIFO return at once, so read_fd can
  // refuse it by type.
  int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Fd closer(fd);
  return read_fd(fd, max_bytes, not_regular);
}

std::expected<std::string, std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                          std::string_view not_regular) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Fd closer(fd);
  return read_fd(fd, max_bytes, not_regular);
}

Result<void> atomic::atomic_write_in(const safe::Folder& folder, const std::string& name, std::string_view bytes,
                                     mode_t keep_bits, mode_t new_mode) {
  const int dir = folder.fd();
  // A slash would let the openat and renameat calls below reach outside the held folder, and the
  // dot names stand for folders, so all of these are refused before anything is created.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Unexpected(Error::io_text(fmt::format("no file name at path {}", quoted(folder.path())), EISDIR));

  // Keep the permission bits of the file being replaced; never replace what
  // a link at the name points to.
  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return Unexpected(Error::io_text(
          fmt::format("{} at path {}", os_error_text(ELOOP), quoted(folder.path() / name)), ELOOP));
    // An old mode of 04755 with keep_bits 0777 gives 0755. When nothing regular is there, old_mode
    // stays empty and new_mode applies.
    if (S_ISREG(st.st_mode)) old_mode = st.st_mode & 07777 & keep_bits;
  }

  // One generator per thread needs no lock, and the seed is fetched once per thread instead of
  // once per write.
  static thread_local std::mt19937_64 rng{temp_name_seed()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    tmp = ".tmp" + random_suffix(rng);
    // The system takes the umask off a new file's mode.
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, old_mode ? 0600 : new_mode);
    if (fd >= 0) break;
    // A taken name just means another draw; any other error, such as a folder that cannot be
    // written, would repeat on each attempt.
    if (errno != EEXIST) {
      int err = errno;
      return Unexpected(Error::io_text(
          fmt::format("{} at path {}", os_error_text(err), quoted(folder.path() / tmp)), err));
    }
  }
  if (fd < 0) {
    return Unexpected(Error::io_text(
        fmt::format("too many temporary files exist at path {}", quoted(folder.path())), EEXIST));
  }
  // The error number is passed by value, so errno is read before close and unlinkat can change it.
  // `open` is false once close has been called, because the descriptor must not be closed twice.
  auto fail = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Unexpected(Error::io_text(
        fmt::format("{} at path {}", os_error_text(err), quoted(folder.path() / tmp)), err));
  };
  if (!write_all(fd, bytes)) return fail(errno, true);
  // When a file is replaced, the temporary one stays at 0600 until its content is complete. fchmod
  // ignores the umask, so the old bits come back exactly, and setting them after the write matters
  // because writing can clear the set-user-ID bit.
  if (old_mode && ::fchmod(fd, *old_mode) != 0) return fail(errno, true);
  // No flush to stable storage: the rename makes the swap atomic for every
  // reader, and a flush per write (file and folder) would cost more than the
  // rest of a short one-shot turn.
  if (::close(fd) != 0) return fail(errno, false);
  // Both names are relative to the same held folder, so the rename stays within one directory and
  // does not look the folder's path up again.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Unexpected(Error::io_errno(err));
  }
  return {};
}

namespace {
// Atomic so the observer can be set while other threads write; null means nobody is told.
std::atomic<void (*)(const std::filesystem::path&)> g_write_observer{nullptr};
}  // namespace

void atomic::set_write_observer(void (*observer)(const std::filesystem::path&)) { g_write_observer.store(observer); }

Result<void> atomic::atomic_write(const std::filesystem::path& target_in, std::string_view bytes, mode_t keep_bits,
                                  mode_t new_mode) {
  std::filesystem::path target = target_in;
  if (target.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Unexpected(Error::io(ec, os_error_text(ec.value())));
    // open_folder accepts only absolute paths, so a relative target is anchored at the working
    // directory first.
    target = cwd / target;
  }
  target = path::resolve_links(target);
  std::string name = entry_name(target);
  if (name.empty()) return Unexpected(Error::io_text(fmt::format("no file name at path {}", quoted(target)), EISDIR));
  auto folder = safe::open_folder(target.parent_path(), true);
  if (!folder) return Unexpected(folder.error());
  auto written = atomic_write_in(*folder, name, bytes, keep_bits, new_mode);
  // The observer runs only after a successful rename and gets the resolved target, not the path
  // the caller passed. Writes made directly through atomic_write_in do not reach it.
  if (written)
    if (auto observer = g_write_observer.load()) observer(target);
  return written;
}

std::filesystem::path backup::backups_dir() {
  auto base = home_dir().value_or(".");
  return base / ".vek" / "backups";
}

Result<std::optional<std::filesystem::path>> backup::backup_file(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::filesystem::path>{};
  int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return Unexpected(Error::io_errno(errno));
  Fd closer(in);
  return copy_to_backups(in, path);
}

Result<std::optional<std::filesystem::path>> backup::backup_in(const safe::Folder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing entry counts as "nothing to back up"; other errors are reported, so a caller
    // does not go on believing there was no file. A symbolic link passes this check but fails at
    // the open below.
    if (errno == ENOENT) return std::optional<std::filesystem::path>{};
    return Unexpected(Error::io_errno(errno));
  }
  int in = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Unexpected(Error::io_errno(errno));
  Fd closer(in);
  return copy_to_backups(in, folder.path() / name);
}

std::filesystem::path trash::trash_dir() {
  auto base = home_dir().value_or(".");
  return base / ".Trash";
}

Result<void> trash::move_to_trash(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is moved as a link, even when its target
  // is gone.
  if (::lstat(path.c_str(), &st) != 0) return {};
  auto dir = trash_dir();
  if (auto r = create_dirs(dir); !r) return r;
  const std::string base = fmt::format("{}.{}", file_name_or(path, "item"), now_seconds());
  std::filesystem::path dest;
  int err = 0;
  // Each taken name moves on to the next number: "x.100", then "x.100-1", then "x.100-2".
  for (int n = 0; n < 10000; ++n) {
    dest = unique_name(dir, base, "", n);
    // Never replace an earlier trashed item of the same name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    err = errno;
    if (err == EINVAL) {
      // The file system cannot refuse replacement itself: look first.
      struct stat taken {};
      if (::lstat(dest.c_str(), &taken) == 0) continue;
      if (::rename(path.c_str(), dest.c_str()) == 0) return {};
      err = errno;
    }
    // Anything but a taken name ends the search. That includes EXDEV, since a rename cannot cross
    // file systems and no copy is attempted; the item then stays where it was.
    if (err != EEXIST) break;
  }
  return Unexpected(Error::cli(fmt::format("mv to Trash failed ({} → {}): {}", path.string(),
                                           dest.string(), os_error_text(err))));
}

}  // namespace vek::util
