/*
 * Runs one forward pass of a causal language model over new token ids and returns the logits of
 * the last one, keeping earlier tokens in the global per-layer caches. At load, the configuration
 * check runs its tests and then clears state, and a second check compares router widths with the
 * configuration. On each call, forward wraps forward_layers, which embeds the ids, takes them
 * through attention and an MLP per layer, and projects the final row. Calls share latent_cache,
 * rope_cache, cache_len and the registry's reset flag, so they must come in sequence order.
 */
#include "server/arch/deepseek2.h"

#include <stdexcept>

#include "server/arch/registry.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::deepseek2 {

namespace {

std::string layer_prefix(int i) { return "model.layers." + std::to_string(i) + "."; }

// Embedding rows of the ids. A quantized table is dequantized only for the
// rows asked for, which gives the values of dequantizing it whole.
mx::array embed(const mx::array& ids, const WeightMap& weights, const ModelConfig& cfg) {
  const mx::array& table = W(weights, "model.embed_tokens.weight");
  const mx::array* scales = find_weight(weights, "model.embed_tokens.scales");
  if (scales == nullptr) return mx::take(table, ids, 0);
  std::optional<mx::array> biases = optional_weight(weights, "model.embed_tokens.biases");
  // Scales and biases are picked by the same ids as the table rows, so each row is decoded with
  // its own parameters.
  if (biases) biases = mx::take(*biases, ids, 0);
  return mx::dequantize(mx::take(table, ids, 0), mx::take(*scales, ids, 0), biases, cfg.group_size, cfg.bits,
                        cfg.quant_mode);
}

mx::array forward_layers(const mx::array& tokens, const WeightMap& weights, const ModelConfig& cfg) {
  const int n_layers = cfg.num_hidden_layers;
  // A cache sized for another layer count cannot be continued, so it is dropped even when the flag
  // is down.
  if (*arch_reset_flag() || latent_cache.size() != static_cast<size_t>(n_layers)) reset_cache(n_layers);
  // Ids of any other rank are flattened into one sequence: [1, 5] becomes five consecutive tokens,
  // and [2, 5] would become ten.
  const mx::array ids = tokens.ndim() == 1 ? tokens : mx::reshape(tokens, {-1});
  const int T = ids.shape(0);
  if (T < 1) throw std::runtime_error("deepseek2: a forward call needs at least one token");
  mx::array x = embed(ids, weights, cfg);
  for (int i = 0; i < n_layers; ++i) {
    const std::string P = layer_prefix(i);
    mx::array h = mx::fast::rms_norm(x, W(weights, P + "input_layernorm.weight"), cfg.rms_norm_eps);
    // Attention also appends this call's T rows to layer i's cache, rotated from position
    // cache_len.
    x = mx::add(x, attention(h, weights, i, cfg));
    h = mx::fast::rms_norm(x, W(weights, P + "post_attention_layernorm.weight"), cfg.rms_norm_eps);
    // With first_k_dense_replace = 1, layer 0 is dense and layer 1 onwards is routed.
    const mx::array m =
        i < cfg.first_k_dense_replace ? dense_mlp(h, weights, P + "mlp.", cfg) : moe_mlp(h, weights, i, cfg);
    x = mx::add(x, m);
    mx::async_eval(x);
  }
  // Advanced only after the loop, because every layer must rotate from the same offset. After a
  // 5-token prompt it is 5, the position of the next token.
  cache_len += T;
  // Only the last row goes on, so the norm and the vocabulary projection handle one row instead of
  // T.
  x = mx::take(x, mx::array({T - 1}, {1}, mx::int32), 0);
  x = mx::fast::rms_norm(x, W(weights, "model.norm.weight"), cfg.rms_norm_eps);
  // Without a separate output matrix, the embedding table serves as one.
  const std::string head = find_weight(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  return linear(x, weights, head, cfg);
}

// Refuses what this family cannot run, and drops what an earlier model
// left: the cache and the rotary tables are built for this one.
void check_config(const ModelConfig& cfg) {
  // Must come first: the checks below dereference cfg.mla.
  if (!cfg.mla)
    throw std::runtime_error(
        "deepseek2: config.json lacks the latent-attention sizes (kv_lora_rank, qk_nope_head_dim, "
        "qk_rope_head_dim, v_head_dim)");
  if (cfg.num_attention_heads < 1 || cfg.num_hidden_layers < 1)
    throw std::runtime_error("deepseek2: num_attention_heads and num_hidden_layers must be at least 1");
  // Rotation works on pairs of values, so an odd width would leave one without a partner.
  if (cfg.mla->qk_rope_head_dim % 2 != 0)
    throw std::runtime_error("deepseek2: qk_rope_head_dim " + std::to_string(cfg.mla->qk_rope_head_dim) +
                             " is not even");
  // Runs last, so a refused configuration leaves the existing cache and tables untouched.
  on_model_load(cfg);
}

// Every routed layer's router must score the experts config.json names, so
// that a checkpoint and a configuration of different models never load
// together.
void check_routers(const ModelConfig& cfg, const WeightMap& weights) {
  // A negative count skips the comparison; 0 does not, and then refuses any router that has rows.
  if (cfg.n_routed_experts < 0) return;
  for (int i = 0; i < cfg.num_hidden_layers; ++i) {
    const mx::array* gate = find_weight(weights, "model.layers." + std::to_string(i) + ".mlp.gate.weight");
    if (gate == nullptr) continue;  // a dense layer
    const int rows = gate->ndim() >= 1 ? gate->shape(0) : 0;
    if (rows != cfg.n_routed_experts)
      throw std::runtime_error("deepseek2: config.json has n_routed_experts " + std::to_string(cfg.n_routed_experts) +
                               " but the router of layer " + std::to_string(i) + " scores " + std::to_string(rows) +
                               " experts");
  }
}

const ArchRegistrar kDeepseekV2("DeepseekV2ForCausalLM", forward,
                                ArchTraits{.check_config = check_config, .check_weights = check_routers});

}  // namespace

const mx::array& W(const WeightMap& weights, const std::string& name) {
  const mx::array* a = find_weight(weights, name);
  if (a == nullptr) throw std::runtime_error("deepseek2: missing weight '" + name + "'");
  return *a;
}

// Weights are laid out [out, in], so both branches multiply by the transpose. The presence of
// scales alone selects the quantized branch.
mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg) {
  const mx::array* bias = find_weight(weights, name, ".bias");
  const mx::array& w = W(weights, name + ".weight");
  const mx::array* scales = find_weight(weights, name, ".scales");
  mx::array y = scales ? mx::quantized_matmul(x, w, *scales, optional_weight(weights, name, ".biases"), true,
                                              cfg.group_size, cfg.bits, cfg.quant_mode)
                       : mx::matmul(x, mx::transpose(w, {1, 0}));
  return bias ? mx::add(y, *bias) : y;
}

int32_t cached_values_per_token(const MlaConfig& m) { return m.kv_lora_rank + m.qk_rope_head_dim; }

// Each head would store its own key (n + r) and value (v): 2 heads of 8 + 4 + 8 take 40 values,
// against 20 for a latent of 16 plus a rope key of 4.
int32_t full_kv_values_per_token(const MlaConfig& m, int32_t heads) {
  return heads * (m.qk_nope_head_dim + m.qk_rope_head_dim + m.v_head_dim);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& cfg) {
  try {
    return forward_layers(tokens, weights, cfg);
  } catch (...) {
    // Earlier layers of the failed call appended their rows already: the
    // cache no longer matches cache_len, so the next call starts afresh.
    *arch_reset_flag() = true;
    // Rethrows the original exception, so the caller still sees its type and message.
    throw;
  }
}

}  // namespace vnxp::deepseek2
