#include "server/front/vision_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/vision/image.hpp"

namespace vnxp {
namespace {

// A 4 x 2 red PNG; at the built-in grid it is raised to 56 x 56, 4 tokens.
const std::string kRed =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAYAAAB/qH1jAAAAEklEQVR42mP4z8DwHxkzoAsAAA8hD/H+RRRjAAAAAElFTkSuQmCC";
// 69 bytes whose header claims 8000 x 5000 pixels (40 megapixels); the
// pixel data holds a few bytes, so decoding it fails as corrupt.
const std::string kClaims40Mpx =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAH0AAABOICAYAAAA86ltZAAAADElEQVR4nGNgoAwAAABAAAG3NHzvAAAAAElFTkSuQmCC";
const std::string kPad = "<|image_pad|>";
const std::string kMarker = "<|vision_start|>" + kPad + "<|vision_end|>";

json::Value image_part(const std::string& url) {
  return json::parse(R"({"type":"image_url","image_url":{"url":")" + url + R"("}})");
}

json::Value text_part(const std::string& text) {
  json::Value p = json::Value::make_object();
  p.set("type", "text");
  p.set("text", text);
  return p;
}

json::Value message(std::vector<json::Value> parts) {
  json::Value content = json::Value::make_array();
  for (json::Value& p : parts) content.push(std::move(p));
  json::Value m = json::Value::make_object();
  m.set("role", "user");
  m.set("content", std::move(content));
  return m;
}

// A request as the renderer leaves it: `prompt` written around the
// request's `typed` text, which is the one untrusted range.
ChatRequest request(std::vector<json::Value> messages, const std::string& before, const std::string& typed,
                    const std::string& after) {
  ChatRequest r;
  r.messages = json::Value::make_array();
  for (json::Value& m : messages) r.messages.push(std::move(m));
  r.gen.prompt = before + typed + after;
  r.prompt_untrusted = {{before.size(), before.size() + typed.size()}};
  return r;
}

ModelConfig vision_model() {
  ModelConfig c;
  c.vision_model_type = "qwen2_5_vl";
  return c;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PrepareVision, TemplateMarkersGrowAndTypedMarkersStayText) {
  // The user typed a marker of their own; only the template's grows.
  ChatRequest r = request({message({text_part("see " + kPad), image_part(kRed), image_part(kRed)})}, "<u>",
                          "see " + kPad, kMarker + kMarker + "<a>");
  const WeightMap none;
  auto images = prepare_vision(r, vision_model(), none);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(r.gen.vision, images);
  EXPECT_EQ(images->images.size(), 2u);
  EXPECT_EQ(images->token_counts, (std::vector<int32_t>{4, 4}));
  const std::string run = "<|vision_start|>" + repeat(kPad, 4) + "<|vision_end|>";
  EXPECT_EQ(r.gen.prompt, "<u>see " + kPad + run + run + "<a>");
  ASSERT_EQ(r.prompt_untrusted.size(), 1u);
  EXPECT_EQ(r.prompt_untrusted[0].begin, 3u);
  EXPECT_EQ(r.prompt_untrusted[0].end, 3u + 4 + kPad.size());
  EXPECT_EQ(images->images[0].width, 56);
  EXPECT_EQ(images->images[0].src_width, 4);
}

TEST(PrepareVision, WithoutImagesNothingChanges) {
  for (const ModelConfig& config : {ModelConfig{}, vision_model()}) {
    ChatRequest r = request({message({text_part("hi")})}, "<u>", "hi", "<a>");
    EXPECT_EQ(prepare_vision(r, config, {}), nullptr);
    EXPECT_EQ(r.gen.prompt, "<u>hi<a>");
    EXPECT_EQ(r.gen.vision, nullptr);
  }
}

TEST(PrepareVision, ClientFaultsAreBadRequestsNamingTheImage) {
  struct Case {
    const char* name;
    ModelConfig config;
    std::vector<std::string> urls;
    VisionLimits limits;
    const char* message;
  } cases[] = {
      {"text-only model", ModelConfig{}, {kRed}, {}, "the loaded model has no vision tower, so it cannot read the image in message 2"},
      {"remote url", vision_model(), {kRed, "https://example.com/cat.png"}, {},
       "image 2 (message 2): not a data: URL (remote images are not fetched)"},
      {"not an image", vision_model(), {"data:image/png;base64,aGVsbG8gd29ybGQ="}, {},
       "image 1 (message 2): not an image (no PNG, JPEG, WebP or GIF signature)"},
      {"cut short", vision_model(), {kRed.substr(0, 60)}, {}, "image 1 (message 2): truncated or corrupt PNG image"},
      // Refused before any image is decoded: the broken one would say so.
      {"too many images", vision_model(), {"data:,x", kRed, kRed}, {.max_images = 2},
       "the request holds 3 images; at most 2 are read"},
      {"too many pixels", vision_model(), {kRed, kRed}, {.max_source_pixels = 12},
       "image 2 (message 2): the request's images are too large together (at most 12 pixels)"},
      {"too many encoder pixels", vision_model(), {kRed, kRed}, {.max_encoder_pixels = 4000},
       "image 2 (message 2): the request's images are too large together (at most 4000 pixels)"},
      // The totals come from the headers before anything is decoded: the
      // third image's header is the one too many, though the second would
      // fail to decode.
      {"too many pixels by the headers", vision_model(), {kRed, kClaims40Mpx, kClaims40Mpx},
       {.max_encoder_pixels = 1'000'000'000},
       "image 3 (message 2): the request's images are too large together (at most 80000000 pixels)"},
      {"a bad header before any decode", vision_model(), {kClaims40Mpx, kRed.substr(0, 60)}, {},
       "image 2 (message 2): truncated or corrupt PNG image"},
      {"a header within the totals still decodes", vision_model(), {kRed, kClaims40Mpx},
       {.max_encoder_pixels = 1'000'000'000}, "image 2 (message 2): truncated or corrupt PNG image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::Value> parts;
    std::string after;
    for (const std::string& url : c.urls) {
      parts.push_back(image_part(url));
      after += kMarker;
    }
    json::Value first = json::Value::make_object();
    first.set("role", "system");
    first.set("content", "be brief");
    ChatRequest r = request({first, message(std::move(parts))}, "<u>", "", after);
    try {
      prepare_vision(r, c.config, {}, c.limits);
      ADD_FAILURE() << "accepted";
    } catch (const BadRequest& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.param, "messages");
    }
    EXPECT_EQ(r.gen.vision, nullptr);
  }
}

TEST(PrepareVision, ImagesThatFindTheDecodingBudgetHeldAreToldToComeBack) {
  ChatRequest r = request({message({image_part(kRed)})}, "<u>", "", kMarker);
  const ChatRequest before = r;
  VisionLimits limits;
  limits.budget_wait = std::chrono::milliseconds(0);
  {
    // Another request's maximal image holds the whole budget.
    const PixelBudget::Lease held =
        decode_pixel_budget().reserve(decode_pixel_budget().capacity(), std::chrono::milliseconds(0));
    try {
      prepare_vision(r, vision_model(), {}, limits);
      ADD_FAILURE() << "accepted";
    } catch (const ServerBusy& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("image 1 (message 1): ")) << e.what();
      EXPECT_EQ(e.retry_after_seconds, kImageBusyRetrySeconds);
    }
    EXPECT_EQ(r.gen.vision, nullptr);
    EXPECT_EQ(r.gen.prompt, before.gen.prompt);
  }
  // Once the budget is free the same request is read.
  EXPECT_NE(prepare_vision(r, vision_model(), {}, limits), nullptr);
  EXPECT_EQ(decode_pixel_budget().in_use(), 0);
}

// The request's pad tokens and the memory its scaled images will hold are
// known from the headers, before any image is decoded: a request refused
// then never decodes a pixel (the corrupt image below would fail if it
// were decoded).
TEST(PrepareVision, TokensAndPixelBytesAreToldBeforeDecoding) {
  struct Told {
    int64_t images = -1, tokens = -1;
    uint64_t bytes = 0;
  };
  struct Case {
    std::vector<std::string> urls;
    int64_t tokens;
    uint64_t bytes;
  };
  const uint64_t red_bytes = scaled_image_bytes(56 * 56);
  const std::vector<Case> cases = {
      {{kRed}, 4, red_bytes},
      {{kRed, kRed}, 8, 2 * red_bytes},
      {{kRed, kRed, kRed}, 12, 3 * red_bytes},
  };
  for (const Case& c : cases) {
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.urls.size() << " images, refused " << refuse);
      std::vector<json::Value> parts;
      std::string markers;
      for (const std::string& url : c.urls) {
        parts.push_back(image_part(url));
        markers += kMarker;
      }
      // The refused request also holds an image that cannot be decoded.
      if (refuse) {
        parts.push_back(image_part(kClaims40Mpx));
        markers += kMarker;
      }
      ChatRequest r = request({message(std::move(parts))}, "<u>", "", markers);
      Told told;
      const VisionCheck check = [&](int64_t images, int64_t tokens, uint64_t bytes) {
        told = {images, tokens, bytes};
        if (refuse) throw BadRequest("refused before decoding", "messages");
      };
      try {
        const auto images = prepare_vision(r, vision_model(), {}, {}, check);
        EXPECT_FALSE(refuse);
        ASSERT_NE(images, nullptr);
        int64_t counted = 0;
        for (int32_t n : images->token_counts) counted += n;
        EXPECT_EQ(counted, told.tokens);
      } catch (const BadRequest& e) {
        EXPECT_TRUE(refuse);
        EXPECT_EQ(std::string(e.what()), "refused before decoding");
      }
      EXPECT_EQ(told.images, static_cast<int64_t>(c.urls.size()) + (refuse ? 1 : 0));
      if (!refuse) {
        EXPECT_EQ(told.tokens, c.tokens);
        EXPECT_EQ(told.bytes, c.bytes);
      }
    }
  }
}

TEST(PrepareVision, ATemplateWithoutOneMarkerPerImageIsAnError) {
  // The template dropped the image: answering without it would mislead.
  ChatRequest r = request({message({image_part(kRed)})}, "<u>", "", "<a>");
  EXPECT_THROW(prepare_vision(r, vision_model(), {}), std::runtime_error);
  EXPECT_EQ(r.gen.vision, nullptr);
}

}  // namespace
}  // namespace vnxp
