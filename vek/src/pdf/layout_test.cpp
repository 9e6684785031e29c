#include "pdf/layout.hpp"

#include <gtest/gtest.h>

namespace vek::present::export_pdf::layout {
namespace {

Span sp(std::string text, float size = 9.5f, uint8_t font = 0, float r = 0) {
  return Span{std::move(text), size, r, 0, 0, font};
}

// The texts of the Tj operators of a content stream, in order.
std::vector<std::string> shown(const std::string& content) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = content.find(" rg (", at)) != std::string::npos;) {
    const size_t start = at + 5;
    const size_t end = content.find(") Tj\n", start);
    out.push_back(content.substr(start, end - start));
    at = end;
  }
  return out;
}

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(PdfLayout, OneLineParagraph) {
  Layout l;
  l.para({sp("Hello world")});
  ASSERT_EQ(l.pages().size(), 1u);
  EXPECT_EQ(l.pages()[0].content,
            "BT 1 0 0 1 48.0 783.7 Tm\n/F1 9.5 Tf 0.000 0.000 0.000 rg (Hello world) Tj\nET\n");
  EXPECT_FLOAT_EQ(l.y(), 794.0f - 12.825f);
}

TEST(PdfLayout, SpansOfOneStyleShareATj) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    std::vector<std::string> want;
  } cases[] = {
      {"same style", {sp("a "), sp("b")}, {"a b"}},
      {"bold between", {sp("one "), sp("two ", 9.5f, 1), sp("three")}, {"one ", "two ", "three"}},
      {"other colour", {sp("x "), sp("y", 9.5f, 0, 0.5f)}, {"x ", "y"}},
      {"other size", {sp("x "), sp("y", 9.0f)}, {"x ", "y"}},
  };
  for (const auto& c : cases) {
    Layout l;
    l.para(c.spans);
    EXPECT_EQ(shown(l.pages()[0].content), c.want) << c.name;
    EXPECT_EQ(count(l.pages()[0].content, "BT "), 1u) << c.name;
  }
  Layout l;
  l.para({sp("one "), sp("two ", 9.5f, 1), sp("three")});
  EXPECT_NE(l.pages()[0].content.find("/F2 9.5 Tf 0.000 0.000 0.000 rg (two ) Tj\n"), std::string::npos);
}

TEST(PdfLayout, Wrapping) {
  // 300 characters of Courier at 8 points: 4.8 points each, 103 to a line.
  Layout l;
  l.para({sp(std::string(300, 'x'), 8, 2)});
  auto lines = shown(l.pages()[0].content);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 103u);
  EXPECT_EQ(lines[1].size(), 103u);
  EXPECT_EQ(lines[2].size(), 94u);

  // Words move whole to the next line; the line ends keep their space.
  Layout words;
  std::string text;
  for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i) + " ";
  words.para({sp(text, 10)});
  lines = shown(words.pages()[0].content);
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_EQ(line.back(), ' ');
    EXPECT_LE(char_count(line) * 5.0f, kLineWidth);
    joined += line;
  }
  EXPECT_EQ(joined, text);

  // A long word after a short one: the short one goes out alone first.
  Layout mixed;
  mixed.para({sp("ab "), sp(std::string(120, 'y'), 8, 2)});
  lines = shown(mixed.pages()[0].content);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ab ");
  EXPECT_EQ(lines[1], std::string(103, 'y'));
  EXPECT_EQ(lines[2], std::string(17, 'y'));

  // Glyphs wider than the estimate wrap by their real advance: 100 capital
  // W of Helvetica at 9.5 points (8.968 each) make lines of 55 and 45.
  Layout caps;
  caps.para({sp(std::string(100, 'W'))});
  lines = shown(caps.pages()[0].content);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 55u);
  EXPECT_EQ(lines[1].size(), 45u);
  EXPECT_NEAR(text_width("WW", 10, 1), 18.88f, 1e-3);
  EXPECT_FLOAT_EQ(text_width("iiii", 10, 0), 20.0f);  // narrow glyphs: the estimate

  // Characters, not bytes, are counted: 80 "é" (drawn as '?') fit one line
  // of 9.5 points.
  Layout wide;
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "\xC3\xA9";
  wide.para({sp(accents)});
  EXPECT_EQ(count(wide.pages()[0].content, "BT "), 1u);
  EXPECT_EQ(shown(wide.pages()[0].content)[0], std::string(80, '?'));
}

TEST(PdfLayout, PagesAndGaps) {
  Layout l;
  l.set_y(55);
  l.emit_line({sp("x")}, 12);
  ASSERT_EQ(l.pages().size(), 2u);
  EXPECT_TRUE(l.pages()[0].content.empty());
  EXPECT_TRUE(l.pages()[1].content.starts_with("BT 1 0 0 1 48.0 784.4 Tm\n"));
  EXPECT_FLOAT_EQ(l.y(), 782.0f);

  Layout g;
  g.set_y(60);
  g.gap(10);
  EXPECT_EQ(g.pages().size(), 1u);
  EXPECT_FLOAT_EQ(g.y(), 50.0f);
  g.gap(4);
  EXPECT_EQ(g.pages().size(), 2u);
  EXPECT_FLOAT_EQ(g.y(), 790.0f);

  Layout empty;
  empty.para({sp(""), sp("", 20)});
  EXPECT_FLOAT_EQ(empty.y(), kTop);
  EXPECT_TRUE(empty.pages()[0].content.empty());
}

TEST(PdfLayout, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ~text~", "plain ~text~"},
      {"f(x) = \\y", "f\\(x\\) = \\\\y"},
      {"caf\xC3\xA9 \xC2\xB7 \xE2\x80\x94", "caf? ? ?"},
      {"tab\there\nnl\r\x7f", "tab?here?nl??"},
      {"emoji \xF0\x9F\x98\x80!", "emoji ?!"},
      {"stray \x80 byte", "stray ? byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit::escape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vek::present::export_pdf::layout
