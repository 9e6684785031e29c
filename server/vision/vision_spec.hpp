#pragma once
// Per-model vision parameters and the image-size arithmetic shared by the
// chat route (token counts), the preprocessor (resized size) and the encoder.
#include <cstdint>
#include <string>

namespace vnxp {

struct VisionSpec {
  std::string model_type = "qwen2_5_vl";
  int32_t patch_size = 14;
  int32_t spatial_merge_size = 2;
  int32_t min_pixels = 3136;        // below 1: no lower bound
  int32_t max_pixels = 12845056;    // below 1: no upper bound
  int32_t image_token_id = 151655;
  int32_t vision_start_token_id = 151652;
  int32_t vision_end_token_id = 151653;
  std::string image_pad_token = "<|image_pad|>";
  std::string vision_start_token = "<|vision_start|>";
  std::string vision_end_token = "<|vision_end|>";
};

struct VisionGrid {
  int32_t resized_width = 0;
  int32_t resized_height = 0;
  int32_t patches_w = 0;
  int32_t patches_h = 0;
  int32_t tokens_w = 0;
  int32_t tokens_h = 0;
  int32_t num_tokens = 0;
};

// Pixels one image token covers along a side: patch size x merge size.
int vision_factor(const VisionSpec& s);
// The resized size (multiples of the factor, within the spec's pixel bounds)
// and the patch and token grid of an image of width x height pixels.
// Requires patch_size >= 1 and spatial_merge_size >= 1.
VisionGrid vision_grid(const VisionSpec& s, int width, int height);
int vision_token_count(const VisionSpec& s, int width, int height);

}  // namespace vnxp
