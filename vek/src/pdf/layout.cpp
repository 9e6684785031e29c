#include "pdf/layout.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vek::present::export_pdf::layout {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte length of the character starting at `at`: a multi-byte lead and
// up to three continuation bytes after it; any other byte counts alone.
size_t char_len(std::string_view text, size_t at) {
  if (static_cast<unsigned char>(text[at]) < 0xC0) return 1;
  size_t end = at + 1;
  while (end < text.size() && end - at < 4 && continuation(static_cast<unsigned char>(text[end]))) ++end;
  return end - at;
}

// Advance widths (thousandths of the size) of the printable ASCII characters
// in Helvetica (also the oblique) and Helvetica-Bold, from the fonts' public
// metrics. Any other character is drawn as '?'.
constexpr uint16_t kHelvetica[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,
    722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278,
    278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
constexpr uint16_t kHelveticaBold[95] = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975, 722, 722, 722, 722, 667, 611, 778,
    722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333,
    278, 333, 584, 556, 333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584};

// The real advance of one character, in thousandths of the size.
uint32_t glyph_width(std::string_view text, size_t at, size_t len, uint8_t font) {
  if (font == 2) return 600;
  const auto c = static_cast<unsigned char>(text[at]);
  const size_t index = len == 1 && c >= 32 && c <= 126 ? c - 32 : '?' - 32;
  return font == 1 ? kHelveticaBold[index] : kHelvetica[index];
}

// Widths are estimated from one factor per font; where the glyphs are
// wider than the estimate (capitals, digits) their real advance counts, so
// a line never runs past the right margin.
float estimate(size_t chars, uint32_t glyphs, float size, uint8_t font) {
  return std::max(width_factor(font) * size * static_cast<float>(chars), size * static_cast<float>(glyphs) / 1000.0f);
}

bool same_style(const Span& a, const Span& b) {
  return a.font == b.font && a.size == b.size && a.r == b.r && a.g == b.g && a.b == b.b;
}

}  // namespace

float width_factor(uint8_t font) {
  switch (font) {
    case 1: return 0.53f;
    case 2: return 0.60f;
    default: return 0.50f;
  }
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); at += char_len(text, at)) ++n;
  return n;
}

float text_width(std::string_view text, float size, uint8_t font) {
  size_t chars = 0;
  uint32_t glyphs = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t len = char_len(text, at);
    glyphs += glyph_width(text, at, len, font);
    ++chars;
    at += len;
  }
  return estimate(chars, glyphs, size, font);
}

Layout::Layout() { pages_.emplace_back(); }

void Layout::new_page() {
  pages_.emplace_back();
  y_ = kTop;
}

void Layout::gap(float d) {
  if (y_ - d < kBottom) new_page();
  y_ -= d;
}

void Layout::emit_line(const std::vector<Span>& spans, float line_height) {
  if (y_ - line_height < kBottom) new_page();
  std::string out = fmt::format("BT 1 0 0 1 {:.1f} {:.1f} Tm\n", kLeft, y_ - 0.8f * line_height);
  for (size_t i = 0; i < spans.size();) {
    const Span& first = spans[i];
    std::string text;
    for (; i < spans.size() && same_style(spans[i], first); ++i) text += spans[i].text;
    out += fmt::format("/F{} {:.1f} Tf {:.3f} {:.3f} {:.3f} rg ({}) Tj\n", static_cast<unsigned>(first.font) + 1,
                       first.size, first.r, first.g, first.b, emit::escape(text));
  }
  out += "ET\n";
  pages_.back().content += out;
  y_ -= line_height;
}

void Layout::para(const std::vector<Span>& spans) {
  float line_height = 12.0f;
  for (const auto& s : spans) line_height = std::max(line_height, s.size * 1.35f);
  std::vector<Span> pending;
  float pending_width = 0;
  auto flush = [&] {
    emit_line(pending, line_height);
    pending.clear();
    pending_width = 0;
  };
  for (const auto& span : spans) {
    std::string_view text = span.text;
    while (!text.empty()) {
      // One piece: up to and including the next space.
      size_t space = text.find(' ');
      size_t len = space == std::string_view::npos ? text.size() : space + 1;
      std::string_view piece = text.substr(0, len);
      text.remove_prefix(len);
      float w = text_width(piece, span.size, span.font);
      while (w > kLineWidth) {
        // A piece wider than any line is cut into lines of as many
        // characters as fit (at least one).
        if (!pending.empty()) flush();
        size_t bytes = 0, chars = 0;
        uint32_t glyphs = 0;
        while (bytes < piece.size()) {
          const size_t len = char_len(piece, bytes);
          const uint32_t g = glyph_width(piece, bytes, len, span.font);
          if (chars > 0 && estimate(chars + 1, glyphs + g, span.size, span.font) > kLineWidth) break;
          glyphs += g;
          ++chars;
          bytes += len;
        }
        Span head = span;
        head.text = std::string(piece.substr(0, bytes));
        emit_line({head}, line_height);
        piece.remove_prefix(bytes);
        w = text_width(piece, span.size, span.font);
      }
      if (pending_width + w > kLineWidth && !pending.empty()) flush();
      if (!piece.empty()) {
        Span part = span;
        part.text = std::string(piece);
        pending.push_back(std::move(part));
        pending_width += w;
      }
    }
  }
  if (!pending.empty()) flush();
}

namespace emit {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const size_t len = char_len(text, at);
    at += len;
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (len == 1 && c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return out;
}

}  // namespace emit
}  // namespace vek::present::export_pdf::layout
