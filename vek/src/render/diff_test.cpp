/*
 * Pins header parsing, hunk selection, change counting, line splitting and the rendered look of a
 * diff. Most inputs are small hand-written diffs whose gutter numbers can be traced by hand from
 * the hunk header. Rendered lines are checked both as plain text and span by span, in the order
 * gutter, sign, text, so adding or reordering spans breaks the style checks.
 */
#include "render/diff.hpp"

#include <gtest/gtest.h>

#include "render/theme.hpp"

namespace vek::render {
namespace {

using Pair = std::optional<std::pair<uint64_t, uint64_t>>;

// The closing "@@" is optional and repeated signs are tolerated, but a missing second range, a
// non-number, a number too large for 64 bits or a leading blank yields nothing.
TEST(Diff, HunkHeaders) {
  struct Case {
    std::string line;
    Pair want;
  } cases[] = {
      {"@@ -10,7 +12,8 @@ int main()", std::pair<uint64_t, uint64_t>{10, 12}},
      {"@@ -1 +1 @@", std::pair<uint64_t, uint64_t>{1, 1}},
      {"@@ -5 +7", std::pair<uint64_t, uint64_t>{5, 7}},
      {"@@ --3,1 ++4,2 @@", std::pair<uint64_t, uint64_t>{3, 4}},
      {"@@@", std::nullopt},
      {"@@ -x,1 +1 @@", std::nullopt},
      {"@@ -1,2 @@", std::nullopt},
      {"@@", std::nullopt},
      {"@@ -99999999999999999999 +1 @@", std::nullopt},
      {" @@ -1 +1 @@", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hunk_header(c.line), c.want) << c.line;
}

TEST(Diff, ZoneAndStatusLine) {
  std::vector<std::string_view> lines{"x", "@@ -1 +1 @@", "-a", "@@ -5 +5 @@", "+b", "@@ -9 +9 @@", " c"};
  DiffZone z = parse_diff_zone(lines);
  ASSERT_EQ(z.hunks.size(), 3u);
  // The first header sits at index 1 and the next at 3, which is where this hunk ends.
  EXPECT_EQ(z.hunks[0], (Hunk{1, 3, 1, 1, HunkMark::Pending}));
  EXPECT_EQ(z.hunks[2].end, 7u);
  z.select_next();
  // Going forward and back returns to the first hunk, so the accept mark lands on number 1.
  z.select_previous();
  z.mark_selected(HunkMark::Accepted);
  z.select_next();
  EXPECT_EQ(z.status_line(), "hunks:  1✓ ▶2·  3·");
  z.select_next();
  z.select_next();  // stops at the last
  z.mark_selected(HunkMark::Rejected);
  EXPECT_EQ(z.status_line(), "hunks:  1✓  2· ▶3✗");
  EXPECT_EQ(DiffZone{}.status_line(), "");
  EXPECT_TRUE(parse_diff_zone({"no", "hunks"}).hunks.empty());
}

TEST(Diff, DiffLikeLines) {
  struct Case {
    std::string_view line;
    bool like;
  } cases[] = {{"+", true},     {"-", true},     {"@@", true},  {"+x", true},  {"- item", true}, {"++", true},
               {"+++ b/f", false}, {"--- a/f", false}, {"", false}, {"x", false}, {" +", false}};
  for (const auto& c : cases) EXPECT_EQ(is_diff_like(c.line), c.like) << c.line;
}

TEST(Diff, MeasureAndSummary) {
  struct Case {
    std::vector<std::string_view> lines;
    uint64_t largest;
    size_t added, removed;
    std::string summary;
  } cases[] = {
      {{"--- a", "+++ b", "@@ -1 +1 @@", "-a", "+b"}, 1, 1, 1, "  └ Added 1 line, removed 1 line"},
      {{"@@ -8,2 +8,3 @@", " a", "+b", " c"}, 10, 1, 0, "  └ Added 1 line"},
      {{"-x", "-y", "\\ No newline at end of file"}, 2, 0, 2, "  └ Removed 2 lines"},
      {{"plain"}, 1, 0, 0, "  └ No changes"},
      {{"--"}, 1, 0, 1, "  └ Removed 1 line"},
  };
  for (const auto& c : cases) {
    DiffMeasure m = measure_diff(c.lines);
    EXPECT_EQ(m.largest, c.largest) << c.summary;
    EXPECT_EQ(m.added, c.added) << c.summary;
    EXPECT_EQ(m.removed, c.removed) << c.summary;
    tui::Line s = diff_summary(m.added, m.removed);
    EXPECT_EQ(s.plain(), c.summary);
    EXPECT_EQ(s.spans[0].style, tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim));
  }
}

TEST(Diff, BodyGutterSignsAndStyles) {
  std::vector<std::string_view> lines{"--- a/f", "+++ b/f", "@@ -8,3 +8,3 @@", " ctx", "-old", "+new", "", "+"};
  auto out = render_diff(lines);
  // Three of the 8 lines are headers and are hidden; the other 5 follow the summary.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].plain(), "  └ Added 2 lines, removed 1 line");
  EXPECT_EQ(out[1].plain(), " 8  ctx");
  EXPECT_EQ(out[2].plain(), " 9 -old");
  EXPECT_EQ(out[3].plain(), " 9 +new");
  // The empty line is context: it takes new number 10 and moves the following "+" to 11. Those
  // two-digit numbers are why 8 and 9 are padded.
  EXPECT_EQ(out[4].plain(), "10  ");
  EXPECT_EQ(out[5].plain(), "11 +");
  EXPECT_EQ(out[1].spans[0].style, tui::Style{}.with(tui::kDim));
  EXPECT_EQ(out[2].spans[1].style.fg, named::kRed);
  EXPECT_EQ(out[2].spans[2].style.bg, tui::Color::rgb(255, 235, 233));
  EXPECT_EQ(out[3].spans[0].style.bg, tui::Color::rgb(172, 238, 187));
  EXPECT_EQ(out[3].spans[1].style.fg, named::kGreen);
  // Changed text sets a background but no foreground of its own.
  EXPECT_FALSE(out[3].spans[2].style.fg.has_value());
}

TEST(Diff, ContextLineWithoutLeadingBlankKeepsItsFirstCharacter) {
  auto out = diff_body({"@@ -1 +1 @@", "xyz"}, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].plain(), "1  xyz");
}

TEST(Diff, EscapesInDiffTextAreMadeVisible) {
  // The last literal is split because "\x9b1" would be read as one longer hex escape. The tab is
  // below 0x20, so it may not come through raw either.
  for (const auto& line : render_diff({"@@ -1 +1 @@", "-\x1b[2J", "+\x1b]52;c;AA\x07", " \x9b" "1m\t"}))
    for (const auto& span : line.spans)
      for (unsigned char c : span.text) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line.plain();
}

TEST(Diff, SplitOutputLines) {
  EXPECT_EQ(split_output_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_output_lines("").empty());
  // Each "\n" ends one line, so two of them give two empty lines and not three.
  EXPECT_EQ(split_output_lines("\n\n"), (std::vector<std::string_view>{"", ""}));
}

}  // namespace
}  // namespace vek::render
