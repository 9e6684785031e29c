// The vision step of serial generation: the encoder rows of a request's
// images and the prompt positions they replace, handed to the next prefill
// through the architecture registry's vision slot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "server/arch/registry.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

struct VisionPreprocessed;

// Runs the config's vision encoder on every image in order and pairs the
// rows, concatenated, with the image-pad positions of `tokens` (the ids the
// prefill embeds). Throws when the model names no vision type, when an
// encoder gives no two-dimensional rows, or when the pad positions do not
// number the rows: an answer that silently ignored the images would look
// like an answer about them.
VisionForwardData vision_forward_data(const VisionPreprocessed& images, const std::vector<int32_t>& tokens,
                                      const ModelConfig& config, const WeightMap& weights);

// Points this thread's vision slot at `data` (when it holds a value) until
// clear() or destruction, so that no later forward sees the images.
class VisionSlot {
 public:
  explicit VisionSlot(std::optional<VisionForwardData>& data);
  ~VisionSlot();
  VisionSlot(const VisionSlot&) = delete;
  VisionSlot& operator=(const VisionSlot&) = delete;
  void clear();
};

}  // namespace vnxp
