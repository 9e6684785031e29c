#include "tui/text.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "util/utf8.hpp"

namespace vek::tui {
namespace {

// One character of a line being wrapped: its bytes in the line's joined
// text (combining marks after it included) and its columns.
struct Unit {
  size_t begin = 0, end = 0;
  int width = 0;
  bool space = false;
};

// The units of the line's joined text from byte `from` on (the start of a
// character).
std::vector<Unit> units_of(const Line& line, size_t from = 0) {
  std::vector<Unit> units;
  CellWidths widths;
  size_t base = 0;
  for (const Span& span : line.spans) {
    const std::string_view s = span.text;
    if (base + s.size() <= from) {
      base += s.size();
      continue;
    }
    size_t i = from > base ? from - base : 0;
    while (i < s.size()) {
      const size_t start = i;
      const char32_t cp = next_char(s, i);
      const int w = widths.add(cp);
      if (w == 0 && !units.empty() && cp >= 0x20) {
        units.back().end = base + i;
        continue;
      }
      units.push_back(Unit{base + start, base + i, w, cp == U' '});
    }
    base += s.size();
  }
  return units;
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

int CellWidths::add(char32_t cp) {
  // No pictograph comes before U+00A9 (©).
  const bool pictograph = cp >= 0xA9 && utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
                                            UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
  if (joiner_ && pictograph_ && pictograph) {
    joiner_ = false;
    return 0;
  }
  const int w = char_width(cp);
  if (w == 0 && cp >= 0x20) {
    joiner_ = cp == 0x200D;
    return 0;
  }
  pictograph_ = pictograph;
  joiner_ = false;
  return w;
}

size_t display_width(std::string_view s) {
  size_t cols = 0;
  CellWidths widths;
  for (size_t i = 0; i < s.size();) cols += static_cast<size_t>(widths.add(next_char(s, i)));
  return cols;
}

bool hidden_format(char32_t cp) {
  return cp == 0x061C || cp == 0x180E || cp == 0x200B || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

std::string visible(std::string_view s, bool keep_newlines, int tab_width) {
  std::string out;
  out.reserve(s.size());
  // Tag characters are left alone only inside a flag's tag sequence
  // (U+1F3F4, tags, U+E007F); anywhere else they are hidden text.
  bool in_flag = false;
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII passes as it is, without decoding each byte
    // (most text, and all of a long line's words).
    size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      in_flag = false;
      i = run;
      continue;
    }
    const size_t start = i;
    const char32_t cp = next_char(s, i);
    const bool tag = cp >= 0xE0020 && cp <= 0xE007F;
    const bool flag_tag = tag && in_flag;
    in_flag = cp == 0x1F3F4 || (flag_tag && cp != 0xE007F);
    if (hidden_format(cp) && !flag_tag) {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    } else if (cp == U'\n' && keep_newlines) {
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
  CellWidths widths;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_char(s, i);
    const size_t w = static_cast<size_t>(widths.add(cp));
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

namespace {

// Appends the rows of `units` to `rows`; `first_row` tells whether they
// begin the line (its leading indentation is kept then).
void wrap_units(const std::vector<Unit>& units, size_t width, bool first_row, std::vector<RowRange>& rows) {
  // The row under construction holds units [row_first, row_last] (empty
  // while row_count is 0); spaces after it wait in [pending_first, i) and
  // are kept only if a word follows on the same row.
  size_t row_first = 0, row_last = 0, row_count = 0, row_width = 0;
  size_t pending_first = 0, pending_width = 0;
  bool pending = false;
  auto add = [&](size_t u) {
    if (row_count++ == 0) row_first = u;
    row_last = u;
    row_width += static_cast<size_t>(units[u].width);
  };
  auto emit = [&] {
    rows.push_back(row_count ? RowRange{units[row_first].begin, units[row_last].end} : RowRange{0, 0});
    row_count = row_width = 0;
    first_row = false;
  };
  size_t i = 0;
  while (i < units.size()) {
    if (units[i].space) {
      if (!pending) pending_first = i, pending = true;
      pending_width += static_cast<size_t>(units[i].width);
      ++i;
      continue;
    }
    size_t j = i, word_width = 0;
    while (j < units.size() && !units[j].space) word_width += static_cast<size_t>(units[j++].width);
    const bool keep_pending = pending && (row_count > 0 || first_row);
    const size_t lead = keep_pending ? pending_width : 0;
    if (row_width + lead + word_width <= width) {
      if (keep_pending)
        for (size_t p = pending_first; p < i; ++p) add(p);
    } else if (row_count > 0) {
      emit();
    } else if (keep_pending && pending_width < width) {
      // Leading indentation of the first row is kept as far as it fits.
      for (size_t p = pending_first; p < i; ++p) add(p);
    }
    pending = false;
    pending_width = 0;
    for (; i < j; ++i) {
      const size_t w = static_cast<size_t>(units[i].width);
      if (row_width + w > width && row_count > 0) emit();
      if (w > width) continue;  // a character wider than the whole row
      add(i);
    }
  }
  if (row_count > 0 || first_row) {
    if (row_count == 0 && first_row && pending) {
      // A line of spaces only: keep what fits.
      for (size_t p = pending_first; p < units.size(); ++p) {
        if (row_width + static_cast<size_t>(units[p].width) > width) break;
        add(p);
      }
    }
    emit();
  }
}

// Whether byte `at` of the line's joined text is a UTF-8 continuation byte.
bool continues_at(const Line& line, size_t at) {
  for (const Span& span : line.spans) {
    if (at < span.text.size()) return (static_cast<unsigned char>(span.text[at]) & 0xC0) == 0x80;
    at -= span.text.size();
  }
  return false;
}

// Whether a unit of the line begins at byte `at` of its joined text: not
// inside a character, nor at a zero-width one (which joins the unit before).
bool unit_starts_at(const Line& line, size_t at) {
  for (const Span& span : line.spans) {
    if (at < span.text.size()) {
      if ((static_cast<unsigned char>(span.text[at]) & 0xC0) == 0x80) return false;
      const char32_t cp = next_char(span.text, at);
      return char_width(cp) != 0 || cp < 0x20;
    }
    at -= span.text.size();
  }
  return false;
}

}  // namespace

std::vector<RowRange> wrap_rows(const Line& line, size_t width) {
  std::vector<RowRange> rows;
  if (width == 0) return rows;
  const std::vector<Unit> units = units_of(line);
  if (units.empty()) {
    rows.push_back({0, 0});
    return rows;
  }
  wrap_units(units, width, true, rows);
  return rows;
}

// Every row but the last was closed by a character it could not hold: a
// word whose width is known (a space follows it) or a character of a word
// broken across rows, and text added later changes neither. So the rows
// before the last one stand, and wrapping again from where the last one
// began, as a row that does not begin the line, gives the rest.
std::vector<RowRange> rewrap_grown(const Line& line, size_t width, std::vector<RowRange> previous) {
  if (width == 0) return {};
  if (previous.size() < 2) return wrap_rows(line, width);
  const size_t from = previous.back().begin;
  // A character the line ended in half counted a column per byte; whole
  // now, it may be narrower (a combining mark, a joiner) and change where
  // the rows before broke. So may a row that began at it.
  if (continues_at(line, previous.back().end) || !unit_starts_at(line, from)) return wrap_rows(line, width);
  previous.pop_back();
  const std::vector<Unit> units = units_of(line, from);
  if (units.empty()) return wrap_rows(line, width);
  wrap_units(units, width, false, previous);
  return previous;
}

Line row_of(const Line& line, RowRange range, size_t width) {
  Line out;
  out.style = line.style;
  out.align = line.align;
  auto append = [&](std::string_view piece, const Style& style) {
    if (piece.empty()) return;
    if (!out.spans.empty() && out.spans.back().style == style) out.spans.back().text.append(piece);
    else out.spans.push_back({std::string(piece), style});
  };
  size_t base = 0;
  for (const Span& span : line.spans) {
    const size_t end = base + span.text.size();
    if (end > range.begin && base < range.end) {
      const size_t from = std::max(range.begin, base) - base;
      const size_t to = std::min(range.end, end) - base;
      const std::string_view s = std::string_view(span.text).substr(from, to - from);
      if (width >= 2) {
        append(s, span.style);
      } else {
        // Only a row narrower than two columns drops wide characters.
        for (size_t i = 0; i < s.size();) {
          const size_t start = i;
          const char32_t cp = next_char(s, i);
          if (static_cast<size_t>(char_width(cp)) <= width) append(s.substr(start, i - start), span.style);
        }
      }
    }
    if (end >= range.end) break;
    base = end;
  }
  return out;
}

std::vector<Line> wrap(const Line& line, size_t width) {
  std::vector<Line> rows;
  for (const RowRange& r : wrap_rows(line, width)) rows.push_back(row_of(line, r, width));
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
