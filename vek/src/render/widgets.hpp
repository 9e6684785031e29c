#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/context_stat.hpp"
#include "render/layout.hpp"
#include "render/status_bar.hpp"
#include "tui/buffer.hpp"

// The full-screen REPL's small widgets. Each takes plain inputs for one
// frame and draws into a rectangle of a buffer; nothing is drawn into an
// empty rectangle and no widget keeps state between frames. Texts from the
// model, tools or the user are made visible by the buffer.
namespace vek::render {

// "─" across the row in dark gray.
void draw_separator(tui::Buffer& buf, tui::Rect area);

// The prompt glyph and the composer's lines, wrapped at the columns left
// after the glyph (as composer_line_rows cuts them), scrolled so the
// cursor's row is shown. Returns the screen cell of the cursor when it lies
// inside the rectangle.
struct ComposerInput {
  std::string_view prompt = "❯ ";
  std::span<const std::string> lines;
  ComposerCursor cursor;
  bool active = true;
  bool queued = false;  // prompt and text in the "queued" colour
};
struct ScreenCell {
  uint16_t x = 0, y = 0;
  friend bool operator==(const ScreenCell&, const ScreenCell&) = default;
};
std::optional<ScreenCell> draw_composer(tui::Buffer& buf, tui::Rect area, const ComposerInput& in);

// One row of status segments (status_segments) in their kinds' styles.
tui::Line status_bar_line(const StatusRecord& record);
void draw_status_bar(tui::Buffer& buf, tui::Rect area, const StatusRecord& record);

// The activity line while a turn streams: spinner, verb, elapsed time and
// thought tokens, fitted to `width` by bytes.
struct ThinkLine {
  uint64_t tick = 0;
  uint64_t thought_tokens = 0;
  uint64_t elapsed_secs = 0;  // since the turn started streaming
};
tui::Line think_line(const ThinkLine& in, size_t width);
void draw_think_line(tui::Buffer& buf, tui::Rect area, const ThinkLine& in);

// One running subagent: spinner, name, activity and elapsed time.
struct AgentStatus {
  std::string_view name;
  std::string_view activity;
  uint64_t elapsed_secs = 0;  // since the entry was created
  uint64_t tick = 0;
};
tui::Line agent_status_line(const AgentStatus& in, size_t width);
void draw_agent_status_line(tui::Buffer& buf, tui::Rect area, const AgentStatus& in);

// "5s", "2m", "2m 5s".
std::string elapsed_text(uint64_t secs);

// The follow-up suggestions bound to F1..F4: "[F1] label  [F2] label".
tui::Line suggestion_labels(std::span<const std::string> suggestions);
void render_labels(std::span<const std::string> suggestions, tui::Rect area, tui::Buffer& buf);

// Why the suggestion row is hidden, first rule that holds: "streaming",
// "pending_permission", "needs_input", "typing", "plan_mode", "modal";
// nothing when it may show.
struct SuggestionGate {
  bool streaming = false;
  bool pending_permission = false;
  bool needs_input = false;
  std::span<const std::string> composer_lines;
  std::string_view mode_label;
  bool picker_open = false;  // model or provider picker
};
std::optional<std::string_view> suppress_reason(const SuggestionGate& gate);

// The bottom block: separator, label line (when a label is given),
// suggestion row (when suggestions are given), composer rows, separator,
// status bar. Returns where the terminal cursor goes.
struct ChromeInput {
  ComposerInput composer;  // prompt chosen from `idle` when left empty
  bool idle = true;        // "▎ " while idle, else "❯ "
  std::optional<std::string> label;
  std::optional<std::span<const std::string>> suggestions;
  StatusRecord status;
};
std::optional<ScreenCell> draw_chrome(tui::Buffer& buf, tui::Rect area, const ChromeInput& in);

// The label line's text: cut by bytes (on a character boundary) to
// width - 3 and followed by "..." when longer than the row.
std::string fit_label(std::string_view label, size_t width);

}  // namespace vek::render
