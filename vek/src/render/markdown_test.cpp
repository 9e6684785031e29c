/*
 * Checks the Markdown subset by comparing the exact text and style of the spans produced. Single
 * lines go through block_line, while whole texts go through render to cover the fence state
 * carried from line to line. A last test feeds in escape sequences and looks at the bytes of the
 * resulting spans.
 */
#include "render/markdown.hpp"

#include <gtest/gtest.h>

#include "render/theme.hpp"

namespace vek::render::markdown {
namespace {

// These repeat the styles in markdown.cpp, which are local to that file; a change of colour there
// has to be made here too.
const tui::Style kFence = tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim);
const tui::Style kCode = tui::Style{}.with_fg(named::kGreen);
const tui::Style kHeading = tui::Style{}.with_fg(named::kCyan).with(tui::kBold);
const tui::Style kBold = tui::Style{}.with(tui::kBold);
const tui::Style kPlain{};

struct Want {
  std::string text;
  tui::Style style;
};

void expect_spans(const tui::Line& line, const std::vector<Want>& want, const std::string& what) {
  // Fatal on a count mismatch, because the loop below indexes `line.spans` by the wanted count.
  ASSERT_EQ(line.spans.size(), want.size()) << what << ": " << line.plain();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(line.spans[i].text, want[i].text) << what << " span " << i;
    EXPECT_EQ(line.spans[i].style, want[i].style) << what << " span " << i;
  }
}

TEST(Markdown, BlockLines) {
  struct Case {
    std::string line;
    std::vector<Want> spans;
  } cases[] = {
      {"# Title", {{"Title", kHeading}}},
      {"  ## Indented two", {{"Indented two", kHeading}}},
      {"### Three", {{"Three", kHeading}}},
      {"#### Four", {{"#### Four", kPlain}}},
      {"#Tight", {{"#Tight", kPlain}}},
      {"- item", {{"• ", tui::Style{}.with_fg(named::kCyan)}, {"item", kPlain}}},
      {"    * nested **b**", {{"• ", tui::Style{}.with_fg(named::kCyan)}, {"nested ", kPlain}, {"b", kBold}}},
      {"1. numbered", {{"1. numbered", kPlain}}},
      {"-", {{"-", kPlain}}},
      {"", {{"", kPlain}}},
      {"| a | b |", {{"| a | b |", kPlain}}},
      {"[link](http://x)", {{"[link](http://x)", kPlain}}},
      {"`a` and `b`", {{"a", kCode}, {" and ", kPlain}, {"b", kCode}}},
      {"x `rest of line", {{"x ", kPlain}, {"rest of line", kCode}}},
      {"**bold** then **open", {{"bold", kBold}, {" then ", kPlain}, {"open", kBold}}},
      {"`**not bold**`", {{"**not bold**", kCode}}},
      {"# `code` in heading", {{"`code` in heading", kHeading}}},
  };
  for (const auto& c : cases) expect_spans(block_line(c.line), c.spans, c.line);
}

TEST(Markdown, FencesKeepOneOutputLinePerSourceLine) {
  // Nine source lines, with no tenth for the final line feed. The indented fence opens a second
  // block that is not closed, so the last line is styled as code.
  auto out = render("before\n```rust\nlet x = 1;\n  **no**\n```\n# after\n\n  ```\nopen fence\n");
  ASSERT_EQ(out.size(), 9u);
  expect_spans(out[0], {{"before", kPlain}}, "text");
  expect_spans(out[1], {{"```rust", kFence}}, "fence");
  expect_spans(out[2], {{"let x = 1;", kCode}}, "code");
  expect_spans(out[3], {{"  **no**", kCode}}, "code keeps markers");
  expect_spans(out[4], {{"```", kFence}}, "closing fence");
  expect_spans(out[5], {{"after", kHeading}}, "heading after fence");
  expect_spans(out[6], {{"", kPlain}}, "empty");
  expect_spans(out[7], {{"  ```", kFence}}, "indented fence keeps indentation");
  expect_spans(out[8], {{"open fence", kCode}}, "unclosed fence");
  EXPECT_EQ(render("a\r\nb\r\n").size(), 2u);
  EXPECT_TRUE(render("").empty());
}

TEST(Markdown, ControlCharactersNeverSurvive) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and the "2" would become part of it.
  for (auto& line : render("\x1b[31mred\x1b[0m\n```\n\x1b]0;title\x07\n# \x9b" "2J")) {
    for (auto& span : line.spans) {
      for (unsigned char c : span.text) {
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << line.plain();
      }
      // U+009B is encoded in UTF-8 as c2 9b, which the byte range check above does not cover.
      EXPECT_EQ(span.text.find("\xc2\x9b"), std::string::npos);
    }
  }
  EXPECT_EQ(inline_spans("a\tb")[0].text, "a    b");
}

}  // namespace
}  // namespace vek::render::markdown
