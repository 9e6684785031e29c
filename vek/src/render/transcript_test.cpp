/*
 * Checks the transcript's text and its row cache against a history built through the same calls
 * that add prompts, deltas, tool results and notices. The first tests compare plain text and span
 * styles with written-out expectations for cells, labels, diffs, escapes and trimming. The later
 * ones use build_transcript wrapped at a width as the reference, and hold transcript_tail and
 * TranscriptCache to the rows it gives. Cache tests keep one cache alive over many sync() calls,
 * because what they check is the reuse of earlier work. Two of them read the wrap counters, so
 * that doing too much work fails even when the rows are right.
 */
#include "render/transcript.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/theme.hpp"

namespace vek::render {
namespace {

// Drops styles and span borders, so a comparison through this helper says nothing about colour;
// tests that care look at the spans or use described().
std::vector<std::string> plain(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

using Lines = std::vector<std::string>;

// The expected list holds the separators too, so the indices below count them: the prompts take 0
// to 4, the answer 5 to 7, the error 8 and 9, the notice 10 and 11, the command 12 to 15.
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
  // A prompt's later lines are indented and its final line break adds no line. A line break inside
  // an error or notice becomes a visible ␊ and stays on one line, while command output is split at
  // its breaks, CR LF included.
  EXPECT_EQ(plain(out), (Lines{"❯ ", "", "❯ two", "  lines", "", "Head", "• item", "", "Error: bad␊thing", "",
                               "one␊two", "", "⏺ /status", "a", "b", ""}));
  EXPECT_EQ(out[0].spans[0].style, tui::Style{}.with_fg(named::kCyan));
  EXPECT_EQ(out[8].spans[0].style, tui::Style{}.with_fg(named::kRed));
  EXPECT_EQ(out[10].spans[0].style, tui::Style{}.with_fg(named::kDarkGray).with(tui::kItalic));
  EXPECT_EQ(out[12].spans[0].style, tui::Style{}.with_fg(named::kGreen).with(tui::kBold));

  // The answer keeps its place in raw mode because the heading and the item take one line each in
  // both modes; only the markup shows again.
  auto raw = build_transcript(h.cells, true);
  EXPECT_EQ(raw[5].plain(), "# Head");
  EXPECT_EQ(raw[6].plain(), "- item");
}

// The table fixes which source wins. A result of one line is labelled from its text, one of
// several lines by a count, and a summary that already reads like a call is left as it is. The
// list counts skip empty lines but not lines of spaces: "a", "", "b" is 2 entries and a lone "  "
// is 1.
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
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the name and summary
  // in the message tell which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(tool_label(c.name, c.summary, c.lines), c.label) << c.name << "/" << c.summary;
}

TEST(Transcript, ToolResultHeaderHintAndBody) {
  // The last field is the collapsed flag and the one before it marks an error. Collapsed or not, a
  // result whose single line is already in the header gets no hint, since nothing is hidden.
  ToolResultCell only_header{"read", "Read(a)", "Read(a)", std::nullopt, false, true};
  EXPECT_EQ(plain(render_tool_result(only_header)), (Lines{"⏺ Read(a)"}));

  // The same kind of one-line result, left expanded, repeats its text as a body under the header.
  ToolResultCell stays{"edit", "done", "done", std::nullopt, false, false};
  EXPECT_EQ(plain(render_tool_result(stays)), (Lines{"⏺ Edited(done)", "⎿ done"}));
  EXPECT_EQ(render_tool_result(stays)[1].spans[0].style, role_style("dim"));

  // One heading line and 29 more make 30 lines, so the label can say 30 while the hint counts the
  // 29 beyond the first.
  std::string thirty = "Read 30 lines\n";
  for (int i = 1; i < 30; ++i) thirty += "line\n";
  ToolResultCell collapsed{"read", "", thirty, std::nullopt, false, true};
  auto lines = render_tool_result(collapsed);
  // Stops here when the size is wrong, because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].plain(), "⏺ Read 30 lines  [+29 lines — ctrl+o to expand]");
  EXPECT_EQ(lines[0].spans[1].style, tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim));

