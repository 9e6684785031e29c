// Sources of layer groups for the streamed forward: plain group shards of a
// split folder, ".qz" shards dequantized to float32, a placeholder for a
// shard format native to the array layer, and a wrapper that keeps whole
// groups in a least-recently-used cache. Plus the prefetch
// worker that loads the next group in the background.
#pragma once

#include <cstddef>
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

// A shard format native to the array layer, folder/<key>.mlx.npz. Nothing
// writes that format yet: its loads always fail, and only the shard's
// presence is reported.
class MLXShardPersister final : public ModelPersister {
 public:
  explicit MLXShardPersister(std::string folder) : folder_(std::move(folder)) {}
  // Throws "MLXShardPersister::load_layer: not yet implemented".
  GroupMap load_layer(const std::string& key) override;
  // folder/<key>.mlx.npz exists.
  bool split_exists(const std::string& key) override;

 private:
  std::string folder_;
};

// Whole groups, most recently used first; at most `capacity` (at least 1).
class LRULayerCache {
 public:
  explicit LRULayerCache(size_t capacity);
  // A copy of the cached map (shares the arrays); marks it most recent.
  std::optional<GroupMap> get(const std::string& key);
  // Replaces and refreshes a cached key; else evicts the least recent one
  // when full, then stores.
  void put(const std::string& key, GroupMap map);
  void evict(const std::string& key);
  size_t size() const { return index_.size(); }
  void clear();

 private:
  size_t capacity_;
  std::list<std::string> recency_;
  std::unordered_map<std::string, std::pair<GroupMap, std::list<std::string>::iterator>> index_;
};

class TieredPersister final : public ModelPersister {
 public:
  TieredPersister(std::unique_ptr<ModelPersister> inner, size_t capacity)
      : inner_(std::move(inner)), cache_(capacity) {}
  GroupMap load_layer(const std::string& key) override;
  bool split_exists(const std::string& key) override { return inner_->split_exists(key); }
  size_t cache_size() const { return cache_.size(); }

 private:
  std::unique_ptr<ModelPersister> inner_;
  LRULayerCache cache_;
};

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
