/*
 * Computes one draft step: a token's embedding and a hidden row become one input row, a single
 * decoder layer transforms it, and the embedding table turns the result into logits. Feeding the
 * returned hidden row back with the next token continues the chain. attention reads the shared
 * position and extends the shared cache, and layer0 then advances the position, so calls must come
 * in sequence, one position each, with a reset between chains. The registrar at the end hands
 * draft and reset to the registry during static initialization.
 */
#include "server/arch/qwen35_mtp.h"

#include <cmath>
#include <stdexcept>

#include "server/arch/registry.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::qwen35_mtp {

namespace {

// Used at both ends of the head: project_input looks rows up in this table and logits_from_hidden
// multiplies by it.
const char* const kEmbed = "language_model.model.embed_tokens";
const char* const kLayer = "mtp.layers.0";

mx::array norm(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg) {
  return mx::fast::rms_norm(x, need_weight(weights, name), cfg.rms_norm_eps);
}

}  // namespace

std::vector<Cache>& caches() {
  static std::vector<Cache> c;
  return c;
}

int32_t& pos() {
  static int32_t p = 0;
  return p;
}

const mx::array& weight(const WeightMap& weights, const std::string& name) { return need_weight(weights, name); }

bool has_weight(const WeightMap& weights, const std::string& name) { return find_weight(weights, name) != nullptr; }

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg) {
  const mx::array& w = need_weight(weights, prefix, ".weight");
  const mx::array& s = need_weight(weights, prefix, ".scales");
  return mx::quantized_matmul(x, w, s, optional_weight(weights, prefix, ".biases"), true, cfg.group_size, cfg.bits,
                              cfg.quant_mode);
}

mx::array project_input(const mx::array& ids, const mx::array& hidden, const WeightMap& weights,
                        const ModelConfig& cfg) {
  const std::string E = kEmbed;
  const mx::array idx = ids.dtype() == mx::int32 ? ids : mx::astype(ids, mx::int32);
  const mx::array& table = need_weight(weights, E, ".weight");
  const mx::array& scales = need_weight(weights, E, ".scales");
  // Table, scales and biases must be picked with the same indices, since each row is dequantized
  // with its own scales and biases.
  std::optional<mx::array> biases = optional_weight(weights, E, ".biases");
  if (biases) biases = mx::take(*biases, idx, 0);
  // Only the chosen row is dequantized, never the whole table.
  mx::array e = mx::dequantize(mx::take(table, idx, 0), mx::take(scales, idx, 0), biases, cfg.group_size, cfg.bits,
                               cfg.quant_mode);
  e = norm(e, weights, "mtp.pre_fc_norm_embedding.weight", cfg);
  const mx::array g = norm(hidden, weights, "mtp.pre_fc_norm_hidden.weight", cfg);
  // The embedding comes first and the hidden row second. The order has to match the columns of
  // mtp.fc, and swapping them would still have a valid shape.
  return qlinear(mx::concatenate({e, g}, -1), weights, "mtp.fc", cfg);
}

