#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/history.hpp"
#include "tui/text.hpp"

// The transcript area's text, built from the history cells for each drawn
// frame: prompt markers, markdown answers (or the stored text in raw mode),
// tool results with their one-line labels, collapse hints and diff zones,
// command output, notices and errors, one empty line after each cell. Every
// text from the model, a tool or a command is made visible (no control
// character or escape sequence survives into a span).
namespace vek::render {

// The whole transcript; `raw` shows model answers as stored instead of
// rendering their markdown.
std::vector<tui::Line> build_transcript(std::span<const HistoryCell> cells, bool raw);

// The lines of one cell with blank lines trimmed from both ends (empty when
// the cell shows nothing); build_transcript adds one empty line after each
// non-empty cell.
std::vector<tui::Line> cell_lines(const HistoryCell& cell, bool raw);

// The rows that show the bottom of the transcript word-wrapped at `width`:
// the last `height` rows after skipping `from_bottom` rows from the end.
// Cells are rendered from the last one backwards only as far as needed, so
// a long transcript costs what the screen shows. `total_known` tells
// whether every cell was rendered (then `rows_seen` is the exact total).
struct TranscriptTail {
  std::vector<tui::Line> rows;
  size_t rows_seen = 0;
  bool total_known = false;
};
TranscriptTail transcript_tail(std::span<const HistoryCell> cells, bool raw, size_t width, size_t height,
                               size_t from_bottom = 0);

// The lines of a tool result: header (glyph, label, collapse hint), the diff
// zone's status line, and the body unless collapsed.
std::vector<tui::Line> render_tool_result(const ToolResultCell& cell);

// The label on a tool result's header line.
std::string tool_label(std::string_view name, std::string_view summary, const std::vector<std::string_view>& lines);

// The body of an expanded tool result: a coloured diff when any line looks
// like a diff, else the lines indented under "⎿ " in the theme's dim colour.
std::vector<tui::Line> tool_result_body(const std::vector<std::string_view>& body);

// Removes blank lines (spans empty or white space only) from both ends.
void trim_edges(std::vector<tui::Line>& lines);

// A model's reasoning text as a display mode asks: "full" the text, "off"
// nothing, any other mode the summary when given and not blank, else the
// first sentence, else the first 200 characters (trimmed).
std::optional<std::string> render_reasoning(std::string_view mode, std::string_view text,
                                            std::optional<std::string_view> summary);

}  // namespace vek::render
