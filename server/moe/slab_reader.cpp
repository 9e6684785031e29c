/*
 * Locates tensors in a safetensors file and loads them with positioned reads into one reused
 * buffer. The header yields absolute byte ranges for the requested names, those ranges are sorted
 * into one span, and the reader loads that span and hands out pointers into it. Gaps between
 * tensors are loaded along with them. Header parsing opens and closes its own descriptor, while
 * the reader holds one for its lifetime.
 */
#include "server/moe/slab_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "server/json/json.h"

namespace vnxp {

namespace {

constexpr uint64_t kMaxHeader = 64ull << 20;

// pread may return fewer bytes than asked, so the loop continues where the last call stopped. An
// interrupted call is retried; reaching the end of the file before `n` bytes counts as failure.
bool read_exact(int fd, void* dst, size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// A non-negative whole number that fits 64 bits.
bool offset_of(const json::Value& v, uint64_t& out) {
  if (v.kind != json::Kind::Number) return false;
  if (v.integral) {
    if (v.integer < 0) return false;
    out = static_cast<uint64_t>(v.integer);
    return true;
  }
  // Written as !(x >= 0) so that NaN is refused too. The 1.8e19 bound lies below 2^64 (about
  // 1.845e19), which keeps the cast defined.
  if (!(v.number >= 0) || v.number != std::floor(v.number) || v.number >= 1.8e19) return false;
  out = static_cast<uint64_t>(v.number);
  return true;
}

}  // namespace

std::vector<ExpertTensorSpec> expert_tensor_specs(const std::string& path, const std::vector<std::string>& names) {
  std::vector<ExpertTensorSpec> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  uint8_t len_bytes[8];
  uint64_t n = 0;
  std::string header;
  bool ok = read_exact(fd, len_bytes, 8, 0);
  if (ok) {
    // The length is little-endian, so the highest byte goes in first: bytes 10 01 followed by
    // zeros give 0x0110 = 272. It is bounded before it sizes the header string.
    for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
    ok = n != 0 && n <= kMaxHeader;
  }
  if (ok) {
    header.resize(static_cast<size_t>(n));
    ok = read_exact(fd, header.data(), header.size(), 8);
  }
  ::close(fd);
  if (!ok) return out;
  json::Value doc;
  try {
    doc = json::parse(header);
  } catch (...) {
    return out;
  }
  if (doc.kind != json::Kind::Object) return out;
  // Header offsets count from the first byte after the header: with n = 100, a tensor beginning at
  // 4 lies at file offset 112.
  const uint64_t data_start = 8 + n;
  for (const auto& name : names) {
    auto it = doc.object.find(name);
    if (it == doc.object.end() || it->second.kind != json::Kind::Object) continue;
    const json::Value& offs = it->second["data_offsets"];
    uint64_t begin = 0, end = 0;
    // A tensor without offsets is kept as zero bytes at the start of the data.
    if (offs.kind != json::Kind::Null) {
      // Present but not an ordered pair of offsets: the tensor cannot be placed.
      if (offs.kind != json::Kind::Array || offs.array.size() != 2 || !offset_of(offs.array[0], begin) ||
          !offset_of(offs.array[1], end) || end < begin ||
          begin > std::numeric_limits<uint64_t>::max() - data_start)
        continue;
    }
    out.push_back({name, data_start + begin, end - begin});
  }
  return out;
}

SlabPlan coalesce_expert(std::vector<ExpertTensorSpec> specs) {
  SlabPlan plan;
  if (specs.empty()) return plan;
  std::sort(specs.begin(), specs.end(),
            [](const ExpertTensorSpec& a, const ExpertTensorSpec& b) { return a.offset < b.offset; });
  plan.begin = specs.front().offset;
  uint64_t cursor = plan.begin;
  plan.end = plan.begin;
  for (const auto& s : specs) {
    if (s.offset != cursor) plan.contiguous = false;
    cursor = s.offset + s.nbytes;
    // Overlapping ranges may end before an earlier one does, so the end is a running maximum and
    // not simply the last cursor.
    plan.end = std::max(plan.end, cursor);
  }
  plan.specs = std::move(specs);
  return plan;
}

SlabReader::SlabReader(const std::string& path, bool no_cache) : path_(path), no_cache_(no_cache) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

SlabReader::~SlabReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool SlabReader::read(const SlabPlan& plan) {
  if (fd_ < 0 || plan.end < plan.begin) return false;
  const uint64_t n = plan.end - plan.begin;
  if (n > 0) {
    if (n > std::numeric_limits<size_t>::max() / 2) return false;
    if (buffer_.size() < n) {
      // Growing to at least double the capacity keeps slowly rising slab sizes from reallocating
      // each time: capacity 10 and a need of 12 reserve 20.
      if (buffer_.capacity() < n) buffer_.reserve(std::max<size_t>(buffer_.capacity() * 2, static_cast<size_t>(n)));
      buffer_.resize(static_cast<size_t>(n), 0);
    }
    if (!read_exact(fd_, buffer_.data(), static_cast<size_t>(n), plan.begin)) return false;
    // Streamed bytes are used once: keep them out of the file cache.
    if (no_cache_)
      (void)::posix_fadvise(fd_, static_cast<off_t>(plan.begin), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
  }
  slab_offset_ = plan.begin;
  slab_len_ = n;
  return true;
}

const uint8_t* SlabReader::view(const ExpertTensorSpec& spec) const {
  if (spec.offset < slab_offset_) return nullptr;
  const uint64_t rel = spec.offset - slab_offset_;
  // `rel` is compared first so that the subtraction cannot wrap. `slab_len_` is the limit because
  // the buffer may still be longer from a bigger slab.
  if (rel > slab_len_ || spec.nbytes > slab_len_ - rel) return nullptr;
  return buffer_.data() + rel;
}

}  // namespace vnxp
