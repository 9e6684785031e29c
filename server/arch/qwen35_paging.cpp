/*
 * Saves the model state reached at the end of a prompt head and restores it for a later prompt
 * that starts with the same tokens. The state has two halves: keys and values of full-attention
 * layers go to the arena as pages, and the arrays of linear-attention layers go to a snapshot
 * named by the head's last chunk key. store_prefill writes both, and try_prefix_skip needs both at
 * the same length. One home per process holds them, and its mutex covers the snapshots and their
 * index. A static registrar offers these steps to the engine as callbacks.
 */
#include "server/arch/qwen35_paging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "server/kv/block_pool.h"
#include "server/kv/kv_keys.h"
#include "server/kv/private_dir.h"
#include "server/kv/tier_store.h"

namespace vnxp::qwen35 {

namespace {

bool is_linear(const ModelConfig& cfg, int i) { return cfg.layer_type(static_cast<size_t>(i)) == "linear_attention"; }

// Sixteen hex digits and the terminator fill the 17 bytes: key 255 becomes 00000000000000ff.
// Saving, loading and removal all find a snapshot by this name.
std::string snapshot_id(uint64_t key) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key));
  return buf;
}

// Whether the named arrays of a snapshot are exactly what the model's
// linear-attention layers hold: no foreign names, every shape and type fits.
bool snapshot_fits(const NamedArrays& arrays, const ModelConfig& cfg) {
  const int Dk = cfg.linear_key_head_dim, Hk = cfg.linear_num_key_heads;
  const int Dv = cfg.linear_value_head_dim, Hv = cfg.linear_num_value_heads;
  // Two key widths and one value width: with 4 heads of 8 on both sides, 2 * 32 + 32 = 96.
  const int conv_dim = 2 * Hk * Dk + Hv * Dv;
  size_t known = 0;
  for (int i = 0; i < cfg.num_hidden_layers; ++i) {
    if (!is_linear(cfg, i)) continue;
    const std::string p = "L" + std::to_string(i) + ".";
    if (auto it = arrays.find(p + "conv"); it != arrays.end()) {
      ++known;
      if (it->second.shape() != mx::Shape{1, cfg.linear_conv_kernel_dim - 1, conv_dim}) return false;
    }
    if (auto it = arrays.find(p + "state"); it != arrays.end()) {
      ++known;
      if (it->second.shape() != mx::Shape{1, Hv, Dv, Dk} || it->second.dtype() != mx::float32) return false;
    }
  }
  // Each recognized name was counted once, so a foreign name makes the map larger than the count.
  // An absent array is no mismatch, since gdn_serialize leaves out what a layer has not set.
  return known == arrays.size();
}

bool page_fits(const KVPage& page, const ModelConfig& cfg, int32_t n) {
  const mx::Shape want{1, cfg.num_key_value_heads, n, cfg.head_dim};
  return page.k.shape() == want && page.v.shape() == want;
}

// Owns the single home. Being a static, it is destroyed at normal process exit, which runs the
// home's cleanup.
std::unique_ptr<PagingHome>& home_slot() {
  static std::unique_ptr<PagingHome> home;
  return home;
}

}  // namespace

NamedArrays gdn_serialize(const LayerCache& cache) {
  NamedArrays out;
  if (cache.conv) out.emplace("conv", *cache.conv);
  if (cache.state) out.emplace("state", *cache.state);
  return out;
}

// Sets both fields in every case: a name absent from the map clears the field and does not keep an
// old value.
void gdn_restore(LayerCache& cache, const NamedArrays& arrays) {
  auto get = [&](const char* name) -> std::optional<mx::array> {
    auto it = arrays.find(name);
    return it == arrays.end() ? std::nullopt : std::optional<mx::array>(it->second);
  };
  cache.conv = get("conv");
  cache.state = get("state");
}

