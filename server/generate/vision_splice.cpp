/*
 * Turns a request's images into embedding rows with the positions in the prompt where they belong,
 * and exposes that data through a global pointer for the life of a guard object. Each image goes
 * through the encoder registered for the model's vision type, and the rows are joined in image
 * order. The position lookup then gets the total row count.
 */
#include "server/generate/vision_splice.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "server/array/ops.hpp"
#include "server/vision/image.hpp"
#include "server/vision/prompt_pads.hpp"
#include "server/vision/vision_encoder.hpp"
#include "server/vision/vision_spec.hpp"

namespace vnxp {

VisionForwardData vision_forward_data(const VisionPreprocessed& images, const std::vector<int32_t>& tokens,
                                      const ModelConfig& config, const WeightMap& weights) {
  if (config.vision_model_type.empty()) throw std::runtime_error("the model has no vision tower for the request's images");
  if (images.images.empty()) throw std::runtime_error("a vision request without images");
  const VisionSpec spec = effective_vision_spec(config);
  const VisionEncoderFn& encoder = VisionEncoderRegistry::instance().get(config.vision_model_type);
  const size_t pads = image_token_positions(tokens, spec.image_token_id).size();
  std::vector<mx::array> rows;
  int64_t total = 0;
  for (size_t m = 0; m < images.images.size(); ++m) {
    const mx::array& pixels = images.images[m].pixels;
    // Missing dimensions are logged as -1.
    int dims[5] = {-1, -1, -1, -1, -1};
    for (size_t d = 0; d < 5 && d < pixels.ndim(); ++d) dims[d] = pixels.shape(static_cast<int>(d));
    std::fprintf(stderr, "[varnix] vision: image %d pixels ndim=%d [%d,%d,%d,%d,%d] pads=%zu\n", static_cast<int>(m),
                 static_cast<int>(pixels.ndim()), dims[0], dims[1], dims[2], dims[3], dims[4], pads);
    const auto t0 = std::chrono::steady_clock::now();
    VisionEncoderResult out = encoder(pixels, spec, weights);
    // Arrays are computed lazily; forcing the result here makes the timing below cover the
    // encoder's real work.
    mx::eval(out.embeddings);
    std::fprintf(stderr, "[varnix] vision: encoder %d rows in %.3fs\n",
                 out.embeddings.ndim() >= 1 ? static_cast<int>(out.embeddings.shape(0)) : 0,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (out.embeddings.ndim() != 2 || out.embeddings.shape(0) < 1)
      throw std::runtime_error("the vision encoder gave no rows for image " + std::to_string(m + 1));
    // Read before the move in the next step gives the array away.
    total += out.embeddings.shape(0);
    rows.push_back(std::move(out.embeddings));
  }
  VisionForwardData data{mx::concatenate(rows, 0), {}};
  data.positions = checked_image_positions(tokens, spec.image_token_id, total);
  return data;
}

// Stores the address of the caller's optional, not a copy, so that object must outlive the slot.
// An empty optional publishes null.
VisionSlot::VisionSlot(std::optional<VisionForwardData>& data) {
  g_vision_fwd = data.has_value() ? &data : nullptr;
}

VisionSlot::~VisionSlot() { clear(); }

// Resets to null instead of restoring an earlier pointer, so slots must not be nested. Calling it
// before the destructor does is harmless.
void VisionSlot::clear() { g_vision_fwd = nullptr; }

}  // namespace vnxp