  // An error changes the glyph and its colour, but the label is still made in the usual way from
  // the tool's name and output.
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
  // The last literal is split in two because a hex escape takes every hex digit that follows:
  // written in one piece, the "1" would be read as part of the \x9b escape.
  h.add_tool_result("bash", "", "\x1b[2J\x1b]52;c;AAAA\x07\nnext\x9b" "1m", false);
  // Expanded by hand so that the body is searched as well as the header line.
  std::get<ToolResultCell>(h.cells[0]).collapsed = false;
  h.add_command_run("\x1b[H", "\x1b[31m");
  h.add_prompt("\x1b[5n");
  // The bytes are read as unsigned char because plain char may be signed; the bytes of "⏺" or "❯"
  // would then be negative and count as below 0x20.
  for (const auto& line : build_transcript(h.cells, false))
    for (const auto& span : line.spans)
      for (unsigned char c : span.text) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line.plain();
}

TEST(Transcript, TrimEdges) {
  // A line is blank by all its spans together, so one made of a space span and an empty span goes.
  // The final line is a Unicode em space, which counts as white space too.
  std::vector<tui::Line> lines{tui::Line(""), tui::Line(std::vector<tui::Span>{{" ", {}}, {"", {}}}), tui::Line("x"),
                               tui::Line(""), tui::Line("y"), tui::Line("\xe2\x80\x83")};
  // Only the edges are cut: the empty line between "x" and "y" has text on both sides and stays.
  trim_edges(lines);
  EXPECT_EQ(plain(lines), (Lines{"x", "", "y"}));
  // With no text to stop at, trimming from both ends must finish with an empty vector and not run
  // past it.
  std::vector<tui::Line> blank{tui::Line(" "), tui::Line("")};
  trim_edges(blank);
  EXPECT_TRUE(blank.empty());
}

// The reference is the whole transcript wrapped at 6 columns; each tail must equal a slice counted
// from its end.
TEST(Transcript, TailRendersOnlyWhatTheScreenNeeds) {
  HistoryState h;
  for (int i = 0; i < 50; ++i) h.add_prompt("prompt " + std::to_string(i));
  auto full = build_transcript(h.cells, false);
  std::vector<std::string> wrapped;
  for (const auto& l : full)
    for (const auto& r : tui::wrap(l, 6)) wrapped.push_back(r.plain());

  // Every prompt gives at least two rows, its text and the separator, so five rows need at most
  // three of the 50 cells and the total must stay unknown.
  auto tail = transcript_tail(h.cells, false, 6, 5);
  EXPECT_FALSE(tail.total_known);
  EXPECT_EQ(plain(tail.rows), Lines(wrapped.end() - 5, wrapped.end()));

  // Four rows after skipping seven are the rows from 11 before the end up to 7 before it.
  auto scrolled = transcript_tail(h.cells, false, 6, 4, 7);
  EXPECT_EQ(plain(scrolled.rows), Lines(wrapped.end() - 11, wrapped.end() - 7));

  // A height beyond the transcript forces every cell to be rendered, which is when `rows_seen`
  // must be the exact total.
  auto all = transcript_tail(h.cells, false, 6, 100000);
  EXPECT_TRUE(all.total_known);
  EXPECT_EQ(all.rows_seen, wrapped.size());
  EXPECT_EQ(plain(all.rows), wrapped);
  // Width 0 has no room for text and must return no rows.
  EXPECT_TRUE(transcript_tail(h.cells, false, 0, 5).rows.empty());
}

// The rows without any cache: every line of build_transcript wrapped at
// the width, an empty line one empty row.
std::vector<tui::Line> uncached_rows(const HistoryState& h, bool raw, size_t width) {
  // Wraps line by line with no state kept between calls, which makes it a fair reference for the
  // cache after any change.
  std::vector<tui::Line> out;
  for (const auto& l : build_transcript(h.cells, raw))
    for (auto& r : tui::wrap(l, width)) out.push_back(std::move(r));
  return out;
}

// A row as text with every span's style, so a row in the wrong colour or
// cut differently differs too.
std::string described(const tui::Style& s) {
  // An unset colour is written "-", so it differs from every set one, black included.
  auto colour = [](const std::optional<tui::Color>& c) {
    return c ? fmt::format("{}:{},{},{}", int(c->kind), c->r, c->g, c->b) : std::string("-");
  };
  return fmt::format("{}/{}/{}/{}", colour(s.fg), colour(s.bg), s.add, s.sub);
}

