// The RAM plan: with VNXM_RAM_AUTOTUNE set, how much memory a model may use
// beyond its resident weights, how many experts per layer the expert cache
// keeps, and what is left for the KV cache's host-memory tier. Computed once
// per model load and kept process-wide for those consumers.
#pragma once

#include <cstdint>
#include <string>

#include "server/weights/model_config.h"

namespace vnxp {

struct RamBudgetInputs {
  uint64_t available_bytes = 0;
  double fraction = 0.88;
  uint64_t resident_bytes = 0;
  uint64_t expert_bytes = 0;  // one expert's three projections in one layer
  int32_t moe_layers = 0;
  int32_t num_experts = 0;
  int32_t ecap = 0;  // the configured cap
  bool cap_raise = true;
  uint64_t kv_pool_bytes = 0;
  uint64_t attn_scratch_bytes = 0;
  // The figure is the fallback because memory could not be measured.
  bool measurement_failed = false;
};

struct RamBudgetPlan {
  uint64_t budget_bytes = 0;
  uint64_t overhead_bytes = 0;
  uint64_t page_cache_bytes = 0;
  uint64_t working_set_bytes = 0;
  uint64_t kv_pool_bytes = 0;
  uint64_t attn_scratch_bytes = 0;
  uint64_t slack_bytes = 0;
  uint64_t free_bytes = 0;
  uint32_t ecap = 0;
  bool lowered = false;
  bool raised = false;
  uint64_t projected_peak_bytes = 0;
  uint64_t kv_host_tier_bytes = 0;
};

// The weight bytes of the model and the KV bytes of one sequence at
// `max_position_embeddings` tokens, as the caller's memory estimate gives them.
struct RamEstimate {
  uint64_t weight_bytes = 0;
  uint64_t kv_bytes = 0;
};

// Null without VNXM_RAM_AUTOTUNE; otherwise computes and stores the plan,
// prints its line on standard error and returns the stored plan.
const RamBudgetPlan* apply_ram_budget(const ModelConfig& config, const RamEstimate& estimate);
// The plan of the latest load that applied one in this process, else null.
const RamBudgetPlan* applied_ram_budget();

RamBudgetInputs ram_budget_inputs(const ModelConfig& config, const RamEstimate& estimate, uint64_t available_bytes,
                                  int kv_slots, int ecap, bool cap_raise);
RamBudgetPlan autotune_ram_budget(const RamBudgetInputs& in);
// The plan's line, without its newline.
std::string ram_budget_log(const RamBudgetInputs& in, const RamBudgetPlan& plan);

// Memory available to this process: /proc/meminfo's MemAvailable, capped by
// what the cgroup's memory.max leaves; 0 when it cannot be read.
uint64_t measured_available_bytes();
// The same from given file texts (empty: file missing), for tests.
uint64_t available_from(const std::string& meminfo, const std::string& cgroup_max, const std::string& cgroup_current);

}  // namespace vnxp
