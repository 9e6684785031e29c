/*
 * Checks the screen widgets and the layout arithmetic against exact expected values. Widgets that
 * build a line are compared span by span, in text and style; widgets that draw do so into a small
 * in-memory buffer, whose rows, cell colours and returned cursor cell are then read back. The
 * layout tests compare rectangles and cursor cells as plain numbers. Tests share no state, but the
 * chrome and area tests keep changing one input object, so their later expectations rest on the
 * earlier assignments.
 */
#include "render/widgets.hpp"

#include <gtest/gtest.h>

#include "render/theme.hpp"

namespace vek::render {
namespace {

using Lines = std::vector<std::string>;

// The ticks pin two cycles of different length: at 8 the glyph is the first one again while the
// verb has moved on, and 48 gives the same pair as 0.
TEST(Widgets, ThinkLineSpinnerAndVerb) {
  struct Case {
    uint64_t tick;
    std::string glyph, verb;
  } cases[] = {{0, "✻", "Ruminating…"}, {8, "✻", "Thinking…"}, {47, "✽", "Computing…"}, {48, "✻", "Ruminating…"}};
  for (const auto& c : cases) {
    // Width 200 is far more than the line needs, so nothing is cut here.
    auto line = think_line({c.tick, 0, 0}, 200);
    EXPECT_EQ(line.spans[0].text, " " + c.glyph + " ") << c.tick;
    EXPECT_EQ(line.spans[1].text, c.verb) << c.tick;
  }
}

TEST(Widgets, ThinkLineDetailsAndFitting) {
  // With no tokens and no elapsed time the bracket falls back to "still thinking".
  EXPECT_EQ(think_line({0, 0, 0}, 200).plain(), " ✻ Ruminating… (still thinking)");
  // 125 seconds are 2 * 60 + 5, hence "2m 5s"; an exact 120 drops the seconds, and a token count
  // of zero drops its part.
  EXPECT_EQ(think_line({0, 340, 125}, 200).spans[2].text, " (2m 5s · thought 340 tokens)");
  EXPECT_EQ(think_line({0, 0, 120}, 200).spans[2].text, " (2m)");
  EXPECT_EQ(think_line({0, 0, 59}, 200).spans[2].text, " (59s)");
  auto l = think_line({8, 0, 0}, 200);
  EXPECT_EQ(l.spans[0].style, role_style("verb").with(tui::kBold));
  EXPECT_EQ(l.spans[1].style, role_style("verb"));
  EXPECT_EQ(l.spans[2].style, role_style("dim"));
  // Head " ✻ Thinking…" is 17 bytes.
  EXPECT_EQ(think_line({8, 0, 0}, 17).spans.size(), 2u);
  // At width 9 three letters of the verb survive before the ellipsis; at 8 the verb is empty. Its
  // span stays in the line even at width 0, so spans[1] can be indexed at each of these widths.
  EXPECT_EQ(think_line({8, 0, 0}, 9).spans[1].text, "Thi…");
  EXPECT_EQ(think_line({8, 0, 0}, 8).spans[1].text, "");
  EXPECT_EQ(think_line({8, 0, 0}, 0).spans[1].text, "");
}

TEST(Widgets, AgentStatusLine) {
  // The initializer order is name, activity, elapsed seconds, tick; ThinkLine starts with the tick
  // instead, so the numbers are easy to swap.
  auto l = agent_status_line({"explorer", "reading files", 0, 0}, 200);
  EXPECT_EQ(l.plain(), " ⠋ explorer: reading files (0s)");
  EXPECT_EQ(l.spans.size(), 4u);
  EXPECT_EQ(l.spans[2].style, tui::Style{});
  EXPECT_EQ(agent_status_line({"a", "b", 61, 1}, 200).plain(), " ⠙ a: b (1m 1s)");
  // " ⠋ a: b" is 7 characters; with the elapsed text 12.
  EXPECT_EQ(agent_status_line({"a", "b", 1, 0}, 7).spans.size(), 2u);
  // " ⠋ na…" is 6 characters but 1 + 3 + 1 + 2 + 3 = 10 bytes, which fills the width exactly. At 7
  // the five-byte head and the three-byte ellipsis alone would need 8, and the line is empty.
  EXPECT_EQ(agent_status_line({"name", "activity", 1, 0}, 10).plain(), " ⠋ na…");
  EXPECT_EQ(agent_status_line({"name", "activity", 1, 0}, 7).plain(), "");
  // Escapes in a subagent's texts are shown, not executed.
  EXPECT_EQ(agent_status_line({"\x1b[2J", "x", 0, 0}, 200).plain().find('\x1b'), std::string::npos);
}

TEST(Widgets, SuggestionLabels) {
  // A label of 24 characters stays whole; one of 25 becomes 23 plus the ellipsis, again 24. The
  // fifth suggestion has no key and is dropped.
  std::vector<std::string> five{"a", std::string(25, 'x'), std::string(24, 'y'), "d", "e"};
  auto line = suggestion_labels(five);
  EXPECT_EQ(line.plain(), "[F1] a  [F2] " + std::string(23, 'x') + "…  [F3] " + std::string(24, 'y') + "  [F4] d");
  EXPECT_EQ(line.spans[1].style, role_style("accent"));
  tui::Buffer buf(tui::Rect{0, 0, 10, 1});
  // An empty list leaves the row blank.
  render_labels({}, buf.area(), buf);
  EXPECT_EQ(buf.rows()[0], std::string(10, ' '));
}

TEST(Widgets, SuppressReason) {
  // One empty line counts as an empty composer, while two empty lines already count as typing. The
  // gates below hold spans over these vectors, so the vectors must outlive the table.
  std::vector<std::string> empty{""}, typed{"x"}, two{"", ""};
  struct Case {
    SuggestionGate gate;
    std::optional<std::string_view> reason;
  } cases[] = {
      {{true, true, true, typed, "PLAN", true}, "streaming"},
      {{false, true, true, typed, "", false}, "pending_permission"},
      {{false, false, true, typed, "", false}, "needs_input"},
      {{false, false, false, typed, "", false}, "typing"},
      {{false, false, false, two, "", false}, "typing"},
      {{false, false, false, empty, "Plan mode", false}, "plan_mode"},
      {{false, false, false, empty, "ASK", true}, "modal"},
      {{false, false, false, empty, "ASK", false}, std::nullopt},
      {{false, false, false, {}, "ASK", false}, std::nullopt},
  };
  // The first four rows clear one winning condition after another while the next one still holds,
  // which proves the order from streaming down to typing.
  for (const auto& c : cases) EXPECT_EQ(suppress_reason(c.gate), c.reason);
}

TEST(Widgets, LabelFitting) {
  // The cut keeps 20 - 3 = 17 bytes.
  EXPECT_EQ(fit_label(std::string(50, 'a'), 20), std::string(17, 'a') + "...");
  EXPECT_EQ(fit_label("short", 20), "short");
  // Width 2 has no room for the dots, so no text is kept and the three dots come out wider than
  // the row.
  EXPECT_EQ(fit_label("abcdef", 2), "...");
  // A cut inside a multi-byte character moves back to its start.
  EXPECT_EQ(fit_label("aé" + std::string(10, 'b'), 5), "a...");
}

TEST(Widgets, ComposerPromptColoursAndWrapping) {
  tui::Buffer buf(tui::Rect{0, 0, 8, 3});
  std::vector<std::string> lines{"abcdefghij", ""};
  // The glyph takes 2 of 8 columns, so the text wraps at 6: "abcdef", then "ghij" indented under
  // it. The empty second line gets the third row, which puts the cursor at column 2, row 2.
  auto cursor = draw_composer(buf, buf.area(), {"❯ ", lines, {1, 0}, true, false});
  EXPECT_EQ(buf.rows(), (Lines{"❯ abcdef", "  ghij  ", "        "}));
  EXPECT_EQ(cursor, (ScreenCell{2, 2}));
  EXPECT_EQ(buf.at(0, 0).fg, role_color("prompt"));
  EXPECT_EQ(buf.at(2, 0).fg, tui::Color::reset());

  tui::Buffer queued(tui::Rect{0, 0, 8, 1});
  std::vector<std::string> one{"hi"};
  draw_composer(queued, queued.area(), {"❯ ", one, {0, 2}, true, true});
  EXPECT_EQ(queued.at(0, 0).fg, role_color("queued"));
  EXPECT_EQ(queued.at(2, 0).fg, role_color("queued"));

  tui::Buffer none(tui::Rect{0, 0, 0, 0});
  EXPECT_EQ(draw_composer(none, none.area(), {"❯ ", one, {0, 0}, true, false}), std::nullopt);
}

TEST(Widgets, ComposerScrollsToTheCursor) {
  tui::Buffer buf(tui::Rect{0, 0, 6, 2});
  std::vector<std::string> lines{"1", "2", "3", "4"};
  // Four lines in two rows with the cursor on the last: the first two scroll away and the glyph
  // moves to the first visible row. The cursor's column is 2 for the glyph plus 1 typed character.
  auto cursor = draw_composer(buf, buf.area(), {"❯ ", lines, {3, 1}, true, false});
  EXPECT_EQ(buf.rows(), (Lines{"❯ 3   ", "  4   "}));
  EXPECT_EQ(cursor, (ScreenCell{3, 1}));
}

TEST(Widgets, ChromeRows) {
  std::vector<std::string> composer{"hello"};
  std::vector<std::string> sugg{"Run tests"};
  ChromeInput in;
  in.composer.lines = composer;
  in.composer.cursor = {0, 5};
  in.idle = false;
  in.label = "Which file?";
  // The optional holds only a span, so `sugg` has to stay alive until the last draw that uses it.
  in.suggestions = std::span<const std::string>(sugg);
  in.status.mode_label = "ASK";
  in.status.effort = "medium";
  tui::Buffer buf(tui::Rect{0, 0, 30, 6});
  auto cursor = draw_chrome(buf, buf.area(), in);
  auto rows = buf.rows();
  EXPECT_EQ(rows[0], std::string("──────────────────────────────"));
  EXPECT_EQ(rows[1], "Which file?                   ");
  EXPECT_EQ(rows[2], "[F1] Run tests                ");
  EXPECT_EQ(rows[3], "❯ hello                       ");
  EXPECT_EQ(rows[4], rows[0]);
  // No whole word of the hint fits: it is left out, not cut inside a word.
  EXPECT_EQ(rows[5], "⏵⏵ ASK permissions on         ");
  // Column 2 + 5 = 7; row 3 because separator, label and suggestions come first.
  EXPECT_EQ(cursor, (ScreenCell{7, 3}));
  EXPECT_EQ(buf.at(0, 0).fg, named::kDarkGray);
  EXPECT_EQ(buf.at(0, 1).fg, role_color("notice"));
  EXPECT_EQ(buf.at(0, 5).fg, role_color("warn"));

  in.idle = true;
  // Without the label and suggestion rows the block needs 4 rows and the composer moves up to row
  // 1.
  in.label.reset();
  in.suggestions.reset();
  // The count in the status record is enough to colour the prompt as queued; composer.queued stays
  // false.
  in.status.queued = 1;
  tui::Buffer small(tui::Rect{0, 0, 30, 4});
  draw_chrome(small, small.area(), in);
  EXPECT_TRUE(small.rows()[1].starts_with("▎ hello"));
  EXPECT_EQ(small.at(0, 1).fg, role_color("queued"));
}

TEST(Layout, Areas) {
  LayoutInput in;
  in.screen = {0, 0, 100, 40};
  FrameLayout l = compute_layout(in);
  EXPECT_EQ(l.banner, (tui::Rect{0, 0, 100, 9}));
  // 9 banner rows + 27 + 4 chrome rows make up the 40.
  EXPECT_EQ(l.transcript, (tui::Rect{0, 9, 100, 27}));
  EXPECT_EQ(l.chrome, (tui::Rect{0, 36, 100, 4}));  // one composer row + 3
  EXPECT_EQ(l.prefix_width, 2);
  EXPECT_EQ(l.text_width, 98);

  // Focus drops the banner, which leaves 40 - 4 rows; it stays set for the checks that follow.
  in.focus = true;
  EXPECT_EQ(compute_layout(in).transcript.height, 36);

  in.turn_running = true;
  in.subagent_rows = subagent_rows(3);
  in.palette_matches = 2;
  in.needs_input = true;
  in.suggestions = true;
  in.queued_height = 2;
  in.docks_height = 3;
  in.composer_rows = 2;
  l = compute_layout(in);
  EXPECT_EQ(l.docks.height, 3);
  EXPECT_EQ(l.subagents.height, 4);
  EXPECT_EQ(l.activity.height, 1);
  EXPECT_EQ(l.queued.height, 2);
  EXPECT_EQ(l.palette.height, 4);
  // 2 composer rows + 3 fixed rows + 1 for the needed input + 1 for the suggestions.
  EXPECT_EQ(l.chrome.height, 7);
  EXPECT_EQ(l.transcript.height, 40 - 3 - 4 - 1 - 2 - 4 - 7);
  EXPECT_EQ(l.chrome.bottom(), 40u);
  EXPECT_EQ(l.docks.y, l.transcript.bottom());

  EXPECT_EQ(subagent_rows(0), 0);
  EXPECT_EQ(subagent_rows(1), 1);

  // Short screens (40x10, 80x12, 80x14) drop the banner so the answer shows.
  for (uint16_t rows : {10, 12, 14, 18}) {
    LayoutInput s;
    s.screen = {0, 0, 80, rows};
    l = compute_layout(s);
    EXPECT_EQ(l.banner.height, 0) << rows;
    EXPECT_EQ(l.transcript.height, rows - 4) << rows;
  }
  LayoutInput tall;
  tall.screen = {0, 0, 80, 19};
  EXPECT_EQ(compute_layout(tall).banner.height, 9);
  // 19 - 9 - 4 = 6 rows remain beside the banner; 19 is the lowest height tested that keeps it,
  // since 18 above has none.
  EXPECT_EQ(compute_layout(tall).transcript.height, 6);

  // A tiny screen keeps the chrome first.
  in.screen = {0, 0, 1, 5};
  l = compute_layout(in);
  // The chrome wants 7 rows and is held to the 5 there are; the text width likewise stops at 1
  // instead of going below zero for a one-column screen.
  EXPECT_EQ(l.chrome.height, 5);
  EXPECT_EQ(l.transcript.height, 0);
  EXPECT_EQ(l.text_width, 1);
}

// A cursor is a line and a character index, not a byte offset, and the wanted cell is column
// first, then row.
TEST(Layout, ComposerCursor) {
  struct Case {
    std::vector<std::string> lines;
    ComposerCursor cursor;
    size_t width;
    CursorCell want;
    size_t rows;
  } cases[] = {
      {{"0123456789"}, {0, 10}, 10, {0, 1}, 2},  // a full row: the next row's start
      {{"0123456789"}, {0, 9}, 10, {9, 0}, 1},
      {{""}, {0, 0}, 10, {0, 0}, 1},
      {{"ab", "cdefghijklm"}, {1, 11}, 10, {1, 2}, 3},
      {{"日本語"}, {0, 2}, 5, {0, 1}, 2},          // 日本 fills 4 of 5; 語 moves down
      {{"日本語"}, {0, 3}, 5, {2, 1}, 2},
      {{"e\xcc\x81x"}, {0, 2}, 10, {1, 0}, 1},   // a combining mark takes no column
      {{"\tx"}, {0, 1}, 10, {4, 0}, 1},          // a tab shows as four blanks
      {{"abc"}, {5, 9}, 10, {3, 0}, 1},          // out-of-range cursor: the last line's end
  };
  // composer_rows takes the cursor as well, because a cursor behind a full row needs one more: ten
  // digits at width 10 take 2 rows with the cursor at 10, but 1 with it at 9.
  for (const auto& c : cases) {
    EXPECT_EQ(composer_cursor_position(c.lines, c.cursor, c.width), c.want) << c.lines[0];
    EXPECT_EQ(composer_rows(c.lines, c.width, c.cursor), c.rows) << c.lines[0];
  }
  // No lines at all still take one row. This stands outside the table because the loop prints
  // lines[0].
  EXPECT_EQ(composer_rows({}, 10, {}), 1u);
}

}  // namespace
}  // namespace vek::render
