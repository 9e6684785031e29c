#include "tui/buffer.hpp"

#include <gtest/gtest.h>

namespace vek::tui {
namespace {

TEST(Buffer, WideAndCombiningCharactersLandOnTheRightColumns) {
  Buffer b(Rect{0, 0, 8, 1});
  const uint16_t end = b.set_string(0, 0, "a日e\xcc\x81" "b", {});
  EXPECT_EQ(end, 5);
  EXPECT_EQ(b.at(1, 0).symbol, "日");
  EXPECT_TRUE(b.at(2, 0).skip);
  EXPECT_EQ(b.at(3, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(b.rows()[0], "a日e\xcc\x81" "b   ");
}

TEST(Buffer, EmojiJoinedByZwjTakeOneWideCell) {
  // 👨‍👩‍👧 is one glyph: its whole sequence in one cell, two columns,
  // as a terminal draws it; the text after it starts right behind.
  const std::string family = "\U0001F468\u200d\U0001F469\u200d\U0001F467";
  Buffer b(Rect{0, 0, 8, 1});
  EXPECT_EQ(b.set_string(0, 0, family + "x", {}), 3);
  EXPECT_EQ(b.at(0, 0).symbol, family);
  EXPECT_TRUE(b.at(1, 0).skip);
  EXPECT_EQ(b.at(2, 0).symbol, "x");
  // Without joiners, two pictographs are two glyphs.
  EXPECT_EQ(b.set_string(0, 0, "\U0001F468\U0001F469", {}), 4);
  EXPECT_EQ(b.at(2, 0).symbol, "\U0001F469");
}

TEST(Buffer, ClipsAtTheEdgeWithoutSplittingAWideCharacter) {
  Buffer b(Rect{0, 0, 4, 1});
  EXPECT_EQ(b.set_string(0, 0, "abc日", {}), 3);
  EXPECT_EQ(b.rows()[0], "abc ");
  EXPECT_EQ(b.set_string(0, 0, "xyz", {}, 2), 2);
  EXPECT_EQ(b.rows()[0], "xyc ");
}

TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "日本", {});
  b.set_string(1, 0, "x", {});  // second half of 日
  EXPECT_EQ(b.rows()[0], " x本");
  b.set_string(2, 0, "y", {});  // first half of 本
  EXPECT_EQ(b.rows()[0], " xy ");
}

TEST(Buffer, ControlSequencesBecomeVisible) {
  Buffer b(Rect{0, 0, 10, 1});
  b.set_string(0, 0, "\x1b[2J", {});
  EXPECT_EQ(b.at(0, 0).symbol, "\xe2\x90\x9b");
  for (uint16_t x = 0; x < 10; ++x)
    for (char c : b.at(x, 0).symbol) EXPECT_NE(c, '\x1b');
}

TEST(Buffer, LinesAlignAndLayStylesUnderSpans) {
  Buffer b(Rect{0, 0, 6, 2});
  Line l("ab");
  l.align = Align::Right;
  l.style = Style{}.with_bg(Color::indexed(4));
  b.set_line(0, 0, l, 6);
  EXPECT_EQ(b.rows()[0], "    ab");
  EXPECT_EQ(b.at(0, 0).bg, Color::indexed(4));
  EXPECT_EQ(b.at(5, 0).bg, Color::indexed(4));
  b.render_lines(Rect{0, 0, 6, 2}, {Line("one"), Line("two"), Line("three")}, 1);
  EXPECT_EQ(b.rows()[1], "three ");
}

TEST(Buffer, DiffReportsOnlyChangedCells) {
  Buffer a(Rect{0, 0, 10, 2}), b(Rect{0, 0, 10, 2});
  a.set_string(0, 0, "hello", {});
  b.set_string(0, 0, "hellO", {});
  auto changes = a.diff(b);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].x, 4);
  EXPECT_EQ(changes[0].cell->symbol, "O");

  // A wide character is one change; its second cell is not reported.
  Buffer c(Rect{0, 0, 10, 2});
  c.set_string(0, 0, "hello", {});
  c.set_string(6, 1, "日", {});
  changes = a.diff(c);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].x, 6);

  // A style change is a change.
  Buffer d(Rect{0, 0, 10, 2});
  d.set_string(0, 0, "hello", Style{}.with(kBold));
  EXPECT_EQ(a.diff(d).size(), 5u);

  // A different area redraws everything.
  Buffer e(Rect{0, 0, 3, 1});
  EXPECT_EQ(a.diff(e).size(), 3u);
}

TEST(Rect, IntersectionAndInner) {
  const Rect r{2, 2, 10, 5};
  EXPECT_EQ(r.intersection(Rect{0, 0, 5, 5}), (Rect{2, 2, 3, 3}));
  EXPECT_TRUE(r.intersection(Rect{20, 20, 1, 1}).empty());
  EXPECT_EQ(r.inner(1, 1), (Rect{3, 3, 8, 3}));
  EXPECT_TRUE(r.inner(6, 0).empty());
  EXPECT_EQ(r.row(4), (Rect{2, 6, 10, 1}));
  EXPECT_TRUE(r.row(5).empty());
}

}  // namespace
}  // namespace vek::tui
