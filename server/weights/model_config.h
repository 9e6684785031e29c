// The model's parameters, read from a model folder's config.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vnxp {

// Multi-head latent attention sizes and the YaRN rotary scaling of
// DeepSeek-V2 style models.
struct MlaConfig {
  int32_t kv_lora_rank = 0;
  int32_t q_lora_rank = 0;  // 0: queries are not low-rank
  int32_t qk_nope_head_dim = 0;
  int32_t qk_rope_head_dim = 0;
  int32_t v_head_dim = 0;
  float factor = 1.0f;
  float original_max_position_embeddings = 4096.0f;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  float mscale = 1.0f;
  float mscale_all_dim = 0.0f;

  // Empty when the four sizes are all 0 or all at least 1; otherwise the
  // message naming the missing ones.
  std::string inconsistency() const;
};

// The "llama3" rotary scaling of Llama 3.1 and later checkpoints
// ("rope_scaling" with "rope_type" llama3): rotary wavelengths longer than
// original_max_position_embeddings / low_freq_factor are stretched by
// `factor`, those shorter than original_max_position_embeddings /
// high_freq_factor are kept, and the band between blends the two.
struct Llama3RopeScaling {
  float factor = 8.0f;
  float low_freq_factor = 1.0f;
  float high_freq_factor = 4.0f;
  float original_max_position_embeddings = 8192.0f;
};

struct ModelConfig {
  std::string architecture;  // first entry of "architectures"
  std::string model_type;
  int32_t hidden_size = 0;
  int32_t num_hidden_layers = 0;
  int32_t num_attention_heads = 0;
  int32_t num_key_value_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate_size = 0;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 4096;
  std::vector<std::string> layer_types;
  int32_t linear_key_head_dim = 0;
  int32_t linear_num_key_heads = 0;
  int32_t linear_num_value_heads = 0;
  int32_t linear_value_head_dim = 0;
  int32_t linear_conv_kernel_dim = 0;
  float rope_theta = 10000.0f;
  float partial_rotary_factor = 1.0f;
  bool rope_traditional = false;  // no config.json key sets it
  bool attention_bias = false;
  bool attn_output_gate = false;
  int32_t full_attention_interval = 0;
  float rms_norm_eps = 1e-6f;
  int32_t bits = 0;  // 0: not quantized
  int32_t group_size = 64;
  std::string quant_mode = "affine";
  // The first end-of-sequence id (-1 when none). Checkpoints that list
  // several ids give the first here and all of them in `eos_token_ids`.
  int32_t eos_token_id = -1;
  int32_t bos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t num_experts = 0;
  int32_t num_experts_per_tok = 0;
  int32_t moe_intermediate_size = 0;
  bool norm_topk_prob = true;
  float routed_scaling_factor = 1.0f;
  int32_t first_k_dense_replace = 0;
  // DeepSeek's name for the number of routed experts ("n_routed_experts");
  // -1 when config.json does not give it.
  int32_t n_routed_experts = -1;
  std::optional<MlaConfig> mla;
  std::string vision_model_type;
  int32_t image_token_id = -1;
  int32_t vision_start_token_id = -1;
  int32_t vision_end_token_id = -1;
  int32_t patch_size = 0;
  int32_t spatial_merge_size = 0;
  bool tie_word_embeddings = false;
  // Every end-of-sequence id in the order config.json lists them (one
  // entry for a single id, empty when none is given). Generation stops on
  // any of them.
  std::vector<int32_t> eos_token_ids;
  // Attention window of sliding-window models (Mistral): a query sees only
  // the last `sliding_window` positions, itself included. 0: no window.
  int32_t sliding_window = 0;
  // Set when the checkpoint's rotary scaling is of type "llama3".
  std::optional<Llama3RopeScaling> llama3_rope;

  ~ModelConfig();
  ModelConfig() = default;
  ModelConfig(const ModelConfig&) = default;
  ModelConfig(ModelConfig&&) = default;
  ModelConfig& operator=(const ModelConfig&) = default;
  ModelConfig& operator=(ModelConfig&&) = default;

  // Whether `id` ends a sequence (any of `eos_token_ids`, or `eos_token_id`).
  bool is_eos(int32_t id) const;
  // Entry i of `layer_types`, or "full_attention" past its end.
  std::string layer_type(size_t i) const;
};

// Reads model_dir + "/config.json". Throws std::runtime_error: the JSON
// reader's errors unchanged ("json: cannot open ..."), or "config.json: "
// followed by the reason, naming the field, for a number JSON cannot hold
// (NaN, Infinity, beyond a double), a half-specified latent-attention
// block, a "llama3" rotary scaling whose values cannot be used, rotary,
// YaRN or expert-scaling values that are not finite or not above 0 or are
// given as another kind than a number (YaRN and "llama3" values only where
// they are used), a partial_rotary_factor outside (0, 1], and an
// n_routed_experts that is not a whole number from 1 to 1000000.
ModelConfig load_config(const std::string& model_dir);

}  // namespace vnxp
