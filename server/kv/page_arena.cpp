/*
 * Keeps the K and V of prompts as chunk pages keyed by chunk key, namespace and layer, so prompts
 * that yield the same chunk keys share pages. store cuts arrays into pages, held in memory while
 * the pool grants a block and otherwise packed into the optional tier store; load joins a slot's
 * pages again, reading either place. The pool only tracks keys, so pages_ has to follow its
 * evictions, which demote does. The prefix methods consult the pool and never the tiers.
 */
#include "server/kv/page_arena.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "server/array/internal.hpp"
#include "server/array/ops.hpp"
#include "server/kv/kv_keys.h"

namespace vnxp {

namespace {

// Positions [start, end) of row 0 of a [B, H, T, D] array as its own
// [1, H, end - start, D] array.
mx::array slice_rows(const mx::array& a, int32_t start, int32_t end) {
  const int H = a.shape(1), D = a.shape(3);
  const size_t es = a.itemsize();
  mx::array out = mx::zeros({1, H, end - start, D}, a.dtype());
  char* dst = out.data<char>();
  const size_t row = static_cast<size_t>(D) * es;
  // Read through the array's strides: a cache view over a larger buffer is
  // copied from in place instead of being materialised whole.
  const mx::detail::View v = mx::detail::view_of(a);
  // Strides count elements. This test needs the tokens of one head to lie back to back, which
  // allows one memcpy per head; the step between heads is free, as in a view of 256 tokens over a
  // buffer with room for 4096.
  if (v.strides.size() == 4 && v.strides[3] == 1 && v.strides[2] == D) {
    for (int h = 0; h < H; ++h)
      std::memcpy(dst + static_cast<size_t>(h) * (end - start) * row,
                  v.ptr + (static_cast<size_t>(h) * v.strides[1] + static_cast<size_t>(start) * v.strides[2]) * es,
                  static_cast<size_t>(end - start) * row);
    return out;
  }
  const int T = a.shape(2);
  const char* src = a.data<char>();
  for (int h = 0; h < H; ++h)
    std::memcpy(dst + static_cast<size_t>(h) * (end - start) * row,
                src + (static_cast<size_t>(h) * T + start) * row, static_cast<size_t>(end - start) * row);
  return out;
}

KVPage concat_pages(const std::vector<KVPage>& parts) {
  if (parts.size() == 1) return parts.front();
  std::vector<mx::array> ks, vs;
  for (const auto& p : parts) {
    ks.push_back(p.k);
    vs.push_back(p.v);
  }
  return {mx::concatenate(ks, 2), mx::concatenate(vs, 2)};
}

}  // namespace

KVPageArena::KVPageArena(int32_t capacity, CacheTypeMap layer_types, std::string key_ns, int32_t chunk_tokens)
    : KVPageArena(capacity, std::move(layer_types), std::move(key_ns), chunk_tokens, make_kv_tiers()) {}

// tiers may be null: evicted pages are then dropped, and chunks the pool refuses are not kept.
KVPageArena::KVPageArena(int32_t capacity, CacheTypeMap layer_types, std::string key_ns, int32_t chunk_tokens,
                         std::unique_ptr<KVTierStore> tiers)
    : pool_(capacity),
      layer_types_(std::move(layer_types)),
      key_ns_(std::move(key_ns)),
      chunk_tokens_(chunk_tokens),
      tiers_(std::move(tiers)) {}

// Kind 0 marks a paged layer; an index outside the map counts as not paged.
bool KVPageArena::is_paged(int32_t layer) const {
  return layer >= 0 && static_cast<size_t>(layer) < layer_types_.kinds.size() &&
         layer_types_.kinds[static_cast<size_t>(layer)] == 0;
}

// Slot key of one prompt key in one layer, wrapping modulo 2^64: key 2 in layer 3 gives 200006 + 3
// + 1 = 200010.
uint64_t KVPageArena::sl(uint64_t key, int32_t layer) {
  return key * 100003ULL + static_cast<uint64_t>(static_cast<int64_t>(layer)) + 1;
}

uint64_t KVPageArena::block_key(uint64_t chunk_key, int32_t layer) const {
  // The layer is part of the name, so equal tokens give a separate block in each layer: namespace
  // "m" and layer 2 make "m#L2".
  return key_with_model(chunk_key, key_ns_ + "#L" + std::to_string(layer));
}

// Replaces what the slot held. Chunks it already refers to keep their reference, new ones go to
// the pool or the tiers, and references left over are released at the end.
void KVPageArena::store(uint64_t key, int32_t layer, const std::vector<int32_t>& tokens, const mx::array& k,
                        const mx::array& v) {
  const size_t chunk = chunk_tokens_ > 0 ? static_cast<size_t>(chunk_tokens_) : 0;
  const std::vector<ChunkKey> chunks = chunk_hash_keys(tokens, chunk, 0);
  const uint64_t s = sl(key, layer);
  std::unordered_set<uint64_t> old;
  if (auto it = slots_.find(s); it != slots_.end())
    for (const auto& r : it->second) old.insert(r.block_key);
  // A prompt takes at most its share of the pool in each paged layer: a
  // prefix is reusable only where every layer holds it, so every layer
  // keeps the same leading chunks. What the pool cannot hold goes straight
  // to the tier store, which keeps what fits there.
  const int32_t paged_layers = static_cast<int32_t>(
      std::count(layer_types_.kinds.begin(), layer_types_.kinds.end(), 0));
  // Integer division: 100 blocks over 3 paged layers give 33 leading chunks each. With fewer
  // blocks than layers the share is 0 and new chunks go to the tiers. The max avoids dividing by
  // zero when no layer is paged.
  const size_t share = static_cast<size_t>(pool_.capacity() / std::max(paged_layers, 1));
  std::vector<BlockRef> refs;
  size_t index = 0;
  for (const ChunkKey& c : chunks) {
    const uint64_t b = block_key(c.key, layer);
    const BlockRef ref{b, static_cast<int32_t>(c.start), static_cast<int32_t>(c.end)};
    // Counted by position in the prompt, so chunks the slot already holds use up the share too.
    const bool in_share = index++ < share;
    // Erasing the key both detects a chunk held before and spares it from the release below;
    // acquiring it again would take a second reference for the same slot.
    if (old.erase(b) != 0) {
      refs.push_back(ref);
      continue;
    }
    if (in_share) {
      const AcquireResult r = pool_.acquire(b);
      // The evicted block's page is still in pages_ and has to be packed now, as the pool no
      // longer tracks it. Key 0 means nothing was evicted.
      if (r.evicted_key != 0) demote(r.evicted_key);
      if (r.block >= 0) {
        // On a hit with its page present the arrays are not copied again; a hit without a page
        // fills it in.
        if (!r.hit || pages_.count(b) == 0)
          pages_[b] = {slice_rows(k, ref.start, ref.end), slice_rows(v, ref.start, ref.end)};
        refs.push_back(ref);
        continue;
      }
    }
    if (!tiers_) continue;  // no room anywhere: neither stored nor referenced
    // A block the tiers already hold is referenced without slicing and packing it again.
    bool kept = tiers_->contains(b);
    if (!kept) {
      Bytes packed = pack_kv_page({slice_rows(k, ref.start, ref.end), slice_rows(v, ref.start, ref.end)});
      kept = !packed.empty() && tiers_->put(b, kv_storage_encode(std::move(packed)));
    }
    if (kept) refs.push_back(ref);
  }
  // What remains in old belongs to the slot's previous contents only.
  for (uint64_t b : old) pool_.release(b);
  slots_[s] = std::move(refs);
}

// All or nothing: one page that can't be fetched or decoded makes the whole load a miss.
std::optional<KVPage> KVPageArena::load(uint64_t key, int32_t layer) {
  auto it = slots_.find(sl(key, layer));
  if (it == slots_.end() || it->second.empty()) return std::nullopt;
  std::vector<KVPage> parts;
  for (const auto& r : it->second) {
    std::optional<KVPage> p = fetch(r.block_key);
    if (!p) return std::nullopt;
    parts.push_back(std::move(*p));
  }
  return concat_pages(parts);
}

// Joins leading pages straight from memory, without a slot. Whole chunks are returned, so the
// result may run past limit: with 256-token chunks and a limit of 300, those starting at 0 and 256
// are both taken. A missing page before the limit makes it a miss.
std::optional<KVPage> KVPageArena::load_prefix(int32_t layer, const std::vector<int32_t>& tokens, int32_t limit) {
  if (!is_paged(layer) || limit < 1 || chunk_tokens_ < 1) return std::nullopt;
  std::vector<KVPage> parts;
  for (const ChunkKey& c : chunk_hash_keys(tokens, static_cast<size_t>(chunk_tokens_), 0)) {
    if (c.start >= static_cast<uint64_t>(limit)) break;
    const uint64_t b = block_key(c.key, layer);
    auto it = pages_.find(b);
    if (!pool_.contains(b) || it == pages_.end()) return std::nullopt;
    parts.push_back(it->second);
  }
  if (parts.empty()) return std::nullopt;
  return concat_pages(parts);
}

// Stops at the first chunk the pool lacks, since later chunks are of no use without it, and
// returns the end position of the last one found.
int32_t KVPageArena::reusable_prefix(int32_t layer, const std::vector<int32_t>& tokens) const {
  if (!is_paged(layer) || chunk_tokens_ < 1) return 0;
  int32_t n = 0;
  for (const ChunkKey& c : chunk_hash_keys(tokens, static_cast<size_t>(chunk_tokens_), 0)) {
    if (!pool_.contains(block_key(c.key, layer))) break;
    n = static_cast<int32_t>(c.end);
  }
  return n;
}

// Drops the references of layers 0 to layers - 1. The pages stay in pages_ until an eviction
// demotes them, so a later prompt can still hit them.
void KVPageArena::release(uint64_t key, int32_t layers) {
  for (int32_t l = 0; l < layers; ++l) {
    auto it = slots_.find(sl(key, l));
    if (it == slots_.end()) continue;
    for (const auto& r : it->second) pool_.release(r.block_key);
    slots_.erase(it);
  }
}

// Moves a page out of memory. It is erased even when packing or the tier's put fails, so a later
// fetch may miss.
void KVPageArena::demote(uint64_t b) {
  auto it = pages_.find(b);
  if (it == pages_.end()) return;
  if (tiers_) {
    Bytes packed = pack_kv_page(it->second);
    if (!packed.empty()) tiers_->put(b, kv_storage_encode(std::move(packed)));
  }
  pages_.erase(it);
}

// Memory first, then the tiers, undoing store's steps in reverse: decode the container, then
// unpack the page. A page read from a tier isn't put back into pages_.
std::optional<KVPage> KVPageArena::fetch(uint64_t b) {
  if (auto it = pages_.find(b); it != pages_.end()) return it->second;
  if (!tiers_) return std::nullopt;
  std::optional<Bytes> bytes = tiers_->get(b);
  if (!bytes) return std::nullopt;
  std::optional<Bytes> raw = kv_storage_decode(*bytes);
  if (!raw) return std::nullopt;
  return unpack_kv_page(*raw);
}

// Asks the tiers alone; a page held only in memory gives false.
bool KVPageArena::tiered(uint64_t b) const { return tiers_ && tiers_->contains(b); }

}  // namespace vnxp
