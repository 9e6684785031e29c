// A byte estimate of a model's weights, KV cache and runtime overhead.
#pragma once

#include <cstdint>

#include "server/weights/model_config.h"

namespace vnxp {

struct MemoryEstimate {
  uint64_t weight_bytes = 0;
  uint64_t kv_bytes = 0;
  uint64_t overhead_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t budget_bytes = 0;
  bool fits = false;  // budget 0 always fits
};

// Weights from the dense parameter count (2 bytes each, or bits/8 plus the
// per-group scale share when quantized); KV for `context_tokens` over the
// full-attention layers; 512 MiB overhead (640 MiB with vision).
MemoryEstimate estimate_memory(const ModelConfig& config, int32_t context_tokens, uint64_t budget_bytes,
                               bool has_vision);

}  // namespace vnxp
