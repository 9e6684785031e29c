/*
 * Checks marker expansion and the position count on small hand-built inputs. The expansion test
 * puts one typed marker beside two template markers, so a wrong choice of marker shows in the
 * text, and a wrong shift shows when the returned ranges are cut out again.
 */
#include "server/vision/prompt_pads.hpp"

#include <gtest/gtest.h>

namespace vnxp {
namespace {

TEST(ExpandImagePads, OnlyTemplateMarkersGrowAndRangesFollow) {
  const VisionSpec s;
  const std::string P = "<|image_pad|>";
  // "<user>" + typed marker (request text) + template marker + "x" (request text) + template marker.
  const std::string typed = "see " + P;
  const std::string prompt = "<user>" + typed + "<|vision_start|>" + P + "<|vision_end|>x<|vision_start|>" + P +
                             "<|vision_end|>";
  // The range covers bytes 6 to 23: "see " plus the 13-byte marker.
  const size_t t0 = 6, t1 = t0 + typed.size();
  // Byte 66, between the two template markers, so only the first one's growth may move it: to 92
  // with count 3, not at all with count 1.
  const size_t x0 = prompt.find("x<|vision_start|>"), x1 = x0 + 1;
  struct Case {
    const char* name;
    std::vector<int32_t> counts;
    std::string expect;
  } cases[] = {
      {"three and one", {3, 1},
       "<user>" + typed + "<|vision_start|>" + P + P + P + "<|vision_end|>x<|vision_start|>" + P + "<|vision_end|>"},
      {"one and zero", {1, 0}, "<user>" + typed + "<|vision_start|>" + P + "<|vision_end|>x<|vision_start|><|vision_end|>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpandedPrompt e = expand_image_pads(prompt, {{t0, t1}, {x0, x1}}, s, c.counts);
    EXPECT_EQ(e.prompt, c.expect);
    ASSERT_EQ(e.untrusted.size(), 2u);
    EXPECT_EQ(e.prompt.substr(e.untrusted[0].begin, e.untrusted[0].end - e.untrusted[0].begin), typed);
    EXPECT_EQ(e.prompt.substr(e.untrusted[1].begin, e.untrusted[1].end - e.untrusted[1].begin), "x");
  }
  // A user's typed marker is not an image: two template markers, three counts.
  EXPECT_THROW((void)expand_image_pads(prompt, {{t0, t1}, {x0, x1}}, s, {1, 1, 1}), std::runtime_error);
  // Too few counts throws inside the loop at the second marker, while too many throws only after
  // the loop.
  EXPECT_THROW((void)expand_image_pads(prompt, {{t0, t1}, {x0, x1}}, s, {1}), std::runtime_error);
  // Without the request's ranges the typed marker would have counted.
  EXPECT_NO_THROW((void)expand_image_pads(prompt, {}, s, {1, 1, 1}));
}

TEST(CheckedImagePositions, MustNumberTheEncoderRows) {
  // Id 9 stands at indexes 1, 2 and 4, matching three rows; the next two cases have one position
  // too few and one too many.
  EXPECT_EQ(checked_image_positions({5, 9, 9, 7, 9}, 9, 3), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_THROW((void)checked_image_positions({5, 9, 9, 7}, 9, 3), std::runtime_error);
  EXPECT_THROW((void)checked_image_positions({5, 9, 9, 7, 9, 9}, 9, 3), std::runtime_error);
}

}  // namespace
}  // namespace vnxp
