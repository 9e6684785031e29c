// Reading the tensors of one expert out of a safetensors shard with a
// single positioned read: each tensor's byte range comes from the shard's
// JSON header, the ranges are ordered into one slab, and the slab is read
// into a reusable buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnxp {

struct ExpertTensorSpec {
  std::string name;
  uint64_t offset = 0;  // absolute offset of the first byte in the file
  uint64_t nbytes = 0;
};

struct SlabPlan {
  std::vector<ExpertTensorSpec> specs;  // ascending by offset
  uint64_t begin = 0;
  uint64_t end = 0;
  bool contiguous = true;  // each tensor starts where the previous one ends
};

// The specs of `names` in the shard at `path`, in `names` order; names the
// header lacks (or whose "data_offsets" are not a valid pair) are left out.
// Empty when the file cannot be read, its header length is 0 or above
// 64 MiB, or the header is not a JSON object.
std::vector<ExpertTensorSpec> expert_tensor_specs(const std::string& path, const std::vector<std::string>& names);

SlabPlan coalesce_expert(std::vector<ExpertTensorSpec> specs);

class SlabReader {
 public:
  // Opens `path` read-only (without following a final symbolic link); with
  // `no_cache` each read's pages are dropped from the file cache after it.
  // An open failure makes every read fail.
  SlabReader(const std::string& path, bool no_cache);
  ~SlabReader();
  SlabReader(const SlabReader&) = delete;
  SlabReader& operator=(const SlabReader&) = delete;

  // Reads the plan's byte range with one positioned read; false on a
  // failed or short read, leaving the previous slab's extent in place.
  bool read(const SlabPlan& plan);
  // The spec's first byte in the last slab read, or null when the spec
  // does not lie wholly inside it. Invalidated by the next read.
  const uint8_t* view(const ExpertTensorSpec& spec) const;

  bool is_open() const { return fd_ >= 0; }
  uint64_t slab_offset() const { return slab_offset_; }
  uint64_t slab_len() const { return slab_len_; }
  size_t buffer_size() const { return buffer_.size(); }

 private:
  std::string path_;
  int fd_ = -1;
  bool no_cache_ = false;
  std::vector<uint8_t> buffer_;
  uint64_t slab_offset_ = 0;
  uint64_t slab_len_ = 0;
};

}  // namespace vnxp
