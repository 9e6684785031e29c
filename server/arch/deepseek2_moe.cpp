// The MLP blocks of the DeepSeek-V2 family: the dense SiLU-gated MLP and the
// routed mixture of experts with optional shared experts.
#include <stdexcept>

#include "server/arch/deepseek2.h"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::deepseek2 {

namespace {

// x [T, 1, 1, in] (or [T, k, 1, in]) times each token's k experts of the
// stack `name`: [T, k, out].
mx::array expert_projection(const mx::array& z, const WeightMap& weights, const std::string& name,
                            const mx::array& indices, const ModelConfig& cfg) {
  const mx::array& w = W(weights, name + ".weight");
  const mx::array& scales = W(weights, name + ".scales");
  const mx::array y = mx::gather_qmm(z, w, scales, optional_weight(weights, name, ".biases"), std::nullopt, indices,
                                     true, cfg.group_size, cfg.bits, cfg.quant_mode, false);
  return mx::squeeze(y, 2);
}

}  // namespace

mx::array dense_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg) {
  const mx::array g = linear(x, weights, prefix + "gate_proj", cfg);
  const mx::array u = linear(x, weights, prefix + "up_proj", cfg);
  return linear(mx::multiply(mx::multiply(g, mx::sigmoid(g)), u), weights, prefix + "down_proj", cfg);
}

mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg) {
  const std::string M = "model.layers." + std::to_string(layer) + ".mlp.";
  const std::string S = M + "switch_mlp.";
  const int T = x.shape(0), hidden = x.shape(1);
  const int k = cfg.num_experts_per_tok;
  const mx::array logits = linear(x, weights, M + "gate", cfg);
  const int E = logits.shape(-1);
  // A router wider than the stacks would pick experts that do not exist.
  const int stacked = W(weights, S + "gate_proj.weight").shape(0);
  if (E != stacked)
    throw std::runtime_error("deepseek2: layer " + std::to_string(layer) + " routes over " + std::to_string(E) +
                             " experts but its expert stacks hold " + std::to_string(stacked));
  if (k < 1 || k > E)
    throw std::runtime_error("deepseek2: num_experts_per_tok " + std::to_string(k) + " is not within 1.." +
                             std::to_string(E));
  const mx::array scores = mx::softmax(logits, -1);
  // Stable ascending order of the negated scores: the best first, equal
  // scores by expert id.
  const mx::array order = mx::argsort(mx::negative(scores), -1);
  const mx::array indices = mx::slice(order, {0, 0}, {T, k});
  mx::array w = mx::take_along_axis(scores, indices, -1);
  if (cfg.norm_topk_prob) w = mx::divide(w, mx::sum(w, -1, true));
  const mx::array xe = mx::reshape(x, {T, 1, 1, hidden});
  const mx::array g = expert_projection(xe, weights, S + "gate_proj", indices, cfg);
  const mx::array u = expert_projection(xe, weights, S + "up_proj", indices, cfg);
  const mx::array h = mx::multiply(mx::multiply(g, mx::sigmoid(g)), u);
  const mx::array d = expert_projection(mx::expand_dims(h, 2), weights, S + "down_proj", indices, cfg);
  mx::array y = mx::sum(mx::multiply(d, mx::reshape(w, {T, k, 1})), 1);
  if (cfg.routed_scaling_factor != 1.0f)
    y = mx::multiply(y, mx::astype(mx::array(cfg.routed_scaling_factor), y.dtype()));
  if (find_weight(weights, M, "shared_experts.gate_proj.weight") != nullptr)
    y = mx::add(y, dense_mlp(x, weights, M + "shared_experts.", cfg));
  return y;
}

}  // namespace vnxp::deepseek2
