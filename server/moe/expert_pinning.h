// Which experts to keep pinned: per-(layer, expert) use counts kept in a
// small history file across runs, a decaying heat count of recent routing,
// the choice of experts to pin once enough history exists, and swaps of a
// pinned expert for one that has become clearly hotter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/moe/expert_cache.h"

namespace vnxp {

// Read once from the environment (see parse_moe_pin_config for the rules).
struct MoePinConfig {
  bool autopin_on = true;        // VNXM_MOE_AUTOPIN: off only for exactly "0"
  int pin_budget = 16;           // VNXM_MOE_PIN_BUDGET: below 1 gives 16
  int repin = 0;                 // VNXM_MOE_REPIN: forwards between repin passes; 0 none
  int repin_max = 4;             // VNXM_MOE_REPIN_MAX: swaps per pass, below 1 gives 4
  int64_t min_history = 5000;    // VNXM_MOE_MIN_HISTORY: uses before any autopin
  int64_t full_conf = 200000;    // VNXM_MOE_FULL_CONF: uses at full pin budget
  std::string usage_path;        // VNXM_MOE_USAGE: history file; empty: none
};
const MoePinConfig& moe_pin_config();
// Replaces what moe_pin_config returns from now on (nullopt: back to the
// environment's settings); for tests.
void override_moe_pin_config(std::optional<MoePinConfig> config);
// Reads the variables through `get` (null result: absent), for tests.
MoePinConfig parse_moe_pin_config(const char* (*get)(const char* name));

struct UsageRec {
  int layer = 0;
  int expert = 0;
  uint32_t uses = 0;
};

class ExpertUsage {
 public:
  // Adds the records of a text file of "layer expert uses" lines to what is
  // held; returns the uses read (0 when the file cannot be opened). Records
  // with a negative expert are skipped; reading stops at the first
  // malformed record.
  uint64_t load(const std::string& path);
  // Writes every entry with uses to path + ".tmp" and renames it onto path.
  bool save(const std::string& path) const;
  void bump(int layer, int expert);
  uint32_t count(int layer, int expert) const;
  // Uses descending, then layer, then expert ascending.
  std::vector<UsageRec> ranked() const;
  // Drops the records of layers outside [0, layers) or experts outside
  // [0, experts), with their uses; returns how many records went. A history
  // kept for another model must not pin what this one lacks.
  size_t keep_within(int layers, int experts);
  uint64_t total() const { return total_; }

  std::unordered_map<uint64_t, uint32_t> counts;

 private:
  uint64_t total_ = 0;
};

class HeatMap {
 public:
  void bump(int layer, int expert);  // saturates at 4294967295
  uint32_t heat(int layer, int expert) const;
  // Halves every heat and drops the entries that reach 0.
  void decay();
  size_t size() const { return values.size(); }

  std::unordered_map<uint64_t, uint32_t> values;
};

struct SwapPick {
  bool ok = false;
  int out = -1;
  int in = -1;
  int64_t gain = 0;
};

// How many experts to pin for `total` recorded uses.
int autopin_budget(int64_t total, int pin_budget, int64_t min_history, int64_t full_conf);
// The (layer, expert) pairs of the first n ranked records.
std::vector<std::pair<int, int>> autopin_targets(const ExpertUsage& usage, int n);
// The coldest pinned expert of the layer and the hottest unpinned one, when
// the latter beats it by more than a quarter of its heat plus 4.
SwapPick pick_swap(const HeatMap& heat, int layer, const std::vector<int>& pinned, int num_experts);

struct MoePinRuntime {
  MoePinConfig config;
  ExpertUsage usage;
  HeatMap heat_map;
  PinStore pin_store;

  uint64_t load_history();
  bool save_history() const;
  // Pins the most used experts the history justifies; returns the count.
  int autopin(const std::vector<std::string>& names, const ExpertLoader& loader);
  // Decays heat and swaps at most repin_max pinned experts; returns the count.
  int repin_pass(int num_experts, const std::vector<std::string>& names, const ExpertLoader& loader);
};

}  // namespace vnxp
