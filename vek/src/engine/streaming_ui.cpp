/*
 * Turns the events of a running turn into terminal lines and keeps the figures for its closing
 * line. Output of a live turn passes through one write function, which remembers whether the
 * cursor stands on an empty line; the spinner relies on that to erase only its own line. Tool
 * results are also recorded, so that a finished turn can be printed again, collapsed or in detail.
 * Stream timing is gathered round by round: events are noted, the round is closed with its token
 * count, and the closing line divides the totals.
 */
#include "engine/streaming_ui.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/summaries.hpp"
#include "tui/text.hpp"

namespace vek::engine {

namespace {

constexpr std::array<std::string_view, 6> kSpinner = {"⏺", "✶", "✻", "✽", "✳", "∴"};
// Moves the cursor to column 1, then erases the whole line. The write function looks for this
// exact ending to know that the line is empty again.
constexpr std::string_view kEraseLine = "\x1b[1G\x1b[2K";
// The shortest streaming time a rate is computed over.
constexpr double kMinRateSeconds = 0.1;

// Drops the fraction, so 1.9 s gives 1. A negative span becomes 0, since the cast to unsigned
// would turn it into a huge number.
uint64_t whole_seconds(StreamingState::Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string_view marker_colour(bool is_error) { return is_error ? "\x1b[31m" : "\x1b[32m"; }
std::string_view marker(bool is_error) { return is_error ? "✗" : "⎿"; }

}  // namespace

ToolCallDisplay ToolCallDisplay::from_output(std::string name, std::string content, bool is_error) {
  // The summary must be built before the moves below: the lines are views into `content`, and
  // `name` is still read here.
  std::string summary = make_result_summary(name, result_lines(content));
  return ToolCallDisplay{std::move(name), std::move(summary), std::move(content), is_error};
}

StreamingState::StreamingState(Console console, NowFn now)
    : console_(std::move(console)), now_(std::move(now)) {
  // The parameter `now` hides the method and has been moved from, hence `this->`.
  started_at = this->now();
}

void StreamingState::write(std::string_view text) {
  // Empty text leaves the cursor flag as it was, and `back()` needs at least one character.
  if (text.empty()) return;
  console_.write_out(text);
  at_line_start_ = text.back() == '\n' || text.ends_with(kEraseLine);
}

void StreamingState::show_thinking_spinner() {
  // The spinner redraws its own line: only a terminal shows that.
  if (quiet || text_streaming || !console_.out_is_terminal) return;
  std::string_view symbol = kSpinner[spinner_frame % kSpinner.size()];
  spinner_frame = (spinner_frame + 1) % kSpinner.size();
  // Any reasoning or output means decoding has begun; with input tokens alone the prompt is still
  // being processed.
  std::string_view label = (reasoning_len || tokens_out) ? "Decoding…" : tokens_in ? "Prefill…" : "Waiting…";
  std::string line;
  if (reasoning_len) {
    std::vector<std::string> stats;
    uint64_t secs = whole_seconds(now() - started_at);
    if (secs >= 1) stats.push_back(elapsed_text(secs));
    if (tokens_in) stats.push_back(fmt::format("↓ {} tokens", tokens_in));
    stats.push_back(fmt::format("thought {} tokens", reasoning_len));
    line = fmt::format("\x1b[33m{} {} ({})\x1b[0m", symbol, label, fmt::join(stats, " · "));
  } else {
    line = fmt::format("\x1b[33m{} {}\x1b[0m", symbol, label);
  }
  // Erase and redraw go out in a single write, so the new frame replaces the old one on the same
  // line.
  if (spinner_visible) line.insert(0, kEraseLine);
  // A spinner drawn behind a tool line would take that line with it when
  // it is erased, so it starts on a line of its own.
  else if (!at_line_start_) line.insert(0, "\r\n");
  write(line);
  spinner_shown = true;
  spinner_visible = true;
}

// Does nothing when no spinner is on screen, since the erase would take away whatever else stands
// on the current line.
void StreamingState::clear_spinner() {
  if (quiet) {
    spinner_visible = false;
    return;
  }
  if (!spinner_visible) return;
  write(kEraseLine);
  spinner_visible = false;
}

void StreamingState::show_tool_call(std::string_view name, const nlohmann::json& input) {
  clear_spinner();
  if (quiet) return;
  write(fmt::format("\r\n\x1b[36m⏺\x1b[0m \x1b[1m{}(\x1b[0m{}\x1b[1m)\x1b[0m", tui::visible(name),
                    tui::visible(tool_call_summary(name, input))));
}

// The result is recorded in quiet mode too; only the printing is skipped.
void StreamingState::show_tool_result(std::string_view name, std::string_view content, bool is_error) {
  auto display = ToolCallDisplay::from_output(std::string(name), std::string(content), is_error);
  if (!quiet) {
    std::string text = fmt::format("\r\n  {} {} {}\x1b[0m", marker_colour(is_error), marker(is_error),
                                   tui::visible(display.summary));
    size_t n = result_lines(display.content).size();
    // The summary line stands for one line, so content of 3 lines shows "+2 lines", and content of
    // one line or none shows no hint.
    if (n >= 2) text += fmt::format("\r\n     \x1b[2m… +{} lines (ctrl+o to expand)\x1b[0m", n - 1);
    write(text);
  }
  displays.push_back(std::move(display));
}

void StreamingState::show_tool_group_summary(const std::vector<std::string>& names) {
  clear_spinner();
  if (quiet) return;
  write(fmt::format("\r\n  \x1b[2m{} (ctrl+o to expand)\x1b[0m", tui::visible(group_tool_calls(names))));
}

void StreamingState::finish_thinking() {
  if (quiet) return;
  clear_spinner();
  auto now_at = now();
  std::vector<std::string> parts;
  if (first_text_at) parts.push_back(fmt::format("TTFT {}", elapsed_text(whole_seconds(*first_text_at - started_at))));
  if (tokens_in || tokens_out) parts.push_back(fmt::format("{} in / {} out", tokens_in, tokens_out));
  // The host's own count when it reports one; otherwise an estimate from
  // the reasoning text (about four bytes a token), which the output count
  // already includes and so never exceeds.
  uint64_t reasoning = reasoning_tokens;
  if (!reasoning && reasoning_len) {
    // Rounds up: 10 bytes of reasoning give (10 + 3) / 4 = 3 tokens. The cap applies only when an
    // output count is known, as a count of 0 would wipe out the estimate.
    reasoning = (reasoning_len + 3) / 4;
    if (tokens_out) reasoning = std::min(reasoning, tokens_out);
  }
  if (reasoning) parts.push_back(fmt::format("{} reasoning", reasoning));
  // Output tokens over the time they streamed in. An answer that arrived in
  // one burst measures the pipe rather than the model, so it shows no rate.
  double secs = std::chrono::duration<double>(streamed_).count();
  // The minimum also keeps the division away from zero. For example, 120 tokens over 2.5 s show as
  // "48.0 tok/s".
  if (streamed_tokens_ && secs >= kMinRateSeconds)
    parts.push_back(fmt::format("{:.1f} tok/s", static_cast<double>(streamed_tokens_) / secs));
  std::string tail = parts.empty() ? std::string() : fmt::format(" · {}", fmt::join(parts, " · "));
  write(fmt::format("\r\n\x1b[2m✻ {} {}{}\x1b[0m", "Completed in", elapsed_text(whole_seconds(now_at - started_at)),
                    tail));
}

// Events before the first delta are ignored, so waiting for the model does not count. With deltas
// from 2 s to 5 s and a closing event at 5.5 s, the round lasts 3.5 s.
void StreamingState::note_stream_event(bool is_delta) {
  auto at = now();
  if (!round_first_) {
    if (!is_delta) return;
    round_first_ = at;
  }
  round_last_ = at;
}

// A round without a delta adds neither time nor tokens, which keeps the rate's two totals in step.
// The reset leaves the pause before the next round's first delta uncounted.
void StreamingState::close_stream_round(uint64_t output_tokens) {
  if (round_first_) {
    streamed_ += round_last_ - *round_first_;
    streamed_tokens_ += output_tokens;
  }
  round_first_.reset();
}

// Collects the whole transcript in one string and writes it once. It goes straight to the console,
// so no StreamingState learns where the cursor ends up.
void render_turn(const TurnDisplay& turn, const Console& console) {
  std::string out;
  if (turn.detailed) {
    out += fmt::format("{}\r\n", "\x1b[2m  Showing detailed transcript · ctrl+o to toggle\x1b[0m");
    out += "\r\n";
    for (const auto& d : turn.displays) {
      out += fmt::format("{}⏺\x1b[0m \x1b[1m{}\x1b[0m", d.is_error ? "\x1b[31m" : "\x1b[36m", tui::visible(d.name));
      out += "\r\n";
      for (auto line : result_lines(d.content)) out += fmt::format("  {}\r\n", tui::visible(line));
      out += "\r\n";
    }
  } else {
    out += fmt::format("{}\r\n", "\x1b[2m  Collapsed transcript · ctrl+o to expand\x1b[0m");
    for (const auto& d : turn.displays) {
      out += fmt::format("  {} {} {}\x1b[0m\r\n", marker_colour(d.is_error), marker(d.is_error),
                         tui::visible(d.summary));
      size_t n = result_lines(d.content).size();
      if (n >= 2) out += fmt::format("     \x1b[2m… +{} lines (ctrl+o to expand)\x1b[0m\r\n", n - 1);
    }
  }
  if (turn.footer) out += fmt::format("{}\r\n", *turn.footer);
  console.write_out(out);
}

}  // namespace vek::engine
