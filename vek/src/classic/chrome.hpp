#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classic/commands.hpp"
#include "classic/line_editor.hpp"
#include "classic/palette.hpp"
#include "classic/term.hpp"

// The classic loop's bottom chrome on the terminal's normal screen: a
// separator, the editor rows with the prompt, a second separator and the
// status bar. Output above it scrolls inside a scroll region that leaves
// these rows alone.
namespace vek::classic::chrome {

inline constexpr std::string_view kWidePrompt = "  \x1b[36m\u276f\x1b[0m ";
inline constexpr std::string_view kNarrowPrompt = "\x1b[36m\u276f\x1b[0m ";

// What the drawing functions read and write.
struct View {
  LineEditor& editor;
  Palette& palette;
  const Term& term;
  std::string mode_label;
  std::vector<CommandInfo> commands;  // for the palette
};

// Rows 1 to rows - reserved scroll (one-based); nothing when the reserve
// takes the whole screen.
void set_scroll_region(const Term& term, size_t rows, size_t reserved);
void reset_scroll_region(const Term& term);

// The classic status line for the mode label at `cols` columns, cut to fit.
std::string status_bar_text(std::string_view mode_label, size_t cols, bool steering);

// Editor rows the buffer takes at `cols` columns.
size_t editor_rows(const LineEditor& editor, size_t cols);
// The cursor's column and its row below the first editor row.
std::pair<size_t, size_t> cursor_pos(const LineEditor& editor, size_t cols);
// The separator: "─" repeated cols - 1 times.
std::string separator(size_t cols);

// The whole chrome at the given size.
void redraw_with_size(View& v, Size size);
void redraw(View& v);
// The editor rows only, or the whole chrome when its height changed.
void draw_editor_line(View& v);
// The cursor to its place, then the palette for the current buffer.
void position_cursor_and_draw_palette(View& v, Size size);
// Echoes a submitted prompt at the current output position.
void print_submitted_prompt(const Term& term, std::string_view text);

}  // namespace vek::classic::chrome
