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
  };
  for (const Case& c : cases) EXPECT_EQ(plain(wrap(Line(c.text), c.width)), c.rows) << c.text << " @" << c.width;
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
  EXPECT_EQ(truncate(Line("abcdef"), 4, true).plain(), "abc\u2026");
  EXPECT_EQ(truncate(Line("abcdef"), 4, false).plain(), "abcd");
  EXPECT_EQ(truncate(Line("abc"), 4, true).plain(), "abc");
  EXPECT_EQ(truncate(Line("日本語"), 3, false).plain(), "日");
}

}  // namespace
}  // namespace vek::tui
