#pragma once
// The vision tower of the hybrid family: one preprocessed image's pixels into
// one embedding row per merged image token, reached through a registry keyed
// by the config's vision model type.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/array/array.hpp"
#include "server/vision/vision_spec.hpp"
#include "server/weights/weights.h"

namespace vnxp {

struct VisionEncoderResult {
  mx::array embeddings{mx::array({0.0f}, mx::Shape{}, mx::float32)};  // [num_tokens, out]
  int32_t num_tokens = 0;
};

using VisionEncoderFn = std::function<VisionEncoderResult(const mx::array&, const VisionSpec&, const WeightMap&)>;

class VisionEncoderRegistry {
 public:
  static VisionEncoderRegistry& instance();
  void reg(const std::string& type, VisionEncoderFn fn);
  bool has(const std::string& type) const;
  std::vector<std::string> names() const;
  // Throws std::runtime_error naming the registered types.
  const VisionEncoderFn& get(const std::string& type) const;

 private:
  std::map<std::string, VisionEncoderFn> fns_;
};

namespace qwen35_vit {
// pixels [1, 1, H, W, C] (float32, normalised). Every size comes from the
// weights and the pixels; the spec is not read.
VisionEncoderResult forward(const mx::array& pixels, const VisionSpec& spec, const WeightMap& weights);
const mx::array& W(const WeightMap& weights, const std::string& name);
mx::array gelu_tanh(const mx::array& x);
// Side of the learned position table in patches (0 without one), so images
// can be scaled to a grid the table covers.
int position_table_side(const WeightMap& weights);
}  // namespace qwen35_vit

}  // namespace vnxp
