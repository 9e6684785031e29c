// The Llama-family forward pass (LlamaForCausalLM, MistralForCausalLM): a
// dense decoder-only transformer with its own process-wide KV cache, one
// sequence at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/arch/registry.h"
#include "server/array/array.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp::llama {

// Per layer: the placeholder (an empty 1-D array) or the keys (already
// rotated) / values of shape (1, KVH, T, D).
extern std::vector<mx::array> k_caches;
extern std::vector<mx::array> v_caches;
// Tokens already cached: the rotary offset of the next call.
extern int32_t cache_len;

// Logits of the last of the new tokens, shape (1, vocab), in the activation
// dtype; of every new token, shape (L, vocab), when the registry's
// all-logits flag is raised. Continues the cached sequence unless the
// registry's reset flag is set.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

// The batched forward: one token array per row, each continuing its own
// row state's cache (made by new_row_state). Products run once over all
// rows' tokens, attention per row. Returns (rows, vocab) logits of each
// row's last position. Every check is made before a cache is touched, and a
// forward that throws leaves every row's cache as it was.
mx::array forward_rows(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& states,
                       const WeightMap& weights, const ModelConfig& config);
std::shared_ptr<ArchRowState> new_row_state();

// Empties the cache for `n_layers` layers and clears the reset flag.
void reset_cache(int n_layers);

// The rotary periods (2π over the wavelength's angle step: position /
// period is the angle) of the `dims` rotated features under a "llama3"
// scaling, one per feature pair: base^(2j/dims), times `factor` for long
// wavelengths, blended in the band between the two limits.
std::vector<float> llama3_rope_periods(int dims, float base, const Llama3RopeScaling& s);

mx::array rms_norm(const mx::array& x, const mx::array& weight, float eps);
// x · Wᵀ (+ bias) for the layer stored under base name `name`, plain or
// affine-quantized.
mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& config);
mx::array output_projection(const mx::array& x, const WeightMap& weights, const std::string& name,
                            const ModelConfig& config);
// Self-attention of layer `layer` on x (L, hidden): (L, H·D) after o_proj.
// Appends the new keys and values to the layer's cache; `cache_len` is
// left alone. attention and mlp return `residual` + their result when one
// is given (for quantized weights the addition is made as the last
// product writes its results).
mx::array attention(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config,
                    const mx::array* residual = nullptr);
mx::array mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config,
              const mx::array* residual = nullptr);

}  // namespace vnxp::llama
