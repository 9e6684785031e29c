/*
 * Fills a block store with pseudo-random bytes derived from each chunk's key, then assembles a
 * request's bytes twice, once generated afresh and once taking reused chunks from that store, and
 * compares the two. cache_session has to run first with the same tokens, model and sizes for the
 * warm side to find anything. The pool decides how much prefix counts as reused, while the store
 * holds the bytes.
 */
#include "server/kv/neutrality.h"

#include "server/kv/kv_keys.h"
#include "server/kv/prefix_store.h"

namespace vnxp {

namespace {

std::vector<std::pair<ChunkKey, uint64_t>> block_keys(const std::vector<int32_t>& tokens, const std::string& model,
                                                      size_t chunk) {
  std::vector<std::pair<ChunkKey, uint64_t>> out;
  for (const ChunkKey& c : chunk_hash_keys(tokens, chunk, 0)) out.emplace_back(c, key_with_model(c.key, model));
  return out;
}

}  // namespace

Bytes kv_block_bytes(uint64_t key, size_t size) {
  Bytes out(size);
  for (size_t j = 0; j < size; ++j) {
    // Each byte depends only on the key and j, so a shorter block is a prefix of a longer one with
    // the same key.
    uint64_t z = key + (j + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    out[j] = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return out;
}

void cache_session(const std::vector<int32_t>& tokens, const std::string& model, BlockPool& pool, BlockStore& blocks,
                   size_t chunk, size_t block_size) {
  for (const auto& [c, k] : block_keys(tokens, model, chunk)) {
    pool.acquire(k);
    blocks[k] = kv_block_bytes(k, block_size);
  }
}

CacheNeutrality cache_cold_vs_warm(const std::vector<int32_t>& tokens, const std::string& model,
                                   const BlockPool& pool, const BlockStore& blocks, size_t chunk, size_t block_size) {
  CacheNeutrality r;
  const auto keys = block_keys(tokens, model, chunk);
  r.reused_tokens = prefix_reuse_lookup(tokens, model, pool, chunk).reused_tokens;
  for (const auto& [c, k] : keys) {
    const Bytes cold = kv_block_bytes(k, block_size);
    r.cold.insert(r.cold.end(), cold.begin(), cold.end());
    auto it = blocks.find(k);
    // A stored block is used only if its whole chunk lies in the reused prefix: with 8 reused
    // tokens, chunk [4, 8) reads the store and [8, 12) falls back to cold bytes.
    const Bytes& warm = it != blocks.end() && c.end <= r.reused_tokens ? it->second : cold;
    r.warm.insert(r.warm.end(), warm.begin(), warm.end());
  }
  r.diff = byte_differential(r.cold, r.warm);
  return r;
}

ByteDiff byte_differential(const Bytes& a, const Bytes& b) {
  ByteDiff d;
  d.len_a = a.size();
  d.len_b = b.size();
  const size_t n = std::min(a.size(), b.size());
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    ++d.diff_count;
    if (!found) {
      found = true;
      d.first_diff = i;
      d.byte_a = a[i];
      d.byte_b = b[i];
    }
  }
  // One input is a prefix of the other: {1, 2} against {1, 2, 3} gives first_diff 2, diff_count 0,
  // and both byte fields stay -1.
  if (!found && a.size() != b.size()) d.first_diff = n;
  d.identical = !found && a.size() == b.size();
  return d;
}

}  // namespace vnxp
