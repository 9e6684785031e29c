// The draft head of the hybrid family: one extra decoder layer (the "mtp."
// tensors) that, from the final hidden state of one position and the token
// chosen there, predicts the following token and a new hidden state. Chained,
// it proposes a block of draft tokens that the main model verifies in one
// pass. A static object registers `draft` and `reset` with the registry's
// draft-head slots; the engine reaches the head only through them.
//
// The head keeps its own small key/value cache for the positions fed since
// the last `reset` (the start of each draft block), with rotary positions
// counted from that start. It is process-wide and touched only by the
// inference worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp::qwen35_mtp {

// Keys (normed, rotated) and values [1, kv_heads, T, head_dim] of the T
// positions fed since the last reset.
struct Cache {
  std::optional<mx::array> keys;
  std::optional<mx::array> values;
};

// Empty after a reset, one entry while a block is drafted.
std::vector<Cache>& caches();
// Rotary position of the next call (0 after a reset).
int32_t& pos();

// The weight `name`; std::runtime_error "weight missing: <name>" when absent.
const mx::array& weight(const WeightMap& weights, const std::string& name);
bool has_weight(const WeightMap& weights, const std::string& name);

// x · Wᵀ for the quantized linear `prefix` (.weight and .scales required,
// .biases optional).
mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg);
mx::array silu(const mx::array& x);

// fc([norm(embedding of ids), norm(hidden)]): the layer's input row.
mx::array project_input(const mx::array& ids, const mx::array& hidden, const WeightMap& weights,
                        const ModelConfig& cfg);
// The decoder layer on x [L, hidden] followed by the final norm; advances
// pos() by one.
mx::array layer0(const mx::array& x, const WeightMap& weights, const ModelConfig& cfg);
// Gated attention under prefix P (P + ".self_attn.*"), appending to `cache`.
mx::array attention(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg,
                    Cache& cache);
// down(silu(gate(x)) * up(x)) under prefix P (P + ".gate_proj" ...).
mx::array mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg);
// The shared embedding table as output head: logits [vocab_size] of one row.
mx::array logits_from_hidden(const mx::array& h, const WeightMap& weights, const ModelConfig& cfg);

// One position: {logits [vocab_size], new hidden state (shape of `hidden`)}.
// `ids` holds one token id, `hidden` the matching row, e.g. [1, hidden].
std::vector<mx::array> draft(const mx::array& ids, const mx::array& hidden, const WeightMap& weights,
                             const ModelConfig& cfg);
// Drops the cache and sets the position to 0.
void reset();

}  // namespace vnxp::qwen35_mtp
