/*
 * Turns recorded expert use into pinning decisions. At start, load_history fills the use counts
 * and autopin pins the top-ranked experts, as many as the size of the history allows; later,
 * repin_pass halves the recent heat and trades cold pins for hotter experts. Counts and heat are
 * separate maps that share the packed key of expert_key. Nothing here takes a lock, so callers on
 * several threads must serialise access themselves.
 */
#include "server/moe/expert_pinning.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vnxp {

namespace {

// Reverses expert_key. Narrowing to 32 unsigned bits before the cast to int brings negative
// numbers back: a half of 0xFFFFFFFF gives -1.
int layer_of_key(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key >> 32)); }
int expert_of_key(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key)); }

const char* env_get(const char* name) { return std::getenv(name); }

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

// An unset variable keeps the struct's default. atoi and atoll give 0 for text without a leading
// number, so "abc" takes the same path as "0" and ends at the default.
MoePinConfig parse_moe_pin_config(const char* (*get)(const char* name)) {
  MoePinConfig c;
  if (const char* v = get("VNXM_MOE_AUTOPIN")) c.autopin_on = std::string(v) != "0";
  if (const char* v = get("VNXM_MOE_PIN_BUDGET")) {
    const int n = std::atoi(v);
    c.pin_budget = n < 1 ? 16 : n;
  }
  if (const char* v = get("VNXM_MOE_REPIN")) c.repin = std::max(std::atoi(v), 0);
  if (const char* v = get("VNXM_MOE_REPIN_MAX")) {
    const int n = std::atoi(v);
    c.repin_max = n < 1 ? 4 : n;
  }
  if (const char* v = get("VNXM_MOE_MIN_HISTORY")) {
    const long long n = std::atoll(v);
    c.min_history = n < 1 ? 5000 : n;
  }
  if (const char* v = get("VNXM_MOE_FULL_CONF")) {
    const long long n = std::atoll(v);
    c.full_conf = n < 1 ? 200000 : n;
  }
  if (const char* v = get("VNXM_MOE_USAGE")) c.usage_path = v;
  return c;
}

namespace {
// A function-local static is built on first use, so it is ready even if another static's
// initialiser asks for the config.
std::optional<MoePinConfig>& pin_override() {
  static std::optional<MoePinConfig> o;
  return o;
}
}  // namespace

const MoePinConfig& moe_pin_config() {
  // The environment is parsed on the first call only, and later changes to it go unseen. The
  // override is checked on every call, so don't keep the returned reference across
  // override_moe_pin_config.
  static const MoePinConfig config = parse_moe_pin_config(env_get);
  return pin_override() ? *pin_override() : config;
}

void override_moe_pin_config(std::optional<MoePinConfig> config) { pin_override() = config; }

uint64_t ExpertUsage::load(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
  if (!f) return 0;
  uint64_t read = 0;
  int layer = 0, expert = 0;
  unsigned uses = 0;
  // fscanf treats newlines like other blanks, so a record may span lines. End of file, a bad field
  // and a cut-off record all end the loop, and the records added before that stay.
  while (std::fscanf(f.get(), "%d %d %u", &layer, &expert, &uses) == 3) {
    if (expert < 0) continue;
    counts[expert_key(layer, expert)] += uses;
    // total_ must follow each change to `counts`, because autopin takes its budget from it.
    total_ += uses;
    read += uses;
  }
  return read;
}

size_t ExpertUsage::keep_within(int layers, int experts) {
  size_t dropped = 0;
  for (auto it = counts.begin(); it != counts.end();) {
    // Decoded as signed, so a negative layer or expert fails the range test instead of looking
    // like a huge number.
    const auto layer = static_cast<int32_t>(it->first >> 32);
    const auto expert = static_cast<int32_t>(it->first & 0xFFFFFFFFu);
    if (layer >= 0 && layer < layers && expert >= 0 && expert < experts) {
      ++it;
      continue;
    }
    // `counts` is public and may hold uses that total_ never saw. The min stops the unsigned total
    // from wrapping below 0.
    total_ -= std::min<uint64_t>(total_, it->second);
    // erase returns the next iterator, so the loop advances by hand only for records it keeps.
    it = counts.erase(it);
    ++dropped;
  }
  return dropped;
}

bool ExpertUsage::save(const std::string& path) const {
  const std::string tmp = path + ".tmp";
  {
    // A link planted at the temporary name is refused rather than followed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::unique_ptr<std::FILE, FileCloser> f(::fdopen(fd, "w"));
    // Without a FILE nothing owns the descriptor yet, so it is closed by hand.
    if (!f) {
      ::close(fd);
      return false;
    }
    for (const auto& [key, uses] : counts)
      if (uses != 0) std::fprintf(f.get(), "%d %d %u\n", layer_of_key(key), expert_of_key(key), uses);
    // A failed flush returns before the rename, so the previous history at `path` stays in place.
    if (std::fflush(f.get()) != 0) return false;
  }
  // Runs after the block above has closed the file. The rename swaps the new file in as one step,
  // so a reader sees either the old history or the new one.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void ExpertUsage::bump(int layer, int expert) {
  ++counts[expert_key(layer, expert)];
  ++total_;
}

uint32_t ExpertUsage::count(int layer, int expert) const {
  auto it = counts.find(expert_key(layer, expert));
  return it == counts.end() ? 0 : it->second;
}

