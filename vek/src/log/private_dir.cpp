/*
 * Makes a folder that its owner alone can use, whether it is created here or was there before with
 * other bits.
 */
#include "log/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace vek::log {

Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Unexpected(Error::io_errno(ec.value()));
  }
  // An existing path passes here; the stat below then refuses one that is not a folder, with
  // ENOTDIR.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(Error::io_errno(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Unexpected(Error::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(Error::io_errno(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Unexpected(Error::io_errno(errno));
  return {};
}

}  // namespace vek::log
