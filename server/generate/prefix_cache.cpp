/*
 * Reuses keys and values computed for earlier prompts, so that only the rest of a new prompt has
 * to run. There are two sources: the live cache, whose token ids are recorded here, and arena
 * pages found by chunk hashes, in memory or in a storage tier. restore prefers pages only when
 * they reach further than the live match, else cuts the live cache back, else asks for a reset.
 * publish records the cache after a request and stores its pages, and finish releases them by the
 * same key. The row variants work from pages alone.
 */
#include "server/generate/prefix_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "server/array/ops.hpp"
#include "server/kv/cache_telemetry.h"
#include "server/kv/kv_keys.h"

namespace vnxp {

namespace {

constexpr int32_t kDefaultBlock = 256;
constexpr int32_t kMaxBlock = 65536;
// Resident pages kept by default: enough for tens of thousands of tokens
// of a 1B-class model, bounded so that a long session cannot take the
// machine's memory.
constexpr uint64_t kArenaBudgetBytes = 1ULL << 30;

// Keys and values of the first `n` positions of a layer.
std::pair<mx::array, mx::array> head_of(const std::pair<mx::array, mx::array>& kv, int32_t n) {
  const mx::array& k = kv.first;
  const mx::array& v = kv.second;
  return {mx::slice(k, {0, 0, 0, 0}, {k.shape(0), k.shape(1), n, k.shape(3)}),
          mx::slice(v, {0, 0, 0, 0}, {v.shape(0), v.shape(1), n, v.shape(3)})};
}

uint64_t page_bytes(const KVPage& p) { return p.k.nbytes() + p.v.nbytes(); }

}  // namespace

int32_t kv_block_from_env() {
  const char* v = std::getenv("VNXM_KV_BLOCK");
  if (v == nullptr) return kDefaultBlock;
  long n = 0;
  // At most six characters keep the number below a million, so the sum cannot overflow and the
  // range check decides. An empty value counts as malformed and is reported, while an unset one
  // gives the default silently.
  bool ok = *v != '\0' && std::strlen(v) <= 6;
  for (const char* p = v; ok && *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (*p - '0');
  }
  if (ok && n >= 1 && n <= kMaxBlock) return static_cast<int32_t>(n);
  std::fprintf(stderr, "[varnix] VNXM_KV_BLOCK must be a whole number of tokens from 1 to %d; using %d\n", kMaxBlock,
               kDefaultBlock);
  return kDefaultBlock;
}

// Zero means that no count was given, and arena_for then works the capacity out from the memory
// budget.
int32_t kv_pages_from_env() {
  const char* v = std::getenv("VNXM_KV_PAGES");
  if (v == nullptr || *v == '\0') return 0;
  long n = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    // The size is tested before each further digit, which keeps n far from overflow. 20000000
    // passes and is cut to 16777216 at the end; one more zero is refused with the message.
    if (*p < '0' || *p > '9' || n > (1L << 24)) {
      std::fprintf(stderr, "[varnix] VNXM_KV_PAGES must be a whole number of pages; using the memory budget\n");
      return 0;
    }
    n = n * 10 + (*p - '0');
  }
  return static_cast<int32_t>(std::min<long>(n, 1L << 24));
}

PrefixCache& PrefixCache::instance() {
  static PrefixCache cache;
  return cache;
}

// Drops the arena and the live record together, since both describe the former model. The next
// arena_for builds a new arena from the options given here.
void PrefixCache::reset(std::string identity, PrefixCacheOptions options) {
  identity_ = std::move(identity);
  options_ = std::move(options);
  arena_.reset();
  arena_ns_.clear();
  invalidate_live();
}

void PrefixCache::invalidate_live() {
  live_ids_.clear();
  live_valid_ = false;
  // How many leading live positions a later prompt may reuse; it can be smaller than the number of
  // live ids.
  live_exact_ = 0;
}

