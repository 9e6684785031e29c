// The DeepSeek-V2 family ("DeepseekV2ForCausalLM"): multi-head latent
// attention (optional low-rank queries, YaRN rotary scaling) over a
// compressed serial cache, then a dense SiLU-gated MLP for the first
// `first_k_dense_replace` layers and a routed mixture of experts (with
// optional shared experts) for the others. One sequence at a time; no
// batched rows, cache snapshots or speculative hooks.
#pragma once

#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp::deepseek2 {

// The serial cache, per layer: the normalised latents [S, kv_lora_rank]
// and the rotated shared rope keys [S, qk_rope_head_dim] of every cached
// token (empty 1-D arrays after a reset).
extern std::vector<mx::array> latent_cache;
extern std::vector<mx::array> rope_cache;
// Tokens already cached: the rope position of the next call's first token.
extern int32_t cache_len;

// The tensor `name`; throws std::runtime_error("deepseek2: missing weight
// '<name>'") when the folder lacks it.
const mx::array& W(const WeightMap& weights, const std::string& name);
// x [rows, in] times the layer `name` (plain or quantized, optional bias).
mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg);
// Empties the cache for n layers, sets cache_len to 0 and clears the
// registry's reset flag.
void reset_cache(int n_layers);
// Forgets every table derived from a model (the YaRN periods) and empties
// the cache: a model load calls it, so nothing of an earlier model stays.
void on_model_load(const ModelConfig& cfg);

// Values per token and layer: of this cache, and of a full per-head cache.
int32_t cached_values_per_token(const MlaConfig& m);
int32_t full_kv_values_per_token(const MlaConfig& m, int32_t heads);

// ---- attention (deepseek2_attention.cpp) ----
// Which form a call of T rows takes under VNXM_MLA_ABSORB (read at every
// call): unset → absorbed for T ≤ 4; a value starting with '1' → always
// absorbed; any other value → never.
bool absorb_for(int T);
mx::array attention(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg);
void write_latent(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg);
// Rotates the last axis of x at positions offset, offset+1, ... along the
// second-to-last axis (interleaved pairs), with YaRN when the model scales.
mx::array apply_rope(const mx::array& x, int offset, const ModelConfig& cfg);
float yarn_mscale(float scale, float mscale);
// YaRN rotary periods of the dim/2 pairs (angle = position / period).
std::vector<float> yarn_freqs(int dim, float base, float factor, float original_max_pos, float beta_fast,
                              float beta_slow);
float attn_scale(const ModelConfig& cfg);
// The dense [H·(n+v), c] matrix of prefix + "kv_b_proj".
mx::array kv_b_matrix(const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg);
// q [T, H, n+r] (rope part rotated) over the layer's cache: [T, H·v].
mx::array attend_absorbed(const mx::array& q, int layer, const WeightMap& weights, const ModelConfig& cfg);
mx::array attend_unabsorbed(const mx::array& q, int layer, const WeightMap& weights, const ModelConfig& cfg);
// scores [H, T, S]: query t sees key s ≤ t + S − T (unchanged for T ≤ 1).
mx::array causal_mask(const mx::array& scores, int T, int S);

// ---- MLP (deepseek2_moe.cpp) ----
mx::array dense_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg);
mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg);

// Logits [1, vocab] of the last of the new token ids. Honours the
// registry's reset flag; a call that throws raises it, so the next request
// starts from an empty cache.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& cfg);

}  // namespace vnxp::deepseek2
