/*
 * Hands out a fixed number of block slots by key, with reference counts and a use counter for
 * recency, and sorts a model's layers into sliceable and recurrent kinds. acquire tries the index
 * first, then the free list, and evicts only when both fail. Slots never go back to the free list:
 * once handed out, a slot changes its key only through eviction.
 */
#include "server/kv/block_pool.h"

#include <stdexcept>

namespace vnxp {

BlockPool::BlockPool(int32_t capacity) : capacity_(capacity) {
  if (capacity < 0) throw std::length_error("block pool capacity is negative");
  blocks_.assign(static_cast<size_t>(capacity), PoolBlock{});
  index_.max_load_factor(1.0f);
  free_list_.reserve(static_cast<size_t>(capacity));
  // Pushed from high to low so that pop_back hands out slot 0 first.
  for (int32_t i = capacity - 1; i >= 0; --i) free_list_.push_back(i);
}

AcquireResult BlockPool::acquire(uint64_t key) {
  const uint64_t tick = ++use_tick_;
  if (auto it = index_.find(key); it != index_.end()) {
    PoolBlock& b = blocks_[static_cast<size_t>(it->second)];
    ++b.refs;
    b.last_use = tick;
    return {it->second, true, 0};
  }
  AcquireResult r;
  int32_t block = -1;
  if (!free_list_.empty()) {
    block = free_list_.back();
    free_list_.pop_back();
  } else {
    block = evict_lru();
    // When every slot is referenced, or the capacity is 0, the result keeps its defaults: block -1
    // and no hit.
    if (block < 0) return r;
    r.evicted_key = blocks_[static_cast<size_t>(block)].key;
  }
  blocks_[static_cast<size_t>(block)] = {key, 1, tick};
  index_[key] = block;
  r.block = block;
  return r;
}

int32_t BlockPool::evict_lru() {
  if (capacity_ < 1) return -1;
  int32_t best = -1;
  for (int32_t i = 0; i < capacity_; ++i) {
    const PoolBlock& b = blocks_[static_cast<size_t>(i)];
    if (b.refs != 0) continue;
    auto it = index_.find(b.key);
    if (it == index_.end() || it->second != i) continue;
    if (best < 0 || b.last_use < blocks_[static_cast<size_t>(best)].last_use) best = i;
  }
  // Only the index entry goes here; the slot keeps its old key so that acquire can still report it
  // as evicted_key.
  if (best >= 0) index_.erase(blocks_[static_cast<size_t>(best)].key);
  return best;
}

void BlockPool::release(uint64_t key) {
  const uint64_t tick = ++use_tick_;
  auto it = index_.find(key);
  if (it == index_.end()) return;
  PoolBlock& b = blocks_[static_cast<size_t>(it->second)];
  // Recency moves on release too: with A acquired at tick 1, B at 2, B released at 3 and A at 4, B
  // is evicted first.
  b.last_use = tick;
  if (b.refs >= 1) --b.refs;
}

bool BlockPool::contains(uint64_t key) const { return index_.count(key) != 0; }

int BlockPool::referenced_blocks() const {
  int n = 0;
  for (const auto& b : blocks_)
    if (b.refs >= 1) ++n;
  return n;
}

int32_t BlockPool::refs_of(uint64_t key) const {
  auto it = index_.find(key);
  return it == index_.end() ? 0 : blocks_[static_cast<size_t>(it->second)].refs;
}

bool CacheTypeMap::supports_block_slicing() const {
  for (int32_t k : kinds)
    if (k != 0) return false;
  return true;
}

bool CacheTypeMap::has_nonsliceable() const {
  for (int32_t k : kinds)
    if (k == 1) return true;
  return false;
}

std::vector<int> CacheTypeMap::nonsliceable_layers() const {
  std::vector<int> out;
  for (size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == 1) out.push_back(static_cast<int>(i));
  return out;
}

CacheTypeMap build_cache_type_map(const ModelConfig& config) {
  CacheTypeMap m;
  for (int i = 0; i < config.num_hidden_layers; ++i)
    m.kinds.push_back(config.layer_type(static_cast<size_t>(i)) == "linear_attention" ? 1 : 0);
  return m;
}

}  // namespace vnxp
