/*
 * Computes where the parts of the full-screen frame go and how the composer's text wraps, without
 * keeping state. compute_layout gives each area a wanted height, hands out the screen's rows by
 * priority and then stacks the areas from top to bottom. Composer wrapping rests on
 * composer_line_rows; both the row count and the cursor position go through it, so the reserved
 * height and the drawn cursor agree on where rows break. Offsets are in bytes, the cursor column
 * is in characters and widths are in columns.
 */
#include "render/layout.hpp"

#include <algorithm>

#include "tui/text.hpp"

namespace vek::render {

// The tab must be tested first, since it also lies below 0x20 and would otherwise count as 1.
int drawn_width(char32_t cp) {
  if (cp == U'\t') return 4;
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return 1;
  return tui::char_width(cp);
}

// One active subagent takes 1 row, two take 3. The clamp comes before the narrowing cast so that a
// huge count cannot wrap to a small one.
uint16_t subagent_rows(size_t active) {
  size_t rows = active + (active >= 2 ? 1 : 0);
  return static_cast<uint16_t>(std::min<size_t>(rows, UINT16_MAX));
}

namespace {
constexpr uint32_t kMinTranscriptRows = 6;
}  // namespace

FrameLayout compute_layout(const LayoutInput& in) {
  FrameLayout out;
  out.prefix_width = static_cast<uint16_t>(std::min<size_t>(tui::display_width(in.prompt_prefix), UINT16_MAX));
  out.text_width = in.screen.width > out.prefix_width ? in.screen.width - out.prefix_width : 1;

  // Wanted heights by area index (0 banner .. 7 chrome); 1 is the transcript.
  uint32_t want[8] = {};
  want[0] = in.focus ? 0 : 9;
  want[2] = in.docks_height;
  want[3] = in.subagent_rows;
  want[4] = in.turn_running ? 1 : 0;
  want[5] = in.queued_height;
  want[6] = in.palette_matches > 0 ? uint32_t(in.palette_matches) + 2 : 0;
  want[7] = std::max<uint32_t>(in.composer_rows, 1) + 3 + (in.needs_input ? 1 : 0) + (in.suggestions ? 1 : 0);

  uint32_t left = in.screen.height;
  uint32_t got[8] = {};
  for (int area : {7, 6, 4, 3, 5, 2}) {
    got[area] = std::min(want[area], left);
    left -= got[area];
  }
  // The banner is drawn only when the transcript keeps room beside it; on a
  // short screen the answer's lines matter more than the logo.
  got[0] = left >= want[0] + kMinTranscriptRows ? want[0] : 0;
  left -= got[0];
  got[1] = left;

  // The order must match the indices of `want` and `got` and also the order on screen, since `y`
  // is summed along it. The transcript took the remainder, so the heights add up to the screen
  // height.
  tui::Rect* rects[8] = {&out.banner, &out.transcript, &out.docks, &out.subagents,
                         &out.activity, &out.queued, &out.palette, &out.chrome};
  uint32_t y = in.screen.y;
  for (int i = 0; i < 8; ++i) {
    *rects[i] = tui::Rect{in.screen.x, static_cast<uint16_t>(y), in.screen.width, static_cast<uint16_t>(got[i])};
    y += got[i];
  }
  return out;
}

std::vector<RowRange> composer_line_rows(std::string_view line, size_t text_width) {
  text_width = std::max<size_t>(text_width, 1);
  std::vector<RowRange> rows;
  RowRange row;
  for (size_t i = 0; i < line.size();) {
    size_t at = i;
    size_t w = static_cast<size_t>(drawn_width(tui::next_char(line, i)));
    // The second condition lets a character wider than the whole row stand alone instead of
    // leaving an empty row before it. For "ab日" at width 3, 2 + 2 exceeds 3, so the second row
    // begins at byte 2.
    if (row.width + w > text_width && row.end > row.begin) {
      rows.push_back(row);
      row = RowRange{at, at, 0};
    }
    row.end = i;
    row.width += w;
  }
  rows.push_back(row);
  return rows;
}

namespace {

// The byte offset of character `col` in the line (its end when past it).
size_t byte_of_char(std::string_view line, size_t col) {
  size_t i = 0;
  for (size_t n = 0; n < col && i < line.size(); ++n) tui::next_char(line, i);
  return i;
}

// Row and column of a byte offset within one line's rows.
CursorCell place(std::string_view line, size_t at, size_t text_width) {
  auto rows = composer_line_rows(line, text_width);
  for (size_t r = 0; r < rows.size(); ++r) {
    // An offset on a break belongs to the row that begins there; only the last row also owns its
    // end.
    if (at < rows[r].end || (at == rows[r].end && r + 1 == rows.size())) {
      if (r + 1 == rows.size() && at == rows[r].end && rows[r].width >= std::max<size_t>(text_width, 1) &&
          rows[r].end > rows[r].begin)
        return {0, r + 1};  // end of a full last row: the start of the next row
      size_t col = 0;
      for (size_t i = rows[r].begin; i < at;) col += static_cast<size_t>(drawn_width(tui::next_char(line, i)));
      return {col, r};
    }
  }
  return {0, rows.size()};
}

}  // namespace

size_t composer_rows(std::span<const std::string> lines, size_t text_width, ComposerCursor cursor) {
  size_t total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t rows = composer_line_rows(lines[i], text_width).size();
    // For "abcd" at width 4 with the cursor at column 4, the line has one row but the cursor lands
    // on row 1, so two rows are counted.
    if (i == cursor.row) rows = std::max(rows, place(lines[i], byte_of_char(lines[i], cursor.col), text_width).row + 1);
    total += rows;
  }
  return std::max<size_t>(total, 1);
}

CursorCell composer_cursor_position(std::span<const std::string> lines, ComposerCursor cursor, size_t text_width) {
  if (lines.empty()) return {};
  // A cursor row past the end falls back to the last line.
  size_t line = std::min(cursor.row, lines.size() - 1);
  size_t row = 0;
  for (size_t i = 0; i < line; ++i) row += composer_line_rows(lines[i], text_width).size();
  CursorCell c = place(lines[line], byte_of_char(lines[line], cursor.col), text_width);
  c.row += row;
  return c;
}

}  // namespace vek::render
