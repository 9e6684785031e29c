/*
 * Turns available memory and a model's size into a cap on cached experts per layer, and reports
 * how the memory is divided. apply_ram_budget drives it: it takes the memory figure from the
 * environment, a measurement or a fallback, gathers the model's costs, computes the plan and
 * prints it. The plan stays in a process-wide object that applied_ram_budget hands out later. The
 * calculation itself touches no global state, so it can be run on given inputs alone.
 */
#include "server/moe/ram_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/moe/expert_cache.h"

namespace vnxp {

namespace {

constexpr uint64_t kOverhead = 1'200'000'000ull;
constexpr uint64_t kPageCache = 2'500'000'000ull;
// Assumed when memory cannot be measured: 88 % of it is an 8 GB budget.
constexpr uint64_t kFallbackAvailable = 9'090'909'090ull;

// Callers receive a pointer to this one object, so a later apply changes the plan seen through
// pointers already handed out.
RamBudgetPlan g_plan;
bool g_applied = false;

std::string gb(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
  return buf;
}

// Up to 1 MiB of a small system file; empty when it cannot be read.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  // Files under /proc report no useful size, so a fixed buffer is read and then cut to the bytes
  // received.
  std::string out(1 << 20, '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

// The leading unsigned number of `text`, when there is one.
bool leading_u64(const std::string& text, uint64_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 still fits and gives the largest 64-bit value, while 6
    // is refused. On failure out keeps its old value.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

uint64_t available_from(const std::string& meminfo, const std::string& cgroup_max, const std::string& cgroup_current) {
  uint64_t avail = 0;
  std::istringstream in(meminfo);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    uint64_t kib = 0;
    if (!leading_u64(line.substr(13), kib) || kib > UINT64_MAX / 1024) return 0;
    avail = kib * 1024;
    found = true;
    break;
  }
  if (!found) return 0;
  uint64_t limit = 0, used = 0;
  // An unlimited cgroup holds the word "max", which is no number, so no cap applies; a missing
  // file acts the same way.
  if (leading_u64(cgroup_max, limit)) {
    // If the usage cannot be read, used stays 0 and the whole limit counts as free. A limit of
    // 800000 with 300000 used leaves 500000.
    leading_u64(cgroup_current, used);
    avail = std::min(avail, limit > used ? limit - used : 0);
  }
  return avail;
}

uint64_t measured_available_bytes() {
  const std::string meminfo = slurp("/proc/meminfo");
  // The process's cgroup (v2: the "0::" line); the tightest limit on the
  // way up to the root applies.
  std::string group;
  std::istringstream cg(slurp("/proc/self/cgroup"));
  for (std::string line; std::getline(cg, line);)
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  uint64_t best = available_from(meminfo, "", "");
  if (best == 0) return 0;
  // A parent's limit also binds its children, so each level is tried: "/a/b", then "/a", then "/".
  // Levels without a limit file leave the figure alone. Without a "0::" line the group is empty
  // and only MemAvailable counts.
  for (int depth = 0; depth < 64 && !group.empty() && group.find("..") == std::string::npos; ++depth) {
    const std::string dir = "/sys/fs/cgroup" + group;
    best = std::min(best, available_from(meminfo, slurp(dir + "/memory.max"), slurp(dir + "/memory.current")));
    if (group == "/") break;
    const size_t slash = group.find_last_of('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return best;
}

RamBudgetInputs ram_budget_inputs(const ModelConfig& config, const RamEstimate& estimate, uint64_t available_bytes,
                                  int kv_slots, int ecap, bool cap_raise) {
  RamBudgetInputs in;
  const int slots = kv_slots >= 1 && kv_slots <= 16 ? kv_slots : 1;
  in.resident_bytes = estimate.weight_bytes;
  in.kv_pool_bytes = estimate.kv_bytes * static_cast<uint64_t>(slots);
  int64_t hd = 0;
  if (config.head_dim > 0) {
    hd = config.head_dim;
  } else if (config.num_attention_heads >= 1) {
    hd = config.hidden_size / config.num_attention_heads;
  }
  // The leading 4LL makes the whole product at least 64 bits wide. With 32 heads of size 128 and
  // 4096 positions it is 134217728 bytes.
  const int64_t scratch = 4LL * config.num_attention_heads * config.max_position_embeddings * 2 * hd;
  in.attn_scratch_bytes = scratch > 0 ? static_cast<uint64_t>(scratch) : 0;
  if (config.num_experts >= 1 && config.moe_intermediate_size >= 1) {
    const double params = 3.0 * config.moe_intermediate_size * static_cast<double>(config.hidden_size);
    double per = 2.0;
    // Bytes per weight, with two extra bytes shared by each group: 4 bits in groups of 64 give 0.5
    // + 0.03125 = 0.53125. Without a group size the same 0.03125 is used, and without a bit count
    // two bytes per weight.
    if (config.bits >= 1) per = config.bits / 8.0 + (config.group_size > 0 ? 2.0 / config.group_size : 0.03125);
    in.expert_bytes = static_cast<uint64_t>(per * params);
    in.moe_layers = config.num_hidden_layers;
    in.num_experts = config.num_experts;
  }
  in.ecap = ecap;
  in.cap_raise = cap_raise;
  in.available_bytes = available_bytes;
  in.fraction = 0.88;
  return in;
}

RamBudgetPlan autotune_ram_budget(const RamBudgetInputs& in) {
  RamBudgetPlan p;
  const double budget = in.fraction * static_cast<double>(in.available_bytes);
  // Converting a double beyond the 64-bit range is undefined, so values from 1.8e19, just under
  // 2^64, saturate.
  p.budget_bytes = budget >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(std::max(budget, 0.0));
  p.overhead_bytes = kOverhead;
  p.page_cache_bytes = kPageCache;
  p.working_set_bytes = 64 * in.expert_bytes;
  p.kv_pool_bytes = in.kv_pool_bytes;
  p.attn_scratch_bytes = in.attn_scratch_bytes;
  p.slack_bytes = p.working_set_bytes + p.kv_pool_bytes + p.attn_scratch_bytes + kOverhead + kPageCache;
  const uint64_t committed = in.resident_bytes + p.slack_bytes;
  p.free_bytes = p.budget_bytes > committed ? p.budget_bytes - committed : 0;
  // The cost of raising the cap by one: one more expert in each layer. It is 0 for a model without
  // experts, which the next line must not divide by.
  const uint64_t unit = in.expert_bytes * static_cast<uint64_t>(std::max(in.moe_layers, 0));
  const uint64_t fit_u = committed < p.budget_bytes && unit != 0 ? p.free_bytes / unit : 0;
  const int32_t fit = static_cast<int32_t>(std::min<uint64_t>(fit_u, INT32_MAX));
  const int32_t fit1 = fit > 1 ? fit : 1;
  // Lowering ignores cap_raise; only raising needs it. Take a 20 GB budget, 8 GB resident, 10 MB
  // experts, 40 layers and no KV or scratch: slack is 4.34 GB, 7.66 GB stays free, and at 0.4 GB
  // per step 19 experts fit. A cap of 32 drops to 19.
  if (in.ecap > fit1) {
    p.ecap = static_cast<uint32_t>(fit1);
    p.lowered = true;
  } else {
    const int32_t base = std::max(in.ecap, 1);
    // Caching more experts than a layer has gains nothing, so the fit stops at num_experts. In the
    // example above, a cap of 8 rises to 19 with 64 experts per layer, but to 16 with 16.
    int32_t candidate = fit > in.num_experts && in.num_experts > 0 ? in.num_experts : fit1;
    candidate = std::max(candidate, base);
    p.ecap = static_cast<uint32_t>(in.cap_raise ? candidate : base);
    p.raised = static_cast<int32_t>(p.ecap) > base;
  }
  const uint64_t cached = unit * p.ecap;
  // The cap is at least 1 even when nothing fits, so the projected peak can exceed the budget.
  p.projected_peak_bytes = committed + cached;
  p.kv_host_tier_bytes = p.free_bytes > cached ? p.free_bytes - cached : 0;
  return p;
}

std::string ram_budget_log(const RamBudgetInputs& in, const RamBudgetPlan& plan) {
  std::string s = "[RAM 12.06] budget " + gb(plan.budget_bytes) + " GB (" +
                  std::to_string(static_cast<int>(in.fraction * 100)) + "% of " + gb(in.available_bytes) +
                  " GB avail) | resident " + gb(in.resident_bytes) + " GB | slack " + gb(plan.slack_bytes) +
                  " GB = overhead " + gb(plan.overhead_bytes) + " + page-cache " + gb(plan.page_cache_bytes) +
                  " + working-set " + gb(plan.working_set_bytes) + " + kv-pool " + gb(plan.kv_pool_bytes) +
                  " + attn-scratch " + gb(plan.attn_scratch_bytes) + " | experts " + gb(in.expert_bytes) + " GB x " +
                  std::to_string(in.moe_layers) + " layers -> ecap " + std::to_string(in.ecap) + "->" +
                  std::to_string(plan.ecap);
  s += plan.lowered ? " LOWERED" : plan.raised ? " RAISED" : " kept";
  s += " | kv-host-tier " + gb(plan.kv_host_tier_bytes) + " GB | projected peak " + gb(plan.projected_peak_bytes) +
       " GB";
  if (in.measurement_failed) s += " | available memory not measured: " + gb(in.available_bytes) + " GB assumed";
  return s;
}

const RamBudgetPlan* apply_ram_budget(const ModelConfig& config, const RamEstimate& estimate) {
  if (std::getenv("VNXM_RAM_AUTOTUNE") == nullptr) return nullptr;
  uint64_t available = 0;
  double fraction = 0.88;
  bool failed = false;
  const char* given = std::getenv("VNXM_RAM_BUDGET_GB");
  if (given != nullptr && *given != '\0') {
    const double v = std::atof(given);
    const double bytes = v * 1e9;
    // Zero, negative, non-numeric and too large values fail here and lead to the measurement, as
    // does a figure below one byte. An accepted figure is the budget itself, so "12" plans for 12
    // GB and not 88 % of it.
    if (v > 0 && bytes < 1.8e19 && static_cast<uint64_t>(bytes) != 0) {
      available = static_cast<uint64_t>(bytes);
      fraction = 1.0;
    }
  }
  if (available == 0) {
    // A small measured figure is used as measured; the fallback stands in
    // only for a measurement that failed.
    available = measured_available_bytes();
    if (available == 0) {
      available = kFallbackAvailable;
      failed = true;
    }
  }
  int kv_slots = 1;
  if (const char* s = std::getenv("VNXM_KV_SLOTS")) {
    const int n = std::atoi(s);
    kv_slots = n >= 1 && n <= 16 ? n : 1;
  }
  bool cap_raise = true;
  // Only a value starting with "0" forbids raising; an empty one still allows it.
  if (const char* r = std::getenv("VNXM_CAP_RAISE")) cap_raise = r[0] != '0';
  RamBudgetInputs in =
      ram_budget_inputs(config, estimate, available, kv_slots, moe_stream_config().ecap, cap_raise);
  // ram_budget_inputs has set 0.88, so this must follow it for an explicit budget to count in
  // full.
  in.fraction = fraction;
  in.measurement_failed = failed;
  g_plan = autotune_ram_budget(in);
  g_applied = true;
  std::fprintf(stderr, "%s\n", ram_budget_log(in, g_plan).c_str());
  std::fflush(stderr);
  return &g_plan;
}

const RamBudgetPlan* applied_ram_budget() { return g_applied ? &g_plan : nullptr; }

}  // namespace vnxp
