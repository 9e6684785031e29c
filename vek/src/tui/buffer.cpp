/*
 * Keeps a screen area as a grid of styled cells, draws text into it and finds what changed between
 * two frames. Coordinates are those of the screen, and index() subtracts the area's origin. A
 * character two columns wide sits in its first cell, while the second is empty and marked skip;
 * set_string keeps such pairs whole, and diff and rows rely on the mark. Lines and spans are drawn
 * through set_string. Cell access checks no bounds, so the drawing methods clip first.
 */
#include "tui/buffer.hpp"

#include <algorithm>

namespace vek::tui {

Rect Rect::intersection(const Rect& o) const {
  const uint32_t x1 = std::max<uint32_t>(x, o.x), y1 = std::max<uint32_t>(y, o.y);
  const uint32_t x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
  // Must come before the subtractions below, which are unsigned and would wrap for rectangles that
  // do not overlap. Columns 0..10 and 5..20 give x 5 and width 5.
  if (x2 <= x1 || y2 <= y1) return Rect{static_cast<uint16_t>(x1), static_cast<uint16_t>(y1), 0, 0};
  return Rect{static_cast<uint16_t>(x1), static_cast<uint16_t>(y1), static_cast<uint16_t>(x2 - x1),
              static_cast<uint16_t>(y2 - y1)};
}

Rect Rect::inner(uint16_t h, uint16_t v) const {
  // A margin that does not fit twice gives an empty rectangle rather than a wrapped size.
  if (width < 2u * h || height < 2u * v) return Rect{x, y, 0, 0};
  return Rect{static_cast<uint16_t>(x + h), static_cast<uint16_t>(y + v), static_cast<uint16_t>(width - 2 * h),
              static_cast<uint16_t>(height - 2 * v)};
}

Rect Rect::row(uint16_t i) const {
  if (i >= height) return Rect{x, y, 0, 0};
  return Rect{x, static_cast<uint16_t>(y + i), width, 1};
}

// Colours the style leaves unset keep their value. Bits are removed before others are added, so a
// modifier in both sets ends up on.
void Cell::apply(const Style& s) {
  if (s.fg) fg = *s.fg;
  if (s.bg) bg = *s.bg;
  mods = static_cast<uint16_t>((mods & ~s.sub) | s.add);
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

// The position must lie inside the area. With origin (10, 5) and width 20, (12, 6) gives 1 * 20 +
// 2 = 22.
size_t Buffer::index(uint16_t x, uint16_t y) const {
  return size_t(y - area_.y) * area_.width + size_t(x - area_.x);
}

Cell& Buffer::at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }

void Buffer::clear() {
  for (Cell& c : cells_) c.reset();
}

// Old contents are dropped, since a new width would shift every row.
void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

// Returns the column after the last character drawn, where the next piece of text can go on; a
// start outside the rows or left of the area draws nothing and returns x.
uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style, size_t max_cols) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  // Owns the bytes that the view below refers to for the whole loop.
  const std::string safe = visible(text);
  const std::string_view s = safe;
  const uint32_t right = area_.right();
  uint32_t col = x;
  size_t used = 0;
  int last = -1;  // column of the last character written, for combining marks
  CellWidths widths;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = next_char(s, i);
    const int w = widths.add(cp);
    // Characters of no width join the cell written last; with none written yet in this call they
    // are dropped.
    if (w == 0) {
      if (last >= 0) at(static_cast<uint16_t>(last), y).symbol.append(s.substr(start, i - start));
      continue;
    }
    // A wide character that would cross the edge is not halved: at column 9 with the edge at 10 it
    // needs 11, so drawing stops.
    if (col + uint32_t(w) > right || used + size_t(w) > max_cols) break;
    const uint16_t cx = static_cast<uint16_t>(col);
    // Overwriting half of a wide character leaves a blank in its other half.
    if (at(cx, y).skip && cx > area_.x) at(cx - 1, y) = Cell{" ", at(cx - 1, y).fg, at(cx - 1, y).bg, at(cx - 1, y).mods, false};
    Cell& c = at(cx, y);
    c.symbol.assign(s.substr(start, i - start));
    c.skip = false;
    c.apply(style);
    if (w == 2) {
      Cell& tail = at(static_cast<uint16_t>(cx + 1), y);
      tail.symbol.clear();
      tail.skip = true;
      tail.apply(style);
    }
    // The new text may have covered only the first half of an old wide character; its second half
    // would stay marked skip with nothing to draw it, so it becomes a blank.
    const uint32_t after = col + uint32_t(w);
    if (after < right && at(static_cast<uint16_t>(after), y).skip) {
      Cell& orphan = at(static_cast<uint16_t>(after), y);
      orphan.symbol = " ";
      orphan.skip = false;
    }
    last = cx;
    col = after;
    used += size_t(w);
  }
  return static_cast<uint16_t>(col);
}

