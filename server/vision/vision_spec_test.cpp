/*
 * Pins the behaviour of the vision spec and chat content helpers: registry lookup, config
 * overrides, JSON content of various kinds, marker expansion and the search for pad ids. Each test
 * builds its own input; what they share is the process-wide registry, which they only read.
 */
#include "server/vision/vision_spec.hpp"

#include <gtest/gtest.h>

#include "server/json/json.h"
#include "server/weights/model_config.h"

namespace vnxp {
namespace {

TEST(VisionRegistry, BuiltInSpecAndUnknownTypeNamesTheRegistered) {
  const auto& reg = VisionRegistry::instance();
  ASSERT_TRUE(reg.has("qwen2_5_vl"));
  // An exact comparison: registering a second type in this test binary breaks it, and the message
  // check below as well.
  EXPECT_EQ(reg.names(), std::vector<std::string>{"qwen2_5_vl"});
  EXPECT_EQ(reg.get("qwen2_5_vl").image_token_id, 151655);
  try {
    (void)reg.get("llava");
    ADD_FAILURE() << "unknown type accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VisionRegistry: unknown vision model_type 'llava'; registered: qwen2_5_vl");
  }
}

TEST(EffectiveVisionSpec, ConfigOverridesIdsAndSizesOnlyWhenSet) {
  ModelConfig cfg;
  cfg.vision_model_type = "qwen2_5_vl";
  // A config with nothing but the type set must leave the spec's own values in place.
  VisionSpec s = effective_vision_spec(cfg);
  EXPECT_EQ(s.image_token_id, 151655);
  EXPECT_EQ(s.patch_size, 14);
  cfg.image_token_id = 9;
  cfg.vision_start_token_id = 7;
  cfg.vision_end_token_id = 8;
  cfg.patch_size = 16;
  s = effective_vision_spec(cfg);
  EXPECT_EQ(s.image_token_id, 9);
  EXPECT_EQ(s.vision_start_token_id, 7);
  EXPECT_EQ(s.vision_end_token_id, 8);
  // The merge size was not overridden and stays 2, so the factor is 16 x 2 = 32.
  EXPECT_EQ(s.spatial_merge_size, 2);
  EXPECT_EQ(vision_factor(s), 32);
  EXPECT_EQ(s.image_pad_token, "<|image_pad|>");
  // 1000 / 32 is 31.25 and 750 / 32 about 23.4, which gives 31 x 23 = 713 tokens and a resized
  // size of 992 x 736.
  const VisionGrid g = vision_grid(s, 1000, 750);
  EXPECT_EQ(g.resized_width, 992);
  EXPECT_EQ(g.resized_height, 736);
  EXPECT_EQ(g.num_tokens, 713);
}

// Skipped elements leave no part behind, so four array elements with one audio entry give 3 parts.
// A text or image element lacking its payload still counts, with an empty string. A bare object is
// not treated as a one-element array.
TEST(ParseContent, StringsArraysAndOtherKinds) {
  struct Case {
    const char* name;
    const char* json;
    std::string text;
    std::vector<std::string> urls;
    size_t parts;
  } cases[] = {
      {"string", R"("hello")", "hello", {}, 1},
      {"array", R"([{"type":"text","text":"look: "},{"type":"image_url","image_url":{"url":"data:x,AA"}},
                    {"type":"input_audio","input_audio":{}},{"type":"text","text":" ok"}])",
       "look:  ok", {"data:x,AA"}, 3},
      {"image_url as string", R"([{"type":"image_url","image_url":"data:x,AA"}])", "", {""}, 1},
      {"missing and odd members", R"([{"type":"text"},{"type":5,"text":"x"},{"text":"y"},{"type":"image_url"}])",
       "", {""}, 2},
      {"number", "42", "", {}, 0},
      {"object", R"({"type":"text","text":"x"})", "", {}, 0},
      {"null", "null", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VisionContent v = parse_content(json::parse(c.json));
    EXPECT_EQ(v.parts.size(), c.parts);
    EXPECT_EQ(v.text(), c.text);
    EXPECT_EQ(v.image_urls(), c.urls);
    // Images with an empty URL are counted too, which keeps counts and URLs in step.
    EXPECT_EQ(v.image_count(), c.urls.size());
  }
}

TEST(ExpandVisionPrompt, ImagesBecomeMarkerRuns) {
  VisionSpec s;
  VisionContent c;
  c.parts = {{ContentKind::Text, "A", {}}, {ContentKind::ImageUrl, {}, "u1"}, {ContentKind::Text, "B", {}},
             {ContentKind::ImageUrl, {}, "u2"}};
  // The third count, 5, has no image and must change nothing.
  EXPECT_EQ(expand_vision_prompt(s, c, {2, 1, 5}),
            "A<|vision_start|><|image_pad|><|image_pad|><|vision_end|>B<|vision_start|><|image_pad|><|vision_end|>");
  EXPECT_EQ(expand_vision_prompt(s, c, {0, -1}), "A<|vision_start|><|vision_end|>B<|vision_start|><|vision_end|>");
  // The inner catch checks the message and rethrows; without the rethrow, EXPECT_THROW would see
  // no exception and fail.
  EXPECT_THROW(
      {
        try {
          (void)expand_vision_prompt(s, c, {2});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "expand_vision_prompt: token_counts shorter than image_count");
          throw;
        }
      },
      std::runtime_error);
}

TEST(ImageTokenPositions, FindsEveryPad) {
  EXPECT_EQ(image_token_positions({5, 151655, 151655, 7}, 151655), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(image_token_positions({}, 151655), std::vector<int32_t>{});
  // Matches at the first and last index are the edges of the scan.
  EXPECT_EQ(image_token_positions({151655, 1, 151655}, 151655), (std::vector<int32_t>{0, 2}));
}

}  // namespace
}  // namespace vnxp
