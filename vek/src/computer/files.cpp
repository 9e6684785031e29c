#include "computer/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/files.hpp"

namespace vek::computer::files {

std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  return {};
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view text) {
  if (auto w = vek::util::atomic::atomic_write(path, text); !w)
    return std::unexpected(fmt::format("write {}: {}", path.string(), w.error().display()));
  // An existing file keeps its bits through the replacement: these files
  // hold approvals and policy, so they are the user's alone.
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

FileLock::FileLock(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path lock = file.string() + ".lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // no lock to be had: the change goes ahead unserialised
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vek::computer::files
