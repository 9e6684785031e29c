#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classic/commands.hpp"
#include "classic/term.hpp"

// The classic slash palette: while the line holds a command being typed, up
// to four matching commands are shown under the cursor row, a dim rule and
// one row per match. It remembers the rows it drew so that it can erase
// them, and the names shown, which Up, Down and Enter work with.
namespace vek::classic {

struct PaletteItem {
  std::string name;  // with the leading "/"
  std::string description;
  friend bool operator==(const PaletteItem&, const PaletteItem&) = default;
};

// The candidates for a buffer: at most four. For "/" alone the pinned
// commands that are registered come first; then the commands (sorted by
// name) whose name starts with the buffer.
std::vector<PaletteItem> palette_query(const std::vector<CommandInfo>& commands, std::string_view buffer);

// Terminal-column helpers (control characters count 0).
std::string pad_to_width(std::string_view text, size_t width);
std::string truncate_to_width(std::string_view text, size_t width);

struct Palette {
  std::optional<size_t> selection;
  std::string last_query;
  std::vector<std::string> names;
  uint16_t rows_drawn = 0;
  uint16_t anchor_row = 0;
  uint16_t anchor_col = 0;
  bool redraw = false;

  bool showing() const { return rows_drawn != 0; }
  void hide() {
    rows_drawn = 0;
    redraw = false;
  }

  // Draws, redraws or closes the palette for `buffer` with the terminal
  // cursor at (`col`, `row`) of a screen of `size`. True when it closed and
  // erased rows it had drawn (the rows under it need repainting).
  bool draw(const Term& term, std::string_view buffer, const std::vector<CommandInfo>& commands, size_t col,
            size_t row, Size size);
};

// A buffer the palette answers: "/" then no blank or tab.
bool is_palette_query(std::string_view buffer);

}  // namespace vek::classic
