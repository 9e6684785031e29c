#pragma once
// Per-model vision parameters and the image-size arithmetic shared by the
// chat route (token counts), the preprocessor (resized size) and the encoder.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vnxp {

struct ModelConfig;
namespace json {
struct Value;
}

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
  // Side of the encoder's position table in patches (0: no limit). An image
  // whose grid would exceed it is scaled down to fit rather than refused.
  int32_t max_grid_side = 0;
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

// Vision specs by vision model type, filled before main by VisionRegistrar
// objects and only read afterwards.
class VisionRegistry {
 public:
  static VisionRegistry& instance();
  // Inserts the spec, or replaces every field of the entry of that type.
  void reg(const std::string& type, VisionSpec spec);
  bool has(const std::string& type) const;
  std::vector<std::string> names() const;  // sorted
  // Throws std::runtime_error naming the registered types.
  const VisionSpec& get(const std::string& type) const;

 private:
  std::map<std::string, VisionSpec> specs_;
};

struct VisionRegistrar {
  VisionRegistrar(const std::string& type, VisionSpec spec);
};

// The registered spec of the config's vision model type with the config's
// marker token ids (when >= 0) and patch and merge sizes (when >= 1).
VisionSpec effective_vision_spec(const ModelConfig& cfg);

enum class ContentKind : int32_t { Text = 0, ImageUrl = 1 };

struct ContentPart {
  ContentKind kind = ContentKind::Text;
  std::string text;  // Text parts
  std::string url;   // ImageUrl parts
};

// A chat message's content as its text and image parts, in order.
struct VisionContent {
  std::vector<ContentPart> parts;
  std::string text() const;  // the text parts joined, images dropped
  std::vector<std::string> image_urls() const;
  size_t image_count() const;
};

// A string content is one text part; an array gives its "text" and
// "image_url" elements (other types skipped); anything else gives no parts.
VisionContent parse_content(const json::Value& content);

// The message text with each image replaced by the start marker, that
// image's count of pad markers and the end marker. Throws when there are
// fewer counts than images.
std::string expand_vision_prompt(const VisionSpec& s, const VisionContent& c,
                                 const std::vector<int32_t>& token_counts);

// Indices of `token_id` in `ids`, ascending.
std::vector<int32_t> image_token_positions(const std::vector<int32_t>& ids, int32_t token_id);

// Pixels one image token covers along a side: patch size x merge size.
int vision_factor(const VisionSpec& s);
// The resized size (multiples of the factor, within the spec's pixel bounds)
// and the patch and token grid of an image of width x height pixels.
// Requires patch_size >= 1 and spatial_merge_size >= 1.
VisionGrid vision_grid(const VisionSpec& s, int width, int height);
int vision_token_count(const VisionSpec& s, int width, int height);

}  // namespace vnxp
