#include "server/kv/weights_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "server/kv/kv_keys.h"

namespace vnxp {

namespace {

constexpr size_t kMaxFiles = 4096;
constexpr size_t kHashedBytes = 1u << 20;

bool counts(const std::string& name) {
  return name == "config.json" || (name.size() > 12 && name.ends_with(".safetensors"));
}

// Folds what identifies one file's content into `h`; the file is opened
// through the folder's descriptor. Weight files may be links into a shared
// download cache, so links are followed: the file reached is the one loaded.
uint64_t fold_file(uint64_t h, int dir_fd, const std::string& name) {
  h = fnv1a_fold(h, name.data(), name.size() + 1);
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fnv1a_fold_u64(h, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fnv1a_fold_u64(h, 1);
  }
  h = fnv1a_fold_u64(h, static_cast<uint64_t>(st.st_size));
  h = fnv1a_fold_u64(h, static_cast<uint64_t>(st.st_mtim.tv_sec));
  h = fnv1a_fold_u64(h, static_cast<uint64_t>(st.st_mtim.tv_nsec));
  std::vector<unsigned char> buf(64 * 1024);
  size_t left = std::min<size_t>(kHashedBytes, static_cast<size_t>(st.st_size));
  off_t at = 0;
  while (left > 0) {
    const ssize_t r = ::pread(fd, buf.data(), std::min(left, buf.size()), at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    h = fnv1a_fold(h, buf.data(), static_cast<size_t>(r));
    left -= static_cast<size_t>(r);
    at += r;
  }
  ::close(fd);
  return h;
}

}  // namespace

std::string weights_fingerprint(const std::string& model_dir) {
  const int dir_fd = ::open(model_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return "none";
  std::vector<std::string> names;
  const int list_fd = ::dup(dir_fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (d == nullptr && list_fd >= 0) ::close(list_fd);
  if (d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (counts(name)) names.push_back(name);
      if (names.size() > kMaxFiles) break;
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  uint64_t h = kFnvOffset;
  for (const std::string& name : names) h = fold_file(h, dir_fd, name);
  ::close(dir_fd);
  return fmt::format("{:016x}", h);
}

}  // namespace vnxp
