// Quantization plans: how many bits each weight tensor of a model is stored
// with and under which codec, so that the model's average bits per weight
// comes near a requested target. Works on names and shapes only.
//
// Two planners: a uniform one (one width for every tensor that is not
// critical) and a mixed-precision one (demotes the largest tensors first),
// chosen by VNXM_QUANT_AUTHOR_MIXED. plan_to_toml writes a plan file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnxp {

struct QTensorInfo {
  std::string name;
  int64_t rows = 0;  // output dimension; one 32-bit scale per row when quantized
  int64_t cols = 0;
};

enum class TensorRole : int {
  Norm = 0,
  Bias,
  Embedding,
  LmHead,
  RouterGate,
  RoutedExpert,
  Attention,
  DenseMlp,
  Vision,
  Other,
};

enum class SensitivityTier : int { Standard = 0, Sensitive, Critical };

struct QuantRule {
  std::string tensor;
  int32_t bits = 0;
  std::string codec;
  std::string role;
  std::string tier;
};

struct QuantPlan {
  std::vector<QuantRule> rules;  // sorted by tensor name (byte order)
  double target_bpw = 0.0;
  double effective_bpw = 0.0;
  bool fits = false;
};

const char* role_name(TensorRole role);
const char* tier_name(SensitivityTier tier);

bool ends(const std::string& s, const char* suffix);
bool has(const std::string& s, const char* needle);

TensorRole classify_role(const std::string& name);
// The N of the first "layers.N" in the name (strtol rules), -1 without one.
int layer_of(const std::string& name);
SensitivityTier sensitivity_tier(const QTensorInfo& tensor, TensorRole role, int num_layers);

// Codec name written for a bit width: "int2", "int4", "int8", else "f16".
const char* codec_for_bits(int bits);
// Whether a plan may assign this width: the widths with a codec (2, 4, 8)
// and 16 (stored as half precision).
bool plan_bits_supported(int bits);

// Average bits per weight of an assignment, counting a 32-bit scale per row
// for widths below 16. `bits` must be as long as `tensors`.
double estimate_effective_bpw(const std::vector<QTensorInfo>& tensors, const std::vector<int>& bits);

namespace qauthor {
// The plan for exactly this assignment; the sequences are parallel to
// `tensors`.
QuantPlan build_plan(const std::vector<QTensorInfo>& tensors, const std::vector<TensorRole>& roles,
                     const std::vector<SensitivityTier>& tiers, const std::vector<int>& bits,
                     double target);
}  // namespace qauthor

// Critical tensors at 16 bits, the rest at `bits`. Throws
// std::invalid_argument for a width without a codec (3, 5, 6, 7, ...).
QuantPlan author_uniform_plan(const std::vector<QTensorInfo>& tensors, int num_layers, int bits);
QuantPlan author_mixed_plan(const std::vector<QTensorInfo>& tensors, int num_layers, double target);
// The mixed planner when quant_author_mixed_enabled(), else the uniform one
// at 2, 4 or 8 bits by the target; a uniform plan keeps the requested target
// and fits when its estimate does not exceed it.
QuantPlan author_plan_select(const std::vector<QTensorInfo>& tensors, int num_layers, double target);
bool quant_author_mixed_enabled();

// The plan file's text (TOML; string values escaped as TOML basic strings).
std::string plan_to_toml(const QuantPlan& plan);

}  // namespace vnxp
