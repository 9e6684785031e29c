// Services beside the page arena that share its chunk keys: a process-wide
// prefix store of opaque blobs per (chunk, model), the prefix-reuse lookup
// over a BlockPool, and the KV blend planner that cuts a prompt at a
// separator sequence and decides which cached segments to reuse and how
// many of their first tokens to recompute.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/kv/block_pool.h"
#include "server/kv/kv_page.h"

namespace vnxp {

struct PrefixStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t stored = 0;
  uint64_t reused_tokens = 0;
};

class PrefixKVStore {
 public:
  static constexpr size_t kChunk = 256;
  static PrefixKVStore& instance();

  // Leading tokens whose chunks are stored (counts a hit or a miss).
  uint64_t lookup(const std::vector<int32_t>& tokens, const std::string& model);
  // Blobs of the leading stored chunks.
  std::vector<Bytes> retrieve(const std::vector<int32_t>& tokens, const std::string& model);
  // Stores blob i under chunk i when that chunk is not stored yet.
  void store(const std::vector<int32_t>& tokens, const std::string& model, const std::vector<Bytes>& blobs);
  void reset();
  size_t resident_keys() const;
  PrefixStats stats() const;

  PrefixKVStore() = default;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Bytes> blobs_;
  PrefixStats stats_;
};

struct PrefixReuse {
  uint64_t reused_tokens = 0;
  std::vector<uint64_t> block_keys;
};

// The leading chunks whose model-mixed keys the pool holds.
PrefixReuse prefix_reuse_lookup(const std::vector<int32_t>& tokens, const std::string& model, const BlockPool& pool,
                                size_t chunk);

struct BlendConfig {
  bool enabled = false;
  double ratio = 0.15;
  uint64_t min_tokens = 32;
  std::vector<int32_t> separators;
};

struct TokenSegment {
  uint64_t start = 0, end = 0, hash = 0;
};

struct BlendSegment {
  uint64_t start = 0, end = 0, hash = 0;
  bool cached = false;
  uint64_t recompute_start = 0, recompute_end = 0;
};

struct BlendPlan {
  std::vector<BlendSegment> segments;
  uint64_t reused_tokens = 0;
  uint64_t recompute_tokens = 0;
};

// VNXM_KV_BLEND, VNXM_KV_BLEND_RATIO (percent), VNXM_KV_BLEND_MIN_TOKENS,
// VNXM_KV_BLEND_SEP (comma-separated ids), read on every call.
BlendConfig blend_config_from_env();
uint64_t segment_hash(const int32_t* tokens, size_t count);
// Segments opened by each non-overlapping separator match (position 0 is
// never tested).
std::vector<TokenSegment> segment_split(const std::vector<int32_t>& tokens, const std::vector<int32_t>& separators);
uint64_t segment_store_key(uint64_t hash, const std::string& model);
BlendPlan plan_blend(const std::vector<int32_t>& tokens, const BlendConfig& config,
                     const std::function<bool(uint64_t)>& is_cached, const std::string& model);

}  // namespace vnxp
