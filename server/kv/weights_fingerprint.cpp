#include "server/kv/weights_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/kv/kv_keys.h"

namespace vnxp {

namespace {

constexpr size_t kMaxFiles = 4096;
// Files are hashed in segments of this size, on several threads at once.
constexpr size_t kSegment = size_t{4} << 20;
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;

bool counts(const std::string& name) {
  return name == "config.json" || (name.size() > 12 && name.ends_with(".safetensors"));
}

uint64_t round64(uint64_t acc, uint64_t word) { return std::rotl(acc + word * kP2, 31) * kP1; }

// A fast 64-bit hash of `n` bytes: four independent lanes of 8-byte words,
// so the loop runs at memory speed; the tail goes through FNV-1a.
uint64_t hash_bytes(const unsigned char* p, size_t n, uint64_t seed) {
  uint64_t v[4] = {seed + kP1 + kP2, seed + kP2, seed, seed - kP1};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      v[k] = round64(v[k], w);
    }
  }
  uint64_t h = std::rotl(v[0], 1) + std::rotl(v[1], 7) + std::rotl(v[2], 12) + std::rotl(v[3], 18);
  h = fnv1a_fold(h, p + i, n - i);
  h = fnv1a_fold_u64(h, n);
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  return h;
}

struct File {
  std::string name;
  int fd = -1;
  uint64_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  bool regular = false;
  size_t first_segment = 0;  // index into the segment hashes
};

// Hashes every segment of every file; a segment that cannot be read whole
// hashes as a marker of that, so a short read never passes for content.
void hash_segments(const std::vector<File>& files, std::vector<uint64_t>& out) {
  struct Job {
    const File* file;
    uint64_t offset;
    size_t len;
  };
  std::vector<Job> jobs;
  for (const File& f : files) {
    if (!f.regular) continue;
    for (uint64_t off = 0; off < f.size; off += kSegment)
      jobs.push_back({&f, off, static_cast<size_t>(std::min<uint64_t>(kSegment, f.size - off))});
  }
  out.assign(jobs.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<unsigned char> buf(kSegment);
    for (size_t j = next++; j < jobs.size(); j = next++) {
      const Job& job = jobs[j];
      size_t got = 0;
      while (got < job.len) {
        const ssize_t r = ::pread(job.file->fd, buf.data() + got, job.len - got, static_cast<off_t>(job.offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      out[j] = got == job.len ? hash_bytes(buf.data(), got, job.offset) : ~uint64_t{0} - got;
    }
  };
  const size_t threads = std::min<size_t>({jobs.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: this one hashes the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();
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
  // Weight files may be links into a shared download cache, so links are
  // followed: the file reached is the one loaded.
  std::vector<File> files(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    File& f = files[i];
    f.name = names[i];
    f.fd = ::openat(dir_fd, f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (f.fd >= 0 && ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) {
      f.regular = true;
      f.size = static_cast<uint64_t>(st.st_size);
      f.mtime_sec = st.st_mtim.tv_sec;
      f.mtime_nsec = st.st_mtim.tv_nsec;
    }
  }
  ::close(dir_fd);
  std::vector<uint64_t> segments;
  hash_segments(files, segments);
  uint64_t h = kFnvOffset;
  size_t at = 0;
  for (File& f : files) {
    h = fnv1a_fold(h, f.name.data(), f.name.size() + 1);
    if (f.fd < 0) {
      h = fnv1a_fold_u64(h, 0);
    } else if (!f.regular) {
      h = fnv1a_fold_u64(h, 1);
    } else {
      h = fnv1a_fold_u64(h, f.size);
      h = fnv1a_fold_u64(h, static_cast<uint64_t>(f.mtime_sec));
      h = fnv1a_fold_u64(h, static_cast<uint64_t>(f.mtime_nsec));
      for (uint64_t off = 0; off < f.size; off += kSegment) h = fnv1a_fold_u64(h, segments[at++]);
    }
    if (f.fd >= 0) ::close(f.fd);
  }
  return fmt::format("{:016x}", h);
}

}  // namespace vnxp