mx::array attention(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg,
                    Cache& cache) {
  const std::string A = prefix + ".self_attn";
  const int L = x.shape(0);
  const int H = cfg.num_attention_heads, Hkv = cfg.num_key_value_heads, D = cfg.head_dim;
  // q_proj yields the query and an output gate side by side. With H = 8 and D = 64 its 1024 values
  // become [L, 8, 128], split into two [L, 8, 64] halves.
  const std::vector<mx::array> qg = mx::split(mx::reshape(qlinear(x, weights, A + ".q_proj", cfg), {L, H, 2 * D}), 2, 2);
  mx::array q = qg[0];
  const mx::array gate = mx::reshape(qg[1], {L, H * D});
  mx::array k = mx::reshape(qlinear(x, weights, A + ".k_proj", cfg), {L, Hkv, D});
  mx::array v = mx::reshape(qlinear(x, weights, A + ".v_proj", cfg), {L, Hkv, D});
  q = norm(q, weights, A + ".q_norm.weight", cfg);
  k = norm(k, weights, A + ".k_norm.weight", cfg);
  q = mx::transpose(mx::reshape(q, {1, L, H, D}), {0, 2, 1, 3});
  k = mx::transpose(mx::reshape(k, {1, L, Hkv, D}), {0, 2, 1, 3});
  v = mx::transpose(mx::reshape(v, {1, L, Hkv, D}), {0, 2, 1, 3});
  // Part of each head is rotated and the rest passes through: a factor of 0.25 with D = 64 rotates
  // 16 dimensions.
  const int R = static_cast<int>(cfg.partial_rotary_factor * static_cast<float>(D));
  if (R > 0) {
    // Rotation comes before the cache is joined, because cached keys already carry the rotation of
    // their own positions.
    q = mx::fast::rope(q, R, false, cfg.rope_theta, 1.0f, pos());
    k = mx::fast::rope(k, R, false, cfg.rope_theta, 1.0f, pos());
  }
  // Axis 2 is the sequence. Keys and values are always set together below, so testing the keys
  // covers both.
  if (cache.keys) {
    k = mx::concatenate({*cache.keys, k}, 2);
    v = mx::concatenate({*cache.values, v}, 2);
  }
  cache.keys = k;
  cache.values = v;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  // A single new row may attend to everything cached and to itself, so it needs no mask.
  mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, scale, L >= 2 ? "causal" : "");
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {L, H * D});
  o = mx::multiply(o, mx::sigmoid(gate));
  return qlinear(o, weights, A + ".o_proj", cfg);
}

mx::array mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg) {
  const mx::array g = qlinear(x, weights, prefix + ".gate_proj", cfg);
  return qlinear(mx::fast::silu_mul(g, qlinear(x, weights, prefix + ".up_proj", cfg)), weights,
                 prefix + ".down_proj", cfg);
}

mx::array layer0(const mx::array& x, const WeightMap& weights, const ModelConfig& cfg) {
  const std::string P = kLayer;
  // After a reset the list is empty, and the first call of a chain creates the entry that later
  // calls extend.
  if (caches().size() != 1) caches().assign(1, Cache{});
  const mx::array a = norm(x, weights, P + ".input_layernorm.weight", cfg);
  mx::array h = mx::add(x, attention(a, weights, P, cfg, caches()[0]));
  const mx::array b = norm(h, weights, P + ".post_attention_layernorm.weight", cfg);
  h = mx::add(h, mlp(b, weights, P + ".mlp", cfg));
  // Must follow attention, which rotates with the old value. If the final norm's weight is
  // missing, the throw comes after cache and position have moved on, and a reset is needed before
  // a new chain.
  pos() += 1;
  return norm(h, weights, "mtp.norm.weight", cfg);
}

mx::array logits_from_hidden(const mx::array& h, const WeightMap& weights, const ModelConfig& cfg) {
  const std::string E = kEmbed;
  const mx::array y = mx::quantized_matmul(h, need_weight(weights, E, ".weight"), need_weight(weights, E, ".scales"),
                                           optional_weight(weights, E, ".biases"), true, cfg.group_size, cfg.bits,
                                           cfg.quant_mode);
  // One position per call: anything else fails here.
  return mx::reshape(y, {cfg.vocab_size});
}

std::vector<mx::array> draft(const mx::array& ids, const mx::array& hidden, const WeightMap& weights,
                             const ModelConfig& cfg) {
  const mx::array p = project_input(ids, hidden, weights, cfg);
  const mx::array h = layer0(p, weights, cfg);
  return {logits_from_hidden(h, weights, cfg), h};
}

// Both go together: a position kept without its cache would rotate the next chain from the wrong
// start.
void reset() {
  caches().clear();
  pos() = 0;
}

namespace {

struct Registrar {
  Registrar() {
    arch_register_mtp_draft_fn(draft);
    arch_register_mtp_reset_fn(reset);
  }
} const kRegistrar;

}  // namespace

}  // namespace vnxp::qwen35_mtp
