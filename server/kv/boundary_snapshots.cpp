/*
 * Writes sets of named arrays to disk as safetensors files and reads them back, one folder per
 * request. save encodes the whole set in memory, writes it through a descriptor of the request's
 * folder and then records the path. load goes down from the root by descriptors and hands the
 * opened file to the array library. The recorded paths, guarded by the mutex, are what the cleanup
 * methods delete, so files left by another store object stay.
 */
#include "server/kv/boundary_snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "server/array/safetensors.hpp"
#include "server/json/json.h"
#include "server/kv/private_dir.h"

namespace vnxp {

namespace {

// Dots and slashes are refused, so a request name is always a single folder directly under the
// root and can never be "..".
bool valid_request(const std::string& r) {
  if (r.empty() || r.size() > 64) return false;
  return std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

const char* st_dtype(mx::Dtype t) {
  switch (t.val) {
    case mx::Dtype::Val::bool_: return "BOOL";
    case mx::Dtype::Val::uint8: return "U8";
    case mx::Dtype::Val::uint16: return "U16";
    case mx::Dtype::Val::uint32: return "U32";
    case mx::Dtype::Val::uint64: return "U64";
    case mx::Dtype::Val::int8: return "I8";
    case mx::Dtype::Val::int16: return "I16";
    case mx::Dtype::Val::int32: return "I32";
    case mx::Dtype::Val::int64: return "I64";
    case mx::Dtype::Val::float16: return "F16";
    case mx::Dtype::Val::float32: return "F32";
    case mx::Dtype::Val::float64: return "F64";
    case mx::Dtype::Val::bfloat16: return "BF16";
    case mx::Dtype::Val::complex64: return "C64";
  }
  return "U8";
}

// A write may take fewer bytes than asked: if 4 of 10 go out, the loop goes on at p + 4 with 6
// left. A result of 0 counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> encode_safetensors(const NamedArrays& tensors) {
  // The sorted map fixes the order for both loops below; the header offsets match the data only
  // because both walk it the same way.
  std::map<std::string, const mx::array*> sorted;
  for (const auto& [name, a] : tensors) sorted[name] = &a;
  std::string header = "{";
  size_t offset = 0;
  for (const auto& [name, a] : sorted) {
    std::string shape;
    for (size_t i = 0; i < a->ndim(); ++i) shape += (i ? "," : "") + std::to_string(a->shape(static_cast<int>(i)));
    // A header longer than its opening brace already holds an entry, so a comma is due.
    if (header.size() > 1) header += ",";
    // Offsets count from the start of the data section, not of the file: a float32 array of shape
    // [2,3] placed first gets [0,24], and the next one starts at 24.
    header += fmt::format("\"{}\":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", json_escape(name),
                          st_dtype(a->dtype()), shape, offset, offset + a->nbytes());
    offset += a->nbytes();
  }
  // The spaces added next bring the header to a multiple of 8 bytes, so the array data starts at a
  // multiple of 8 in the file.
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  std::vector<uint8_t> out(8 + header.size() + offset);
  const uint64_t hl = header.size();
  // The header length goes first as 8 bytes, lowest byte first: 256 is written as 0, 1 and six
  // zeros.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(hl >> (8 * i));
  std::memcpy(out.data() + 8, header.data(), header.size());
  size_t at = 8 + header.size();
  for (const auto& [name, a] : sorted) {
    if (a->nbytes() > 0) std::memcpy(out.data() + at, a->data<char>(), a->nbytes());
    at += a->nbytes();
  }
  return out;
}

BoundarySnapshotStore::BoundarySnapshotStore(std::string root) : root_(std::move(root)) {
  usable_ = ensure_private_dir(root_);
}

std::string BoundarySnapshotStore::path_for(const std::string& request, int index) const {
  return root_ + "/" + request + "/" + std::to_string(index) + ".safetensors";
}

bool BoundarySnapshotStore::save(const std::string& request, int index, const NamedArrays& tensors) {
  if (!usable_ || !valid_request(request)) return false;
  const std::string folder = root_ + "/" + request;
  if (!ensure_private_dir(folder)) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_safetensors(tensors);
  } catch (const std::exception&) {
    return false;
  }
  const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  const std::string name = std::to_string(index) + ".safetensors";
  bool ok = false;
  // An older snapshot or a link of this name is removed first, because O_EXCL refuses an existing
  // entry. ENOENT just means there was nothing to replace.
  if (unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) {
    const int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ok = write_all(fd, bytes.data(), bytes.size());
      close(fd);
      // A partly written file must not stay behind, or has would report it as a snapshot.
      if (!ok) unlinkat(dfd, name.c_str(), 0);
    }
  }
  close(dfd);
  if (!ok) return false;
  std::lock_guard lk(mu_);
  written_.push_back(path_for(request, index));
  return true;
}

bool BoundarySnapshotStore::has(const std::string& request, int index) const {
  if (!valid_request(request)) return false;
  struct stat st{};
  // Looks only at the directory entry, without following a link; load may still refuse or fail to
  // parse what is there.
  return lstat(path_for(request, index).c_str(), &st) == 0;
}

std::optional<NamedArrays> BoundarySnapshotStore::load(const std::string& request, int index) const {
  if (!usable_ || !valid_request(request)) return std::nullopt;
  // Opened folder by folder without following a link, and read through
  // the descriptor that was judged, so a link swapped in is never read.
  const int rfd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return std::nullopt;
  const int dfd = openat(rfd, request.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(rfd);
  if (dfd < 0) return std::nullopt;
  const std::string name = std::to_string(index) + ".safetensors";
  const int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(dfd);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<NamedArrays> out;
  // Only a regular file owned by this user is parsed; anything else gives nullopt.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) {
    try {
      mx::SafetensorsLoad loaded = mx::load_safetensors("/proc/self/fd/" + std::to_string(fd));
      out = std::move(loaded.first);
    } catch (const std::exception&) {
      out.reset();
    }
  }
  close(fd);
  return out;
}

void BoundarySnapshotStore::cleanup_request(const std::string& request) {
  // The closing slash keeps request "a1" from matching the files of "a10".
  const std::string prefix = root_ + "/" + request + "/";
  std::lock_guard lk(mu_);
  std::vector<std::string> keep;
  for (const auto& p : written_) {
    if (p.compare(0, prefix.size(), prefix) == 0) {
      ::unlink(p.c_str());
    } else {
      keep.push_back(p);
    }
  }
  written_ = std::move(keep);
}

void BoundarySnapshotStore::cleanup_all() {
  std::lock_guard lk(mu_);
  for (const auto& p : written_) ::unlink(p.c_str());
  written_.clear();
}

}  // namespace vnxp
