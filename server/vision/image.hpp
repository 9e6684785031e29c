#pragma once
// Request images (data: URLs from chat messages) into the vision encoder's
// pixel array. Images are untrusted: the format is chosen by magic bytes
// among PNG, JPEG, WebP and GIF (first frame), the size is checked from the
// header before any pixel is decoded, and every decode or scaling failure is
// an ImageError, never a blank image.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/array/array.hpp"
#include "server/vision/vision_spec.hpp"

namespace vnxp {

// A request image the server refuses (the client's fault: 400).
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Caps checked against the header before decoding.
inline constexpr int32_t kMaxImageSide = 16384;
inline constexpr int64_t kMaxImagePixels = 40'000'000;

struct DecodedImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;
  // width x height x 4 bytes: premultiplied R, G, B, A, top row first.
  std::vector<uint8_t> rgba;
};

struct ProcessedImage {
  // float32 [1, 1, height, width, 3], normalised, rows top first, R G B.
  mx::array pixels{mx::array({0.0f}, mx::Shape{}, mx::float32)};
  int32_t src_width = 0;
  int32_t src_height = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The images of one chat request, ready for the encoder, in message order
// and within a message in part order; token_counts[k] is the number of
// image-pad tokens image k takes in the prompt.
struct VisionPreprocessed {
  std::vector<ProcessedImage> images;
  std::vector<int32_t> token_counts;
};

// Standard base64; characters outside the alphabet (line breaks, spaces,
// URL-safe "-" and "_") are dropped and an incomplete last group is ignored.
std::vector<uint8_t> b64_decode(std::string_view text);

// The image file in `bytes`, by its magic bytes.
DecodedImage decode_image(std::span<const uint8_t> bytes);
// A "data:[type][;base64],..." URL; any other URL is refused unfetched.
DecodedImage decode_data_uri(const std::string& uri);
// Decoded, scaled to the spec's grid, unpremultiplied and normalised with the
// CLIP mean and standard deviation.
ProcessedImage process_image(const std::string& uri, const VisionSpec& spec);

// Steps after scaling, exposed for tests: premultiplied RGBA (W x H) to the
// normalised float values (H x W x 3, channels interleaved).
std::vector<float> normalise_rgba(std::span<const uint8_t> rgba, int width, int height);

}  // namespace vnxp
