// A bounded pool of KV blocks with reference counts: a block that some
// stored request still refers to is never evicted; when the pool is full
// the least recently used unreferenced block makes room.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "server/weights/model_config.h"

namespace vnxp {

struct PoolBlock {
  uint64_t key = 0;
  int32_t refs = 0;
  uint64_t last_use = 0;
};

struct AcquireResult {
  int32_t block = -1;        // -1 when no block could be had
  bool hit = false;          // the key was already resident
  uint64_t evicted_key = 0;  // key that lost its block to make room; 0 for none
};

class BlockPool {
 public:
  // Throws std::length_error for a negative capacity.
  explicit BlockPool(int32_t capacity);

  // Takes a reference on the key's block, handing out (or evicting) a block
  // when the key is not resident.
  AcquireResult acquire(uint64_t key);
  // Drops one reference (never below 0); the block stays resident.
  void release(uint64_t key);
  bool contains(uint64_t key) const;
  // Blocks with at least one reference.
  int referenced_blocks() const;
  // The references held on `key`'s block (0 when not resident).
  int32_t refs_of(uint64_t key) const;
  int32_t capacity() const { return capacity_; }
  int32_t resident() const { return static_cast<int32_t>(index_.size()); }

 private:
  int32_t evict_lru();

  int32_t capacity_;
  std::vector<PoolBlock> blocks_;
  std::unordered_map<uint64_t, int32_t> index_;
  std::vector<int32_t> free_list_;
  uint64_t use_tick_ = 0;
};

// One kind per layer: 0 a paged KV layer (full attention), 1 a layer with
// recurrent state that cannot be cut into token blocks.
struct CacheTypeMap {
  std::vector<int32_t> kinds;

  bool supports_block_slicing() const;
  bool has_nonsliceable() const;
  std::vector<int> nonsliceable_layers() const;
};

// 1 where the model's layer type is "linear_attention", 0 otherwise.
CacheTypeMap build_cache_type_map(const ModelConfig& config);

}  // namespace vnxp
