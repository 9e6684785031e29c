// The Qwen3-MoE forward pass (Qwen3MoeForCausalLM): a decoder whose every
// feed-forward block routes each token to its k best of E experts. Runs on
// quantized weights only, keeps one cached sequence in process-wide
// caches, and can stream the routed experts through a bounded expert cache
// instead of reading them from the resident stacks (VNXM_MOE_STREAM).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "server/array/array.hpp"
#include "server/moe/expert_cache.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp::qwen3moe {

// Per layer: a placeholder (empty 1-D array) after a reset, else the keys
// (rotated) / values, shape (1, KV heads, S, head dim).
extern std::vector<mx::array> k_caches;
extern std::vector<mx::array> v_caches;
// Tokens already cached: the rotary offset of the next call.
extern int cache_len;

// Logits of the last of the token ids, shape (1, vocab). Extends the caches
// by the ids' count; starts afresh when the registry's reset flag is
// raised, and raises it when it fails part-way.
mx::array forward(const mx::array& ids, const WeightMap& weights, const ModelConfig& cfg);
// n placeholder layers, cache_len 0, reset flag lowered.
void reset_cache(int n);

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg);
// RMS normalisation over the last axis with epsilon 1e-6.
mx::array rms_norm(const mx::array& x, const mx::array& w);
mx::array attention(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg);
// The routed expert block of one layer, x (T, hidden) -> (T, hidden).
mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg);

// The routed experts of one layer for one call, in ascending id order:
// `remap` gives each (token, choice) its slot. The tensors are the expert
// cache's own arrays (products read them in place; nothing is copied).
struct StreamedExperts {
  mx::array remap;
  std::unordered_map<std::string, std::vector<mx::array>> tensors;  // short name -> one per slot
};
// indices: routed expert ids (T, k). Ids outside the router's width throw.
StreamedExperts stream_experts(const WeightMap& weights, int layer, const mx::array& indices, const ModelConfig& cfg);

// The process-wide expert cache, built on first use with the RAM plan's cap
// (else VNXM_MOE_ECAP); its loader reads from `weights`, the map of the
// latest call. Dropped and rebuilt when another model is loaded.
ExpertCache& expert_cache(const WeightMap& weights);

// Drops every process-wide state tied to the loaded model: the caches, the
// expert cache and the pinned experts, after saving the usage history
// (VNXM_MOE_USAGE). Runs on each model load and release.
void release_model();

}  // namespace vnxp::qwen3moe
