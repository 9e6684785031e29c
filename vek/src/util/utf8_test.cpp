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
  // The same bytes at every offset of a long ASCII text (runs of plain
  // bytes are checked eight at a time).
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = std::string(24, 'x').insert(at, c.in);
      EXPECT_EQ(valid(text), c.valid) << c.in << " at " << at;
    }
    EXPECT_EQ(valid(std::string(16, 'x') + c.in), c.valid) << c.in << " at the end";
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

TEST(Utf8, BoundariesAndSpaces) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, é, €
  struct Case {
    size_t n, before, after;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {3, 3, 3}, {4, 3, 6}, {5, 3, 6}, {6, 6, 6}, {9, 6, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(boundary_before(s, c.n), c.before) << c.n;
    EXPECT_EQ(boundary_after(s, c.n), c.after) << c.n;
  }
  const std::pair<std::string, size_t> spaces[] = {
      {" ", 1}, {"\t", 1}, {"\xC2\xA0", 2}, {"\xC2\x85", 2}, {"\xE3\x80\x80", 3}, {"\xE2\x80\xAF", 3},
      {"\xE2\x80\x8B", 0}, {"x", 0}, {"\xC3\xA9", 0}, {"", 0}};
  for (const auto& [text, len] : spaces) EXPECT_EQ(space_at(text, 0), len) << text;
}

// A character is a byte that does not continue a sequence with the bytes
// continuing it: count and first agree on valid and invalid texts alike.
TEST(Utf8, CountAndFirstCharacters) {
  struct Case {
    std::string text;
    size_t count;
    size_t n;
    std::string first;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"a\xC3\xA9\xE2\x82\xAC", 3, 2, "a\xC3\xA9"},         // a, é, €
      {"a\xC3\xA9\xE2\x82\xAC", 3, 9, "a\xC3\xA9\xE2\x82\xAC"},
      {"\xE2\x82", 1, 1, "\xE2\x82"},                         // a cut sequence is one
      {"\xFFx\x80y", 3, 2, "\xFFx\x80"},                       // a stray continuation joins its lead
      {"\x80\x80" "ab", 2, 1, "\x80\x80" "a"},                  // leading ones count as nothing
      {"\x80\x80", 0, 1, "\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count(c.text), c.count) << c.text;
    EXPECT_EQ(first(c.text, c.n), c.first) << c.text << " " << c.n;
    EXPECT_EQ(count(first(c.text, c.n)), std::min(c.n, c.count)) << c.text;
  }
}

TEST(Utf8, EncodesCodePoints) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},           {0xE9, "\xc3\xa9"},         {0x65E5, "\xe6\x97\xa5"},
      {0x1F600, "\xf0\x9f\x98\x80"}, {0xD800, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& [cp, want] : cases) EXPECT_EQ(encode(cp), want) << static_cast<uint32_t>(cp);
}

}  // namespace
}  // namespace vek::util::utf8
