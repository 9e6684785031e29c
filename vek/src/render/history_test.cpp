/*
 * Pins down the transcript rules by driving a HistoryState through its public operations and then
 * reading `cells` directly. The streaming tests compare the incrementally grown `lines` with a
 * split of the whole text, so the two ways of cutting lines cannot drift apart. The tool result
 * tests cover the starting collapsed state, the diff zone and the search for the latest result.
 * The row count tests use small texts at width 10, where the rows can be counted by hand.
 */
#include "render/history.hpp"

#include <gtest/gtest.h>

namespace vek::render {
namespace {

// Throws when the index is out of range or the cell is another kind, so a misplaced cell stops the
// test instead of being misread.
const ModelResponseCell& answer(const HistoryState& h, size_t i) { return std::get<ModelResponseCell>(h.cells.at(i)); }

TEST(History, TextToLinesSplitsAtLineFeedsAndCarriageReturnLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb", {"a\rb"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_to_lines(c.text), c.lines) << c.text;
}

TEST(History, DeltasGrowOneOpenAnswerKeepingTextAsReceived) {
  HistoryState h;
  h.add_model_delta("Hel");
  h.add_model_delta("lo\nWorld");
  ASSERT_EQ(h.cells.size(), 1u);
  EXPECT_EQ(answer(h, 0).lines, (std::vector<std::string>{"Hello", "World"}));

  // A backslash and "n" stay two characters; they are not a line break.
  HistoryState esc;
  esc.add_model_delta("a\\nb");
  EXPECT_EQ(answer(esc, 0).lines, (std::vector<std::string>{"a\\nb"}));
  // The backslash and the "n" arrive in separate deltas here, so a check made on each delta alone
  // would not see the pair.
  esc.add_model_delta("\\");
  esc.add_model_delta("n");
  EXPECT_EQ(answer(esc, 0).lines, (std::vector<std::string>{"a\\nb\\n"}));
}

TEST(History, LineBreaksAtDeltaBoundariesAreKept) {
  struct Case {
    std::vector<std::string> deltas;
    std::vector<std::string> lines;
  } cases[] = {
      {{"Hello\n", "World"}, {"Hello", "World"}},
      {{"Hello", "\n", "World"}, {"Hello", "World"}},
      {{"a\r", "\nb"}, {"a", "b"}},
      {{"a\n", "\n", "b"}, {"a", "", "b"}},
      {{"", "x"}, {"x"}},
      {{"one\ntw", "o\nthr", "ee"}, {"one", "two", "three"}},
      // Deltas that only continue the open line.
      {{"lo", "ng", " line"}, {"long line"}},
      {{"a\n", "b", "c"}, {"a", "bc"}},
      {{"a\r", "b"}, {"a\rb"}},
      {{"a\r", "b", "\n"}, {"a\rb"}},
      {{"x", "", "y"}, {"xy"}},
  };
  for (const auto& c : cases) {
    HistoryState h;
    std::string joined;
    for (const auto& d : c.deltas) h.add_model_delta(d), joined += d;
    ASSERT_EQ(h.cells.size(), 1u);
    EXPECT_EQ(answer(h, 0).lines, c.lines) << joined;
    // The table's lines are compared with a split of the joined text as well. For "a\r" then "\nb"
    // the first delta leaves the line "a\r" open, and the second must turn it into "a" and start
    // "b".
    EXPECT_EQ(answer(h, 0).lines, text_to_lines(joined)) << joined;
  }
}

TEST(History, FinishedAnswerIsNeverAppendedTo) {
  HistoryState h;
  h.add_model_delta("draft");
  h.replace_last_model_response("final\nanswer");
  EXPECT_TRUE(answer(h, 0).finished);
  EXPECT_EQ(answer(h, 0).lines, (std::vector<std::string>{"final", "answer"}));
  // The replaced answer is closed, so this delta must open cell 1 and leave "final", "answer"
  // alone.
  h.add_model_delta("next");
  ASSERT_EQ(h.cells.size(), 2u);
  EXPECT_EQ(answer(h, 1).lines, (std::vector<std::string>{"next"}));

  // Replacing when the last cell is not an answer does nothing.
  h.add_error("boom");
  h.replace_last_model_response("x");
  EXPECT_EQ(h.cells.size(), 3u);
  EXPECT_EQ(answer(h, 1).lines, (std::vector<std::string>{"next"}));
}

TEST(History, LastModelResponsePlainOnlyForTheLastCell) {
  HistoryState h;
  EXPECT_EQ(h.last_model_response_plain(), std::nullopt);
  h.add_model_delta("a\nb\n");
  // The result is rebuilt from `lines`, not from `text`, so the final line feed of "a\nb\n" is
  // gone.
  EXPECT_EQ(h.last_model_response_plain(), "a\nb");
  h.add_tool_result("read", "Read 1 lines", "x", false);
  EXPECT_EQ(h.last_model_response_plain(), std::nullopt);
}

TEST(History, ToolResultCollapseRuleAndDiffZone) {
  // Builds 26 lines: "patched", the header and 24 additions. The 25 lines after the first exceed
  // the limit of 20, so the result starts collapsed although it has a hunk.
  std::string long_diff = "patched\n@@ -1,25 +1,25 @@\n";
  for (int i = 0; i < 24; ++i) long_diff += "+x\n";
  struct Case {
    std::string output;
    bool collapsed;
    size_t hunks;
  } cases[] = {
      {"patched\n@@ -1 +1 @@\n-a\n+b", false, 1},
      {long_diff, true, 1},
      {"ok", true, 0},
      {"", true, 0},
      {"+++ a\n--- b", true, 0},
      {"x\n-", false, 0},
      {"x\n+y", false, 0},
      {"@@ -1 +1 @@\nplain", true, 1},  // the header is the first line: not looked at
  };
  for (const auto& c : cases) {
    HistoryState h;
    h.add_tool_result("edit", "s", c.output, false);
    const auto& t = std::get<ToolResultCell>(h.cells[0]);
    EXPECT_EQ(t.collapsed, c.collapsed) << c.output;
    EXPECT_EQ(t.diff ? t.diff->hunks.size() : 0u, c.hunks) << c.output;
  }
}

TEST(History, LastToolResultFindsTheMostRecent) {
  HistoryState h;
  EXPECT_EQ(h.last_tool_result(), nullptr);
  h.add_tool_result("edit", "", "x\n@@ -1 +1 @@\n-a\n+b", false);
  h.add_tool_result("read", "", "plain", false);
  h.add_prompt("p");
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(h.last_tool_result(), nullptr);
  EXPECT_EQ(h.last_tool_result()->name, "read");
  // The newer "read" result has no hunks, so this search must pass over it and reach "edit".
  ASSERT_NE(h.last_tool_result_with_zone(), nullptr);
  EXPECT_EQ(h.last_tool_result_with_zone()->name, "edit");
}

TEST(History, TrimmedKeepsTheNonBlankMiddle) {
  // The bytes e3 80 80 are U+3000, a white space character outside ASCII, so the line holding it
  // is trimmed. The empty line between "x" and "y" stays because only the ends are cut.
  std::vector<std::string> lines{"", " \t", "x", "", "y", "\xe3\x80\x80", ""};
  auto t = trimmed(lines);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()), (std::vector<std::string>{"x", "", "y"}));
  std::vector<std::string> blank{"", "  "};
  EXPECT_TRUE(trimmed(blank).empty());
}

