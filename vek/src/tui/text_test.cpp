#include "tui/text.hpp"

#include <gtest/gtest.h>

namespace vek::tui {
namespace {

TEST(TextWidth, CountsTerminalColumns) {
  struct Case {
    const char* text;
    size_t width;
  } cases[] = {
      {"abc", 3},
      {"日本", 4},                 // wide East Asian
      {"e\xcc\x81", 1},            // e + combining acute
      {"\xf0\x9f\x98\x80", 2},     // emoji
      {"a\x1b[31m", 5},            // controls count 0, the rest is text
      {"\xff", 1},                 // invalid byte shows as U+FFFD
      {"", 0},
      // Emoji joined by ZWJ are one glyph; a joiner between letters or
      // after a letter joins nothing.
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 2},       // family
      {"\U0001F9D1\u200d\U0001F4BB", 2},                        // technologist
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467x", 3},
      {"\U0001F468\u200d", 2},
      {"\U0001F468\u200d" "a", 3},
      {"a\u200d\U0001F468", 3},
      {"\u0645\u200d\u0646", 2},
      {"\U0001F468\U0001F469", 4},                              // no joiner: two glyphs
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(TextVisible, ControlsNeverPassRaw) {
  struct Case {
    std::string in;
    bool keep_newlines;
    std::string out;
  } cases[] = {
      {"plain", false, "plain"},
      {"\x1b[2J", false, "\xe2\x90\x9b[2J"},  // ESC becomes its picture
      {"a\nb", true, "a\nb"},
      {"a\nb", false, "a\xe2\x90\x8a" "b"},
      {"\t", false, "    "},
      {"\x7f", false, "\xe2\x90\xa1"},
      {"\xc2\x9b" "31m", false, "\xef\xbf\xbd" "31m"},  // C1 CSI
      {"\xff", false, "\xef\xbf\xbd"},
      {"日本", false, "日本"},
      // Runs of printable ASCII around what is changed.
      {"ab\x1b" "cd\te", false, "ab\xe2\x90\x9b" "cd    e"},
      {"~ \x7f", false, "~ \xe2\x90\xa1"},
      // A tag character is left alone only inside a flag's sequence; text
      // between the flag and the tag ends the sequence.
      {"\U0001F3F4\U000E0067\U000E007F", false, "\U0001F3F4\U000E0067\U000E007F"},
      {"\U0001F3F4x\U000E0067", false, "\U0001F3F4x<U+E0067>"},
      {"a\U000E0041", false, "a<U+E0041>"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.in, c.keep_newlines), c.out) << c.in;
}

std::vector<std::string> plain(const std::vector<Line>& rows) {
  std::vector<std::string> out;
  for (const Line& l : rows) out.push_back(l.plain());
  return out;
}

TEST(TextWrap, BreaksAtSpacesAndSplitsLongWords) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    size_t width;
    V rows;
  } cases[] = {
      {"hello world", 20, {"hello world"}},
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 7, {"hello", "world"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"  indented text", 10, {"  indented", "text"}},
      {"", 5, {""}},
      {"日本語テキスト", 5, {"日本", "語テ", "キス", "ト"}},
      {"a b", 0, {}},
      {"日a本b", 1, {"a", "b"}},
      {"cafe\u0301 ole\u0301", 5, {"cafe\u0301", "ole\u0301"}},
      {"   ", 2, {"  "}},
      {"a    b", 3, {"a", "b"}},
      {"ab \U0001F468\u200d\U0001F469\u200d\U0001F467", 4, {"ab", "\U0001F468\u200d\U0001F469\u200d\U0001F467"}},
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467\U0001F468\u200d\U0001F469", 2,
       {"\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F468\u200d\U0001F469"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plain(wrap(Line(c.text), c.width)), c.rows) << c.text << " @" << c.width;
}

std::string ranges(const std::vector<RowRange>& rows) {
  std::string out;
  for (const RowRange& r : rows) out += std::to_string(r.begin) + "-" + std::to_string(r.end) + " ";
  return out;
}

TEST(TextWrap, GrownLineWrapsLikeAFreshOne) {
  // Lines made of pieces (words, runs of spaces, words longer than a row,
  // wide and combining characters, joiners, invalid bytes, leading
  // indentation) grow a few bytes at a time, cut anywhere (inside a
  // character too) and split over spans at different places. At every
  // width, the rows kept from before plus the tail wrapped again must be
  // the rows of a fresh wrap.
  const std::vector<std::string> pieces = {"a", "bb", "word", " ", "  ", "   ", "xxxxxxxxxxx", "日本", "😀",
                                           "e\u0301", "👨\u200d👩", "\xff", "tab", "\u0301"};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  size_t checked = 0;
  for (int text_no = 0; text_no < 60; ++text_no) {
    std::string text = text_no % 3 == 0 ? "  " : "";
    while (text.size() < 120) text += pieces[next(static_cast<uint32_t>(pieces.size()))];
    for (size_t width : {1, 2, 3, 4, 7, 10, 16}) {
      std::vector<RowRange> rows;
      size_t shown = 0;
      while (shown < text.size()) {
        shown = std::min(text.size(), shown + 1 + next(6));
        // The grown line's text in two spans cut at a place of its own
        // (between characters, as spans hold whole ones).
        size_t cut = next(static_cast<uint32_t>(shown + 1));
        while (cut < shown && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        Line line(std::vector<Span>{{text.substr(0, cut), {}}, {text.substr(cut, shown - cut), Style{}.with(kBold)}});
        const auto fresh = wrap_rows(line, width);
        rows = rows.empty() ? fresh : rewrap_grown(line, width, std::move(rows));
        ASSERT_EQ(ranges(rows), ranges(fresh)) << "text " << text_no << " @" << width << " after " << shown << " bytes";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 10000u);
  // Width 0 gives no rows, as wrap_rows does.
  EXPECT_TRUE(rewrap_grown(Line("abc def"), 0, wrap_rows(Line("abc"), 3)).empty());
}

TEST(TextWrap, KeepsSpanStyles) {
  const Style bold = Style{}.with(kBold);
  Line line(std::vector<Span>{{"one ", {}}, {"two", bold}});
  const auto rows = wrap(line, 3);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].spans.size(), 1u);
  EXPECT_EQ(rows[1].spans[0].style, bold);
}

TEST(TextTruncate, CutsOnColumnsWithEllipsis) {
  EXPECT_EQ(truncate(Line("x\U0001F468\u200d\U0001F469yz"), 3, false).plain(), "x\U0001F468\u200d\U0001F469");
  EXPECT_EQ(truncate(Line("abcdef"), 4, true).plain(), "abc\u2026");
  EXPECT_EQ(truncate(Line("abcdef"), 4, false).plain(), "abcd");
  EXPECT_EQ(truncate(Line("abc"), 4, true).plain(), "abc");
  EXPECT_EQ(truncate(Line("日本語"), 3, false).plain(), "日");
}

}  // namespace
}  // namespace vek::tui