// Each span is bracketed with its style, so "ab" in one span and "a", "b" in two give different
// strings although both read the same as plain text.
std::string described(const tui::Line& l) {
  std::string out = fmt::format("[{} {}]", described(l.style), int(l.align));
  for (const auto& s : l.spans) out += fmt::format("<{}|{}>", s.text, described(s.style));
  return out;
}

std::vector<std::string> described(const std::vector<tui::Line>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(described(r));
  return out;
}

// The steps depend on their order: many edit the cell a former step left last, and the widths and
// the raw flag stay set until a later step changes them.
TEST(Transcript, CachedRowsEqualUncachedAcrossChanges) {
  // One transcript changed step by step; after every step the cache, kept
  // from the steps before, must give the rows a fresh rendering gives, for
  // every scroll position. Each step names the change it makes.
  struct View {
    size_t width = 20;
    bool raw = false;
  };
  struct Step {
    const char* what;
    std::function<void(HistoryState&, View&)> apply;
  };
  // std::get throws when the last cell is not an answer, so the steps that use this must come
  // while the answer is still at the end.
  auto answer = [](HistoryState& h) -> ModelResponseCell& { return std::get<ModelResponseCell>(h.cells.back()); };
  // Two hunks, so that moving the selection has a second one to go to.
  const std::string diff_output =
      "Edited a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n-old line\n+new line\n@@ -9 +9 @@\n-x\n+y\n";
  const std::vector<Step> steps = {
      {"prompt", [](HistoryState& h, View&) { h.add_prompt("explain the cache\nplease"); }},
      {"answer opens with blank lines", [](HistoryState& h, View&) { h.add_model_delta("\n\n  \n"); }},
      {"first words", [](HistoryState& h, View&) { h.add_model_delta("# Head"); }},
      {"line continues", [](HistoryState& h, View&) { h.add_model_delta("ing of some length\n- item one "); }},
      {"fence opens mid delta", [](HistoryState& h, View&) { h.add_model_delta("**bold**\n```sh\nmake "); }},
      {"code inside the fence", [](HistoryState& h, View&) { h.add_model_delta("-j4 # a comment that wraps\n# no"); }},
      {"line break split CR / LF", [](HistoryState& h, View&) { h.add_model_delta("t a heading\r"); }},
      {"LF after CR", [](HistoryState& h, View&) { h.add_model_delta("\n```\n# Real heading\n\n\n"); }},
      {"trailing blanks then text", [](HistoryState& h, View&) { h.add_model_delta("tail `code` \x1b[31mred\t.\n"); }},
      {"narrow", [](HistoryState&, View& v) { v.width = 7; }},
      {"one column", [](HistoryState&, View& v) { v.width = 1; }},
      {"wide", [](HistoryState&, View& v) { v.width = 33; }},
      {"raw", [](HistoryState&, View& v) { v.raw = true; }},
      {"raw delta", [](HistoryState& h, View&) { h.add_model_delta("more **raw** text\n"); }},
      {"rich again", [](HistoryState&, View& v) { v.raw = false; }},
      {"final text replaces the answer",
       [](HistoryState& h, View&) { h.replace_last_model_response("```\nopen fence\nstays open"); }},
      {"first line edited in place, same length",
       [&](HistoryState& h, View&) {
         // Edits `text` and the stored line alike. The length stays the same, so comparing sizes
         // alone would miss the change, and the broken fence changes how the lines after it
         // render.
         answer(h).text[2] = 'x';
         answer(h).lines[0][2] = 'x';
       }},
      {"a middle line edited in place, same length",
       [&](HistoryState& h, View&) {
         // Offset 4 is just past the three backticks and their line break, so "open" becomes
         // "shut" and the first line is untouched.
         answer(h).text.replace(4, 4, "shut");
         answer(h).lines[1] = "shut fence";
       }},
      {"text rewritten without touching the lines",
       [&](HistoryState& h, View&) { answer(h).text.replace(0, 3, "```"); }},
      {"fence line edited into text", [&](HistoryState& h, View&) { answer(h).lines[0] = "plain"; }},
      {"tool result with hunks",
       [&](HistoryState& h, View&) { h.add_tool_result("edit", "a.txt", diff_output, false); }},
      {"tool result collapsed", [](HistoryState& h, View&) { h.last_tool_result()->collapsed = true; }},
      {"hunk selection moves", [](HistoryState& h, View&) { h.last_tool_result_with_zone()->diff->select_next(); }},
      {"hunk accepted", [](HistoryState& h, View&) { h.last_tool_result_with_zone()->diff->mark_selected(HunkMark::Accepted); }},
      {"tool result expanded", [](HistoryState& h, View&) { h.last_tool_result()->collapsed = false; }},
      {"command output and notices",
       [](HistoryState& h, View&) {
         // The order matters to the next two steps: the error must be the last cell and the notice
         // the one before it.
         h.add_command_run("/status", "a\r\nb\n");
         h.add_system_info("question? ");
         h.add_error("bad\nthing");
       }},
      {"error rewritten in place, same length",
       [](HistoryState& h, View&) { std::get<ErrorCell>(h.cells.back()).text = "bad thing"; }},
      {"notice rewritten in place",
       [](HistoryState& h, View&) { std::get<SystemInfoCell>(h.cells[h.cells.size() - 2]).text = "question? yes"; }},
      {"wide characters", [](HistoryState& h, View&) { h.add_model_delta("日本語のテキスト 😀😀 mixed words\n"); }},
      {"one long line of words, mixed styles",
       [](HistoryState& h, View&) {
         // Every seventh piece is bold with wide characters, so span borders and two-column
         // characters fall at many places along the wrapped rows.
         std::string line;
         for (int i = 0; i < 300; ++i) line += i % 7 == 0 ? "**bold** 日本 " : "word  ";
         h.add_model_delta(line + "\n");
       }},
      {"long line grows", [](HistoryState& h, View&) { h.add_model_delta(std::string(500, 'z') + " end"); }},
      {"long line streams in small deltas",
       [](HistoryState& h, View&) {
         // The forty deltas arrive between two syncs, so the cache has to take them as a single
         // growth of the line.
         for (int i = 0; i < 40; ++i) h.add_model_delta(i % 3 ? "wo" : "rd  ");
       }},
      {"bold opens while the line streams", [](HistoryState& h, View&) { h.add_model_delta(" **half"); }},
      {"bold closes: earlier text changes", [](HistoryState& h, View&) { h.add_model_delta(" done** and "); }},
      {"wide characters stream in", [](HistoryState& h, View&) { h.add_model_delta("日本語 😀"); }},
      {"half a character, then the rest",
       [](HistoryState& h, View&) {
         // The four bytes of 😀 are split two and two. Both halves come in one step, so the rows
         // are compared once the character is whole.
         h.add_model_delta("\xf0\x9f");
         h.add_model_delta("\x98\x80 x");
       }},
      {"long line at one column", [](HistoryState&, View& v) { v.width = 1; }},
      {"long line at another width", [](HistoryState&, View& v) { v.width = 17; }},
      {"cells cut back (rewind)", [](HistoryState& h, View&) { h.cells.resize(3); }},
      {"another kind at the same place", [](HistoryState& h, View&) { h.add_system_info("replaced"); }},
      {"answer at the cut place", [](HistoryState& h, View&) { h.add_model_delta("new answer\n"); }},
      {"everything cleared", [](HistoryState& h, View&) { h.cells.clear(); }},
      {"start again", [](HistoryState& h, View&) { h.add_model_delta("x"); }},
  };
  HistoryState h;
  View v;
  // Lives outside the loop on purpose: a new cache per step would render everything afresh and
  // test no reuse.
  TranscriptCache cache;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply(h, v);
    cache.sync(h.cells, v.raw, v.width);
    auto want = described(uncached_rows(h, v.raw, v.width));
    // ASSERT, because the slices below are cut from `want` and later steps build on this one; the
    // trace names the step that failed.
    ASSERT_EQ(cache.total_rows(), want.size());
    // Asking for five rows too many must give just the rows that exist.
    ASSERT_EQ(described(cache.rows(0, want.size() + 5)), want);
    // The bound is inclusive, so a scroll position right after the last row is checked too and
    // must give nothing; after the clear step it is the only position.
    for (size_t first = 0; first <= want.size(); ++first) {
      const size_t height = 4;
      // Shortens the expected slice at the end: with 10 rows and `first` 8, rows 8 and 9 remain.
      auto end = want.begin() + static_cast<std::ptrdiff_t>(std::min(want.size(), first + height));
      ASSERT_EQ(described(cache.rows(first, height)),
                std::vector<std::string>(want.begin() + static_cast<std::ptrdiff_t>(first), end))
          << "scrolled to row " << first;
    }
  }
}

