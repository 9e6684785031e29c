// One multi-head latent attention layer in plain float32 host code over the
// compressed cache of latent_cache.h: the low-rank query, the compressed
// latent with its shared rotary key, causal attention in the full form
// (keys and values expanded from the latents) or the absorbed form (the
// up-projections folded into the query and the output), and the output
// projection. It states the arithmetic exactly and is what the array-layer
// family (deepseek2.h) is checked against.
#pragma once

#include <vector>

#include "server/arch/latent_cache.h"

namespace vnxp {

// Row-major float32 weights of one layer (N, P, V, R as in MLAConfig).
struct MLAWeights {
  std::vector<float> q_a_proj;   // q_lora_rank x hidden
  std::vector<float> q_a_norm;   // q_lora_rank
  std::vector<float> q_b_proj;   // n_heads*(N+P) x q_lora_rank
  std::vector<float> kv_a_proj;  // (R+P) x hidden
  std::vector<float> kv_a_norm;  // R
  std::vector<float> kv_b_proj;  // n_heads*(N+V) x R: per head N key rows, then V value rows
  std::vector<float> o_proj;     // hidden x n_heads*V
};

// The whole layer on n rows x (hidden floats) at positions p0 .. p0+n-1:
// appends n tokens to the cache's layer and writes n rows of `hidden`.
void mla_attention(const MLAConfig& cfg, const MLAWeights& w, MLAKvCache& cache, int layer, const float* x, int n,
                   int p0, float* out);
// The queries (n x n_heads x (N+P), rotary part rotated) into q, and each
// token's latent and rotated key appended to the cache. Without a low-rank
// query (q_lora_rank < 1) the queries stay as q holds them.
void mla_project(const MLAConfig& cfg, const MLAWeights& w, MLAKvCache& cache, int layer, const float* x, int n,
                 int p0, float* q);
// Attention of the n queries over keys 0 .. p0+t of the layer, then o_proj.
void mla_attention_full(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache, int layer,
                        const float* q, int n, int p0, float* out);
void mla_attention_absorbed(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache, int layer,
                            const float* q, int n, int p0, float* out);

// VNXM_MLA_ABSORB, read once: -1 unset, empty or "auto"; 0 for "0" or
// "off"; 1 for any other value.
int mla_absorb_mode();
// The switch value of a VNXM_MLA_ABSORB text (nullptr: unset).
int mla_absorb_mode_of(const char* value);
// The form of a call of n rows: never absorbed above a latent width of
// 512; otherwise per the switch, automatic meaning n < 5.
bool mla_absorb_decide(int n, const MLAConfig& cfg);
// The same rule for a given switch value (the tests' table).
bool mla_absorb_decide_for(int mode, int n, const MLAConfig& cfg);

}  // namespace vnxp