uint16_t Buffer::set_span(uint16_t x, uint16_t y, const Span& span, size_t max_cols) {
  return set_string(x, y, span.text, span.style, max_cols);
}

void Buffer::set_line(uint16_t x, uint16_t y, const Line& line, uint16_t width) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return;
  width = static_cast<uint16_t>(std::min<uint32_t>(width, area_.right() - x));
  // Styles the full width first, so the columns beside the text take the line's style too.
  set_style(Rect{x, y, width, 1}, line.style);
  const size_t w = line.width();
  uint32_t col = x;
  if (w < width) {
    // An odd remainder goes to the right: 5 columns of text in 10 start at offset 2. Text as wide
    // as the space or wider starts at the left and is cut.
    if (line.align == Align::Center) col += (width - w) / 2;
    if (line.align == Align::Right) col += width - w;
  }
  const uint32_t end = uint32_t(x) + width;
  for (const Span& span : line.spans) {
    if (col >= end) break;
    // The span's style is laid over the line's, and the returned column is where the next span
    // starts.
    col = set_string(static_cast<uint16_t>(col), y, span.text, line.style.patch(span.style), end - col);
  }
}

void Buffer::set_style(const Rect& r, const Style& s) {
  const Rect a = r.intersection(area_);
  for (uint32_t yy = a.y; yy < a.bottom(); ++yy)
    for (uint32_t xx = a.x; xx < a.right(); ++xx) at(static_cast<uint16_t>(xx), static_cast<uint16_t>(yy)).apply(s);
}

void Buffer::clear_rect(const Rect& r) {
  const Rect a = r.intersection(area_);
  for (uint32_t yy = a.y; yy < a.bottom(); ++yy)
    for (uint32_t xx = a.x; xx < a.right(); ++xx) at(static_cast<uint16_t>(xx), static_cast<uint16_t>(yy)).reset();
}

void Buffer::render_lines(const Rect& r, const std::vector<Line>& lines, size_t scroll) {
  const Rect a = r.intersection(area_);
  for (uint16_t i = 0; i < a.height; ++i) {
    const size_t idx = scroll + i;
    // Rows below the last line keep what they held.
    if (idx >= lines.size()) break;
    set_line(a.x, static_cast<uint16_t>(a.y + i), lines[idx], a.width);
  }
}

// This buffer is the old frame and next the new one. If their areas differ, old cells match no
// position and every cell not marked skip is reported.
std::vector<Buffer::Change> Buffer::diff(const Buffer& next) const {
  std::vector<Change> out;
  const Rect& na = next.area_;
  const bool same = na == area_;
  for (uint16_t yy = 0; yy < na.height; ++yy) {
    for (uint16_t xx = 0; xx < na.width; ++xx) {
      const uint16_t cx = static_cast<uint16_t>(na.x + xx), cy = static_cast<uint16_t>(na.y + yy);
      const Cell& n = next.at(cx, cy);
      if (n.skip) continue;  // drawn by the wide character before it
      if (same && cells_[index(cx, cy)] == n) {
        // A wide character whose second half was overwritten in the old
        // frame must be drawn again even though its own cell is equal.
        const bool wide = xx + 1 < na.width && next.at(static_cast<uint16_t>(cx + 1), cy).skip;
        if (!wide || at(static_cast<uint16_t>(cx + 1), cy).skip) continue;
      }
      // Points into next, so the list is valid only while that buffer lives and is not resized.
      out.push_back(Change{cx, cy, &n});
    }
  }
  return out;
}

// Second halves are left out, so a wide character appears once and a row can hold fewer characters
// than columns.
std::vector<std::string> Buffer::rows() const {
  std::vector<std::string> out;
  for (uint16_t yy = 0; yy < area_.height; ++yy) {
    std::string row;
    for (uint16_t xx = 0; xx < area_.width; ++xx) {
      const Cell& c = cells_[size_t(yy) * area_.width + xx];
      if (!c.skip) row += c.symbol;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vek::tui
