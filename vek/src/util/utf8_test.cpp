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

TEST(Utf8, LowerTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"MiXeD 123", "mixed 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},        // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                          // İ: two code points
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},         // ΣΟ
      {"A\xff" "B", "a\xff" "b"},                          // invalid bytes pass through
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lower(in), want) << in;
}

}  // namespace
}  // namespace vek::util::utf8
