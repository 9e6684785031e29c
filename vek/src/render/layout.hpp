#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tui/buffer.hpp"

// The full-screen frame's areas and the composer's geometry, as pure
// functions: the frame drawing measures the composer, asks for the eight
// stacked areas, draws into them and places the terminal cursor.
namespace vek::render {

struct LayoutInput {
  tui::Rect screen;
  bool turn_running = false;
  uint16_t subagent_rows = 0;   // subagent_rows(active count)
  uint16_t composer_rows = 1;   // composer_rows(...), at least 1
  std::string_view prompt_prefix = "❯ ";
  uint16_t palette_matches = 0;
  bool needs_input = false;
  bool suggestions = false;     // the suggestion line is shown
  uint16_t queued_height = 0;   // queued preview rows
  uint16_t docks_height = 0;
  bool focus = false;           // layout mode "focus": no banner
};

struct FrameLayout {
  tui::Rect banner, transcript, docks, subagents, activity, queued, palette, chrome;
  uint16_t text_width = 1;    // screen width minus the prefix width, at least 1
  uint16_t prefix_width = 0;  // display width of the prompt prefix
};

// Heights top to bottom: banner 9 (0 in focus mode), transcript the rest,
// docks, subagents, activity 1 while a turn runs, queued preview, slash
// palette (matches + 2, or 0), chrome (composer rows + 3, + 1 for a
// needs-input label, + 1 for suggestions). When the screen is too small
// the chrome keeps its rows first, then the palette, the activity line,
// the subagents, the queued preview and the docks, in that order; the
// banner is left out unless the transcript keeps at least 6 rows beside
// it; the transcript takes what is left.
FrameLayout compute_layout(const LayoutInput& in);

// Rows of the subagent status area: one per active subagent, plus a header
// when there are two or more.
uint16_t subagent_rows(size_t active);

// Columns a code point takes once drawn: a tab 4, other control characters
// 1 (drawn as a visible picture), else its display width.
int drawn_width(char32_t cp);

// A composer line cut into rows of at most `text_width` columns (a wide
// character that does not fit moves to the next row). Byte ranges; an
// empty line is one empty row.
struct RowRange {
  size_t begin = 0, end = 0;
  size_t width = 0;
};
std::vector<RowRange> composer_line_rows(std::string_view line, size_t text_width);

// The composer's cursor: its line and its column counted in characters.
struct ComposerCursor {
  size_t row = 0;
  size_t col = 0;
};

// Rows the composer takes at `text_width`: each line's rows, and one more
// when the cursor sits at the end of a line that fills its last row (the
// cursor then shows at the start of the next row).
size_t composer_rows(std::span<const std::string> lines, size_t text_width, ComposerCursor cursor);

// The cursor's column and row relative to the composer text's top-left.
struct CursorCell {
  size_t col = 0;
  size_t row = 0;
  friend bool operator==(const CursorCell&, const CursorCell&) = default;
};
CursorCell composer_cursor_position(std::span<const std::string> lines, ComposerCursor cursor, size_t text_width);

}  // namespace vek::render
