// Line-mode output, JSON lines and the call/result summaries.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/emit.hpp"
#include "engine/streaming_ui.hpp"
#include "engine/summaries.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"

namespace vek::engine {
namespace {

using nlohmann::json;
using Clock = StreamingState::Clock;

// A console that keeps what was written, and a clock the test moves.
struct Capture {
  std::string out, err;
  // Both sinks write through this, so the Capture must outlive the console and must not be moved
  // while the console is in use.
  Console console() {
    return Console{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

// The time starts an hour after the clock's epoch, so it differs from a default time_point. fn()
// refers to this object, which lets advance() move the time of a state that is already built.
struct FakeClock {
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  StreamingState::NowFn fn() {
    return [this] { return t; };
  }
  void advance(std::chrono::milliseconds d) { t += d; }
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Looks only at the byte after the prefix: in UTF-8 a byte of the form 10xxxxxx continues a
// character, so a cut before it is wrong. Cutting "€" (E2 82 AC) after one byte leaves 82, and 82
// & C0 is 80, so the result is false. The prefix must not be longer than the whole.
bool is_char_boundary_prefix(std::string_view whole, std::string_view prefix) {
  if (prefix.size() == whole.size()) return true;
  return (static_cast<unsigned char>(whole[prefix.size()]) & 0xC0) != 0x80;
}

TEST(Summaries, Utf8CutsNeverSplitACharacter) {
  // Texts of two-, three- and four-byte characters shifted by one to three
  // ASCII bytes, so every limit falls inside a character somewhere.
  const std::vector<std::string> texts = {
      repeat("é", 60),        "a" + repeat("é", 60),   repeat("€", 40),       "ab" + repeat("€", 40),
      "abc" + repeat("😀", 30), repeat("😀", 30),       "x" + repeat("😀", 30), std::string(100, 'z')};
  // Each text is at least 100 bytes long, more than the largest limit, so each one really is cut
  // and the lower bound below can hold.
  for (size_t limit : {40u, 60u, 70u, 72u}) {
    for (const auto& text : texts) {
      auto cut = cut_utf8(text, limit);
      EXPECT_LE(cut.size(), limit);
      // A character has at most four bytes, so at most three are given up: 40 euro signs cut at 70
      // leave 69 bytes, that is 23 whole signs.
      EXPECT_GT(cut.size() + 4, limit) << "cut moves back at most one character";
      EXPECT_TRUE(is_char_boundary_prefix(text, cut)) << limit << ": " << text;
    }
  }
  EXPECT_EQ(cut_utf8("short", 40), "short");
}

TEST(Summaries, ToolCallSummary) {
  testing::TempHome home;
  std::string h = home.path().string();
  struct Case {
    std::string name;
    json input;
    std::string want;
  };
  // In the second row 59 letters and "é" make 61 bytes; a cut at 60 would split the "é", so 59
  // remain. Tools without their expected string argument fall back to the first key and its value;
  // keys are sorted, so limit comes before query. Values are cut at 40 bytes: the array keeps its
  // bracket, its quote and 38 letters. Input that is not an object gives an empty summary.
  const std::vector<Case> cases = {
      {"bash", {{"command", std::string(100, 'c')}}, std::string(60, 'c')},
      {"bash", {{"command", std::string(59, 'c') + "é"}}, std::string(59, 'c')},
      {"bash", {{"timeout_secs", 5}}, "timeout_secs: 5"},
      {"read", {{"path", h + "/src/a.cpp"}}, "~/src/a.cpp"},
      {"read", {{"path", h + "sibling/a.cpp"}}, h + "sibling/a.cpp"},  // only a whole component
      {"read", {{"path", h}}, "~"},
      {"write", {{"path", "/etc/x"}}, "/etc/x"},
      {"edit", {{"path", 7}}, "path: 7"},
      {"grep", {{"pattern", "foo"}}, "\"foo\" in ."},
      {"grep", {{"pattern", "foo"}, {"path", h + "/p"}}, "\"foo\" in ~/p"},
      {"glob", {{"pattern", "*.rs"}}, "\"*.rs\""},
      {"mcp_search", {{"query", "x"}, {"limit", 5}}, "limit: 5"},
      {"other", {{"k", std::string(40, 's')}}, "k: \"" + std::string(40, 's') + "\""},
      {"other", {{"k", std::string(41, 's')}}, "k: \"" + std::string(40, 's') + "...\""},
      {"other", {{"k", json::array({std::string(50, 'a')})}}, "k: [\"" + std::string(38, 'a') + "..."},
      {"other", json::object(), ""},
      {"other", json::array({1}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_summary(c.name, c.input), c.want) << c.name << c.input;

  // Without HOME there is nothing to shorten, so the path is shown whole.
  util::env::unset("HOME");
  EXPECT_EQ(tool_call_summary("read", {{"path", h + "/a"}}), h + "/a");
}

TEST(Summaries, ResultAndGroupSummaries) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // A final line break adds no line, so "a\nb\nc\n" counts three. For bash the first line is shown
  // after a space, without its carriage return and cut at 70 bytes. In the last row "ü" takes
  // bytes 70 and 71, so the cut falls back to 69.
  const std::vector<Case> cases = {
      {"read", "a\nb\nc\n", "Read 3 lines"},
      {"bash", "", " (no output)"},
      {"bash", "ok\r\nmore", " ok"},
      {"bash", std::string(80, 'o'), " " + std::string(70, 'o')},
      {"grep", "", "No matches"},
      {"grep", "a:1\nb:2", "2 matches"},
      {"glob", "", "0 files"},
      {"write", "", "(empty)"},
      {"write", std::string(69, 'w') + "ü!", std::string(69, 'w')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_result_summary(c.name, result_lines(c.content)), c.want) << c.name << ": " << c.content;

  struct Group {
    std::vector<std::string> names;
    std::string want;
  };
  // Phrases come in a fixed order, whatever the order of the calls: searches, reads, commands,
  // with other tools counted together at the end. An empty list gives the text for tools still
  // running.
  const std::vector<Group> groups = {
      {{}, "Running tools…"},
      {{"grep", "bash", "grep", "read", "bash", "bash"}, "Searched for 2 patterns, read 1 file, ran 3 commands"},
      {{"read", "read"}, "Read 2 files"},
      {{"glob", "read", "read"}, "globbed 1 pattern, read 2 files"},
      {{"bash"}, "Ran 1 command"},
      {{"write", "edit", "read"}, "Read 1 file, 2 other tools"},
  };
  for (const auto& g : groups) EXPECT_EQ(group_tool_calls(g.names), g.want);

  struct Elapsed {
    uint64_t secs;
    std::string want;
  };
  // Seconds are left out when they are zero, so 60 gives "1m" and 75 gives "1m 15s".
  for (auto e : std::vector<Elapsed>{{5, "5s"}, {59, "59s"}, {60, "1m"}, {75, "1m 15s"}, {120, "2m"}})
    EXPECT_EQ(elapsed_text(e.secs), e.want);
}

TEST(LineMode, SpinnerLabelsAndCycle) {
  Capture cap;
  FakeClock clock;
  StreamingState s(cap.console(), clock.fn());
  s.show_thinking_spinner();
  // The label follows the counters: Waiting with none, Prefill once input tokens are known,
  // Decoding once reasoning or output has begun. Each call also moves on to the next symbol.
  EXPECT_EQ(cap.out, "\x1b[33m⏺ Waiting…\x1b[0m");
  cap.out.clear();
  s.tokens_in = 1200;
  s.show_thinking_spinner();
  EXPECT_EQ(cap.out, "\x1b[1G\x1b[2K\x1b[33m✶ Prefill…\x1b[0m") << "erases the previous spinner first";
  cap.out.clear();
  s.reasoning_len = 42;
  s.show_thinking_spinner();
  // The clock has not moved, so the bracket has no time yet; 75 seconds later the same call puts
  // "1m 15s" in front.
  EXPECT_EQ(cap.out, "\x1b[1G\x1b[2K\x1b[33m✻ Decoding… (↓ 1200 tokens · thought 42 tokens)\x1b[0m");
  cap.out.clear();
  clock.advance(std::chrono::seconds(75));
  s.show_thinking_spinner();
  EXPECT_EQ(cap.out, "\x1b[1G\x1b[2K\x1b[33m✽ Decoding… (1m 15s · ↓ 1200 tokens · thought 42 tokens)\x1b[0m");
  cap.out.clear();
  s.tokens_in = 0;
  s.reasoning_len = 0;
  s.tokens_out = 3;
  // Calls five, six and seven. The cycle has six symbols, so these show the fifth and the sixth
  // and then the first again.
  s.show_thinking_spinner();
  s.show_thinking_spinner();
  s.show_thinking_spinner();
  EXPECT_NE(cap.out.find("✳ Decoding…"), std::string::npos);
  EXPECT_NE(cap.out.find("∴ Decoding…"), std::string::npos);
  EXPECT_NE(cap.out.rfind("⏺ Decoding…"), std::string::npos) << "the cycle starts over";

  cap.out.clear();
  s.clear_spinner();
  EXPECT_EQ(cap.out, "\x1b[1G\x1b[2K");
  cap.out.clear();
  s.clear_spinner();
  // Clearing remembers that the line is already empty; a second erase could wipe text that others
  // have written there since.
  EXPECT_EQ(cap.out, "") << "nothing left to clear";
  s.text_streaming = true;
  s.show_thinking_spinner();
  EXPECT_EQ(cap.out, "") << "no spinner once text streams";
}

TEST(LineMode, ToolLinesGolden) {
  testing::TempHome home;
  Capture cap;
  FakeClock clock;
  StreamingState s(cap.console(), clock.fn());
  s.show_tool_call("bash", json{{"command", "ls -la"}});
  EXPECT_EQ(cap.out, "\r\n\x1b[36m⏺\x1b[0m \x1b[1mbash(\x1b[0mls -la\x1b[1m)\x1b[0m");
  cap.out.clear();
  // Three lines of output show the first one and count the other two as hidden.
  s.show_tool_result("bash", "a\nb\nc\n", false);
  EXPECT_EQ(cap.out, "\r\n  \x1b[32m ⎿  a\x1b[0m\r\n     \x1b[2m… +2 lines (ctrl+o to expand)\x1b[0m");
  cap.out.clear();
  s.show_tool_result("read", "only line", true);
  EXPECT_EQ(cap.out, "\r\n  \x1b[31m ✗ Read 1 lines\x1b[0m") << "one line: no hidden-lines line";
  cap.out.clear();
  s.show_tool_group_summary({"read", "read", "bash"});
  EXPECT_EQ(cap.out, "\r\n  \x1b[2mRead 2 files, ran 1 command (ctrl+o to expand)\x1b[0m");
  cap.out.clear();
  // The first call opens a new line, the second erases only the current line and draws the next
  // symbol. Without that line break the erase would hit the group summary.
  s.show_thinking_spinner();
  s.show_thinking_spinner();
  EXPECT_EQ(cap.out, "\r\n\x1b[33m⏺ Waiting…\x1b[0m\x1b[1G\x1b[2K\x1b[33m✶ Waiting…\x1b[0m")
      << "the next round's spinner starts below the tool lines, so erasing it keeps them";
  // Only results are kept for printing again; the call line and the group summary add no entry.
  ASSERT_EQ(s.displays.size(), 2u);
  EXPECT_EQ(s.displays[0].summary, " a");
  EXPECT_TRUE(s.displays[1].is_error);
}

// The figures are true to what happened: reasoning is the host's count, or
// an estimate from its text that never exceeds the output count; the rate
// is the output over the time the answer streamed in, and a burst too short
// to time shows none.
TEST(LineMode, CompletionLineGolden) {
  struct Case {
    std::optional<int> first_text_ms;
    uint64_t in, out, reasoning_bytes, host_reasoning;
    std::optional<std::pair<int, int>> streamed_ms;  // first delta, last event
    int total_ms;
    std::string want;
  };
  // The rate is output over streaming time: 40 tokens between 2 s and 6 s give 10.0. Reasoning is
  // estimated at four bytes a token, rounded up, so 22 bytes give 6, while 400 bytes would give
  // 100 and are held to the 20 tokens of output. A count from the host, 30 here, is shown as it
  // is. Times are cut to whole seconds, so 1997 ms reads 1s.
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0, 0, 0, std::nullopt, 75'000, "\r\n\x1b[2m✻ Completed in 1m 15s\x1b[0m"},
      {std::nullopt, 10, 0, 0, 0, std::nullopt, 5'000, "\r\n\x1b[2m✻ Completed in 5s · 10 in / 0 out\x1b[0m"},
      {2'000, 100, 40, 0, 0, std::pair{2'000, 6'000}, 6'000,
       "\r\n\x1b[2m✻ Completed in 6s · TTFT 2s · 100 in / 40 out · 10.0 tok/s\x1b[0m"},
      {1'000, 0, 0, 0, 0, std::nullopt, 120'000, "\r\n\x1b[2m✻ Completed in 2m · TTFT 1s\x1b[0m"},
      // Reasoning streamed for two seconds, the text came at the very end.
      {1'997, 5, 20, 22, 0, std::pair{0, 2'000}, 2'000,
       "\r\n\x1b[2m✻ Completed in 2s · TTFT 1s · 5 in / 20 out · 6 reasoning · 10.0 tok/s\x1b[0m"},
      {0, 5, 20, 400, 0, std::pair{0, 1'000}, 1'000,
       "\r\n\x1b[2m✻ Completed in 1s · TTFT 0s · 5 in / 20 out · 20 reasoning · 20.0 tok/s\x1b[0m"},
      {0, 5, 20, 400, 30, std::pair{0, 1'000}, 1'000,
       "\r\n\x1b[2m✻ Completed in 1s · TTFT 0s · 5 in / 20 out · 30 reasoning · 20.0 tok/s\x1b[0m"},
      // The whole answer in one burst: no rate.
      {1'000, 5, 20, 0, 0, std::pair{1'000, 1'003}, 1'003,
       "\r\n\x1b[2m✻ Completed in 1s · TTFT 1s · 5 in / 20 out\x1b[0m"},
  };
  for (const auto& c : cases) {
    Capture cap;
    FakeClock clock;
    StreamingState s(cap.console(), clock.fn());
    s.tokens_in = c.in;
    s.tokens_out = c.out;
    s.reasoning_len = c.reasoning_bytes;
    s.reasoning_tokens = c.host_reasoning;
    if (c.first_text_ms) s.first_text_at = s.started_at + std::chrono::milliseconds(*c.first_text_ms);
    int at = 0;
    if (c.streamed_ms) {
      s.note_stream_event(false);  // events before the first delta do not count
      // The clock goes to the first delta, then to the last event. That last event is no delta,
      // yet it still ends the measured time, because the stream has already begun.
      clock.advance(std::chrono::milliseconds(c.streamed_ms->first));
      s.note_stream_event(true);
      clock.advance(std::chrono::milliseconds(c.streamed_ms->second - c.streamed_ms->first));
      s.note_stream_event(false);
      s.close_stream_round(c.out);
      // The time already used, so that the advance below brings the whole turn to exactly
      // total_ms. Without streaming it stays 0.
      at = c.streamed_ms->second;
    }
    clock.advance(std::chrono::milliseconds(c.total_ms - at));
    s.finish_thinking();
    EXPECT_EQ(cap.out, c.want);
  }
}

TEST(LineMode, QuietStatePrintsNothing) {
  Capture cap;
  // Uses the default clock: nothing is printed, so the time cannot show up in the result.
  StreamingState s(cap.console());
  s.quiet = true;
  s.show_thinking_spinner();
  s.show_tool_call("bash", json{{"command", "ls"}});
  s.show_tool_result("bash", "x\ny", false);
  s.show_tool_group_summary({"a", "b"});
  s.finish_thinking();
  s.clear_spinner();
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(s.displays.size(), 1u) << "results are still kept for re-printing";
}

TEST(LineMode, RenderTurnCollapsedAndDetailed) {
  TurnDisplay turn;
  turn.displays.push_back(ToolCallDisplay::from_output("bash", "one\ntwo\nthree", false));
  turn.displays.push_back(ToolCallDisplay::from_output("read", "x", true));
  turn.footer = "\x1b[2m✻ Processed in 5s\x1b[0m";
  Capture cap;
  render_turn(turn, cap.console());
  // The collapsed view shows each result as its line did during the turn, then the footer.
  EXPECT_EQ(cap.out,
            "\x1b[2m  Collapsed transcript · ctrl+o to expand\x1b[0m\r\n"
            "  \x1b[32m ⎿  one\x1b[0m\r\n"
            "     \x1b[2m… +2 lines (ctrl+o to expand)\x1b[0m\r\n"
            "  \x1b[31m ✗ Read 1 lines\x1b[0m\r\n"
            "\x1b[2m✻ Processed in 5s\x1b[0m\r\n");
  cap.out.clear();
  turn.detailed = true;
  // The detailed view prints every output line under the tool's name; with the footer reset, it
  // must simply end after the last result.
  turn.footer.reset();
  render_turn(turn, cap.console());
  EXPECT_EQ(cap.out,
            "\x1b[2m  Showing detailed transcript · ctrl+o to toggle\x1b[0m\r\n\r\n"
            "\x1b[36m⏺\x1b[0m \x1b[1mbash\x1b[0m\r\n  one\r\n  two\r\n  three\r\n\r\n"
            "\x1b[31m⏺\x1b[0m \x1b[1mread\x1b[0m\r\n  x\r\n\r\n");
}

// Model and tool text reaches the terminal shown, never executed: control
// characters and escape sequences become visible pictures; line breaks stay.
TEST(LineMode, ModelAndToolTextIsShownNotExecuted) {
  testing::TempHome home;
  Capture cap;
  StreamingState s(cap.console());
  // Escape, bell and backspace become their visible pictures (U+241B, U+2407, U+2408), a tab
  // becomes spaces, and the line break stays. The two leading spaces are the indent of the first
  // text.
  emit_text_delta("red \x1b[31mtext\x1b]0;title\x07\r\nnext\tline\x08", false, s);
  EXPECT_EQ(cap.out, "  red \u241b[31mtext\u241b]0;title\u2407\r\nnext    line\u2408");
  cap.out.clear();
  s.show_tool_call("ev\x1bil", json{{"command", "printf '\x1b[2J'"}});
  // The line contains escape sequences of its own for colour, so the test looks for the exact
  // sequences from the tool name and input rather than for any escape byte.
  EXPECT_EQ(cap.out.find("\x1b[2J"), std::string::npos) << cap.out;
  EXPECT_EQ(cap.out.find("\x1bil"), std::string::npos) << cap.out;
  cap.out.clear();
  s.show_tool_result("bash", "\x1b[2Jwiped\nsecond", false);
  EXPECT_EQ(cap.out.find("\x1b[2J"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("\u241b[2Jwiped"), std::string::npos) << cap.out;
  s.show_tool_group_summary({"\x1b[2J"});
  EXPECT_EQ(cap.out.find("\x1b[2J"), std::string::npos) << cap.out;

  // Printing a turn again takes another path than live output, so the stored results are checked
  // in the detailed view and in the collapsed one.
  TurnDisplay turn;
  turn.displays = s.displays;
  turn.detailed = true;
  cap.out.clear();
  render_turn(turn, cap.console());
  EXPECT_EQ(cap.out.find("\x1b[2J"), std::string::npos) << cap.out;
  turn.detailed = false;
  cap.out.clear();
  render_turn(turn, cap.console());
  EXPECT_EQ(cap.out.find("\x1b[2J"), std::string::npos) << cap.out;
}

// NO_COLOR and TERM=dumb take colours and attributes out of line-mode text;
// other escape sequences and the text itself stay.
TEST(LineMode, StripSgrTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A colour sequence is ESC [ with digits, semicolons or colons and a final m. One that ends in K
  // is no colour, and one cut off before its final letter is not complete; both stay byte for
  // byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"\x1b[32mgreen\x1b[0m", "green"},
      {"\x1b[1;38;2;10;20;30mrgb\x1b[m", "rgb"},
      {"\x1b[38:5:200mcolon\x1b[0m", "colon"},
      {"keep \x1b[2K line clear", "keep \x1b[2K line clear"},
      {"cut \x1b[", "cut \x1b["},
      {"\x1b[12", "\x1b[12"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_sgr(c.in), c.want) << c.in;
}

TEST(JsonLines, ObjectsHaveSortedKeys) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The tool input is a string holding JSON text, so its quotes are escaped once more in the line.
  // context_window appears only when it is passed. The invalid byte FF becomes the replacement
  // character U+FFFD, so the line stays valid UTF-8 instead of failing to serialize.
  const std::vector<Case> cases = {
      {json_lines::text("a\nb"), "{\"content\":\"a\\nb\",\"type\":\"text\"}\n"},
      {json_lines::thinking("hm"), "{\"content\":\"hm\",\"type\":\"thinking\"}\n"},
      {json_lines::tool_call("read", "{\"path\":\"x\"}"),
       "{\"tool_input\":\"{\\\"path\\\":\\\"x\\\"}\",\"tool_name\":\"read\",\"type\":\"tool_call\"}\n"},
      {json_lines::tool_result("read", "out", true),
       "{\"is_error\":true,\"tool_name\":\"read\",\"tool_output\":\"out\",\"type\":\"tool_result\"}\n"},
      {json_lines::usage(12, 3), "{\"tokens_in\":12,\"tokens_out\":3,\"type\":\"usage\"}\n"},
      {json_lines::usage(12, 3, 32768),
       "{\"context_window\":32768,\"tokens_in\":12,\"tokens_out\":3,\"type\":\"usage\"}\n"},
      {json_lines::interrupted(), "{\"type\":\"interrupted\"}\n"},
      {json_lines::error("agentic loop hit max rounds (20)"),
       "{\"content\":\"agentic loop hit max rounds (20)\",\"type\":\"error\"}\n"},
      {json_lines::done(), "{\"type\":\"done\"}\n"},
      {json_lines::text("bad \xff byte"), "{\"content\":\"bad \xEF\xBF\xBD byte\",\"type\":\"text\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.want);
}

TEST(Emitters, MarkersAndLineModeText) {
  struct Strip {
    std::string in, want;
  };
  // A role word directly after <|turn> goes with the marker: "model" disappears entirely, and
  // "user hi " leaves " hi ". Spaces around a marker are kept.
  for (const auto& c : std::vector<Strip>{{"one<|tool>two", "onetwo"},
                                          {"<turn|><|turn>model<|/result|>", ""},
                                          {"<|turn>user hi <|command|>", " hi "},
                                          {"plain", "plain"}})
    EXPECT_EQ(strip_internal_markers(c.in), c.want);

  Capture cap;
  StreamingState s(cap.console());
  s.show_thinking_spinner();
  cap.out.clear();
  // Once the marker is stripped nothing is left, so the spinner must stay on screen and the time
  // of the first text must not be set.
  emit_text_delta("<|tool|>", false, s);
  EXPECT_EQ(cap.out, "") << "markers only: nothing shown";
  EXPECT_FALSE(s.first_text_at);
  emit_text_delta("a\nb", false, s);
  EXPECT_EQ(cap.out, "\x1b[1G\x1b[2K  a\r\nb") << "first text clears the spinner and is indented";
  cap.out.clear();
  // Only the first text of an answer is indented and clears the spinner; this second piece just
  // has its line break turned into a carriage return and line feed.
  emit_text_delta("c\n", false, s);
  EXPECT_EQ(cap.out, "c\r\n");
  EXPECT_TRUE(s.first_text_at);

  cap.out.clear();
  // The true argument selects JSON lines, where text goes out without indent or colours.
  emit_thinking_delta("abcd", true, s);
  emit_usage(7, 8, true, s);
  emit_tool_call("read", json{{"path", "f"}}, true, s);
  emit_interrupt_notice(true, s);
  EXPECT_EQ(cap.out,
            "{\"content\":\"abcd\",\"type\":\"thinking\"}\n"
            "{\"tokens_in\":7,\"tokens_out\":8,\"type\":\"usage\"}\n"
            "{\"tool_input\":\"{\\\"path\\\":\\\"f\\\"}\",\"tool_name\":\"read\",\"type\":\"tool_call\"}\n"
            "{\"type\":\"interrupted\"}\n");
  // Thinking text is counted in JSON mode too, by its four bytes, since the completion figures are
  // estimated from this length.
  EXPECT_EQ(s.reasoning_len, 4u);

  Capture line;
  StreamingState l(line.console());
  emit_interrupt_notice(false, l);
  EXPECT_EQ(line.out, "\r\n\x1b[2m  Interrupted · esc to steer the next turn\x1b[0m");
  line.out.clear();
  // In line mode a silent state suppresses the notice altogether.
  l.silent = true;
  emit_interrupt_notice(false, l);
  EXPECT_EQ(line.out, "");
}

}  // namespace
}  // namespace vek::engine
