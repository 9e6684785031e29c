#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/history.hpp"
#include "render/markdown.hpp"
#include "tui/text.hpp"

// The transcript area's text, built from the history cells for each drawn
// frame: prompt markers, markdown answers (or the stored text in raw mode),
// tool results with their one-line labels, collapse hints and diff zones,
// command output, notices and errors, one empty line after each cell. Every
// text from the model, a tool or a command is made visible (no control
// character or escape sequence survives into a span).
namespace vek::render {

// The whole transcript; `raw` shows model answers as stored instead of
// rendering their markdown. An answer is shown from its `text`.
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

// The transcript's rows kept between frames, so a frame costs what the
// screen shows rather than what the transcript holds. Each cell keeps its
// rendered lines (before wrapping) and the row count of each line at the
// current width; a line is wrapped once per width and only the rows on
// screen are built when asked for. sync()
// compares every cell with the copy it was rendered from and renders again
// only what changed: an answer from its first changed line on (the markdown
// state before that line is kept), so a streamed delta costs its last line,
// not the whole answer. A new width re-counts rows without re-rendering; a
// new raw/rich mode renders again. The rows equal build_transcript's lines
// each wrapped at the width (an empty line one empty row).
class TranscriptCache {
 public:
  void sync(std::span<const HistoryCell> cells, bool raw, size_t width);

  // Rows of the whole transcript at the synced width.
  uint64_t total_rows() const { return cell_end_.empty() ? 0 : cell_end_.back(); }

  // Up to `count` rows starting at row `first`.
  std::vector<tui::Line> rows(uint64_t first, size_t count) const;

  // Where a row begins in the transcript's text, which no width changes: its
  // cell, its line in the cell and the byte of that line it begins at (the
  // separator after a cell counts as that cell's end).
  struct Place {
    size_t cell = 0;
    size_t line = 0;
    size_t byte = 0;
    bool separator = false;
  };
  Place place_of(uint64_t row) const;
  // The row that shows `place` at the synced width: the row of its line
  // holding its byte (a changed cell gives the nearest row it still has).
  uint64_t row_at(const Place& place) const;
  size_t width() const { return width_; }
  // sync() that keeps what row `row` shows: the row number that shows the
  // same place afterwards. The place taken is kept while the rows given
  // back are the ones asked about next, so resizing back and forth does
  // not drift by a row each time.
  uint64_t sync_keeping(std::span<const HistoryCell> cells, bool raw, size_t width, uint64_t row);

  // How many times a whole line has been wrapped (every line once per width
  // and once per change; building the rows on screen wraps none).
  uint64_t lines_wrapped() const { return lines_wrapped_; }
  // Bytes of line text wrapped so far, whole lines and the tails of lines
  // that grew.
  uint64_t bytes_wrapped() const { return bytes_wrapped_; }

 private:
  struct Entry {
    HistoryCell seen;                         // the cell as rendered (an answer: its text only)
    std::vector<HunkMark> marks;              // a tool result's hunk marks and selection
    size_t selected = 0;
    std::vector<size_t> line_start;           // answers: where each line begins in the text
    std::vector<tui::Line> lines;             // rendered lines; answers untrimmed
    std::vector<uint64_t> row_end;            // rows of lines [0, i] at the width
    // Where each row begins and ends in its line at the width (the rows of
    // line i are [row_end[i - 1], row_end[i])), so a frame builds only the
    // rows it shows however long a line is.
    std::vector<tui::RowRange> row_ranges;
    std::vector<uint8_t> blank;               // answers: line i is blank
    std::vector<markdown::Renderer> md_after; // answers: markdown state after line i
    size_t first = 0, last = 0;               // the lines shown: [first, last)
    uint64_t rows = 0;                        // rows shown, the separator included
  };

  void build(Entry& e, const HistoryCell& cell) const;
  void update_answer(Entry& e, const ModelResponseCell& cell) const;
  // A line before a change and its rows at the width.
  struct Grown {
    tui::Line line;
    std::vector<tui::RowRange> rows;
  };
  // Counts the rows of lines [from, end); `grown` is line `from` as it was,
  // whose rows are kept when the line only grew since.
  void count_rows(Entry& e, size_t from, Grown* grown = nullptr) const;
  static void finish(Entry& e);
  static bool same(const Entry& e, const HistoryCell& cell);

  std::vector<Entry> entries_;
  std::vector<uint64_t> cell_end_;  // rows of cells [0, i]
  size_t width_ = 0;
  bool raw_ = false;
  std::optional<Place> kept_;  // the place the last sync_keeping kept
  mutable uint64_t lines_wrapped_ = 0;
  mutable uint64_t bytes_wrapped_ = 0;
};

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
