/*
 * Finds or creates cache folders that only the current user can enter. A root is chosen from the
 * environment, with a per-user name under the temporary folder as the fallback, and each folder
 * handed out has passed the same check on an opened descriptor.
 */
#include "server/kv/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vnxp {

namespace {

// Checking the descriptor rather than the path ties the answer to the folder that was opened, even
// if the name is replaced meanwhile.
bool is_private_fd(int fd, std::string* why) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = "not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    if (why) *why = "owned by another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    if (why) *why = "open to other users";
    return false;
  }
  return true;
}

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

}  // namespace

bool ensure_private_dir(const std::string& path, std::string* why) {
  if (path.empty()) {
    if (why) *why = "empty path";
    return false;
  }
  // An existing folder is not an error here, but its mode is not changed either: one left at 0750
  // fails the check below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno);
    return false;
  }
  const bool ok = is_private_fd(fd, why);
  close(fd);
  return ok;
}

std::optional<std::string> private_cache_root(std::string* why) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (absolute(xdg)) {
    const int fd = open(xdg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = false;
    if (fd >= 0) {
      ok = is_private_fd(fd, nullptr);
      close(fd);
    }
    const std::string root = std::string(xdg) + "/varnix";
    // A failure here can leave text in `why` although the fallback then succeeds, so callers must
    // test the result, not the reason.
    if (ok && ensure_private_dir(root, why)) return root;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = absolute(tmp) ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The user id keeps users of a shared /tmp from colliding on one name.
  const std::string root = base + "/varnix-" + std::to_string(geteuid());
  if (ensure_private_dir(root, why)) return root;
  return std::nullopt;
}

std::optional<std::string> private_cache_dir(const std::string& leaf, std::string* why) {
  std::optional<std::string> root = private_cache_root(why);
  if (!root) return std::nullopt;
  const std::string dir = *root + "/" + leaf;
  if (!ensure_private_dir(dir, why)) return std::nullopt;
  return dir;
}

}  // namespace vnxp