TEST(Transcript, CacheWrapsALineOncePerWidth) {
  // One answer of a single long line: frames showing any part of it build
  // only their rows from the line's kept row ranges; the line itself is
  // wrapped again only for a new width or a changed line.
  HistoryState h;
  h.add_prompt("go");
  std::string line;
  // 100,000 characters, or about 1,250 rows at 80 columns, which is what the check for more than
  // 1,000 rows relies on.
  for (int i = 0; i < 20000; ++i) line += "word ";
  h.add_model_delta(line);
  TranscriptCache cache;
  cache.sync(h.cells, false, 80);
  // Read after the first sync, which has to wrap every line once; from here on the count may grow
  // only for a new width.
  const uint64_t wrapped = cache.lines_wrapped();
  const uint64_t total = cache.total_rows();
  ASSERT_GT(total, 1000u);
  // Top, middle and end of the line. The sync inside the loop stands for a new frame with nothing
  // changed, so it must wrap nothing either.
  for (uint64_t first : {uint64_t{0}, total / 2, total - 10}) {
    cache.sync(h.cells, false, 80);
    EXPECT_EQ(cache.rows(first, 10).size(), std::min<uint64_t>(10, total - first));
  }
  EXPECT_EQ(cache.lines_wrapped(), wrapped);
  cache.sync(h.cells, false, 60);
  EXPECT_GT(cache.lines_wrapped(), wrapped);
  // Taken after the resize, so that the last check covers rows() alone at the new width.
  const uint64_t after_resize = cache.lines_wrapped();
  (void)cache.rows(cache.total_rows() - 5, 5);
  EXPECT_EQ(cache.lines_wrapped(), after_resize);
}