// Prefixes each name with its layer, as in L3.conv, the form that snapshot_fits and
// gdn_restore_all look up.
NamedArrays gdn_serialize_all(const std::vector<LayerCache>& caches, const ModelConfig& cfg) {
  NamedArrays out;
  for (int i = 0; i < cfg.num_hidden_layers && static_cast<size_t>(i) < caches.size(); ++i) {
    if (!is_linear(cfg, i)) continue;
    for (auto& [name, a] : gdn_serialize(caches[static_cast<size_t>(i)]))
      out.emplace("L" + std::to_string(i) + "." + name, a);
  }
  return out;
}

// Full-attention layers are left as they are, so try_prefix_skip can fill in their pages before
// this call.
void gdn_restore_all(std::vector<LayerCache>& caches, const ModelConfig& cfg, const NamedArrays& arrays) {
  for (int i = 0; i < cfg.num_hidden_layers && static_cast<size_t>(i) < caches.size(); ++i) {
    if (!is_linear(cfg, i)) continue;
    const std::string p = "L" + std::to_string(i) + ".";
    NamedArrays mine;
    for (const char* name : {"conv", "state"})
      if (auto it = arrays.find(p + name); it != arrays.end()) mine.emplace(name, it->second);
    gdn_restore(caches[static_cast<size_t>(i)], mine);
  }
}

// The arena's name is built from the member identity, as id has been moved from. Members are
// initialized in the order of their declaration, so identity must stay declared ahead of arena.
PagingHome::PagingHome(const ModelConfig& c, int32_t capacity, std::string folder, int32_t block, std::string id)
    : cfg(c),
      identity(std::move(id)),
      block_size(block),
      arena(capacity, build_cache_type_map(c), "kvreuse#" + identity, block),
      snapshots(std::move(folder)) {}

// The snapshots are removed while the folder is still locked. Closing first would let another
// server claim the folder during the cleanup.
PagingHome::~PagingHome() {
  snapshots.cleanup_all();
  if (folder_lock >= 0) ::close(folder_lock);
}

// The variable's presence is what counts: an empty value or "0" turns reuse on too. It is read
// once per process.
bool prefix_reuse_enabled() {
  static const bool on = std::getenv("VNXM_KV_REUSE") != nullptr;
  return on;
}

// Returns null when reuse is off or no private folder can be had. The slot keeps ownership, and a
// call with another identity destroys the previous home, so the pointer must not be kept across
// such a call. block_size takes effect when a home is built; a matching identity returns the
// existing one.
PagingHome* paging_home(const ModelConfig& cfg, const std::string& identity, int32_t block_size) {
  if (!prefix_reuse_enabled()) return nullptr;
  std::unique_ptr<PagingHome>& home = home_slot();
  if (home && home->identity == identity) return home.get();
  // The old home goes first, which empties and unlocks its folder before a new one is claimed. If
  // the claim fails the slot stays empty, and the next call tries again.
  home.reset();
  std::string why;
  const std::optional<std::string> root = private_cache_dir("kv-tier", &why);
  // A folder of this server's own, held while the home lives: servers of
  // one user running at once would otherwise replace and remove each
  // other's snapshots of the same prompt heads under the same names.
  std::optional<TierFolder> folder;
  if (root) folder = claim_tier_folder(*root + "/vnxm-kv-reuse", &why);
  if (!folder) {
    std::fprintf(stderr, "[varnix] prompt-head reuse off: no private folder for its snapshots\n");
    return nullptr;
  }
  home = std::make_unique<PagingHome>(cfg, cfg.num_hidden_layers * 4096, folder->dir, block_size, identity);
  // From here the home owns the lock's descriptor and closes it in its destructor.
  home->folder_lock = folder->lock_fd;
  return home.get();
}

