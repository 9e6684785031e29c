#include "util/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::util {
namespace {

namespace fs = std::filesystem;

Error io_error(const fs::path& path, int err) {
  return Error::io_text(fmt::format("{}: {}", path.string(), os_error_text(err)), err);
}

// Reads from an open descriptor; closes it.
Result<std::string> read_fd(int fd, const fs::path& shown, std::size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(io_error(shown, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Unexpected(io_error(shown, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    // A fifo or a device could block or never end.
    ::close(fd);
    return Unexpected(Error::io_text(fmt::format("{}: not a regular file", shown.string()), EINVAL));
  }
  auto too_big = [&] {
    return Unexpected(
        Error::io_text(fmt::format("{}: larger than {} bytes", shown.string(), max_bytes), EFBIG));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_big();
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(io_error(shown, err));
    }
    if (n == 0) break;
    // The file may grow between fstat and read.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return too_big();
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::valid(text)) {
    return Unexpected(
        Error::io_text(fmt::format("{}: stream did not contain valid UTF-8", shown.string()), EILSEQ));
  }
  return text;
}

// The real path of `p`, resolved component by component: each link is
// replaced by its target (a dangling one too, so where it leads is judged
// even before that file exists), ".." applies to the real folder reached so
// far. A chain of more than 40 links is left unresolved from there on.
fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  std::vector<fs::path> rest(abs.begin(), abs.end());
  std::reverse(rest.begin(), rest.end());  // a stack, next component last
  fs::path out = abs.root_path();
  if (!rest.empty() && rest.back() == abs.root_name()) rest.pop_back();
  if (!rest.empty() && rest.back() == abs.root_directory()) rest.pop_back();
  int hops = 0;
  while (!rest.empty()) {
    fs::path c = rest.back();
    rest.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / c;
    if (hops < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
      ++hops;
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        if (target.is_absolute()) out = target.root_path();
        const fs::path rel = target.relative_path();
        std::vector<fs::path> parts(rel.begin(), rel.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
        continue;
      }
    }
    out = std::move(next);
  }
  return out;
}

}  // namespace

Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Unexpected(io_error(path, errno));
  return read_fd(fd, path, max_bytes);
}

bool leads_inside(const fs::path& path, const fs::path& folder) {
  fs::path file = real(path);
  fs::path base = real(folder);
  auto f = file.begin();
  for (const auto& b : base) {
    if (b.empty()) continue;  // a trailing separator
    if (f == file.end() || *f != b) return false;
    ++f;
  }
  return true;
}

Result<std::string> read_text_file_within(const fs::path& path, const fs::path& folder, std::size_t max_bytes) {
  if (!leads_inside(path, folder)) {
    return Unexpected(Error::config(fmt::format("refusing '{}': it is a link leading out of '{}'", path.string(),
                                                folder.string())));
  }
  // Open the resolved path itself, refusing a link in its last place, so a
  // link swapped in after the check is not followed.
  fs::path resolved = real(path);
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      return Unexpected(Error::config(fmt::format("refusing '{}': it is a link leading out of '{}'", path.string(),
                                                  folder.string())));
    }
    return Unexpected(io_error(path, err));
  }
  return read_fd(fd, path, max_bytes);
}

}  // namespace vek::util
