#pragma once

// Text layout of the PDF export: a top-down cursor over A4 pages, word
// wrapping of styled spans estimated from one width factor per font (no font
// metrics), and the text operators written into each page's content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vek::present::export_pdf::layout {

inline constexpr float kPageWidth = 595.0f;
inline constexpr float kPageHeight = 842.0f;
inline constexpr float kTop = 794.0f;
inline constexpr float kBottom = 48.0f;
inline constexpr float kLeft = 48.0f;
inline constexpr float kLineWidth = 499.0f;

// The estimated advance of one character, as a share of the font size, for
// the fonts /F1 (Helvetica), /F2 (bold), /F3 (Courier) and /F4 (oblique).
float width_factor(uint8_t font);

struct Span {
  std::string text;
  float size = 9.5f;
  float r = 0, g = 0, b = 0;
  uint8_t font = 0;  // 0 regular, 1 bold, 2 monospace, 3 oblique
};

struct Page {
  std::string content;
  std::vector<size_t> images;  // indices into the document's image list
};

// The number of characters (UTF-8 sequences) in `text`.
size_t char_count(std::string_view text);
// The estimated width of `text` in a span's font and size: the font's factor
// × size × characters, or the glyphs' real advance where that is wider.
float text_width(std::string_view text, float size, uint8_t font);

class Layout {
 public:
  Layout();

  // Vertical space: a new page first when the gap does not fit.
  void gap(float d);
  // One line of text at the cursor; the cursor moves down by `line_height`.
  void emit_line(const std::vector<Span>& spans, float line_height);
  // A word-wrapped paragraph of spans in one flow.
  void para(const std::vector<Span>& spans);
  // Starts a new empty page with the cursor at its top.
  void new_page();

  float y() const { return y_; }
  void set_y(float y) { y_ = y; }
  Page& last() { return pages_.back(); }
  const std::vector<Page>& pages() const { return pages_; }
  std::vector<Page> take_pages() && { return std::move(pages_); }

 private:
  std::vector<Page> pages_;
  float y_ = kTop;
};

namespace emit {
// The text as the inside of a PDF literal string: parentheses and
// backslashes escaped, printable ASCII as is, every other character one '?'.
std::string escape(std::string_view text);
}  // namespace emit

}  // namespace vek::present::export_pdf::layout
