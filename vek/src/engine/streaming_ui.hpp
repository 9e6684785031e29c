#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/console.hpp"

namespace vek::engine {

// One tool result as line mode shows it and Ctrl-O re-prints it.
struct ToolCallDisplay {
  std::string name;     // as written in the call
  std::string summary;  // the result summary
  std::string content;  // the result text after the round's cut
  bool is_error = false;

  static ToolCallDisplay from_output(std::string name, std::string content, bool is_error);
};

// The display record of a finished turn.
struct TurnDisplay {
  std::vector<ToolCallDisplay> displays;
  std::string text;  // the answer texts of all rounds
  std::optional<std::string> footer;
  bool detailed = false;
};

// Line-mode state of one running turn: the spinner while the model works,
// tool-call and tool-result lines, and the closing statistics. A quiet state
// (a full-screen interface or a parent engine listens) prints nothing.
class StreamingState {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit StreamingState(Console console, NowFn now = {});

  std::vector<ToolCallDisplay> displays;
  Clock::time_point started_at;
  std::optional<Clock::time_point> first_text_at;
  uint64_t reasoning_len = 0;
  uint64_t tokens_out = 0;
  uint64_t tokens_in = 0;
  // Reasoning tokens as the host reported them (0: not reported).
  uint64_t reasoning_tokens = 0;
  unsigned spinner_frame = 0;
  bool spinner_shown = false;
  bool spinner_visible = false;
  bool text_streaming = false;
  bool quiet = false;
  // Suppresses the line-mode interrupt notice.
  bool silent = false;

  void show_thinking_spinner();
  void clear_spinner();
  void show_tool_call(std::string_view name, const nlohmann::json& input);
  void show_tool_result(std::string_view name, std::string_view content, bool is_error);
  void show_tool_group_summary(const std::vector<std::string>& names);
  void finish_thinking();
  // Marks the arrival of a streamed event; the time from a round's first
  // delta to its last event is the round's streaming time.
  void note_stream_event(bool is_delta);
  // Closes a round's streaming time and adds the round's output tokens.
  void close_stream_round(uint64_t output_tokens);

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  const Console& console() const { return console_; }
  void write(std::string_view text);

 private:
  Console console_;
  NowFn now_;
  // The cursor is at the start of an empty line (nothing written after the
  // last line feed or line erase).
  bool at_line_start_ = true;
  std::optional<Clock::time_point> round_first_;
  Clock::time_point round_last_{};
  Clock::duration streamed_{};
  uint64_t streamed_tokens_ = 0;
};

// Re-prints a finished turn, collapsed or in detail.
void render_turn(const TurnDisplay& turn, const Console& console);

}  // namespace vek::engine
