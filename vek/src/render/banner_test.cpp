/*
 * Pins the banner's output at each stage, from values read out of a brand text to the drawn
 * buffer. Calls without explicit texts use the brand and glyph files compiled into the program, so
 * editing those changes several expected strings and widths here. Parsing edge cases pass their
 * own texts instead.
 */
#include "render/banner.hpp"

#include <gtest/gtest.h>

#include "render/theme.hpp"
#include "tui/text.hpp"

namespace vek::render {
namespace {

TEST(Banner, BrandValues) {
  EXPECT_EQ(brand_val("name"), "Vek Code");
  EXPECT_EQ(brand_val("word"), "VEK");
  EXPECT_EQ(brand_val("none"), "");
  EXPECT_EQ(brand_val("name", "  name =   \"Quoted\"  # comment\nname = second\n"), "Quoted");
  EXPECT_EQ(brand_val("name", "namespace = \"x\"\nname = y\n"), "x");  // only four bytes compared
  EXPECT_EQ(brand_val("name", "name\nname = y\n"), "");                 // the first match has no "="
  EXPECT_EQ(brand_val("word", "word = \"\"\n"), "");
}

// Inputs list model, folder, home, dev flag and revision in that order. An empty model or folder
// takes its separator with it, and a revision shorter than 8 characters is shown whole.
TEST(Banner, OneLineText) {
  struct Case {
    BannerInput in;
    std::string text;
  } cases[] = {
      {{"qwen", "/home/u/proj", std::string_view("/home/u"), false, "0123456789abcdef"},
       "Vek Code \u00b7 01234567 \u00b7 qwen \u00b7 ~/proj \u00b7 /help for commands, /exit to quit"},
      {{"", "", std::nullopt, true, "abc"}, "Vek Code [DEV] \u00b7 abc \u00b7 /help for commands, /exit to quit"},
      // Text from the configuration or the folder's name never reaches the
      // terminal raw.
      {{"m\x1b[2J", "/tmp/a\nb", std::nullopt, false, "r"},
       "Vek Code \u00b7 r \u00b7 m\u241b[2J \u00b7 /tmp/a\u240ab \u00b7 /help for commands, /exit to quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(banner_text(c.in), c.text);
}

TEST(Banner, LogoRows) {
  auto rows = logo_rows();
  ASSERT_EQ(rows.size(), 5u);
  // Three letters of 6 columns, a 2-column indent and two 2-column gaps: 2 + 18 + 4 = 24.
  for (const auto& r : rows) EXPECT_EQ(tui::display_width(r), 24u) << r;
  // Padding counts characters, not bytes: five block characters take 15 bytes in UTF-8 yet still
  // gain one blank. A longer row is kept whole.
  EXPECT_EQ(pad6("█████"), "█████ ");
  EXPECT_EQ(pad6("1234567"), "1234567");
  // A letter with four rows leaves its fifth cell blank; an unknown letter
  // is blank throughout; a later block replaces an earlier one.
  std::string glyphs = "# c\n:A\nold\n:A\na1\na2\na3\na4\n:\n s\n";
  // The quotes keep the word's trailing blank, which counts as a third letter; its rows come from
  // the block headed by a bare ":".
  auto custom = logo_rows("word = \"AZ \"\n", glyphs);
  EXPECT_EQ(custom[0], "  a1      " + std::string(6, ' ') + "   s    ");
  EXPECT_EQ(custom[4], "  " + std::string(6, ' ') + "  " + std::string(6, ' ') + "  " + std::string(6, ' '));
  EXPECT_EQ(logo_rows("", glyphs), std::vector<std::string>(5, "  "));
}

TEST(Banner, HomeAbbreviationTakesWholeComponents) {
  struct Case {
    std::string folder;
    std::optional<std::string_view> home;
    std::string shown;
  } cases[] = {
      {"/Users/a/proj", "/Users/a", "~/proj"},
      {"/Users/a", "/Users/a", "~"},
      {"/Users/ab/proj", "/Users/a", "/Users/ab/proj"},
      {"/home/b", "/home/b/", "~"},
      {"/home/bob", "/home/b", "/home/bob"},
      {"/opt/x", "/Users/a", "/opt/x"},
      {"/opt/x", std::nullopt, "/opt/x"},
      {"/opt/x", "/", "/opt/x"},
      {"/opt/x", "", "/opt/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(abbreviate_home(c.folder, c.home), c.shown) << c.folder;
}

TEST(Banner, LinesAndColours) {
  BannerInput in{"claude-x", "/Users/a/proj", "/Users/a", false, "0123456789abcdef"};
  auto lines = banner_lines(in);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[5].plain(), "Vek Code · 01234567");
  EXPECT_EQ(lines[6].plain(), "claude-x");
  EXPECT_EQ(lines[7].plain(), "~/proj");
  EXPECT_EQ(lines[8].plain(), "/help for commands, /exit to quit");
  EXPECT_EQ(lines[0].spans[0].style, tui::Style{}.with_fg(tui::Color::rgb(80, 0, 0)).with(tui::kBold));
  EXPECT_EQ(lines[0].align, tui::Align::Center);

  in.dev_build = true;
  in.model = "";
  lines = banner_lines(in);
  // The empty model drops its line: 5 logo rows, title, folder and hint make 8.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5].plain(), "Vek Code [DEV] · 01234567");
  EXPECT_EQ(lines[5].spans[0].style.fg, named::kMagenta);
  EXPECT_EQ(lines[4].spans[0].style.fg, named::kCyan);

  tui::Buffer buf(tui::Rect{0, 0, 40, 3});
  draw_banner(buf, buf.area(), in);
  // Centring 24 columns in 40 leaves (40 - 24) / 2 = 8 blanks on each side. The buffer has 3 rows,
  // fewer than the banner's 8 lines.
  EXPECT_EQ(buf.rows()[0], "        " + logo_rows()[0] + "        ");
}

}  // namespace
}  // namespace vek::render