TEST(History, RowCounts) {
  HistoryState h;
  EXPECT_EQ(visual_line_count(h.cells, 10), 0u);

  h.cells.clear();
  // An answer of blank lines takes no rows at all, not even the separator.
  h.add_model_delta("\n\n   \n");
  EXPECT_EQ(total_lines(h.cells), 0u);
  EXPECT_EQ(visual_line_count(h.cells, 10), 0u);

  h.cells.clear();
  // Blank lines around "x" are not counted: one text row and one separator make 2.
  h.add_model_delta("\n\nx\n\n\n");
  EXPECT_EQ(total_lines(h.cells), 2u);
  EXPECT_EQ(visual_line_count(h.cells, 10), 2u);

  h.cells.clear();
  h.add_prompt(std::string(25, 'p'));
  EXPECT_EQ(visual_line_count(h.cells, 10), 4u);  // 3 rows + separator
  EXPECT_EQ(visual_line_count(h.cells, 0), 2u);   // width 0: total_lines

  h.cells.clear();
  h.add_system_info("a\nb");
  // Four rows: the command, the two output lines and the separator.
  h.add_command_run("ls", "one\ntwo\n");
  h.add_error("");
  EXPECT_EQ(total_lines(h.cells), 2u + 4u + 1u);
  // SystemInfo: 1+1; CommandRun: R(4)=1 + 2 lines + 1; Error with no lines: 0+1.
  EXPECT_EQ(visual_line_count(h.cells, 10), 2u + 4u + 1u);

  h.cells.clear();
  // Collapsed, the result takes its header row and the separator, whatever the output's length.
  h.add_tool_result("read", "Read 3 lines", "日本語\nb\nc", false);  // collapsed
  EXPECT_EQ(total_lines(h.cells), 2u);
  EXPECT_EQ(visual_line_count(h.cells, 10), 2u + 1u);  // 4+12+4 = 20 chars -> 2 rows, + 1
  // The flag is flipped in place and the counts follow at the next call: the three output lines
  // add three rows, each short enough for width 10.
  std::get<ToolResultCell>(h.cells[0]).collapsed = false;
  EXPECT_EQ(total_lines(h.cells), 5u);
  EXPECT_EQ(visual_line_count(h.cells, 10), 2u + 3u + 1u);
}

}  // namespace
}  // namespace vek::render
