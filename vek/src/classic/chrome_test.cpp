/*
 * Drives the chrome and the palette against a terminal held in memory and checks the escape
 * sequences they write. Drawing calls send their bytes through the callback in Term, which adds
 * them to one string, and the checks then search that string for cursor moves, erases and text.
 * Tests that draw more than once clear the string between steps, because a search would otherwise
 * find output from an earlier call. State left in the editor and the palette, such as the prompt
 * row or the number of rows drawn, is checked beside the output. Functions that return text or a
 * list are called directly.
 */
#include "classic/chrome.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/theme.hpp"
#include "testing/env_guard.hpp"

namespace vek::classic {
namespace {

// A terminal of a fixed size whose output is kept.
struct FakeTerm {
  std::string out;
  // Read by the callback at call time, so a change made after term() still counts. Empty stands
  // for a terminal whose size cannot be read.
  std::optional<Size> size = Size{80, 24};
  // Both callbacks point back to this object, so it must stay in place for as long as the Term is
  // used.
  Term term() {
    Term t;
    t.out = [this](std::string_view s) { out += s; };
    t.query_size = [this] { return size; };
    return t;
  }
};

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // The search goes on one byte after each hit, so overlapping matches count: "aa" is found twice
  // in "aaa".
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct Fixture {
  FakeTerm ft;
  // Must follow ft, since members are initialised in order and this one calls into it. A copied
  // Fixture would still write to the first one's string.
  Term term = ft.term();
  LineEditor editor;
  Palette palette;
  // The view refers to the fixture's own editor, palette and terminal, so the changes a drawing
  // call makes can be read from the fixture afterwards.
  chrome::View view(std::vector<CommandInfo> commands = {}) {
    return chrome::View{editor, palette, term, "ask", std::move(commands)};
  }
};

// Rows here count from zero, but the end of the scroll region counts from one. With 24 rows and
// one editor row the chrome takes four, so the separator is at 24 - 4 = 20, the prompt at 21 and
// the region ends at 20. A second line of text moves all three up by one.
TEST(Chrome, GeometryOfAFullRedraw) {
  struct Case {
    Size size;
    std::string text;
    size_t separator_row, prompt_row, scroll_end;
  };
  const std::vector<Case> cases = {
      {{80, 24}, "", 20, 21, 20},
      {{80, 24}, "a\nb", 19, 20, 19},
      {{80, 3}, "", 0, 1, 0},  // no scroll region: the chrome takes the screen
      {{80, 2}, "", 0, 1, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ft.size = c.size;
    f.editor.buffer = c.text;
    auto v = f.view();
    chrome::redraw_with_size(v, c.size);
    EXPECT_EQ(f.editor.prompt_row, c.prompt_row) << c.size.rows << " " << c.text;
    // The second separator and the status bar are placed from the editor's height, so the same
    // checks hold for one and for several editor rows.
    size_t n = chrome::editor_rows(f.editor, c.size.cols);
    EXPECT_NE(f.ft.out.find(move_to(0, c.separator_row) + chrome::separator(c.size.cols)), std::string::npos);
    EXPECT_NE(f.ft.out.find(move_to(0, c.prompt_row + n) + chrome::separator(c.size.cols)), std::string::npos);
    EXPECT_NE(f.ft.out.find(move_to(0, c.prompt_row + n + 1) + "\x1b[2K"), std::string::npos);
    if (c.scroll_end > 0) EXPECT_NE(f.ft.out.find(fmt::format("\x1b[1;{}r", c.scroll_end)), std::string::npos);
    else EXPECT_EQ(f.ft.out.find("r\x1b"), std::string::npos) << f.ft.out;
  }
}

// The wide prompt takes 4 of 84 columns and leaves 80 for text. Eighty characters fill the row
// exactly, so the cursor after them already stands on a second row, at column 4.
TEST(Chrome, WrapAndCursor) {
  Fixture f;
  f.ft.size = Size{84, 24};
  f.editor.buffer = std::string(80, 'x');
  f.editor.cursor = 80;
  EXPECT_EQ(chrome::editor_rows(f.editor, 84), 2u);
  EXPECT_EQ(chrome::cursor_pos(f.editor, 84), (std::pair<size_t, size_t>{4, 1}));
  f.editor.cursor = 0;
  EXPECT_EQ(chrome::cursor_pos(f.editor, 84), (std::pair<size_t, size_t>{4, 0}));
  // Without the indent the prompt is 2 cells wide. Byte 4 of "ab\ncd" lies after the "c", which
  // gives column 2 + 1 = 3 on the second row.
  f.editor.indent = false;
  f.editor.buffer = "ab\ncd";
  f.editor.cursor = 4;
  EXPECT_EQ(chrome::cursor_pos(f.editor, 84), (std::pair<size_t, size_t>{3, 1}));
}

TEST(Chrome, ANewLineGrowsTheChromeAndControlsAreShownAsPictures) {
  Fixture f;
  auto v = f.view();
  chrome::redraw_with_size(v, {80, 24});
  EXPECT_EQ(f.editor.prompt_row, 21);
  f.ft.out.clear();
  f.editor.buffer = "a";
  f.editor.cursor = 1;
  chrome::draw_editor_line(v);  // same height: only the editor rows
  // A scroll region sequence starts with row 1, so its absence shows that the region was not set
  // again.
  EXPECT_EQ(f.ft.out.find("\x1b[1;"), std::string::npos) << f.ft.out;
  f.ft.out.clear();
  f.editor.buffer = "a\n\x1b[31m";
  f.editor.cursor = f.editor.buffer.size();
  chrome::draw_editor_line(v);  // one row more: everything, region one shorter
  EXPECT_EQ(f.editor.prompt_row, 20);
  EXPECT_NE(f.ft.out.find("\x1b[1;19r"), std::string::npos);
  EXPECT_EQ(f.ft.out.find("\x1b[31m"), std::string::npos) << "a typed escape is drawn, not executed";
  EXPECT_NE(f.ft.out.find("\u241b[31m"), std::string::npos);
}

TEST(Chrome, Separators) {
  // Both 0 and 1 must give nothing: the length is cols - 1, which would wrap round to a huge
  // number at 0.
  EXPECT_EQ(chrome::separator(1), "");
  EXPECT_EQ(chrome::separator(0), "");
  EXPECT_EQ(chrome::separator(4), "\u2500\u2500\u2500");
}

TEST(Chrome, SubmittedPromptEcho) {
  FakeTerm ft;
  ft.size = Size{10, 24};
  chrome::print_submitted_prompt(ft.term(), "abcdefghij");
  // Ten columns less the four of the prompt leave six for text, and the continuation row is
  // indented by the same four.
  EXPECT_EQ(ft.out, std::string(chrome::kWidePrompt) + "abcdef\r\n    ghij\r\n");
  ft.out.clear();
  ft.size.reset();  // unreadable: 76 a row
  chrome::print_submitted_prompt(ft.term(), std::string(77, 'y'));
  EXPECT_EQ(ft.out, std::string(chrome::kWidePrompt) + std::string(76, 'y') + "\r\n    y\r\n");
  ft.out.clear();
  chrome::print_submitted_prompt(ft.term(), "a\nb\x07");
  EXPECT_EQ(ft.out, std::string(chrome::kWidePrompt) + "a\r\n    b\u2407\r\n");
}

// Characters outside escape sequences.
size_t shown_width(std::string_view s) {
  size_t n = 0;
  bool esc = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (esc) {
      // Only "m" ends a sequence here, which suits colours and styles; after another kind of
      // sequence, text would be skipped up to the next "m".
      esc = c != 'm';
    } else if (c == 0x1b) {
      // The bytes that continue a UTF-8 character are not counted, so the result is in characters,
      // not in bytes or terminal cells.
      esc = true;
    } else if ((c & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

std::string colour_of(std::string_view role) {
  // Taken from the active palette, so the checks don't depend on particular colour values.
  render::Rgb c = render::role_rgb(render::palette(), role);
  return fmt::format("\x1b[38;2;{};{};{}m", c.r, c.g, c.b);
}

TEST(Chrome, StatusBarText) {
  // The first colour depends on this variable: the bar starts in the error colour here, and in the
  // verb colour once it is set to 1 at the end.
  testing::EnvGuard env({"VEK_DEV"});
  std::string wide = chrome::status_bar_text("ask", 200, false);
  EXPECT_TRUE(wide.starts_with(colour_of("error") +
                               "  \u23f5\u23f5 ask permissions on\x1b[0m\x1b[2m (shift+tab to cycle)"))
      << wide;
  EXPECT_TRUE(wide.ends_with("/reasoning\x1b[0m"));
  EXPECT_NE(chrome::status_bar_text("ask", 200, true).find(" steering mode             enter to redirect"),
            std::string::npos);
  for (size_t cols : {0, 1, 10, 30, 40, 50, 60, 80}) {
    std::string s = chrome::status_bar_text("accept-edits", cols, false);
    size_t base = shown_width("  \u23f5\u23f5 accept-edits permissions on");
    // The mode part alone is 32 characters, so the limit of cols - 1 is enforced from 40 columns
    // on (32 < 39). At 30 and below the text may run over, but must then end in dots.
    if (base < (cols > 0 ? cols - 1 : 0)) {
      EXPECT_LE(shown_width(s), cols - 1) << cols << " " << s;
    }
    if (shown_width(s) > (cols > 0 ? cols - 1 : 0)) {
      EXPECT_TRUE(s.ends_with("...\x1b[0m")) << cols;
    }
  }
  // Cut on a character boundary: the result stays valid UTF-8.
  for (size_t cols = 40; cols < 90; ++cols) {
    // Searches for the first two bytes of a three-byte character followed directly by the dots.
    // Trying the widths one by one moves the cut along the text.
    std::string s = chrome::status_bar_text("ask", cols, false);
    EXPECT_EQ(s.find("\xe2\x97..."), std::string::npos) << cols;
  }
  env.set("VEK_DEV", "1");
  EXPECT_TRUE(chrome::status_bar_text("ask", 200, false).starts_with(colour_of("verb")));
}

// --- the palette

std::vector<CommandInfo> commands(std::vector<std::pair<std::string, std::string>> named) {
  std::vector<CommandInfo> out;
  for (auto& [n, d] : named) out.push_back({n, {}, d});
  return out;
}

TEST(Palette, Candidates) {
  auto six = commands({{"/zeta", "z"}, {"/help", "h"}, {"/exit", "e"}, {"/add-dir", "a"}, {"/clear", "c"},
                       {"/git", "g"}});
  // "/" lists the pinned ones that exist first, then the rest by name.
  auto items = palette_query(six, "/");
  // By name alone /git would come fourth, so its place in front shows the pinning. The limit of
  // four leaves out /help and /zeta.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (PaletteItem{"/git", "g"}));
  EXPECT_EQ(items[1].name, "/add-dir");
  EXPECT_EQ(items[2].name, "/clear");
  EXPECT_EQ(items[3].name, "/exit");
  // Without pinned commands: the first four by name.
  auto plain = palette_query(commands({{"/d", ""}, {"/c", ""}, {"/b", ""}, {"/a", ""}, {"/e", ""}}), "/");
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].name, "/a");
  EXPECT_EQ(plain[3].name, "/d");
  // An exact name is still a candidate.
  auto exact = palette_query(six, "/help");
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].name, "/help");
  EXPECT_TRUE(palette_query(six, "/nothing").empty());
  // A query starts with a slash and contains no blank or tab, so typing arguments ends it.
  EXPECT_TRUE(is_palette_query("/he"));
  EXPECT_FALSE(is_palette_query("/help me"));
  EXPECT_FALSE(is_palette_query("/a\tb"));
  EXPECT_FALSE(is_palette_query("he"));
  EXPECT_FALSE(is_palette_query(""));
}

TEST(Palette, WidthHelpers) {
  EXPECT_EQ(pad_to_width("ab", 4), "ab  ");
  EXPECT_EQ(pad_to_width("abcde", 4), "abcde");
  // Widths are in terminal cells: this character has three bytes but fills two cells, so one blank
  // is added.
  EXPECT_EQ(pad_to_width("\u4e16", 3), "\u4e16 ");
  EXPECT_EQ(truncate_to_width("abc", 3), "abc");
  EXPECT_EQ(truncate_to_width("abcdef", 3), "...");
  EXPECT_EQ(truncate_to_width("abcdef", 2), "..");
  std::string forty(40, 'd');
  std::string cut = truncate_to_width(forty, 34);
  // The dots count towards the width: 31 + 3 = 34.
  EXPECT_EQ(cut, std::string(31, 'd') + "...");
  // Two cells remain beside the dots, enough for one wide character.
  EXPECT_EQ(truncate_to_width("\u4e16\u4e16\u4e16", 5), "\u4e16...");
}

TEST(Palette, DrawsBelowTheCursorWithinTheRoomThereIs) {
  auto cmds = commands({{"/a1", "one"}, {"/a2", "two"}, {"/a3", "three"}});
  struct Case {
    size_t row;
    size_t shown;
  };
  for (auto c : std::vector<Case>{{21, 1}, {10, 3}, {22, 0}}) {
    FakeTerm ft;
    Palette p;
    p.draw(ft.term(), "/a", cmds, 4, c.row, {80, 24});
    // One row besides the names is needed. Below row 21 of 24 two rows are left, enough for one
    // name; below row 22 a single row is left, so nothing is drawn.
    EXPECT_EQ(p.names.size(), c.shown) << c.row;
    EXPECT_EQ(p.rows_drawn, c.shown ? c.shown + 1 : 0) << c.row;
  }
}

TEST(Palette, NameAndDescriptionColumns) {
  std::string desc(40, 'd');
  // The name column widens from 20 to 28 between 60 and 61 columns, so the description gets
  // narrower on the wider terminal. In both cases 6 columns stay outside the two widths.
  for (auto [cols, name_w, desc_w] : std::vector<std::tuple<uint16_t, size_t, size_t>>{{60, 20, 34}, {61, 28, 27}}) {
    FakeTerm ft;
    Palette p;
    p.draw(ft.term(), "/x", commands({{"/x", desc}}), 4, 5, {cols, 24});
    std::string want_name = "  \x1b[36m" + pad_to_width("/x", name_w) + "\x1b[0m \x1b[2m" +
                            truncate_to_width(desc, desc_w) + "\x1b[0m";
    EXPECT_NE(ft.out.find(want_name), std::string::npos) << cols << ft.out;
  }
}

TEST(Palette, SelectionRedrawAndClose) {
  auto cmds = commands({{"/a1", "one"}, {"/a2", "two"}, {"/a3", "three"}});
  FakeTerm ft;
  Palette p;
  // Past the last match on purpose. Row 20 leaves room for two names, so the index has to come
  // back to 1.
  p.selection = 3;
  p.draw(ft.term(), "/a", cmds, 4, 20, {80, 24});
  EXPECT_EQ(p.names.size(), 2u);
  EXPECT_EQ(p.selection, 1u);  // pulled back into the rows shown
  EXPECT_NE(ft.out.find("\x1b[7m  /a2"), std::string::npos);

  ft.out.clear();
  p.draw(ft.term(), "/a", cmds, 4, 20, {80, 24});
  EXPECT_TRUE(ft.out.empty()) << "same query, no redraw mark";
  p.redraw = true;
  p.draw(ft.term(), "/a", cmds, 4, 20, {80, 24});
  EXPECT_FALSE(ft.out.empty());

  // A blank after the name closes it: its rows are erased.
  ft.out.clear();
  // True reports that an open palette was closed; the draw that opens it again returns false.
  EXPECT_TRUE(p.draw(ft.term(), "/a ", cmds, 4, 20, {80, 24}));
  EXPECT_EQ(p.rows_drawn, 0u);
  // Two names and the extra row were drawn, so three rows have to be erased, starting right below
  // the cursor.
  EXPECT_EQ(count(ft.out, "\x1b[2K"), 3u);
  EXPECT_NE(ft.out.find(move_to(0, 21) + "\x1b[2K"), std::string::npos);
  // Typed again, it opens again.
  EXPECT_FALSE(p.draw(ft.term(), "/a", cmds, 4, 20, {80, 24}));
  EXPECT_EQ(p.rows_drawn, 3u);
}

TEST(Palette, TextFromFilesIsShownNotExecuted) {
  FakeTerm ft;
  Palette p;
  // The description holds a sequence that sets the window title; its opening must not reach the
  // terminal as it is.
  p.draw(ft.term(), "/x", commands({{"/x", "evil\x1b]0;title\x07"}}), 4, 5, {80, 24});
  EXPECT_EQ(ft.out.find("\x1b]0;"), std::string::npos);
}

}  // namespace
}  // namespace vek::classic
