#include "tui/text.hpp"

#include <utf8proc.h>

#include "util/utf8.hpp"

namespace vek::tui {
namespace {

// One character of a line being wrapped, with the style it is drawn in.
struct Unit {
  std::string text;  // the character and any combining marks after it
  int width = 0;
  bool space = false;
  Style style;
};

std::vector<Unit> units_of(const Line& line) {
  std::vector<Unit> units;
  for (const Span& span : line.spans) {
    const std::string_view s = span.text;
    size_t i = 0;
    while (i < s.size()) {
      const size_t start = i;
      const char32_t cp = next_char(s, i);
      const int w = char_width(cp);
      if (w == 0 && !units.empty() && cp >= 0x20) {
        units.back().text.append(s.substr(start, i - start));
        continue;
      }
      Unit u;
      u.text.assign(s.substr(start, i - start));
      u.width = w;
      u.space = cp == U' ';
      u.style = span.style;
      units.push_back(std::move(u));
    }
  }
  return units;
}

Line line_of(const std::vector<Unit>& units, size_t from, size_t to, const Line& proto) {
  Line out;
  out.style = proto.style;
  out.align = proto.align;
  for (size_t i = from; i < to; ++i) {
    if (!out.spans.empty() && out.spans.back().style == units[i].style) {
      out.spans.back().text += units[i].text;
    } else {
      out.spans.push_back({units[i].text, units[i].style});
    }
  }
  return out;
}

}  // namespace

char32_t next_char(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return U'\uFFFD';
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

int char_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

size_t display_width(std::string_view s) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size();) cols += static_cast<size_t>(char_width(next_char(s, i)));
  return cols;
}

std::string visible(std::string_view s, bool keep_newlines, int tab_width) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = next_char(s, i);
    if (cp == U'\n' && keep_newlines) {
      out.push_back('\n');
    } else if (cp == U'\t' && tab_width > 0) {
      out.append(static_cast<size_t>(tab_width), ' ');
    } else if (cp < 0x20) {
      util::utf8::append(out, 0x2400 + cp);
    } else if (cp == 0x7F) {
      util::utf8::append(out, 0x2421);
    } else if (cp >= 0x80 && cp < 0xA0) {
      util::utf8::append(out, 0xFFFD);
    } else if (cp == 0xFFFD && i - start == 1) {
      util::utf8::append(out, 0xFFFD);  // an invalid byte
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

size_t fit_prefix(std::string_view s, size_t max_cols, size_t* cols) {
  size_t used = 0, end = 0;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_char(s, i);
    const size_t w = static_cast<size_t>(char_width(cp));
    if (w > 0 && used + w > max_cols) break;
    used += w;
    end = i;
  }
  if (cols) *cols = used;
  return end;
}

size_t Line::width() const {
  size_t w = 0;
  for (const Span& s : spans) w += display_width(s.text);
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const Span& s : spans) out += s.text;
  return out;
}

std::vector<Line> wrap(const Line& line, size_t width) {
  std::vector<Line> rows;
  if (width == 0) return rows;
  const std::vector<Unit> units = units_of(line);
  if (units.empty()) {
    Line empty;
    empty.style = line.style;
    empty.align = line.align;
    rows.push_back(std::move(empty));
    return rows;
  }
  // Row under construction: [row_start, row_end) of `units`, plus spaces
  // waiting to be kept if a word follows on the same row.
  std::vector<Unit> row;
  size_t row_width = 0;
  std::vector<Unit> pending;
  size_t pending_width = 0;
  bool first_row = true;
  auto emit = [&] {
    rows.push_back(line_of(row, 0, row.size(), line));
    row.clear();
    row_width = 0;
    first_row = false;
  };
  size_t i = 0;
  while (i < units.size()) {
    if (units[i].space) {
      pending.push_back(units[i]);
      pending_width += static_cast<size_t>(units[i].width);
      ++i;
      continue;
    }
    size_t j = i, word_width = 0;
    while (j < units.size() && !units[j].space) word_width += static_cast<size_t>(units[j++].width);
    const bool keep_pending = !row.empty() || first_row;
    const size_t lead = keep_pending ? pending_width : 0;
    if (row_width + lead + word_width <= width) {
      if (keep_pending) row.insert(row.end(), pending.begin(), pending.end()), row_width += pending_width;
    } else if (!row.empty()) {
      emit();
    } else if (keep_pending && pending_width < width) {
      // Leading indentation of the first row is kept as far as it fits.
      row.insert(row.end(), pending.begin(), pending.end());
      row_width += pending_width;
    }
    pending.clear();
    pending_width = 0;
    for (; i < j; ++i) {
      const size_t w = static_cast<size_t>(units[i].width);
      if (row_width + w > width && !row.empty()) emit();
      if (w > width) continue;  // a character wider than the whole row
      row.push_back(units[i]);
      row_width += w;
    }
  }
  if (!row.empty() || rows.empty()) {
    if (row.empty() && first_row) {
      // A line of spaces only: keep what fits.
      for (const Unit& u : pending) {
        if (row_width + static_cast<size_t>(u.width) > width) break;
        row.push_back(u);
        row_width += static_cast<size_t>(u.width);
      }
    }
    emit();
  }
  return rows;
}

Line truncate(const Line& line, size_t width, bool ellipsis) {
  Line out;
  out.style = line.style;
  out.align = line.align;
  const size_t total = line.width();
  const bool cut = total > width;
  size_t room = (cut && ellipsis && width > 0) ? width - 1 : width;
  for (const Span& span : line.spans) {
    if (room == 0) break;
    size_t cols = 0;
    const size_t n = fit_prefix(span.text, room, &cols);
    out.spans.push_back({span.text.substr(0, n), span.style});
    room -= cols;
    if (n < span.text.size()) break;
  }
  if (cut && ellipsis && width > 0) {
    Style s = line.spans.empty() ? Style{} : line.spans.back().style;
    if (!out.spans.empty()) s = out.spans.back().style;
    out.spans.push_back({"\u2026", s});
  }
  return out;
}

std::string normalize_inserted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vek::tui
