// The presentation as the user sees it: widgets and transcript rows drawn
// into a buffer, flushed by the terminal writer and read back from a
// terminal emulator (libvterm).
#include <gtest/gtest.h>

#include "render/banner.hpp"
#include "render/theme.hpp"
#include "render/transcript.hpp"
#include "render/widgets.hpp"
#include "tui/terminal.hpp"
#include "tui/vterm_screen.hpp"

namespace vek::render {
namespace {

using tui::testing::VtermScreen;

// Draws with `fn` into a screen of the given size and returns the emulator
// after the writer's bytes went through it.
template <class F>
std::unique_ptr<VtermScreen> show(int cols, int rows, F&& fn) {
  auto screen = std::make_unique<VtermScreen>(cols, rows);
  tui::FrameWriter writer(tui::Size{uint16_t(cols), uint16_t(rows)}, true);
  std::string bytes;
  // `fn` runs inside this call, so callers may capture locals by reference. The cells can be
  // checked only once the bytes have been fed to the emulator.
  writer.draw([&](tui::Frame& f) { fn(f); }, bytes);
  screen->feed(bytes);
  return screen;
}

void draw_rows(tui::Frame& f, const std::vector<tui::Line>& rows) {
  for (size_t i = 0; i < rows.size() && i < f.area().height; ++i)
    f.buffer().set_line(0, static_cast<uint16_t>(i), rows[i], f.area().width);
}

std::unique_ptr<VtermScreen> show_transcript(const HistoryState& h, int cols, int rows) {
  auto tail = transcript_tail(h.cells, false, size_t(cols), size_t(rows));
  return show(cols, rows, [&](tui::Frame& f) { draw_rows(f, tail.rows); });
}

TEST(Screen, MarkdownAnswer) {
  HistoryState h;
  h.add_model_delta(
      "# Plan\n"
      "- first **step**\n"
      "  * nested `code`\n"
      "```sh\n"
      "make -j4\n"
      "```\n"
      "| a | b |\n"
      "|---|---|\n"
      "see [docs](http://127.0.0.1/x)\n");
  auto s = show_transcript(h, 40, 10);
  // Nine source lines give nine rows and an empty tenth. The nested item loses its indent;
  // heading, bold and code marks leave the text and live on as cell attributes, while fences,
  // table and link stay as written.
  std::vector<std::string> want{"Plan",   "• first step", "• nested code",  "```sh", "make -j4",
                                "```",    "| a | b |",    "|---|---|",      "see [docs](http://127.0.0.1/x)", ""};
  EXPECT_EQ(s->lines(), want);
  EXPECT_TRUE(s->cell(0, 0).bold);
  EXPECT_EQ(s->cell(0, 0).fg, named::kCyan);
  EXPECT_EQ(s->cell(0, 1).fg, named::kCyan);      // the bullet
  // Cells are addressed by column, then row. In "• first step" the bullet and a space take columns
  // 0 and 1, "first" takes 2 to 6 and "step" starts at 8.
  EXPECT_FALSE(s->cell(2, 1).bold);               // "first"
  EXPECT_TRUE(s->cell(8, 1).bold);                // "step"
  EXPECT_EQ(s->cell(9, 2).fg, named::kGreen);     // inline code
  EXPECT_EQ(s->cell(0, 4).fg, named::kGreen);     // code line
  EXPECT_EQ(s->cell(0, 3).fg, named::kDarkGray);  // fence
  EXPECT_EQ(s->cell(0, 6).fg, std::nullopt);      // a table passes through as text
}

TEST(Screen, DiffWithZone) {
  HistoryState h;
  h.add_tool_result("edit", "Edited(src/a.c)",
                    "patched\n--- a/src/a.c\n+++ b/src/a.c\n@@ -9,2 +9,2 @@\n ctx\n-old\n+new\n@@ -30 +30 @@\n-x\n+y\n",
                    false);
  auto* t = h.last_tool_result_with_zone();
  ASSERT_NE(t, nullptr);
  // The mark goes to the hunk selected at that moment, so marking comes before moving on: the
  // first hunk shows ✓, and ▶ then stands on the second, still undecided. `t` points into `h`, so
  // the drawn transcript sees the change.
  t->diff->mark_selected(HunkMark::Accepted);
  t->diff->select_next();
  auto s = show_transcript(h, 40, 10);
  std::vector<std::string> want{"⏺ Edited(src/a.c)",
                                "hunks:  1✓ ▶2·",
                                "  └ Added 2 lines, removed 2 lines",
                                " 9  ctx",
                                "10 -old",
                                "10 +new",
                                "30 -x",
                                "30 +y",
                                "",
                                ""};
  EXPECT_EQ(s->lines(), want);
  // On the added line, column 0 belongs to the line number, 3 is the plus sign and 4 begins the
  // text; number and text have different background shades.
  EXPECT_EQ(s->cell(3, 5).fg, named::kGreen);
  EXPECT_EQ(s->cell(4, 5).bg, tui::Color::rgb(218, 251, 225));
  EXPECT_EQ(s->cell(0, 5).bg, tui::Color::rgb(172, 238, 187));
  EXPECT_EQ(s->cell(3, 4).fg, named::kRed);
  EXPECT_EQ(s->cell(0, 0).fg, named::kCyan);
}

TEST(Screen, WideCombiningAndEmojiTakeTheirColumns) {
  HistoryState h;
  h.add_prompt("日本 e\xcc\x81 \xf0\x9f\x98\x80 x");
  auto s = show_transcript(h, 20, 2);
  // "❯ " 2, "日本" 4, " " 1, "é" 1, " " 1, emoji 2, " " 1: "x" lands in column 12.
  EXPECT_EQ(s->cell(2, 0).text, "日");
  EXPECT_EQ(s->cell(2, 0).width, 2);
  EXPECT_EQ(s->cell(4, 0).text, "本");
  // The letter and its combining mark share one cell; the mark takes no column of its own.
  EXPECT_EQ(s->cell(7, 0).text, "e\xcc\x81");
  EXPECT_EQ(s->cell(9, 0).text, "\xf0\x9f\x98\x80");
  EXPECT_EQ(s->cell(12, 0).text, "x");
}

TEST(Screen, EscapesFromTheModelAreShownNotRun) {
  HistoryState h;
  h.add_prompt("keep");
  // If run, these sequences would clear the screen, move the cursor to the top left and set the
  // window title. The prompt still standing on row 0 shows that they were not.
  h.add_model_delta("a\x1b[2J\x1b[1;1Hb\x1b]0;title\x07");
  auto s = show_transcript(h, 30, 4);
  EXPECT_EQ(s->row(0), "❯ keep");
  EXPECT_EQ(s->row(2), "a␛[2J␛[1;1Hb␛]0;title␇");
}

TEST(Screen, ChromeAndCursor) {
  std::vector<std::string> composer{"héllo wörld"};
  ChromeInput in;
  in.composer.lines = composer;
  in.composer.cursor = {0, 5};
  in.idle = false;
  in.status.mode_label = "AUTO";
  in.status.effort = "high";
  std::optional<ScreenCell> cursor;
  auto s = show(40, 4, [&](tui::Frame& f) {
    cursor = draw_chrome(f.buffer(), f.area(), in);
    if (cursor) f.set_cursor(cursor->x, cursor->y);
  });
  EXPECT_EQ(s->row(1), "❯ héllo wörld");
  // The hint that does not fit is cut after a whole word.
  EXPECT_EQ(s->row(3), "⏵⏵ AUTO permissions on  (shift+tab...");
  // Column 7 is the two columns of "❯ " plus the cursor's 5. That 5 does not count bytes: "é" is
  // two bytes in UTF-8, so a byte offset would land in column 6.
  EXPECT_EQ(s->cursor(), (std::pair<int, int>{7, 1}));
  EXPECT_EQ(s->cell(0, 3).fg, role_color("success"));
}

TEST(Screen, Banner) {
  BannerInput in{"model-x", "/home/u/proj", "/home/u", false, "abcdef0123"};
  auto s = show(30, 9, [&](tui::Frame& f) { draw_banner(f.buffer(), f.area(), in); });
  // The id is cut to eight characters and the line is centred: 19 columns in 30 leave 11, of which
  // 5 go to the left.
  EXPECT_EQ(s->row(5), "     Vek Code · abcdef01");
  EXPECT_EQ(s->row(7), "            ~/proj");
  EXPECT_TRUE(s->cell(3, 0).bold);
}

}  // namespace
}  // namespace vek::render