TEST(Transcript, StreamingLongLineWrapsOnlyItsLastRow) {
  // A long answer line growing by a few characters per delta: each frame
  // wraps what its last row holds plus the delta, not the whole line, in
  // rich and in raw mode; the rows stay those of a fresh wrap.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "rich");
    HistoryState h;
    h.add_prompt("go");
    std::string line;
    // The line comes to 208,890 bytes, far above the budget checked below, so wrapping all of it
    // even once would fail.
    for (int i = 0; i < 40000; ++i) line += i % 9 ? "word " : "日本 ";
    h.add_model_delta(line);
    TranscriptCache cache;
    constexpr size_t kWidth = 80;
    cache.sync(h.cells, raw, kWidth);
    // One round adds 26 columns, so 20 rounds fill more than six rows and the growth crosses row
    // ends at changing places. The mix has words that go on, blanks alone, wide characters and an
    // accent that takes no column of its own.
    const std::vector<std::string> deltas = {"abcd", " efg", "h ij", "日本", "  ", "xxxx", "😀 ", "e\u0301"};
    for (int round = 0; round < 20; ++round) {
      for (const auto& d : deltas) {
        // The counter runs over the cache's whole life, so the cost of one delta is the difference
        // around its sync.
        const uint64_t before = cache.bytes_wrapped();
        h.add_model_delta(d);
        cache.sync(h.cells, raw, kWidth);
        // The budget is 320 bytes, which leaves room for the last row in multi-byte characters
        // together with the delta.
        EXPECT_LE(cache.bytes_wrapped() - before, 4 * kWidth) << "round " << round << " delta " << d;
      }
    }
    const auto want = uncached_rows(h, raw, kWidth);
    ASSERT_EQ(cache.total_rows(), want.size());
    // The last 40 rows hold all that the deltas added as well as rows from before them.
    EXPECT_EQ(described(cache.rows(want.size() - 40, 40)),
              described(std::vector<tui::Line>(want.end() - 40, want.end())));
  }
}