// Returns the number of tokens restored, or 0 with caches and position untouched. The
// linear-attention state exists only at the lengths where it was saved, so the search goes over
// saved heads and cannot cut a longer one down.
int32_t try_prefix_skip(PagingHome& home, std::vector<LayerCache>& caches, int32_t& position,
                        const std::vector<int32_t>& tokens, const ModelConfig& cfg) {
  const auto n = static_cast<int32_t>(tokens.size());
  if (n < 2 || home.block_size < 1) return 0;
  // Block size and the last argument must match the call in store_prefill, or equal tokens would
  // give different keys.
  const std::vector<ChunkKey> chunks = chunk_hash_keys(tokens, static_cast<size_t>(home.block_size), 0);
  std::optional<NamedArrays> arrays;
  int32_t length = 0;
  {
    std::lock_guard<std::mutex> lock(home.mutex);
    // Longest head first. With blocks of 256 and a prompt of 512 tokens, the chunk ending at 512
    // is passed over to leave a token to compute, and the one ending at 256 is tried.
    for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) {
      if (c->end >= static_cast<uint64_t>(n)) continue;  // one prompt token must be left to compute
      auto it = home.boundaries.find(c->key);
      if (it == home.boundaries.end()) continue;
      arrays = home.snapshots.load(snapshot_id(c->key), it->second);
      if (arrays && snapshot_fits(*arrays, cfg)) {
        length = static_cast<int32_t>(c->end);
        break;
      }
      // A set value after the loop means a hit, so a snapshot that does not fit must be dropped
      // before a shorter head is tried.
      arrays.reset();
    }
  }
  if (!arrays) return 0;
  // Every full-attention layer's pages first; nothing is applied unless all are there.
  std::vector<std::pair<int, KVPage>> pages;
  for (int i = 0; i < cfg.num_hidden_layers; ++i) {
    if (is_linear(cfg, i)) continue;
    // The pages must cover exactly the snapshot's length, or keys and recurrent state would stand
    // at different positions. One missing layer ends the attempt, with no second search for a
    // shorter head.
    std::optional<KVPage> p = home.arena.load_prefix(i, tokens, length);
    if (!p || !page_fits(*p, cfg, length)) return 0;
    pages.emplace_back(i, std::move(*p));
  }
  std::vector<LayerCache> restored(static_cast<size_t>(cfg.num_hidden_layers));
  for (auto& [i, p] : pages) {
    restored[static_cast<size_t>(i)].keys = p.k;
    restored[static_cast<size_t>(i)].values = p.v;
  }
  gdn_restore_all(restored, cfg, *arrays);
  caches = std::move(restored);
  position = length;
  return length;
}

// Stores the state that stands at the end of tokens. The caller must make sure that caches have
// consumed exactly these tokens, as the callbacks below do by comparing positions.
void store_prefill(PagingHome& home, uint64_t request_key, const std::vector<LayerCache>& caches,
                   const std::vector<int32_t>& tokens, const ModelConfig& cfg) {
  const auto n = static_cast<int32_t>(tokens.size());
  // The head must be a whole number of blocks, so that its end is a chunk end: with blocks of 256,
  // 512 tokens are stored and 600 are not. An empty head fails the second test.
  if (home.block_size < 1 || home.block_size > n || n % home.block_size != 0) return;
  if (caches.size() != static_cast<size_t>(cfg.num_hidden_layers)) return;
  const std::vector<ChunkKey> chunks = chunk_hash_keys(tokens, static_cast<size_t>(home.block_size), 0);
  if (chunks.empty()) return;
  const uint64_t last = chunks.back().key;
  for (int i = 0; i < cfg.num_hidden_layers; ++i) {
    const LayerCache& c = caches[static_cast<size_t>(i)];
    if (is_linear(cfg, i) || !c.keys || !c.values) continue;
    home.arena.store(request_key, i, tokens, *c.keys, *c.values);
  }
  // The pages stay in the pool after these references go: evictable, found
  // while resident.
  home.arena.release(request_key, cfg.num_hidden_layers);
  const NamedArrays arrays = gdn_serialize_all(caches, cfg);
  std::lock_guard<std::mutex> lock(home.mutex);
  // The index entry is made after a successful save, so a failed one leaves no new boundary
  // pointing at a missing snapshot.
  if (!home.snapshots.save(snapshot_id(last), n, arrays)) return;
  // A head stored again updates its entry but is not queued twice. It keeps its old place, so
  // removal goes by first storing and not by last use.
  if (home.boundaries.insert_or_assign(last, n).second) home.order.push_back(last);
  // With max_heads at 8, a ninth head removes the first. This drops its snapshot and index entry;
  // the arena's pages are not touched here.
  while (home.order.size() > home.max_heads) {
    const uint64_t old = home.order.front();
    home.order.pop_front();
    home.boundaries.erase(old);
    home.snapshots.cleanup_request(snapshot_id(old));
  }
}