std::vector<UsageRec> ExpertUsage::ranked() const {
  std::vector<UsageRec> out;
  out.reserve(counts.size());
  for (const auto& [key, uses] : counts) out.push_back({layer_of_key(key), expert_of_key(key), uses});
  // Ties are broken down to the expert id, which makes the order independent of the hash map's
  // iteration order.
  std::sort(out.begin(), out.end(), [](const UsageRec& a, const UsageRec& b) {
    if (a.uses != b.uses) return a.uses > b.uses;
    if (a.layer != b.layer) return a.layer < b.layer;
    return a.expert < b.expert;
  });
  return out;
}

void HeatMap::bump(int layer, int expert) {
  uint32_t& h = values[expert_key(layer, expert)];
  // Wrapping to 0 would turn the hottest expert into the coldest.
  if (h != UINT32_MAX) ++h;
}

uint32_t HeatMap::heat(int layer, int expert) const {
  auto it = values.find(expert_key(layer, expert));
  return it == values.end() ? 0 : it->second;
}

void HeatMap::decay() {
  for (auto it = values.begin(); it != values.end();) {
    // Integer halving turns 3 into 1 and 1 into 0. Dropping zeros loses nothing, since heat()
    // reports 0 for a missing entry.
    it->second /= 2;
    if (it->second == 0) {
      it = values.erase(it);
    } else {
      ++it;
    }
  }
}

int autopin_budget(int64_t total, int pin_budget, int64_t min_history, int64_t full_conf) {
  if (pin_budget < 1 || total < min_history) return 0;
  // At most half of pin_budget is used, growing linearly up to full_conf. With 50000 uses, a
  // budget of 16 and full_conf 200000, r is 0.25 and 8 * 0.25 pins 2. The result is cut to an int,
  // so a short history can still give 0.
  const double r = std::min(static_cast<double>(total) / static_cast<double>(full_conf), 1.0);
  return static_cast<int>(static_cast<double>(pin_budget / 2) * r);
}

std::vector<std::pair<int, int>> autopin_targets(const ExpertUsage& usage, int n) {
  std::vector<std::pair<int, int>> out;
  // Must come before the cast to size_t below, where a negative n would become huge.
  if (n < 1) return out;
  const std::vector<UsageRec> ranked = usage.ranked();
  for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(n); ++i)
    out.emplace_back(ranked[i].layer, ranked[i].expert);
  return out;
}

SwapPick pick_swap(const HeatMap& heat, int layer, const std::vector<int>& pinned, int num_experts) {
  SwapPick none;
  if (num_experts < 1 || pinned.empty()) return none;
  int coldest = pinned.front();
  uint32_t c = heat.heat(layer, coldest);
  for (int e : pinned) {
    const uint32_t h = heat.heat(layer, e);
    // Strictly less, so among equally cold pins the first in `pinned` goes.
    if (h < c) {
      c = h;
      coldest = e;
    }
  }
  int candidate = -1;
  uint32_t best = 0;
  for (int e = 0; e < num_experts; ++e) {
    if (std::find(pinned.begin(), pinned.end(), e) != pinned.end()) continue;
    const uint32_t h = heat.heat(layer, e);
    // Starting from 0 with a strict test, an expert without heat is never chosen and the lowest id
    // wins a tie.
    if (h > best) {
      best = h;
      candidate = e;
    }
  }
  // The next test demands a margin so that near-equal experts don't keep trading places, each
  // trade costing loads. A coldest pin of 20 sets the bar at 20 + 5 + 4 = 29, so 29 is refused and
  // 30 accepted.
  if (candidate < 0) return none;
  // 64-bit sum: a pinned heat near the top does not wrap the threshold.
  if (static_cast<uint64_t>(best) <= static_cast<uint64_t>(c) + c / 4 + 4) return none;
  return SwapPick{true, coldest, candidate, static_cast<int64_t>(best) - static_cast<int64_t>(c)};
}

uint64_t MoePinRuntime::load_history() { return config.usage_path.empty() ? 0 : usage.load(config.usage_path); }

bool MoePinRuntime::save_history() const { return !config.usage_path.empty() && usage.save(config.usage_path); }

int MoePinRuntime::autopin(const std::vector<std::string>& names, const ExpertLoader& loader) {
  if (!config.autopin_on) return 0;
  const int budget = autopin_budget(static_cast<int64_t>(usage.total()), config.pin_budget, config.min_history,
                                    config.full_conf);
  int count = 0;
  for (const auto& [layer, expert] : autopin_targets(usage, budget)) {
    pin_store.pin(layer, expert, names, loader);
    // Counts targets, so an expert that was already pinned is included.
    ++count;
  }
  return count;
}

int MoePinRuntime::repin_pass(int num_experts, const std::vector<std::string>& names, const ExpertLoader& loader) {
  // `repin` acts only as an on/off switch here; spacing the passes is up to the caller. When it is
  // off, heat isn't decayed either.
  if (config.repin < 1) return 0;
  heat_map.decay();
  int swaps = 0;
  for (int layer : pin_store.pinned_layers()) {
    // Each layer gets at most one swap per pass, and layers late in the list wait for another pass
    // once the limit is reached.
    if (swaps >= config.repin_max) break;
    const SwapPick p = pick_swap(heat_map, layer, pin_store.pinned_ids(layer), num_experts);
    if (!p.ok) continue;
    pin_store.swap(layer, p.out, p.in, names, loader);
    ++swaps;
  }
  return swaps;
}

}  // namespace vnxp
