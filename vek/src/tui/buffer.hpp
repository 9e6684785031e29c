#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"
#include "tui/text.hpp"

// The cell buffer every frame is drawn into. A frame draws into a fresh
// buffer; the terminal writer compares it with the previous frame's buffer
// (`diff`) and writes only the cells that changed.
namespace vek::tui {

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;

  constexpr uint16_t left() const { return x; }
  constexpr uint16_t top() const { return y; }
  constexpr uint32_t right() const { return uint32_t(x) + width; }    // one past
  constexpr uint32_t bottom() const { return uint32_t(y) + height; }  // one past
  constexpr bool empty() const { return width == 0 || height == 0; }
  constexpr uint32_t area() const { return uint32_t(width) * height; }
  constexpr bool contains(uint16_t cx, uint16_t cy) const {
    return cx >= x && cx < right() && cy >= y && cy < bottom();
  }
  Rect intersection(const Rect& o) const;
  // Shrunk by `h` columns on both sides and `v` rows at top and bottom.
  Rect inner(uint16_t h, uint16_t v) const;
  // Row `i` of this rectangle (empty when outside).
  Rect row(uint16_t i) const;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// One terminal cell. `symbol` is the grapheme drawn there (a base character
// with its combining marks); a wide character's second cell has `skip` set
// and an empty symbol.
struct Cell {
  std::string symbol = " ";
  Color fg;
  Color bg;
  uint16_t mods = 0;
  bool skip = false;

  void reset() { *this = Cell{}; }
  void apply(const Style& s);
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  Cell& at(uint16_t x, uint16_t y);
  const Cell& at(uint16_t x, uint16_t y) const;

  // Empties every cell, keeping the area.
  void clear();
  // New area; every cell reset.
  void resize(Rect area);

  // Writes text from (x, y) on one row, at most `max_cols` columns and never
  // past the buffer's right edge; text is made visible first (no control
  // character reaches a cell). A wide character that would straddle the
  // edge is not drawn. Returns the column after the last one written.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                      size_t max_cols = SIZE_MAX);
  uint16_t set_span(uint16_t x, uint16_t y, const Span& span, size_t max_cols = SIZE_MAX);
  // A line within `width` columns, honouring its alignment; its base style
  // is laid under the spans over the whole width.
  void set_line(uint16_t x, uint16_t y, const Line& line, uint16_t width);
  // Lays a style over every cell of the rectangle.
  void set_style(const Rect& r, const Style& s);
  // Resets the cells of the rectangle.
  void clear_rect(const Rect& r);
  // Lines top to bottom into the rectangle, from line `scroll` on, cut (not
  // wrapped) at its width.
  void render_lines(const Rect& r, const std::vector<Line>& lines, size_t scroll = 0);

  struct Change {
    uint16_t x, y;
    const Cell* cell;
  };
  // The cells of `next` that differ from this buffer (same area assumed;
  // a different area gives every cell of `next`). Wide characters: the
  // cell after a changed wide character is not reported on its own.
  std::vector<Change> diff(const Buffer& next) const;

  // The rows as plain text (for tests and logs), trailing blanks kept.
  std::vector<std::string> rows() const;

 private:
  size_t index(uint16_t x, uint16_t y) const;
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace vek::tui