KVPageArena& PrefixCache::arena_for(const ModelConfig& c) {
  // The model's identity (its folder and load, set at reload) and its
  // shape, so pages of one model are never taken for another's.
  const std::string ns =
      fmt::format("kvreuse|{}|{}|L{}|H{}|KV{}|D{}|V{}|q{}/{}/{}", identity_, c.architecture, c.num_hidden_layers,
                  c.hidden_size, c.num_key_value_heads, c.head_dim, c.vocab_size, c.bits, c.group_size, c.quant_mode);
  // Page size and capacity are read only below this line, so a changed environment variable has no
  // effect until the arena is built again.
  if (arena_ && ns == arena_ns_) return *arena_;
  invalidate_live();
  const int32_t chunk = options_.chunk > 0 ? options_.chunk : kv_block_from_env();
  int32_t capacity = options_.capacity_blocks;
  // An explicit option comes first, then the environment, then the budget.
  if (capacity <= 0) capacity = kv_pages_from_env();
  if (capacity <= 0) {
    const int heads = c.num_key_value_heads > 0 ? c.num_key_value_heads : std::max(c.num_attention_heads, 1);
    const int dim = c.head_dim > 0 ? c.head_dim : c.hidden_size / std::max(c.num_attention_heads, 1);
    // Bytes of one layer's page: tokens x heads x head size, times 2 for keys and values, times 2
    // bytes per value. With 256 tokens, 4 heads of 256 that is 1 MiB, so the 1 GiB budget gives
    // 1024 pages.
    const uint64_t page = static_cast<uint64_t>(chunk) * static_cast<uint64_t>(heads) *
                          static_cast<uint64_t>(std::max(dim, 1)) * 2 * 2;
    const uint64_t blocks = kArenaBudgetBytes / std::max<uint64_t>(page, 1);
    // The lower bound of four pages per layer wins over the budget, so a model with large pages
    // still gets room for a few chunks.
    capacity = static_cast<int32_t>(std::clamp<uint64_t>(blocks, static_cast<uint64_t>(c.num_hidden_layers) * 4, 1u << 24));
  }
  // Before a model's identity is set (the load's warm-up) nothing reaches
  // the tiers: a persisted disk tier is only ever opened for known weights.
  std::unique_ptr<KVTierStore> tiers = options_.make_tiers ? options_.make_tiers()
                                       : identity_.empty() ? nullptr
                                                           : make_kv_tiers(options_.weights_fingerprint);
  arena_ = std::make_unique<KVPageArena>(capacity, build_cache_type_map(c), ns, chunk, std::move(tiers));
  arena_ns_ = ns;
  return *arena_;
}

// Runs before the prompt's forward, which must then start at position reused. The live match is
// measured first because it is the length the pages have to beat.
PrefixRestore PrefixCache::restore(const ArchKvAccess& access, const ModelConfig& config,
                                   const std::vector<int32_t>& prompt, int32_t fresh_rows) {
  PrefixRestore r;
  KVPageArena& arena = arena_for(config);
  r.chunk = arena.chunk_tokens();
  // One token must remain to give logits; more when the rest must run on
  // the kernels a cold start uses for it.
  const int32_t limit = static_cast<int32_t>(prompt.size()) - std::max(fresh_rows, 1);

  int32_t lcp = 0;
  // The record is used only while the family's cache has the recorded length; a different length
  // means something else has run since.
  if (live_valid_ && access.length() == static_cast<int32_t>(live_ids_.size())) {
    // For a prompt of 10 with 4 fresh rows the limit is 6; with 8 live ids of which 5 are
    // reusable, at most 5 are compared. A limit of zero or less leaves the match at 0.
    const int32_t m = std::min<int32_t>({limit, static_cast<int32_t>(live_ids_.size()), live_exact_});
    while (lcp < m && prompt[static_cast<size_t>(lcp)] == live_ids_[static_cast<size_t>(lcp)]) ++lcp;
  }

  // On a tie the live cache is kept, as it needs no pages joined. After a page restore the record
  // must name exactly the restored tokens.
  if (restore_pages(access, config, prompt, limit, lcp, r)) {
    live_ids_.assign(prompt.begin(), prompt.begin() + r.reused);
    live_valid_ = true;
    live_exact_ = r.reused;
    return r;
  }

  if (lcp > 0) {
    // Positions past the match belong to another text. With prompt 5 6 7 8 and live ids 5 6 9 the
    // match is 2, so the third position is dropped from every layer.
    if (lcp < access.length()) {
      KvLayers kv;
      for (const auto& layer : access.layers()) kv.push_back(head_of(layer, lcp));
      access.assign(kv, lcp);
    }
    *arch_reset_flag() = false;
    for (const auto& [k, v] : access.layers()) r.bytes += k.nbytes() + v.nbytes();
    r.reused = lcp;
    r.tier = "gpu";
    r.source = "live";
    live_ids_.resize(static_cast<size_t>(lcp));
    live_exact_ = lcp;
    return r;
  }

  *arch_reset_flag() = true;
  invalidate_live();
  return r;
}

