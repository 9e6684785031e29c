// Sources of layer groups for the streamed forward: plain group shards of a
// split folder, ".qz" shards dequantized to float32, and a wrapper that
// keeps whole groups in a least-recently-used cache. Plus the prefetch
// worker that loads the next group in the background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/weights/weights.h"
#include "server/wstream/qz.h"

namespace vnxp {

// Tensor name to array, for one group.
using GroupMap = WeightMap;

class ModelPersister {
 public:
  virtual ~ModelPersister();
  // Every tensor of the group `key`; throws when its shard is missing or damaged.
  virtual GroupMap load_layer(const std::string& key) = 0;
  virtual bool split_exists(const std::string& key) = 0;
};

// folder/<key>.safetensors, memory-mapped (read when materialized).
class SafetensorsPersister final : public ModelPersister {
 public:
  explicit SafetensorsPersister(std::string folder) : folder_(std::move(folder)) {}
  GroupMap load_layer(const std::string& key) override;
  // The shard and its ".done" marker both exist.
  bool split_exists(const std::string& key) override;

 private:
  std::string folder_;
};

// folder/<key>.int8.qz or .nf4.qz, decoded to float32 arrays of the
// recorded shapes (a record that disagrees with its shape is refused).
class CompressedPersister final : public ModelPersister {
 public:
  CompressedPersister(std::string folder, CompressFormat format) : folder_(std::move(folder)), format_(format) {}
  GroupMap load_layer(const std::string& key) override;
  bool split_exists(const std::string& key) override;

 private:
  std::string folder_;
  CompressFormat format_;
};

// Whole groups, most recently used first; at most `capacity` groups (at
// least 1) holding at most `budget_bytes` bytes of arrays together.
class LRULayerCache {
 public:
  explicit LRULayerCache(size_t capacity, uint64_t budget_bytes = UINT64_MAX);
  // A copy of the cached map (shares the arrays); marks it most recent.
  std::optional<GroupMap> get(const std::string& key);
  // Replaces and refreshes a cached key; evicts the least recent groups
  // until the new one fits both bounds, then stores it. A group larger
  // than the whole byte budget is not stored (and evicts nothing).
  void put(const std::string& key, GroupMap map);
  void evict(const std::string& key);
  size_t size() const { return index_.size(); }
  uint64_t bytes() const { return bytes_; }
  void clear();

 private:
  struct Entry {
    GroupMap map;
    uint64_t bytes = 0;
    std::list<std::string>::iterator pos;
  };
  size_t capacity_;
  uint64_t budget_;
  uint64_t bytes_ = 0;
  std::list<std::string> recency_;
  std::unordered_map<std::string, Entry> index_;
};

// An LRULayerCache behind a lock: the ram tier's cache is shared by the
// requests that stream one split folder, each reading it on the inference
// worker or its prefetch thread, while a reload may drop it.
class SharedLayerCache {
 public:
  SharedLayerCache(size_t capacity, uint64_t budget_bytes) : cache_(capacity, budget_bytes) {}
  std::optional<GroupMap> get(const std::string& key);
  void put(const std::string& key, GroupMap map);
  size_t size() const;
  uint64_t bytes() const;
  void clear();

 private:
  mutable std::mutex mu_;
  LRULayerCache cache_;
};

// Cache first, then the inner persister; a loaded group is cached. The
// cache is the persister's own, or one shared with other persisters (the
// process's ram tier, which outlives a request).
class TieredPersister final : public ModelPersister {
 public:
  TieredPersister(std::unique_ptr<ModelPersister> inner, size_t capacity)
      : inner_(std::move(inner)), cache_(std::make_shared<SharedLayerCache>(capacity, UINT64_MAX)) {}
  TieredPersister(std::unique_ptr<ModelPersister> inner, std::shared_ptr<SharedLayerCache> cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}
  GroupMap load_layer(const std::string& key) override;
  bool split_exists(const std::string& key) override { return inner_->split_exists(key); }
  size_t cache_size() const { return cache_->size(); }

 private:
  std::unique_ptr<ModelPersister> inner_;
  std::shared_ptr<SharedLayerCache> cache_;
};

// The process's ram tier: the cache of one split folder read in one format,
// kept from request to request so that a warm request finds its groups in
// memory. Asking for another folder or format, or for the same folder after
// its shards changed on disk (names, sizes, times or files), replaces the
// tier; the old one is freed once the last request holding it ends. The
// tier holds at most `capacity` groups (the layers, embedding, norm and
// head) and `budget_bytes` bytes, least recently used groups going first.
std::shared_ptr<SharedLayerCache> ram_tier_for(const std::string& split, CompressFormat format, size_t capacity,
                                               uint64_t budget_bytes);
// Drops the tier (a model unload or reload: its groups belong to the old
// model's split).
void drop_ram_tier();
// The tier's groups and bytes now (0 when there is none).
size_t ram_tier_groups();
uint64_t ram_tier_bytes();
// Half the machine's physical memory: the tier's default byte budget.
uint64_t default_ram_tier_budget();

// Reads every byte of the group's arrays once, so a mapped shard is in
// memory before the layer computes with it.
void materialize(const GroupMap& group);

// One background load at a time. The persister is not locked: the caller
// keeps at most one call on it in flight (take a group before prefetching
// the next; no direct loads while one is pending).
class PrefetchWorker {
 public:
  explicit PrefetchWorker(ModelPersister& persister) : persister_(persister) {}
  ~PrefetchWorker();
  PrefetchWorker(const PrefetchWorker&) = delete;
  PrefetchWorker& operator=(const PrefetchWorker&) = delete;

  // Starts loading (and materializing) `key` in the background unless it is
  // already the pending key; an earlier pending load is waited for and
  // dropped first (its failure is rethrown, and nothing new starts).
  void prefetch(const std::string& key);
  // The background result when `key` is pending, else a load on this thread.
  GroupMap take(const std::string& key);
  // `key` is the pending key and a load is held (finished or not).
  bool has_pending(const std::string& key) const;

 private:
  ModelPersister& persister_;
  mutable std::mutex mu_;
  std::future<GroupMap> pending_;
  std::string pending_key_;
};

}  // namespace vnxp
