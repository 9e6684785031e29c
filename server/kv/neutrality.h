// Cache neutrality probes: check, without a model, that the bytes a request
// gets when some chunks come from the block cache equal those of a cold
// computation. Each chunk's block is stood in for by pseudo-random bytes
// derived from its key.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/kv/block_pool.h"
#include "server/kv/kv_page.h"

namespace vnxp {

struct ByteDiff {
  bool identical = false;
  uint64_t len_a = 0, len_b = 0;
  uint64_t first_diff = 0;
  uint64_t diff_count = 0;
  int32_t byte_a = -1, byte_b = -1;
};

struct CacheNeutrality {
  Bytes cold;
  Bytes warm;
  uint64_t reused_tokens = 0;
  ByteDiff diff;
};

using BlockStore = std::unordered_map<uint64_t, Bytes>;

// Byte j is the low byte of the (j+1)-th SplitMix64 output seeded with the key.
Bytes kv_block_bytes(uint64_t key, size_t size);
void cache_session(const std::vector<int32_t>& tokens, const std::string& model, BlockPool& pool, BlockStore& blocks,
                   size_t chunk, size_t block_size);
CacheNeutrality cache_cold_vs_warm(const std::vector<int32_t>& tokens, const std::string& model,
                                   const BlockPool& pool, const BlockStore& blocks, size_t chunk, size_t block_size);
ByteDiff byte_differential(const Bytes& a, const Bytes& b);

}  // namespace vnxp
