/*
 * Turns the images of a chat request into encoder input and fits the prompt to them. Two passes
 * run over the same list of images: the first reads only headers and adds up pixels and tokens,
 * the second decodes and scales, adding up again from the decoded sizes. The caller's check sits
 * between them, the last point where a refusal costs no decoding. The request is written to only
 * at the very end, so a throw on the way leaves its prompt, ranges and vision data as they were.
 */
#include "server/front/vision_request.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/vision/image.hpp"
#include "server/vision/prompt_pads.hpp"
#include "server/vision/vision_encoder.hpp"
#include "server/vision/vision_spec.hpp"

namespace vnxp {
namespace {

struct ImagePart {
  std::string url;
  size_t message = 0;  // 1-based, as the client counts them in an error
};

// Content that is a plain string holds no image parts and is skipped, but its message still
// counts: an image after a system message is reported in message 2.
std::vector<ImagePart> image_parts(const json::Value& messages) {
  std::vector<ImagePart> out;
  if (messages.kind != json::Kind::Array) return out;
  for (size_t m = 0; m < messages.array.size(); ++m) {
    const json::Value& content = messages.array[m]["content"];
    if (content.kind != json::Kind::Array) continue;
    for (std::string& url : parse_content(content).image_urls()) out.push_back({std::move(url), m + 1});
  }
  return out;
}

}  // namespace

std::shared_ptr<const VisionPreprocessed> prepare_vision(ChatRequest& req, const ModelConfig& config,
                                                         const WeightMap& weights, const VisionLimits& limits,
                                                         const VisionCheck& before_decoding) {
  const std::vector<ImagePart> parts = image_parts(req.messages);
  if (parts.empty()) return nullptr;
  // Comes after the check for no images, so that text requests still work on a model without
  // vision.
  if (config.vision_model_type.empty())
    throw BadRequest("the loaded model has no vision tower, so it cannot read the image in message " +
                         std::to_string(parts.front().message),
                     "messages");
  VisionSpec spec = effective_vision_spec(config);
  if (spec.image_token_id < 0)
    throw BadRequest("the loaded model has no image token, so it cannot read the image in message " +
                         std::to_string(parts.front().message),
                     "messages");
  // Not a BadRequest, unlike the checks around it: the client cannot mend a model type that the
  // server has no encoder for.
  if (!VisionEncoderRegistry::instance().has(config.vision_model_type))
    throw std::runtime_error("no vision encoder is registered for model type '" + config.vision_model_type + "'");
  // Must be set before the first vision_grid call, so that the header totals and the decoding
  // below use the same grid limit.
  spec.max_grid_side = qwen35_vit::position_table_side(weights);
  if (parts.size() > static_cast<size_t>(limits.max_images))
    throw BadRequest(fmt::format("the request holds {} images; at most {} are read", parts.size(), limits.max_images),
                     "messages");

  // The request's totals come from the headers first, so images that are
  // too large together are refused before any of them is decoded.
  int64_t source_pixels = 0, encoder_pixels = 0, image_tokens = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string which = fmt::format("image {} (message {})", k + 1, parts[k].message);
    ImageHeader header;
    try {
      header = data_uri_header(parts[k].url);
    } catch (const ImageError& e) {
      throw BadRequest(which + ": " + e.what(), "messages");
    }
    const VisionGrid grid = vision_grid(spec, header.width, header.height);
    // Widened before multiplying, since a header may claim sides whose product does not fit in 32
    // bits.
    source_pixels += int64_t{header.width} * header.height;
    encoder_pixels += int64_t{grid.resized_width} * grid.resized_height;
    image_tokens += vision_token_count(spec, header.width, header.height);
    // The totals run across images, so the error names the image that crossed the limit. With a
    // limit of 12 source pixels and two 4 x 2 images, the sums are 8 and 16, and image 2 is named.
    // If both limits are passed, the source limit is the one quoted.
    if (source_pixels > limits.max_source_pixels || encoder_pixels > limits.max_encoder_pixels)
      throw BadRequest(fmt::format("{}: the request's images are too large together (at most {} pixels)", which,
                                   source_pixels > limits.max_source_pixels ? limits.max_source_pixels
                                                                            : limits.max_encoder_pixels),
                       "messages");
  }
  if (before_decoding) before_decoding(static_cast<int64_t>(parts.size()), image_tokens, scaled_image_bytes(encoder_pixels));

  const auto t0 = std::chrono::steady_clock::now();
  auto out = std::make_shared<VisionPreprocessed>();
  // Starts again from zero because the loop below adds the sizes of the decoded images; keeping
  // the header sums would count each image twice.
  source_pixels = 0;
  encoder_pixels = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string which = fmt::format("image {} (message {})", k + 1, parts[k].message);
    ProcessedImage image;
    try {
      // The wait applies to each image in turn, so a request with several images may wait longer
      // than budget_wait in total.
      image = process_image(parts[k].url, spec, limits.budget_wait);
    } catch (const ImageError& e) {
      throw BadRequest(which + ": " + e.what(), "messages");
    } catch (const ImageBusy& e) {
      throw ServerBusy(which + ": " + e.what(), kImageBusyRetrySeconds);
    }
    source_pixels += int64_t{image.src_width} * image.src_height;
    encoder_pixels += int64_t{image.width} * image.height;
    if (source_pixels > limits.max_source_pixels || encoder_pixels > limits.max_encoder_pixels)
      throw BadRequest(fmt::format("{}: the request's images are too large together (at most {} pixels)", which,
                                   source_pixels > limits.max_source_pixels ? limits.max_source_pixels
                                                                            : limits.max_encoder_pixels),
                       "messages");
    // Reads the image before the next line moves it away. Counts and images are pushed in step, so
    // the same index belongs to the same image.
    out->token_counts.push_back(vision_token_count(spec, image.src_width, image.src_height));
    out->images.push_back(std::move(image));
  }
  std::fprintf(stderr, "[varnix] vision: %zu image(s) decoded and scaled in %.3fs\n", out->images.size(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // The untrusted ranges go in so that a marker typed by the user stays text. Growing the pads
  // shifts later offsets, so the prompt and its ranges must be replaced together.
  ExpandedPrompt grown = expand_image_pads(req.gen.prompt, req.prompt_untrusted, spec, out->token_counts);
  req.gen.prompt = std::move(grown.prompt);
  req.prompt_untrusted = std::move(grown.untrusted);
  req.gen.vision = out;
  return out;
}

}  // namespace vnxp
