/*
 * Draws the fixed bottom block of a terminal screen, from top to bottom a separator, the wrapped
 * input, a second separator and a status row, while the rows above it scroll. A full redraw sets
 * the scroll region, paints the block and stores the first input row in the editor's prompt_row.
 * Cursor placement and the cheaper input-only repaint both rely on that stored row, so a full
 * redraw has to come first.
 */
#include "classic/chrome.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "provider/reasoning.hpp"
#include "render/status_bar.hpp"
#include "render/theme.hpp"
#include "tui/text.hpp"
#include "util/dev.hpp"
#include "util/utf8.hpp"

namespace vek::classic::chrome {

namespace {

constexpr std::string_view kEraseRow = "\x1b[2K";
constexpr std::string_view kEraseToEnd = "\x1b[K";

// At least 1, so wrapping still advances when the prompt fills the screen.
size_t text_width(const LineEditor& e, size_t cols) {
  size_t p = e.prompt_width();
  return cols > p ? cols - p : 1;
}

// The separator row S of a screen of `rows` with `n` editor rows.
size_t separator_row(size_t rows, size_t n) {
  // With 24 rows and one editor row, top is 21 and the separator lands on row 20, counted from 0.
  // A screen too short for the block puts it on row 0.
  size_t top = rows > n + 2 ? rows - (n + 2) : 1;
  return std::max<size_t>(top, 1) - 1;
}

// The prompt and the wrapped buffer from `row`.
std::string editor_content(const LineEditor& e, size_t cols, size_t row) {
  const size_t w = text_width(e, cols);
  const std::string blanks(e.prompt_width(), ' ');
  std::string out = move_to(0, row);
  out += e.indent ? kWidePrompt : kNarrowPrompt;
  size_t col = 0;
  const std::string_view s = e.buffer;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = tui::next_char(s, i);
    if (cp == U'\n') {
      out += "\r\n" + blanks;
      col = 0;
      continue;
    }
    std::string shown = shown_char(s.substr(start, i - start));
    size_t cw = tui::display_width(shown);
    // A wide character that would straddle the edge moves down whole: at col 9 of 10, width 2
    // wraps. The col > 0 test avoids an empty row when a character is wider than the whole line.
    if (cw > 0 && col > 0 && col + cw > w) {
      out += "\r\n" + blanks;
      col = 0;
    }
    out += shown;
    col += cw;
    // A full row breaks at once, so the cursor after its last character belongs to the next row.
    // These breaks must match walk_text, which supplies the row count and cursor position.
    if (col >= w) {
      out += "\r\n" + blanks;
      col = 0;
    }
  }
  return out;
}

std::string status_row(size_t row, size_t cols, std::string_view mode_label, bool steering) {
  return move_to(0, row) + std::string(kEraseRow) + status_bar_text(mode_label, cols, steering);
}

}  // namespace

void set_scroll_region(const Term& term, size_t rows, size_t reserved) {
  // Terminal rows count from 1 here: 24 rows with 4 reserved scroll rows 1 to 20. Nothing is sent
  // when no row would be left to scroll.
  if (reserved < rows) term.write(fmt::format("\x1b[1;{}r", rows - reserved));
}

void reset_scroll_region(const Term& term) { term.write("\x1b[r"); }

std::string status_bar_text(std::string_view mode_label, size_t cols, bool steering) {
  return render::classic_status_text(mode_label, cols, steering, reasoning::flags::effort(), util::is_dev());
}

size_t editor_rows(const LineEditor& e, size_t cols) {
  size_t rows = walk_text(e.buffer, text_width(e, cols), e.buffer.size()).row + 1;
  return std::min<size_t>(rows, 65535);
}

std::pair<size_t, size_t> cursor_pos(const LineEditor& e, size_t cols) {
  if (e.cursor == 0) return {e.prompt_width(), 0};
  TextPos p = walk_text(e.buffer, text_width(e, cols), e.cursor);
  return {e.prompt_width() + p.col, p.row};
}

std::string separator(size_t cols) {
  std::string out;
  // Starts at 1, leaving the last column blank.
  for (size_t i = 1; i < cols; ++i) out += "\u2500";
  return out;
}

void redraw_with_size(View& v, Size size) {
  const size_t cols = size.cols, rows = size.rows;
  const size_t n = editor_rows(v.editor, cols);
  set_scroll_region(v.term, rows, n + 3);
  const size_t s = separator_row(rows, n);
  std::string out;
  for (size_t r = s; r < rows; ++r) out += move_to(0, r) + std::string(kEraseRow);
  const size_t top = s + 1;
  v.editor.prompt_row = static_cast<uint16_t>(std::min<size_t>(top, 65535));
  out += move_to(0, s) + separator(cols);
  out += editor_content(v.editor, cols, top);
  out += move_to(0, top + n) + separator(cols);
  out += status_row(top + n + 1, cols, v.mode_label, !v.editor.indent);
  v.term.write(out);
  // The rows under the palette were just repainted: it draws afresh.
  if (v.palette.showing()) {
    v.palette.rows_drawn = 0;
    v.palette.redraw = true;
  }
  position_cursor_and_draw_palette(v, size);
}

void redraw(View& v) { redraw_with_size(v, v.term.size()); }

void draw_editor_line(View& v) {
  const Size size = v.term.size();
  const size_t n = editor_rows(v.editor, size.cols);
  const size_t top = separator_row(size.rows, n) + 1;
  // A changed row count or screen height shifts the whole block, so repainting the input alone
  // would not do.
  if (top != v.editor.prompt_row) {
    redraw_with_size(v, size);
    return;
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) out += move_to(0, top + i) + std::string(kEraseToEnd);
  out += editor_content(v.editor, size.cols, top);
  v.term.write(out);
  position_cursor_and_draw_palette(v, size);
}

void position_cursor_and_draw_palette(View& v, Size size) {
  auto [col, row] = cursor_pos(v.editor, size.cols);
  row += v.editor.prompt_row;
  v.term.write(move_to(col, row));
  // The repaint calls this function again, so the recursion ends only once draw returns false.
  if (v.palette.draw(v.term, v.editor.buffer, v.commands, col, row, size)) {
    // The palette lay over the chrome's lower rows: paint them again.
    redraw_with_size(v, size);
    return;
  }
  v.term.write(move_to(col, row));
}

void print_submitted_prompt(const Term& term, std::string_view text) {
  const Size size = term.size();
  // Leaves room for the four-column indent: 80 columns give 76 characters a row.
  const size_t r = size.cols < 6 ? 1 : size.cols - 4;
  std::string out(kWidePrompt);
  size_t col = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = tui::next_char(text, i);
    if (cp == U'\n') {
      out += "\r\n    ";
      col = 0;
      continue;
    }
    out += shown_char(text.substr(start, i - start));
    if (++col >= r) {
      out += "\r\n    ";
      col = 0;
    }
  }
  out += "\r\n";
  term.write(out);
}

}  // namespace vek::classic::chrome