// Passes 0 as the length to beat, so any page prefix is taken. On a miss it leaves the reset flag
// alone and returns with reused at 0, which the caller has to act on.
PrefixRestore PrefixCache::restore_row(const ArchKvAccess& access, const ModelConfig& config,
                                       const std::vector<int32_t>& prompt, int32_t fresh_rows) {
  PrefixRestore r;
  r.chunk = arena_for(config).chunk_tokens();
  const int32_t limit = static_cast<int32_t>(prompt.size()) - std::max(fresh_rows, 1);
  restore_pages(access, config, prompt, limit, 0, r);
  return r;
}

void PrefixCache::store_row(const ArchKvAccess& access, const ModelConfig& config, uint64_t key,
                            const std::vector<int32_t>& ids, int32_t exact) {
  const int32_t n = static_cast<int32_t>(ids.size());
  // Every cached position needs its token id, otherwise pages would be filed under the wrong text.
  if (access.length() != n) return;
  // A negative exact means that all positions may be reused; a larger value than there are ids is
  // cut to their number.
  const int32_t reusable = exact < 0 ? n : std::min(exact, n);
  if (reusable < 1) return;
  store_pages(access, config, key, ids, reusable);
}

// Works in two passes: the first only asks which leading chunks are present, the second fetches
// them. The family's cache is changed only once enough has been read, so a false return leaves it
// as it was.
bool PrefixCache::restore_pages(const ArchKvAccess& access, const ModelConfig& config,
                                const std::vector<int32_t>& prompt, int32_t limit, int32_t better_than,
                                PrefixRestore& r) {
  KVPageArena& arena = arena_for(config);
  const int32_t layers = config.num_hidden_layers;
  const int32_t lcp = better_than;
  // Chunks whose pages every layer still has, resident or in a tier.
  const std::vector<ChunkKey> chunks = chunk_hash_keys(prompt, static_cast<size_t>(std::max(r.chunk, 1)), 0);
  size_t available = 0;
  for (const ChunkKey& c : chunks) {
    // Chunks are taken in order up to the first gap, because only an unbroken prefix can be
    // reused. One that starts at or past the limit would add nothing.
    if (limit < 1 || c.start >= static_cast<uint64_t>(limit) || layers < 1 || !arena.is_paged(0)) break;
    bool all = true;
    for (int32_t l = 0; l < layers && all; ++l) {
      const uint64_t b = arena.block_key(c.key, l);
      all = arena.resident(b) || arena.tiered(b);
    }
    if (!all) break;
    ++available;
  }
  // The last chunk may reach past the limit: two chunks of 256 for a prompt of 512 with a limit of
  // 511 give 511 tokens.
  const int32_t page_tokens =
      available == 0 ? 0 : std::min<int32_t>(static_cast<int32_t>(chunks[available - 1].end), limit);

  if (page_tokens > lcp) {
    KVTierStore* tiers = arena.tiers();
    // The tier counters are running totals, so the bytes read by this call are the difference from
    // these values.
    const uint64_t hb0 = tiers ? tiers->host_bytes : 0, db0 = tiers ? tiers->disk_bytes : 0;
    uint64_t resident_bytes = 0;
    std::vector<std::vector<KVPage>> parts(static_cast<size_t>(layers));
    int32_t got_end = 0;
    for (size_t i = 0; i < available; ++i) {
      // Holds one chunk across all layers and is added to parts only when complete, which keeps
      // every layer at the same length.
      std::vector<KVPage> row;
      uint64_t row_resident = 0;
      for (int32_t l = 0; l < layers; ++l) {
        const uint64_t b = arena.block_key(chunks[i].key, l);
        // Has to be asked before the fetch, so that bytes read from a tier are not counted as
        // resident too.
        const bool was_resident = arena.resident(b);
        std::optional<KVPage> p = arena.fetch(b);
        // A page that does not read back whole, or whose shape differs from
        // its neighbours', ends the reusable prefix here: a miss, not a failure.
        if (!p || p->k.ndim() != 4 || p->k.shape() != p->v.shape() ||
            p->k.shape(2) != static_cast<int32_t>(chunks[i].end - chunks[i].start) ||
            (!parts[static_cast<size_t>(l)].empty() &&
             (parts[static_cast<size_t>(l)].front().k.dtype() != p->k.dtype() ||
              parts[static_cast<size_t>(l)].front().k.shape(1) != p->k.shape(1) ||
              parts[static_cast<size_t>(l)].front().k.shape(3) != p->k.shape(3)))) {
          row.clear();
          break;
        }
        if (was_resident) row_resident += page_bytes(*p);
        row.push_back(std::move(*p));
      }
      if (static_cast<int32_t>(row.size()) != layers) break;
      for (int32_t l = 0; l < layers; ++l) parts[static_cast<size_t>(l)].push_back(std::move(row[static_cast<size_t>(l)]));
      resident_bytes += row_resident;
      got_end = static_cast<int32_t>(chunks[i].end);
    }
    // Measured again because fewer chunks may have been read than the first pass found; if the
    // rest no longer beats the live match, the caller falls back to that.
    const int32_t tokens = std::min(got_end, limit);
    if (tokens > lcp) {
      KvLayers kv;
      for (auto& ps : parts) {
        std::vector<mx::array> ks, vs;
        for (auto& p : ps) {
          ks.push_back(p.k);
          vs.push_back(p.v);
        }
        // Axis 2 is the token position, so joining in chunk order rebuilds the sequence.
        std::pair<mx::array, mx::array> layer{mx::concatenate(ks, 2), mx::concatenate(vs, 2)};
        kv.push_back(got_end > tokens ? head_of(layer, tokens) : layer);
      }
      access.assign(kv, tokens);
      const uint64_t hb = tiers ? tiers->host_bytes - hb0 : 0, db = tiers ? tiers->disk_bytes - db0 : 0;
      r.reused = tokens;
      r.tier = tier_label(resident_bytes, hb, db);
      // Named only when some bytes came from a tier.
      if (hb + db > 0) r.codec = kv_storage_codec_name();
      r.bytes = resident_bytes + hb + db;
      r.source = "pages";
      return true;
    }
  }
  return false;
}

