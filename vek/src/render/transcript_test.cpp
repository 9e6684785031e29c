#include "render/transcript.hpp"

#include <gtest/gtest.h>

#include "render/theme.hpp"

namespace vek::render {
namespace {

std::vector<std::string> plain(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

using Lines = std::vector<std::string>;

TEST(Transcript, CellsOfEachKind) {
  HistoryState h;
  h.add_prompt("");
  h.add_prompt("two\nlines\n");
  h.add_model_delta("   \n\n");  // blank answer: nothing, not even the empty line
  h.add_model_delta("");
  h.replace_last_model_response("# Head\n- item");
  h.add_error("bad\nthing");
  h.add_system_info("one\ntwo");
  h.add_command_run("/status", "a\r\nb\n");
  auto out = build_transcript(h.cells, false);
  EXPECT_EQ(plain(out), (Lines{"❯ ", "", "❯ two", "  lines", "", "Head", "• item", "", "Error: bad␊thing", "",
                               "one␊two", "", "⏺ /status", "a", "b", ""}));
  EXPECT_EQ(out[0].spans[0].style, tui::Style{}.with_fg(named::kCyan));
  EXPECT_EQ(out[8].spans[0].style, tui::Style{}.with_fg(named::kRed));
  EXPECT_EQ(out[10].spans[0].style, tui::Style{}.with_fg(named::kDarkGray).with(tui::kItalic));
  EXPECT_EQ(out[12].spans[0].style, tui::Style{}.with_fg(named::kGreen).with(tui::kBold));

  auto raw = build_transcript(h.cells, true);
  EXPECT_EQ(raw[5].plain(), "# Head");
  EXPECT_EQ(raw[6].plain(), "- item");
}

TEST(Transcript, ToolResultLabels) {
  struct Case {
    std::string name, summary;
    std::vector<std::string_view> lines;
    std::string label;
  } cases[] = {
      {"read", "Read(src/a.rs)", {"Read(src/a.rs)"}, "Read(src/a.rs)"},
      {"edit", "done", {"done"}, "Edited(done)"},
      {"mystery", "ok", {"ok"}, "mystery(ok)"},
      {"list", "", {"a", "", "b"}, "Listed 2 entries"},
      {"list", "", {"a"}, "Listed 1 entry"},
      {"list", "", {}, "Listed (empty)"},
      {"list", "", {"  "}, "Listed 1 entry"},
      {"glob", "", {"a", "b"}, "Listed 2 files"},
      {"bash", "", {}, "Ran (no output)"},
      {"bash", "", {"hello"}, "Ran hello"},
      {"read", "x", {"1", "2"}, "Read 2 lines"},
      {"grep", "", {}, "No matches"},
      {"other", "", {}, "(empty)"},
      {"", "", {}, "(empty)"},
      {"grep", "No matches", {}, "Search(No matches)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_label(c.name, c.summary, c.lines), c.label) << c.name << "/" << c.summary;
}

TEST(Transcript, ToolResultHeaderHintAndBody) {
  ToolResultCell only_header{"read", "Read(a)", "Read(a)", std::nullopt, false, true};
  EXPECT_EQ(plain(render_tool_result(only_header)), (Lines{"⏺ Read(a)"}));

  ToolResultCell stays{"edit", "done", "done", std::nullopt, false, false};
  EXPECT_EQ(plain(render_tool_result(stays)), (Lines{"⏺ Edited(done)", "⎿ done"}));
  EXPECT_EQ(render_tool_result(stays)[1].spans[0].style, role_style("dim"));

  std::string thirty = "Read 30 lines\n";
  for (int i = 1; i < 30; ++i) thirty += "line\n";
  ToolResultCell collapsed{"read", "", thirty, std::nullopt, false, true};
  auto lines = render_tool_result(collapsed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].plain(), "⏺ Read 30 lines  [+29 lines — ctrl+o to expand]");
  EXPECT_EQ(lines[0].spans[1].style, tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim));

  ToolResultCell error{"bash", "", "boom", std::nullopt, true, false};
  auto err = render_tool_result(error);
  EXPECT_EQ(err[0].plain(), "✗ Ran boom");
  EXPECT_EQ(err[0].spans[0].style.fg, named::kRed);
  EXPECT_EQ(plain(err), (Lines{"✗ Ran boom", "⎿ boom"}));
}

TEST(Transcript, DiffBodiesAndZones) {
  HistoryState h;
  h.add_tool_result("edit", "Edited(f)", "patched f\n@@ -1 +1 @@\n-a\n+b", false);
  auto out = build_transcript(h.cells, false);
  EXPECT_EQ(plain(out), (Lines{"⏺ Edited(f)", "hunks: ▶1·", "  └ Added 1 line, removed 1 line", "1 -a", "1 +b", ""}));

  // Only file headers: not a diff.
  EXPECT_EQ(plain(tool_result_body({"--- a", "+++ b"})), (Lines{"⎿ --- a", "  +++ b"}));
  // One "- " line makes the whole body a diff.
  EXPECT_EQ(plain(tool_result_body({"plain", "- item"})),
            (Lines{"  └ Removed 1 line", "1  plain", "2 - item"}));
}

TEST(Transcript, ToolOutputWithEscapesIsShownNotExecuted) {
  HistoryState h;
  h.add_tool_result("bash", "", "\x1b[2J\x1b]52;c;AAAA\x07\nnext\x9b" "1m", false);
  std::get<ToolResultCell>(h.cells[0]).collapsed = false;
  h.add_command_run("\x1b[H", "\x1b[31m");
  h.add_prompt("\x1b[5n");
  for (const auto& line : build_transcript(h.cells, false))
    for (const auto& span : line.spans)
      for (unsigned char c : span.text) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line.plain();
}

TEST(Transcript, TrimEdges) {
  std::vector<tui::Line> lines{tui::Line(""), tui::Line(std::vector<tui::Span>{{" ", {}}, {"", {}}}), tui::Line("x"),
                               tui::Line(""), tui::Line("y"), tui::Line("\xe2\x80\x83")};
  trim_edges(lines);
  EXPECT_EQ(plain(lines), (Lines{"x", "", "y"}));
  std::vector<tui::Line> blank{tui::Line(" "), tui::Line("")};
  trim_edges(blank);
  EXPECT_TRUE(blank.empty());
}

TEST(Transcript, TailRendersOnlyWhatTheScreenNeeds) {
  HistoryState h;
  for (int i = 0; i < 50; ++i) h.add_prompt("prompt " + std::to_string(i));
  auto full = build_transcript(h.cells, false);
  std::vector<std::string> wrapped;
  for (const auto& l : full)
    for (const auto& r : tui::wrap(l, 6)) wrapped.push_back(r.plain());

  auto tail = transcript_tail(h.cells, false, 6, 5);
  EXPECT_FALSE(tail.total_known);
  EXPECT_EQ(plain(tail.rows), Lines(wrapped.end() - 5, wrapped.end()));

  auto scrolled = transcript_tail(h.cells, false, 6, 4, 7);
  EXPECT_EQ(plain(scrolled.rows), Lines(wrapped.end() - 11, wrapped.end() - 7));

  auto all = transcript_tail(h.cells, false, 6, 100000);
  EXPECT_TRUE(all.total_known);
  EXPECT_EQ(all.rows_seen, wrapped.size());
  EXPECT_EQ(plain(all.rows), wrapped);
  EXPECT_TRUE(transcript_tail(h.cells, false, 0, 5).rows.empty());
}

TEST(Transcript, ReasoningView) {
  EXPECT_EQ(render_reasoning("full", " a. b. ", std::nullopt), " a. b. ");
  EXPECT_EQ(render_reasoning("off", "a", std::nullopt), std::nullopt);
  EXPECT_EQ(render_reasoning("brief", "  First one. Second one.", std::nullopt), "First one.");
  EXPECT_EQ(render_reasoning("brief", "Why? Because", std::string_view("  sum  ")), "sum");
  EXPECT_EQ(render_reasoning("brief", "Why? Because", std::string_view("  ")), "Why?");
  std::string long_text(500, 'x');
  EXPECT_EQ(render_reasoning("brief", long_text, std::nullopt), std::string(200, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "日";
  EXPECT_EQ(render_reasoning("brief", wide, std::nullopt)->size(), 600u);
  EXPECT_EQ(render_reasoning("brief", "   ", std::nullopt), "");
}

}  // namespace
}  // namespace vek::render
