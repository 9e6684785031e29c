#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/text.hpp"

// The transcript of the full-screen REPL: one cell per prompt, answer, tool
// result, command output, notice or error. Display state only; the
// conversation sent to the model is the session's.
namespace vek::repl {

struct PromptCell {
  std::string text;
};
struct ModelResponseCell {
  std::vector<tui::Line> lines;
  bool finished = false;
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
  std::string summary;
  std::string output;
  bool is_error = false;
  bool collapsed = true;
};

using HistoryCell = std::variant<PromptCell, ModelResponseCell, ErrorCell, SystemInfoCell, CommandRunCell,
                                 ToolResultCell>;

// The text split into unstyled lines ("\n" and "\r\n"; a final line end
// starts no extra line; an empty text gives no lines).
std::vector<tui::Line> text_to_lines(std::string_view text);

struct HistoryState {
  std::vector<HistoryCell> cells;

  void add_prompt(std::string text) { cells.emplace_back(PromptCell{std::move(text)}); }
  void add_error(std::string text) { cells.emplace_back(ErrorCell{std::move(text)}); }
  void add_system_info(std::string text) { cells.emplace_back(SystemInfoCell{std::move(text)}); }
  void add_command_run(std::string command, std::string output) {
    cells.emplace_back(CommandRunCell{std::move(command), std::move(output)});
  }
  // Short diffs (at most 20 lines after the first) start expanded; every
  // other output starts collapsed.
  void add_tool_result(std::string name, std::string summary, std::string output, bool is_error);
  // Appends to the open answer, or opens one. The text is kept as streamed:
  // a backslash followed by "n" stays those two characters (code and paths
  // hold them), only real line feeds break lines.
  void add_model_delta(std::string_view text);
  void replace_last_model_response(std::string_view text);
  std::optional<std::string> last_model_response_plain() const;
  // Removes the cell of the `n`-th prompt (from 0) and everything after it.
  void truncate_before_prompt(size_t n);
};

}  // namespace vek::repl