void PrefixCache::publish(const ArchKvAccess& access, const ModelConfig& config, uint64_t key,
                          const std::vector<int32_t>& ids, bool store, int32_t exact) {
  // Ids that do not match the cache's length cannot describe it, so the old record is dropped as
  // well.
  if (access.length() != static_cast<int32_t>(ids.size())) {
    invalidate_live();
    return;
  }
  const int32_t n = static_cast<int32_t>(ids.size());
  const int32_t reusable = exact < 0 ? n : std::min(exact, n);
  // Keeps all the ids even when only some may be reused, because restore compares their number
  // with the cache's length; live_exact_ carries the smaller limit. For 10 ids with exact 7, a
  // later prompt matches at most 7.
  live_ids_ = ids;
  live_valid_ = true;
  live_exact_ = reusable;
  if (!store || reusable < 1) return;
  arena_for(config);
  live_ids_ = ids;  // arena_for keeps what the cache holds unless the model changed
  live_valid_ = true;
  live_exact_ = reusable;
  store_pages(access, config, key, ids, reusable);
}

void PrefixCache::store_pages(const ArchKvAccess& access, const ModelConfig& config, uint64_t key,
                              const std::vector<int32_t>& ids, int32_t reusable) {
  KVPageArena& arena = arena_for(config);
  const int32_t n = static_cast<int32_t>(ids.size());
  // Only the reusable ids are paged, although the arrays passed along still hold all n positions.
  const std::vector<int32_t> paged(ids.begin(), ids.begin() + reusable);
  const KvLayers layers = access.layers();
  for (size_t l = 0; l < layers.size(); ++l) {
    const auto& [k, v] = layers[l];
    // A layer whose state is not laid out as keys and values per position is left out while the
    // others are stored. restore_pages asks for every layer, so it does not use a chunk that lacks
    // one.
    if (k.ndim() != 4 || k.shape(2) != n || v.shape() != k.shape()) continue;
    arena.store(key, static_cast<int32_t>(l), paged, k, v);
  }
}

void PrefixCache::finish(uint64_t key) {
  // Nothing was stored if no arena was ever built, so there is nothing to release.
  if (arena_) arena_->release(key, arena_->layers());
}

}  // namespace vnxp
