#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "util/utf8.hpp"
#include "util/home.hpp"

namespace vek::util {
namespace {

std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

std::string random_suffix(std::mt19937_64& rng) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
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

// Follows a chain of symbolic links at `path` to the file that holds the data.
std::filesystem::path resolve_links(std::filesystem::path path) {
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_symlink(st)) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A unique name "<base><suffix>" in `dir`, with "-N" added before `suffix`
// when the plain name is taken.
std::filesystem::path unique_name(const std::filesystem::path& dir, const std::string& base,
                                  const std::string& suffix, int n) {
  if (n == 0) return dir / (base + suffix);
  return dir / fmt::format("{}-{}{}", base, n, suffix);
}

}  // namespace

std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
  auto name = path.filename();
  if (name.empty() || name == ".." || name == ".") return std::string(fallback);
  return utf8::lossy(name.native());
}

Result<void> atomic::atomic_write(const std::filesystem::path& target_in, std::string_view bytes) {
  const std::filesystem::path target = resolve_links(target_in);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (auto r = create_dirs(folder); !r) return r;
  if (folder.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Unexpected(Error::io(ec, os_error_text(ec.value())));
    folder = cwd / folder;
  }

  // Keep the permission bits of the file being replaced.
  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) old_mode = st.st_mode & 07777;

  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<std::uint64_t>(::getpid())};
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    tmp = folder / (".tmp" + random_suffix(rng));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) {
      int err = errno;
      return Unexpected(Error::io_text(
          fmt::format("{} at path {}", os_error_text(err), quoted(tmp)), err));
    }
  }
  if (fd < 0) {
    return Unexpected(Error::io_text(
        fmt::format("too many temporary files exist at path {}", quoted(folder)), EEXIST));
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(Error::io_text(
        fmt::format("{} at path {}", os_error_text(err), quoted(tmp)), err));
  };
  if (!write_all(fd, bytes)) return fail(errno);
  if (old_mode && ::fchmod(fd, *old_mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Error::io_text(
        fmt::format("{} at path {}", os_error_text(err), quoted(tmp)), err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Error::io_errno(err));
  }
  // Make the rename itself durable.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::filesystem::path backup::backups_dir() {
  auto base = home_dir().value_or(".");
  return base / ".vek" / "backups";
}

Result<std::optional<std::filesystem::path>> backup::backup_file(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::filesystem::path>{};
  auto dir = backups_dir();
  if (auto r = create_dirs(dir); !r) return Unexpected(r.error());

  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Unexpected(Error::io_errno(errno));
  const std::string base = fmt::format("{}.{}", file_name_or(path, "file"), now_seconds());
  std::filesystem::path dest;
  int out = -1;
  for (int n = 0; n < 10000 && out < 0; ++n) {
    dest = unique_name(dir, base, ".bak", n);
    out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Unexpected(Error::io_errno(err));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_all(out, std::string_view(buf, static_cast<size_t>(n))))) {
      int err = errno;
      ::close(in);
      ::close(out);
      return Unexpected(Error::io_errno(err));
    }
    if (n == 0) break;
  }
  ::close(in);
  if (::close(out) != 0) return Unexpected(Error::io_errno(errno));
  return std::optional<std::filesystem::path>(dest);
}

std::filesystem::path trash::trash_dir() {
  auto base = home_dir().value_or(".");
  return base / ".Trash";
}

Result<void> trash::move_to_trash(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  auto dir = trash_dir();
  if (auto r = create_dirs(dir); !r) return r;
  const std::string base = fmt::format("{}.{}", file_name_or(path, "item"), now_seconds());
  std::filesystem::path dest;
  int err = 0;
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
    if (err != EEXIST) break;
  }
  return Unexpected(Error::cli(fmt::format("mv to Trash failed ({} → {}): {}", path.string(),
                                           dest.string(), os_error_text(err))));
}

}  // namespace vek::util
