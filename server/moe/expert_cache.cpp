/*
 * Serves the tensors of mixture-of-experts experts by layer, from pins, from a bounded recency set
 * or through the loader. ExpertCache::resolve works in passes: it touches each unpinned id in the
 * layer's ExpertLru and lists what must be loaded, has load_all fetch that on the calling thread
 * or the pool, stores the results, then gathers them by name. It keeps a layer's recency order and
 * tensor map in step, so an id leaves both together. Pinned experts bypass both and come from the
 * attached PinStore, which must outlive its use here. No lock guards this state, so calls on one
 * cache must not overlap.
 */
#include "server/moe/expert_cache.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>

#include "server/moe/expert_pipeline.h"

namespace vnxp {

MoeStreamConfig parse_moe_stream_config(const char* stream, const char* ecap) {
  MoeStreamConfig c;
  c.stream = stream != nullptr;
  if (ecap != nullptr) {
    // atoi yields 0 for text without a leading number, so "abc", "0" and "-3" all keep the default
    // of 8, while "12x" gives 12.
    const int n = std::atoi(ecap);
    if (n >= 1) c.ecap = n;
  }
  return c;
}

namespace {
std::optional<MoeStreamConfig>& stream_override() {
  static std::optional<MoeStreamConfig> o;
  return o;
}
}  // namespace

const MoeStreamConfig& moe_stream_config() {
  static const MoeStreamConfig config =
      parse_moe_stream_config(std::getenv("VNXM_MOE_STREAM"), std::getenv("VNXM_MOE_ECAP"));
  // While an override is set, the reference points into the optional itself, so callers must not
  // keep it across a later override call.
  return stream_override() ? *stream_override() : config;
}

void override_moe_stream_config(std::optional<MoeStreamConfig> config) { stream_override() = config; }

uint64_t expert_key(int layer, int expert) {
  // Both ids pass through uint32_t first, since a negative expert widened directly would set the
  // layer's bits too. Layer 2, expert 5 gives 0x0000000200000005.
  return (static_cast<uint64_t>(static_cast<uint32_t>(layer)) << 32) | static_cast<uint32_t>(expert);
}

// At least one place is needed: with capacity 0 the first touch would count as full and read the
// back of an empty list.
ExpertLru::ExpertLru(int capacity) : capacity_(std::max(capacity, 1)) {}

ExpertLru::Touch ExpertLru::touch(int id) {
  Touch t;
  if (auto it = index_.find(id); it != index_.end()) {
    // splice relinks the node without invalidating its iterator, so the one stored in index_ stays
    // right.
    order_.splice(order_.begin(), order_, it->second);
    t.hit = true;
    return t;
  }
  if (index_.size() >= static_cast<size_t>(capacity_)) {
    t.evicted = order_.back();
    index_.erase(t.evicted);
    order_.pop_back();
  }
  order_.push_front(id);
  index_[id] = order_.begin();
  return t;
}

bool ExpertLru::contains(int id) const { return index_.count(id) != 0; }

bool ExpertLru::erase(int id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

ExpertBatchUnion expert_batch_union(const std::vector<int>& ids) {
  ExpertBatchUnion u;
  u.experts = ids;
  std::sort(u.experts.begin(), u.experts.end());
  // unique drops only neighbouring repeats, hence the sort before it. For ids {7, 2, 7, 5} experts
  // becomes {2, 5, 7}, and slot_of maps 2 to 0, 5 to 1 and 7 to 2.
  u.experts.erase(std::unique(u.experts.begin(), u.experts.end()), u.experts.end());
  u.slot_of.reserve(u.experts.size());
  for (size_t i = 0; i < u.experts.size(); ++i) u.slot_of[u.experts[i]] = static_cast<int>(i);
  return u;
}

namespace {

ExpertTensors load_expert(const ExpertLoader& loader, int layer, int expert, const std::vector<std::string>& names) {
  ExpertTensors t;
  for (const auto& n : names)
    if (t.find(n) == t.end()) t.emplace(n, loader(layer, n, expert));
  return t;
}

}  // namespace

bool PinStore::is_pinned(int layer, int expert) const { return entries_.count(expert_key(layer, expert)) != 0; }

void PinStore::pin(int layer, int expert, const std::vector<std::string>& names, const ExpertLoader& loader) {
  const uint64_t key = expert_key(layer, expert);
  if (entries_.count(key) != 0) return;
  ExpertTensors t = load_expert(loader, layer, expert, names);
  entries_.emplace(key, std::move(t));
}

const mx::array& PinStore::slot(int layer, int expert, const std::string& name) const {
  return entries_.at(expert_key(layer, expert)).at(name);
}

std::vector<int> PinStore::pinned_ids(int layer) const {
  std::vector<int> out;
  // Undoes expert_key half by half. The ids come out in the map's unspecified order, unlike the
  // layers below, which are sorted.
  for (const auto& [key, _] : entries_)
    if (static_cast<int>(static_cast<uint32_t>(key >> 32)) == layer) out.push_back(static_cast<int>(static_cast<uint32_t>(key)));
  return out;
}

std::vector<int> PinStore::pinned_layers() const {
  std::vector<int> out;
  for (const auto& [key, _] : entries_) out.push_back(static_cast<int>(static_cast<uint32_t>(key >> 32)));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void PinStore::swap(int layer, int out, int in, const std::vector<std::string>& names, const ExpertLoader& loader) {
  const uint64_t in_key = expert_key(layer, in);
  if (entries_.count(in_key) == 0) {
    // Loaded before anything is dropped: a failed load leaves the pins as they were.
    ExpertTensors t = load_expert(loader, layer, in, names);
    entries_.erase(expert_key(layer, out));
    entries_.emplace(in_key, std::move(t));
    return;
  }
  // Swapping a pinned expert with itself must not unpin it.
  if (out != in) entries_.erase(expert_key(layer, out));
}

ExpertCache::ExpertCache(int capacity, ExpertLoader loader)
    : capacity_(std::max(capacity, 1)), loader_(std::move(loader)) {}

// Defined here because the header only forward-declares PipePool, and unique_ptr needs the
// complete type to delete it.
ExpertCache::~ExpertCache() = default;

ExpertCache::Layer& ExpertCache::layer_of(int layer) {
  auto it = layers_.find(layer);
  if (it == layers_.end()) it = layers_.emplace(layer, std::make_unique<Layer>(capacity_)).first;
  return *it->second;
}

uint64_t ExpertCache::resident(int layer) const {
  auto it = layers_.find(layer);
  return it == layers_.end() ? 0 : it->second->lru.size();
}

void ExpertCache::start_pipeline(int workers) {
  // A later call changes nothing, so the first worker count stays.
  if (pool_) return;
  pool_ = std::make_unique<PipePool>(workers, [this](int layer, int expert, int index) {
    (*task_out_)[task_base_ + static_cast<size_t>(index)] = load_expert(loader_, layer, expert, *task_names_);
  });
}

void ExpertCache::load_all(int layer, const std::vector<int>& missing, const std::vector<std::string>& names,
                           std::vector<ExpertTensors>& out, std::vector<int>& failed) {
  // Sized before any load starts: workers write to separate elements by index, so the vector must
  // not grow under them.
  out.assign(missing.size(), ExpertTensors{});
  std::exception_ptr first;
  if (!pool_ || missing.size() < 2) {
    for (size_t i = 0; i < missing.size(); ++i) {
      try {
        out[i] = load_expert(loader_, layer, missing[i], names);
      } catch (...) {
        if (!first) first = std::current_exception();
        failed.push_back(missing[i]);
      }
    }
  } else {
    task_names_ = &names;
    task_out_ = &out;
    for (size_t base = 0; base < missing.size(); base += PipePool::kMaxItems) {
      const size_t n = std::min<size_t>(missing.size() - base, PipePool::kMaxItems);
      // Workers add this to their index within the batch to find their slot in out. Changing it
      // while an earlier item still ran would send that result to the wrong expert.
      task_base_ = base;
      pool_->dispatch(layer, std::vector<int>(missing.begin() + static_cast<long>(base),
                                              missing.begin() + static_cast<long>(base + n)));
      // Every item is waited for, failed or not, before the next dispatch.
      for (size_t i = 0; i < n; ++i) {
        try {
          pool_->wait(static_cast<int>(i));
        } catch (...) {
          if (!first) first = std::current_exception();
          failed.push_back(missing[base + i]);
        }
      }
    }
    task_names_ = nullptr;
    task_out_ = nullptr;
  }
  // Thrown only at the end, so out already holds the experts that did load and the caller can keep
  // them.
  if (first) std::rethrow_exception(first);
}

// Expert ids must not be negative, as -1 means nothing was evicted. Calls for one layer should use
// the same names: a hit loads nothing, and a name the expert was not loaded with makes at() throw.
std::vector<std::vector<mx::array>> ExpertCache::resolve(int layer, const std::vector<int>& ids,
                                                          const std::vector<std::string>& names) {
  Layer& L = layer_of(layer);
  auto pinned = [&](int id) { return pins_ != nullptr && pins_->is_pinned(layer, id); };
  const std::unordered_set<int> wanted(ids.begin(), ids.end());
  // Experts this call needs that its own touches pushed out of the LRU: kept
  // until the call has gathered them, dropped afterwards.
  std::unordered_map<int, ExpertTensors> held;
  std::vector<int> missing;
  std::unordered_set<int> missing_set;

  for (int id : ids) {
    if (pinned(id)) {
      ++pinned_hits;
      continue;
    }
    const ExpertLru::Touch t = L.lru.touch(id);
    if (t.evicted >= 0) {
      if (auto it = L.experts.find(t.evicted); it != L.experts.end()) {
        if (wanted.count(t.evicted) != 0) held[t.evicted] = std::move(it->second);
        L.experts.erase(it);
      }
      ++evictions;
    }
    if (t.hit) {
      ++hits;
      continue;
    }
    ++misses;
    // Pushed out earlier in this call and now named again: it counts as a miss but needs no second
    // load. With capacity 2 and ids {1, 2, 3, 1} on an empty layer, 3 evicts 1 into held, then the
    // last 1 evicts 2 and moves back; missing stays {1, 2, 3}.
    if (auto h = held.find(id); h != held.end()) {
      L.experts[id] = std::move(h->second);
      held.erase(h);
      continue;
    }
    if (missing_set.insert(id).second) missing.push_back(id);
    // An empty placeholder, filled after loading. If a later id evicts this one first, the
    // placeholder moves to held.
    L.experts.try_emplace(id);
  }

  std::vector<ExpertTensors> loaded;
  std::vector<int> failed;
  std::exception_ptr error;
  try {
    load_all(layer, missing, names, loaded, failed);
  } catch (...) {
    error = std::current_exception();
  }
  const std::unordered_set<int> failed_set(failed.begin(), failed.end());
  for (size_t i = 0; i < missing.size(); ++i) {
    const int id = missing[i];
    if (failed_set.count(id) != 0) {
      // A failed expert leaves the layer: the next call loads it afresh.
      L.lru.erase(id);
      L.experts.erase(id);
      held.erase(id);
      continue;
    }
    // An expert evicted since its touch goes to held, so the layer does not grow past its
    // capacity.
    ExpertTensors& dst = L.lru.contains(id) ? L.experts[id] : held[id];
    for (auto& [n, a] : loaded[i]) dst.try_emplace(n, std::move(a));
  }
  // Entries left empty by an eviction of an expert loaded later in the call.
  for (auto it = L.experts.begin(); it != L.experts.end();) {
    if (!L.lru.contains(it->first)) {
      it = L.experts.erase(it);
    } else {
      ++it;
    }
  }
  // Raised only after the successful loads are stored, so a retry finds those still in the LRU as
  // hits.
  if (error) std::rethrow_exception(error);

  std::vector<std::vector<mx::array>> result(names.size());
  for (size_t n = 0; n < names.size(); ++n) {
    result[n].reserve(ids.size());
    for (int id : ids) {
      if (pinned(id)) {
        result[n].push_back(pins_->slot(layer, id, names[n]));
        continue;
      }
      auto it = L.experts.find(id);
      // An id is in exactly one of the two maps here: the layer's if it survived the touches,
      // otherwise held, which is dropped on return.
      const ExpertTensors& t = it != L.experts.end() ? it->second : held.at(id);
      result[n].push_back(t.at(names[n]));
    }
  }
  return result;
}

}  // namespace vnxp
