/*
 * Checks owner, type and write bits of files and folders, and returns a sentence naming the first
 * problem met, or an empty string. One entry point resolves a path and walks up to the root; the
 * other runs that check on a folder first and then looks at each entry inside it. Both apply the
 * ownership and write rules of mode_problem.
 */
#include "server/weights/file_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vnxp {

namespace fs = std::filesystem;

namespace {

// What is wrong with one file or folder's owner and mode, or empty.
std::string mode_problem(const std::string& shown, const struct stat& st, bool sticky_allowed) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return shown + " is owned by another user";
  // The sticky bit counts only on a folder, where it limits who may rename or delete names. With
  // sticky_allowed, a root-owned folder of mode 1777 passes; a file of mode 0666 is refused either
  // way.
  const bool sticky = sticky_allowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & S_IWOTH) != 0 && !sticky) return shown + " is writable by other users";
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid() && !sticky)
    return shown + " is writable by another group";
  return {};
}

// An entry's name fit for a message: printable ASCII kept, other bytes as
// '?', at most 80 characters.
std::string shown_name(const char* name) {
  std::string out;
  for (const char* c = name; *c != '\0' && out.size() < 80; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    out.push_back(u >= 0x20 && u < 0x7f ? *c : '?');
  }
  return out;
}

}  // namespace

std::string untrusted_path_problem(const std::string& path, bool holds_new) {
  std::error_code ec;
  // canonical() needs an existing path, so a missing one is reported as a problem.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return path + ": " + ec.message();
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return real.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return real.string() + " is neither a file nor a folder";
  if (std::string why = mode_problem(real.string(), st, holds_new); !why.empty()) return why;
  // The canonical path has no "..", so its parents end at "/" in a bounded
  // number of steps.
  for (fs::path up = real.parent_path(); !up.empty(); up = up.parent_path()) {
    struct stat pst{};
    if (::stat(up.c_str(), &pst) != 0) return up.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(pst.st_mode)) return up.string() + " is not a folder";
    if (std::string why = mode_problem(up.string(), pst, true); !why.empty()) return why;
    // The parent of "/" is "/" itself, so without this break the loop would not end. For /a/b/c it
    // visits /a/b, /a and "/".
    if (up == up.root_path()) break;
  }
  return {};
}

std::string untrusted_folder_problem(const std::string& dir, size_t max_entries) {
  if (std::string why = untrusted_path_problem(dir); !why.empty()) return why;
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return dir + ": " + ec.message();
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return real.string() + ": " + std::strerror(errno);
  // On success the stream owns fd and closedir closes it; only a failure leaves it to be closed by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return real.string() + ": " + std::strerror(errno);
  }
  std::string why;
  size_t seen = 0;
  while (why.empty()) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) why = real.string() + ": " + std::strerror(errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // "." and ".." are not counted, so a folder with exactly max_entries entries passes.
    if (++seen > max_entries) {
      why = real.string() + " holds more than " + std::to_string(max_entries) + " entries";
      break;
    }
    struct stat st{};
    const std::string shown = (real / shown_name(e->d_name)).string();
    // Looks the name up in the folder already opened, and examines a link itself instead of its
    // target, so a link fails the type test below.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = shown + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      why = shown + " is neither a file nor a folder";
    } else if (std::string m = mode_problem(shown, st, false); !m.empty()) {
      why = m;
    }
  }
  ::closedir(d);
  return why;
}

}  // namespace vnxp
