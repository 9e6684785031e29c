// Prompt-head reuse for the hybrid family. A prompt's state can be reused
// only when both kinds of layer state come back together: the keys and
// values of the full-attention layers go, block by block, into a page
// arena; the convolution window and recurrent state of the linear-attention
// layers go into one boundary snapshot per stored head (arrays named
// "L<layer>.conv" and "L<layer>.state"), in a private folder of this user
// under the KV tier's cache root. A later prompt that starts with a stored
// head restores it instead of computing it again.
//
// Everything is off unless VNXM_KV_REUSE is present. The home belongs to
// one loaded model: a new model identity rebuilds it (dropping the pages
// and the snapshots of the previous one), and a snapshot or page whose
// shapes do not fit the model is a miss.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/arch/qwen35.h"
#include "server/kv/boundary_snapshots.h"
#include "server/kv/page_arena.h"

namespace vnxp::qwen35 {

// "conv" and "state" of a cache, each when present.
NamedArrays gdn_serialize(const LayerCache& cache);
// Sets both fields from the arrays; a missing name leaves its field absent.
void gdn_restore(LayerCache& cache, const NamedArrays& arrays);
// gdn_serialize of every linear-attention layer, names prefixed "L<i>.".
NamedArrays gdn_serialize_all(const std::vector<LayerCache>& caches, const ModelConfig& cfg);
// gdn_restore of every linear-attention layer; `caches` holds every layer.
void gdn_restore_all(std::vector<LayerCache>& caches, const ModelConfig& cfg, const NamedArrays& arrays);

struct PagingHome {
  PagingHome(const ModelConfig& cfg, int32_t capacity, std::string folder, int32_t block_size, std::string identity);
  ~PagingHome();

  ModelConfig cfg;
  std::string identity;
  int32_t block_size;
  KVPageArena arena;
  BoundarySnapshotStore snapshots;
  std::mutex mutex;  // guards `boundaries` and calls into `snapshots`
  std::unordered_map<uint64_t, int32_t> boundaries;  // last chunk key of a stored head -> its length
  std::deque<uint64_t> order;  // stored heads, oldest first
  // Stored heads kept at most: each snapshot holds every recurrent layer's
  // state (megabytes on a real model), so the oldest go, files and all.
  size_t max_heads = 64;
  // The lock that holds the snapshot folder for this server (-1: none).
  int folder_lock = -1;
};

// Whether VNXM_KV_REUSE is present (decided once).
bool prefix_reuse_enabled();

// The home of the model `identity` names, built on first use and rebuilt
// when the identity changes; null when reuse is off or no private folder
// can be had. `block_size` (tokens per block, from the prefix cache's
// reader of VNXM_KV_BLOCK) applies when the home is built.
PagingHome* paging_home(const ModelConfig& cfg, const std::string& identity, int32_t block_size);

// Restores into `caches` the longest stored head of `tokens` shorter than
// them; returns its length and sets `position` to it, or returns 0 and
// changes neither.
int32_t try_prefix_skip(PagingHome& home, std::vector<LayerCache>& caches, int32_t& position,
                        const std::vector<int32_t>& tokens, const ModelConfig& cfg);

// Publishes `caches`, the state reached after exactly `tokens`, when the
// tokens are a whole number of blocks. The pages stay in the arena's pool
// (evictable); `request_key` names their short-lived references.
void store_prefill(PagingHome& home, uint64_t request_key, const std::vector<LayerCache>& caches,
                   const std::vector<int32_t>& tokens, const ModelConfig& cfg);

}  // namespace vnxp::qwen35
