#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "render/diff.hpp"

// The transcript of the full-screen REPL: an ordered list of cells, one per
// prompt, model answer, tool result, command output, notice or error. It is
// display state only (the conversation sent to the model lives in the
// session). Texts are stored as received; the renderer makes them safe to
// show (control characters and escape sequences never reach the terminal).
namespace vek::render {

struct PromptCell {
  std::string text;
};

// A model answer. `text` is the answer as received; `lines` is
// text_to_lines(text), kept in step by the HistoryState operations. An
// answer is open to further deltas until `finished` is set.
struct ModelResponseCell {
  std::vector<std::string> lines;
  bool finished = false;
  std::string text;
};

struct ErrorCell {
  std::string text;
};

struct SystemInfoCell {
  std::string text;
};

struct CommandRunCell {
  std::string command;
  std::string output;
};

struct ToolResultCell {
  std::string name;
  std::string summary;  // one-line summary delivered with the result
  std::string output;   // the full tool output
  std::optional<DiffZone> diff;  // present when the output holds at least one hunk
  bool is_error = false;
  bool collapsed = false;  // Ctrl+O flips it
};

using HistoryCell =
    std::variant<PromptCell, ModelResponseCell, ErrorCell, SystemInfoCell, CommandRunCell, ToolResultCell>;

// Splits a text into lines at "\n" and "\r\n"; a final line terminator does
// not start an extra empty line; an empty text gives no lines.
std::vector<std::string> text_to_lines(std::string_view text);

// The lines from the first to the last whose text is not blank (Unicode
// white space only); empty when every line is blank.
std::span<const std::string> trimmed(std::span<const std::string> lines);

class HistoryState {
 public:
  std::vector<HistoryCell> cells;

  void add_prompt(std::string text);
  void add_error(std::string text);
  void add_system_info(std::string text);
  void add_command_run(std::string command, std::string output);

  // Appends a tool result. It starts expanded only when the output's lines
  // after the first hold diff content and are at most 20; every other
  // output starts collapsed. The diff zone is attached when the output has
  // at least one parsable hunk header.
  void add_tool_result(std::string name, std::string summary, std::string output, bool is_error);

  // Appends a piece of streamed answer text to the open answer (the last
  // cell, when it is an unfinished answer), else opens a new answer. The
  // text is kept exactly as received: a backslash followed by "n" stays
  // those two characters, and a line break split across two deltas ("\r"
  // then "\n") is still one break.
  void add_model_delta(std::string_view delta);

  // Replaces the last cell's answer (when the last cell is an answer) with
  // the final text and closes it; the next delta opens a new answer.
  void replace_last_model_response(std::string text);

  // The last cell's answer lines joined with "\n", when the last cell is an
  // answer.
  std::optional<std::string> last_model_response_plain() const;

  // The most recent tool result, and the most recent one with a diff zone
  // (what Ctrl+O and the hunk keys act on); nullptr when there is none.
  ToolResultCell* last_tool_result();
  ToolResultCell* last_tool_result_with_zone();
};

// Rows the transcript takes without wrapping.
size_t total_lines(std::span<const HistoryCell> cells);

// Rows the transcript takes when wrapped at `width` columns, estimated from
// the characters (Unicode scalar values) of the cells' texts plus the
// decorations the renderer adds; width 0 gives total_lines, no cells 0.
size_t visual_line_count(std::span<const HistoryCell> cells, size_t width);

}  // namespace vek::render
