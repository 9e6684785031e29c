#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vek::util::utf8 {
namespace {

TEST(Utf8, ValidAndLossyTable) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xff" "b", false, "a" + R + "b"},
      {"\xE2\x82", false, R},                     // cut sequence: one replacement
      {"\xED\xA0\x80", false, R + R + R},         // surrogate: each byte
      {"\xC0\xAF", false, R + R},                 // overlong
      {"\xF4\x90\x80\x80", false, R + R + R + R}, // above U+10FFFF
      {"\xE2\x82\x41", false, R + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace vek::util::utf8
