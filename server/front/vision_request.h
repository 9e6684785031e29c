// A chat request's images for a model with a vision tower: every image_url
// part decoded and scaled for the encoder, and each image marker that the
// chat template wrote grown into that image's run of pad tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/front/chat_request.h"
#include "server/vision/image.hpp"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {

// The Retry-After a request gets when its images found the decoding budget
// held past their wait: about what decoding one maximal image takes.
inline constexpr int kImageBusyRetrySeconds = 2;

// Bounds on one request's images, checked as they are read.
struct VisionLimits {
  int32_t max_images = 16;
  // Decoded pixels of all images together (each image also obeys the
  // decoder's own cap).
  int64_t max_source_pixels = 80'000'000;
  // Pixels handed to the encoder, all images together: their float arrays
  // stay in memory until the request has run.
  int64_t max_encoder_pixels = 16'000'000;
  // How long an image waits for the process-wide decoding budget while
  // other requests' images hold it.
  std::chrono::milliseconds budget_wait = kDecodeBudgetWait;
};

// Reads the image parts of `req.messages` in message and part order. With
// none, returns null and leaves the request alone. Otherwise the images are
// preprocessed with the model's vision spec (its grid capped at the encoder's
// position table), `req.gen.prompt` and `req.prompt_untrusted` get the grown
// pad runs, and the images are returned (also set as `req.gen.vision`).
// Client faults throw BadRequest naming the image and the cause: a model
// without a vision tower, too many images or pixels, a URL that is not a
// data: URL (never fetched), or bytes that are not a readable image. An
// image that cannot have its share of the decoding budget within
// `limits.budget_wait` throws ServerBusy naming the image. A chat
// template that did not place one marker per image throws
// std::runtime_error.
// `before_decoding`, when set, is called once every header has been read
// and before any image is decoded, with the number of images, the pad
// tokens they will take in the prompt and the bytes their scaled and
// normalised pixels will hold until the request has run; it throws to
// refuse the request.
using VisionCheck = std::function<void(int64_t images, int64_t image_tokens, uint64_t pixel_bytes)>;
std::shared_ptr<const VisionPreprocessed> prepare_vision(ChatRequest& req, const ModelConfig& config,
                                                         const WeightMap& weights, const VisionLimits& limits = {},
                                                         const VisionCheck& before_decoding = {});

// The bytes images of `pixels` encoder pixels hold once scaled and
// normalised, until the request has run: their float arrays (the decoded
// and scaled bitmaps are held one image at a time, under the decoding
// budget).
inline uint64_t scaled_image_bytes(int64_t pixels) { return static_cast<uint64_t>(pixels) * 3 * sizeof(float); }

}  // namespace vnxp