namespace {

// The serial engine's reach into this: restore a stored head into the
// active sequence, and publish the active sequence's state at a head.
struct ReuseRegistrar {
  ReuseRegistrar() {
    ArchPrefixReuse r;
    r.enabled = [] { return prefix_reuse_enabled(); };
    r.boundary = [](int32_t n, int32_t block) { return reuse_publish_boundary(n, block); };
    r.restore = [](const std::vector<int32_t>& prompt, const ModelConfig& cfg, const std::string& identity,
                   int32_t block) -> int32_t {
      PagingHome* home = paging_home(cfg, identity, block);
      if (home == nullptr) return 0;
      std::vector<LayerCache> caches;
      int32_t position = 0;
      const int32_t n = try_prefix_skip(*home, caches, position, prompt, cfg);
      if (n > 0) {
        // Caches and position move in together, and clearing the reset flag marks the sequence as
        // already under way, so the next tokens continue from the restored position.
        SeqState& st = active_state();
        st.caches = std::move(caches);
        st.position = position;
        *arch_reset_flag() = false;
      }
      return n;
    };
    r.publish = [](uint64_t key, const std::vector<int32_t>& head, const ModelConfig& cfg,
                   const std::string& identity, int32_t block) {
      PagingHome* home = paging_home(cfg, identity, block);
      const SeqState& st = active_state();
      // A sequence that has moved past the head, or not yet reached it, holds state for another
      // length and must not be stored under this key.
      if (home == nullptr || st.position != static_cast<int32_t>(head.size())) return;
      store_prefill(*home, key, st.caches, head, cfg);
    };
    r.restore_row = [](ArchRowState& row, const std::vector<int32_t>& prompt, const ModelConfig& cfg,
                       const std::string& identity, int32_t block) -> int32_t {
      auto* st = dynamic_cast<Qwen35RowState*>(&row);
      // A row of another type gives a null cast. A row that has already consumed tokens is refused
      // too, because the restore would replace its progress.
      PagingHome* home = st != nullptr && st->position == 0 ? paging_home(cfg, identity, block) : nullptr;
      if (home == nullptr) return 0;
      std::vector<LayerCache> caches;
      int32_t position = 0;
      const int32_t n = try_prefix_skip(*home, caches, position, prompt, cfg);
      if (n > 0) {
        st->caches = std::move(caches);
        st->position = position;
        // The row also records which tokens it has consumed, so the skipped ones are added to keep
        // that list in step with position.
        st->tokens.assign(prompt.begin(), prompt.begin() + n);
      }
      return n;
    };
    r.publish_row = [](ArchRowState& row, uint64_t key, const std::vector<int32_t>& head, const ModelConfig& cfg,
                       const std::string& identity, int32_t block) {
      const auto* st = dynamic_cast<const Qwen35RowState*>(&row);
      PagingHome* home = st != nullptr ? paging_home(cfg, identity, block) : nullptr;
      if (home == nullptr || st->position != static_cast<int32_t>(head.size())) return;
      store_prefill(*home, key, st->caches, head, cfg);
    };
    arch_register_prefix_reuse("Qwen3_5ForConditionalGeneration", std::move(r));
  }
};
// Constructing this object during static initialization performs the registration; nothing else
// refers to it here.
const ReuseRegistrar kReuse;

}  // namespace

}  // namespace vnxp::qwen35
