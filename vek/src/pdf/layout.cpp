#include "pdf/layout.hpp"

#include <algorithm>
#include <cmath>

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
  return width_factor(font) * size * static_cast<float>(char_count(text));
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
        // A piece wider than any line is cut into lines of k characters.
        const auto k = std::max<size_t>(
            1, static_cast<size_t>(std::floor(kLineWidth / (span.size * width_factor(span.font)))));
        if (!pending.empty()) flush();
        size_t bytes = 0;
        for (size_t n = 0; n < k && bytes < piece.size(); ++n) bytes += char_len(piece, bytes);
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
