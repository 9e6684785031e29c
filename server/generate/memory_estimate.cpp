/*
 * Works out weight and KV cache bytes from the model's shape, adds a fixed overhead and compares
 * the sum with a budget.
 */
#include "server/generate/memory_estimate.h"

namespace vnxp {

MemoryEstimate estimate_memory(const ModelConfig& config, int32_t context_tokens, uint64_t budget_bytes,
                               bool has_vision) {
  const int64_t h = config.hidden_size;
  const int64_t l = config.num_hidden_layers;
  const int64_t a = config.num_attention_heads;
  const int64_t k = config.num_key_value_heads;
  const int64_t i = config.intermediate_size;
  const int64_t v = config.vocab_size;
  // Without an explicit head size the hidden size is split over the heads; zero heads give 0
  // instead of a division by zero.
  const int64_t d = config.head_dim >= 1 ? config.head_dim : (a >= 1 ? h / a : 0);

  // Per layer: q/o (2·A·D·H), k/v (2·K·D·H) and three MLP matrices (3·I·H);
  // plus embedding and output head (2·V·H).
  const int64_t params = ((3 * i + (d * k + a * d) * 2) * l + 2 * v) * h;
  MemoryEstimate m;
  if (config.bits < 1) {
    m.weight_bytes = static_cast<uint64_t>(2 * params);
  } else {
    // At 4 bits and group size 64 this gives 0.5 + 2/64 = 0.53125 bytes per parameter; a missing
    // group size uses the same 1/32 share.
    const double scale_share = config.group_size >= 1 ? 2.0 / config.group_size : 0.03125;
    m.weight_bytes =
        static_cast<uint64_t>((static_cast<double>(config.bits) * 0.125 + scale_share) * static_cast<double>(params));
  }

  int64_t kv_layers = l;
  if (!config.layer_types.empty()) {
    // Once layer types are listed, layers of another type add nothing to the KV estimate; an empty
    // list counts every layer.
    kv_layers = 0;
    for (const auto& t : config.layer_types) kv_layers += t == "full_attention";
  }
  // Keys and values, 2 bytes each.
  m.kv_bytes = static_cast<uint64_t>(static_cast<int64_t>(context_tokens) * d * k * kv_layers * 4);
  m.overhead_bytes = has_vision ? 671088640ull : 536870912ull;
  m.total_bytes = m.weight_bytes + m.kv_bytes + m.overhead_bytes;
  m.budget_bytes = budget_bytes;
  m.fits = budget_bytes == 0 || m.total_bytes <= budget_bytes;
  return m;
}

}  // namespace vnxp
