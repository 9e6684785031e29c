// Per-layer caches of mixture-of-experts experts for streamed expert
// weights: a bounded least-recently-used set of experts per layer, filled
// through a caller-supplied loader, beside an optional store of pinned
// experts that are never evicted. Independent of any model family: a
// family hands in the loader and the tensor names of one expert.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

// Process-wide streaming settings, read from the environment once:
// VNXM_MOE_STREAM present (any value) switches streaming on; VNXM_MOE_ECAP
// (atoi, at least 1, else 8) is the number of experts kept per layer.
struct MoeStreamConfig {
  bool stream = false;
  int ecap = 8;
};
const MoeStreamConfig& moe_stream_config();
// Replaces what moe_stream_config returns from now on (nullopt: back to the
// environment's settings); for tests and benchmarks that compare streamed
// with resident runs in one process.
void override_moe_stream_config(std::optional<MoeStreamConfig> config);
// The same parsing on given values (null: variable absent), for tests.
MoeStreamConfig parse_moe_stream_config(const char* stream, const char* ecap);

// Returns tensor `name` of expert `expert` in layer `layer`.
using ExpertLoader = std::function<mx::array(int layer, const std::string& name, int expert)>;

// Key of a (layer, expert) pair: layer in the high 32 bits, the expert as
// an unsigned 32-bit value in the low 32 bits.
uint64_t expert_key(int layer, int expert);

// Recency order of at most `capacity` ids, most recent first.
class ExpertLru {
 public:
  struct Touch {
    bool hit = false;
    int evicted = -1;  // -1: nothing evicted
  };
  explicit ExpertLru(int capacity);  // below 1 becomes 1
  // Moves a held id to the front (hit); otherwise inserts it at the front,
  // evicting the least recently used id first when full.
  Touch touch(int id);
  bool contains(int id) const;
  // Forgets `id`; false when it was not held.
  bool erase(int id);
  size_t size() const { return index_.size(); }
  int capacity() const { return capacity_; }
  // Held ids, most recent first.
  std::vector<int> ids() const { return {order_.begin(), order_.end()}; }

 private:
  int capacity_;
  std::list<int> order_;
  std::unordered_map<int, std::list<int>::iterator> index_;
};

// The distinct ids of a batch's routing, ascending, and each one's slot.
struct ExpertBatchUnion {
  std::vector<int> experts;
  std::unordered_map<int, int> slot_of;
};
ExpertBatchUnion expert_batch_union(const std::vector<int>& ids);

using ExpertTensors = std::unordered_map<std::string, mx::array>;

// Experts kept resident for good, keyed by (layer, expert).
class PinStore {
 public:
  bool is_pinned(int layer, int expert) const;
  // Loads every name of the expert and pins it; does nothing when already
  // pinned. A loader failure pins nothing and propagates.
  void pin(int layer, int expert, const std::vector<std::string>& names, const ExpertLoader& loader);
  // Throws std::out_of_range when the expert or the name is not pinned.
  const mx::array& slot(int layer, int expert, const std::string& name) const;
  std::vector<int> pinned_ids(int layer) const;
  std::vector<int> pinned_layers() const;  // ascending
  // Pins `in` in place of `out`. The new expert is loaded first, so a
  // failed load keeps `out` pinned; an already pinned `in` only drops `out`.
  void swap(int layer, int out, int in, const std::vector<std::string>& names, const ExpertLoader& loader);
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<uint64_t, ExpertTensors> entries_;
};

class PipePool;

// Per-layer bounded sets of experts loaded through `loader`.
class ExpertCache {
 public:
  struct Layer {
    explicit Layer(int capacity) : lru(capacity) {}
    ExpertLru lru;
    std::unordered_map<int, ExpertTensors> experts;
  };

  ExpertCache(int capacity, ExpertLoader loader);  // capacity below 1 becomes 1
  ~ExpertCache();
  ExpertCache(const ExpertCache&) = delete;
  ExpertCache& operator=(const ExpertCache&) = delete;

  Layer& layer_of(int layer);
  // Unpinned experts the layer holds (0 for a layer never used).
  uint64_t resident(int layer) const;
  // result[n][i] is tensor names[n] of expert ids[i]. Pinned experts come
  // from the pin store and take no room. While the call runs the layer
  // holds every expert it names, even more than the capacity; afterwards
  // only the `capacity` most recently used stay. A loader failure takes
  // the failed expert back out of the layer and propagates.
  std::vector<std::vector<mx::array>> resolve(int layer, const std::vector<int>& ids,
                                              const std::vector<std::string>& names);

  int capacity() const { return capacity_; }
  // Pinned experts are served from `pins` (not owned; null: none).
  void attach_pins(const PinStore* pins) { pins_ = pins; }
  // From now on the missing experts of one call are loaded in parallel on
  // a pool of `workers` threads (the loader must then be safe to call from
  // several threads at once); without it they load one after another on
  // the calling thread.
  void start_pipeline(int workers);
  bool pipelined() const { return pool_ != nullptr; }
  const ExpertLoader& loader() const { return loader_; }

  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t pinned_hits = 0;

 private:
  // Loads every name of each expert of `missing` into the matching slot of
  // `out`; rethrows the first failure after all loads have ended, with the
  // ids that failed in `failed`.
  void load_all(int layer, const std::vector<int>& missing, const std::vector<std::string>& names,
                std::vector<ExpertTensors>& out, std::vector<int>& failed);

  int capacity_;
  ExpertLoader loader_;
  std::unordered_map<int, std::unique_ptr<Layer>> layers_;
  const PinStore* pins_ = nullptr;
  std::unique_ptr<PipePool> pool_;
  // The call whose loads the pool runs (set before each dispatch).
  const std::vector<std::string>* task_names_ = nullptr;
  std::vector<ExpertTensors>* task_out_ = nullptr;
  size_t task_base_ = 0;
};

}  // namespace vnxp