TEST(Transcript, PlacesKeepTheirRowAcrossWidths) {
  // Every row's place at one width, looked up at another: the row found
  // belongs to the same cell and line and holds the place's byte (or is the
  // same cell's separator), for widths growing and shrinking.
  HistoryState h;
  h.add_prompt("first question\nwith two lines");
  std::string answer = "# Heading\n\n";
  for (int i = 0; i < 40; ++i) {
    // Lines have one to seven words, so at a given width some fit in one row and others wrap.
    for (int k = 0; k <= i % 7; ++k) answer += fmt::format("w{}_{} ", i, k) + (k % 3 ? "日本語 " : "**b** ");
    answer += "\n";
  }
  h.add_model_delta(answer + std::string(300, 'x') + "\n\n\nend");
  h.add_tool_result("edit", "a.txt", "Edited a.txt\n@@ -1 +1 @@\n-old\n+new", false);
  h.add_prompt("second");
  // Covers growing and shrinking by half, extreme changes, and widths one column apart, where rows
  // begin at nearly the same bytes.
  for (auto [from, to] : std::vector<std::pair<size_t, size_t>>{{80, 40}, {40, 80}, {120, 7}, {7, 120}, {17, 18}}) {
    SCOPED_TRACE(fmt::format("{} to {}", from, to));
    // Two caches, so a place taken at one width is looked up at the other with no help from
    // sync_keeping().
    TranscriptCache a, b;
    a.sync(h.cells, false, from);
    b.sync(h.cells, false, to);
    for (uint64_t row = 0; row < a.total_rows(); ++row) {
      const auto place = a.place_of(row);
      const uint64_t found = b.row_at(place);
      ASSERT_LT(found, b.total_rows()) << "row " << row;
      const auto there = b.place_of(found);
      EXPECT_EQ(there.cell, place.cell) << "row " << row;
      EXPECT_EQ(there.separator, place.separator) << "row " << row;
      // A separator row shows no text, so there is no line or byte to compare.
      if (place.separator) continue;
      EXPECT_EQ(there.line, place.line) << "row " << row;
      // Together with the check on the next row this pins the row down: it begins at or before the
      // byte and the next one begins after it. With rows beginning at bytes 0 and 80, byte 40 must
      // give the one at 0.
      EXPECT_LE(there.byte, place.byte) << "row " << row;
      if (found + 1 < b.total_rows()) {
        const auto next = b.place_of(found + 1);
        if (next.cell == place.cell && next.line == place.line && !next.separator)
          EXPECT_GT(next.byte, place.byte) << "row " << row;
      }
    }
  }
  // Past the end: the end.
  TranscriptCache c;
  c.sync(h.cells, false, 50);
  // The answer is the row count itself, one past the last row, so a view scrolled to the end stays
  // there.
  EXPECT_EQ(c.row_at(c.place_of(c.total_rows() + 5)), c.total_rows());
}

TEST(Transcript, ReasoningView) {
  // "full" returns the text untouched, outer spaces included, unlike the shorter modes below.
  EXPECT_EQ(render_reasoning("full", " a. b. ", std::nullopt), " a. b. ");
  EXPECT_EQ(render_reasoning("off", "a", std::nullopt), std::nullopt);
  EXPECT_EQ(render_reasoning("brief", "  First one. Second one.", std::nullopt), "First one.");
  // The summary wins over the first sentence and is trimmed; a blank one, as in the next case,
  // falls back to the sentence.
  EXPECT_EQ(render_reasoning("brief", "Why? Because", std::string_view("  sum  ")), "sum");
  EXPECT_EQ(render_reasoning("brief", "Why? Because", std::string_view("  ")), "Why?");
  std::string long_text(500, 'x');
  EXPECT_EQ(render_reasoning("brief", long_text, std::nullopt), std::string(200, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "日";
  // 200 characters of three bytes each make 600 bytes, so the limit counts characters and cuts
  // none in half.
  EXPECT_EQ(render_reasoning("brief", wide, std::nullopt)->size(), 600u);
  // Blank text gives an empty string, which is not the same as the missing value that "off" gives.
  EXPECT_EQ(render_reasoning("brief", "   ", std::nullopt), "");
}

}  // namespace
}  // namespace vek::render
