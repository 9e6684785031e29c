// The compressed key/value cache of multi-head latent attention, on the
// host: per layer and token only the normalised latent (kv_lora_rank
// floats) and the shared rotated key (qk_rope_head_dim floats), with byte
// accounting against a full per-head cache and a self-describing blob for
// saving and restoring it. The CPU reference of latent attention
// (mla_reference.h) reads and fills it; it holds no arrays of the array
// layer.
#pragma once

#include <cstdint>
#include <vector>

namespace vnxp {

// Sizes of one latent-attention layer. The caller sets `softmax_scale`
// (with the default 0 every score is 0).
struct MLAConfig {
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t q_lora_rank = 0;
  int32_t kv_lora_rank = 0;      // R: latent width
  int32_t qk_nope_head_dim = 0;  // N: per-head key part without rotation
  int32_t qk_rope_head_dim = 0;  // P: rotated key part, shared by all heads
  int32_t v_head_dim = 0;        // V
  float rope_theta = 10000.0f;
  float norm_eps = 1e-6f;  // both RMS normalisations
  float softmax_scale = 0.0f;
};

class MLAKvCache {
 public:
  MLAKvCache(const MLAConfig& cfg, int n_layers);

  // Appends one token: R latent floats and P rotary floats.
  void append(int layer, const float* latent, const float* rot);
  // Token `token` of `layer`; the caller keeps token < tokens(layer).
  const float* latent(int layer, int token) const;
  const float* rot(int layer, int token) const;
  // Latent rows of the layer (0 when R is 0).
  int tokens(int layer) const;
  int layers() const { return static_cast<int>(latents.size()); }
  // Empties every layer; the layer count stays.
  void reset();

  // Bytes the cache holds.
  uint64_t bytes_compressed() const;
  // Bytes a float32 per-head key/value cache of the same tokens would hold.
  uint64_t bytes_full_equivalent() const;

  // Little-endian blob: "VNXMLA1\0", int32 L, R, P, L int32 token counts,
  // then per layer its latent floats followed by its rotary floats.
  std::vector<uint8_t> pack() const;
  // Throws std::runtime_error ("mla blob: bad magic", "mla blob truncated",
  // "mla blob: bad dims", "mla blob: bad token count") on a malformed blob;
  // never reads outside it. The configuration holds only R and P.
  static MLAKvCache unpack(const std::vector<uint8_t>& blob);

  MLAConfig cfg;
  std::vector<std::vector<float>> latents;  // per layer, token-major
  std::vector<std::vector<float>> rots;     // per layer, token-major
};

}  // namespace vnxp
