// The paged home of attention keys and values: each chunk of a prompt, per
// paged layer, is one page stored under a block key that hashes every token
// from the start of the prompt to the chunk's end (mixed with the arena's
// namespace, which carries the model's identity), so requests that share a
// token prefix share its pages. A BlockPool bounds the resident pages;
// pages it evicts go to the optional tier store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/kv/block_pool.h"
#include "server/kv/kv_page.h"
#include "server/kv/tier_store.h"

namespace vnxp {

struct BlockRef {
  uint64_t block_key = 0;
  int32_t start = 0;
  int32_t end = 0;
};

class KVPageArena {
 public:
  // The tier store comes from make_kv_tiers() unless one is given.
  KVPageArena(int32_t capacity, CacheTypeMap layer_types, std::string key_ns, int32_t chunk_tokens);
  KVPageArena(int32_t capacity, CacheTypeMap layer_types, std::string key_ns, int32_t chunk_tokens,
              std::unique_ptr<KVTierStore> tiers);

  bool is_paged(int32_t layer) const;
  static uint64_t sl(uint64_t key, int32_t layer);
  uint64_t block_key(uint64_t chunk_key, int32_t layer) const;

  // Pages row 0 of k and v ([batch, heads, tokens, head dim]) by chunk and
  // records them under (key, layer), holding one pool reference per page.
  // A chunk whose block could not be acquired is neither stored nor
  // referenced.
  void store(uint64_t key, int32_t layer, const std::vector<int32_t>& tokens, const mx::array& k, const mx::array& v);
  std::optional<KVPage> load(uint64_t key, int32_t layer);
  // The resident pages of the chunks starting below `limit`; nothing when
  // any of them is not resident.
  std::optional<KVPage> load_prefix(int32_t layer, const std::vector<int32_t>& tokens, int32_t limit);
  int32_t reusable_prefix(int32_t layer, const std::vector<int32_t>& tokens) const;
  // Drops the references of (key, layer) for layers [0, layers).
  void release(uint64_t key, int32_t layers);
  void demote(uint64_t block_key);
  // A resident page, else one read back from the tier store.
  std::optional<KVPage> fetch(uint64_t block_key);
  bool tiered(uint64_t block_key) const;
  bool resident(uint64_t block_key) const { return pages_.count(block_key) != 0; }

  const BlockPool& pool() const { return pool_; }
  KVTierStore* tiers() { return tiers_.get(); }
  int32_t chunk_tokens() const { return chunk_tokens_; }
  const std::string& key_ns() const { return key_ns_; }
  size_t page_count() const { return pages_.size(); }
  size_t slot_count() const { return slots_.size(); }
  int32_t layers() const { return static_cast<int32_t>(layer_types_.kinds.size()); }

 private:
  BlockPool pool_;
  CacheTypeMap layer_types_;
  std::string key_ns_;
  int32_t chunk_tokens_;
  std::unordered_map<uint64_t, KVPage> pages_;
  std::unordered_map<uint64_t, std::vector<BlockRef>> slots_;
  std::unique_ptr<KVTierStore> tiers_;
};

}  // namespace vnxp
