#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

// Styled text and display widths. Widths are terminal columns: wide East
// Asian characters and emoji count 2, combining marks and zero-width
// characters 0, as utf8proc's tables say.
namespace vek::tui {

struct Span {
  std::string text;
  Style style;
};

enum class Align : uint8_t { Left, Center, Right };

struct Line {
  std::vector<Span> spans;
  Style style;  // laid under every span
  Align align = Align::Left;

  Line() = default;
  Line(std::string text, Style s = {}) { spans.push_back({std::move(text), s}); }
  Line(std::vector<Span> sp) : spans(std::move(sp)) {}
  size_t width() const;
  std::string plain() const;  // the spans' text joined
};

using Text = std::vector<Line>;

// Columns a code point takes (0, 1 or 2). Control characters count 0 here;
// `visible` turns them into something printable first.
int char_width(char32_t cp);
// Columns of a UTF-8 text (invalid bytes count as U+FFFD, width 1).
size_t display_width(std::string_view s);

// The columns code points add as a text is walked in order, so every
// measure and the cell buffer agree on where a cell begins: a zero-width
// character joins the cell before, and so does a pictograph after a
// zero-width joiner that follows a pictograph (an emoji sequence such as
// 👨‍👩‍👧 is one glyph, two columns wide, as terminals draw it).
class CellWidths {
 public:
  // Columns `cp` adds: 0 when it joins the cell before.
  int add(char32_t cp);

 private:
  bool pictograph_ = false;  // the current cell began with a pictograph
  bool joiner_ = false;      // ... and a zero-width joiner came last
};

// Makes text safe to show: escape sequences and control characters coming
// from a model or a tool never reach the terminal raw. C0 controls and DEL
// become their Unicode control pictures (U+2400..), C1 controls and invalid
// bytes U+FFFD; a tab becomes `tab_width` spaces (0 keeps it as a picture).
// Line feeds are kept when `keep_newlines` is set. Invisible format
// characters that make text read other than it is (bidirectional overrides,
// embeddings, isolates and marks, zero-width spaces, the byte order mark,
// tag characters outside a flag) are shown by their code ("<U+202E>"); the
// joiners U+200C and U+200D stay, as words and emoji need them.
std::string visible(std::string_view s, bool keep_newlines = false, int tab_width = 4);
// The format characters `visible` shows by their code.
bool hidden_format(char32_t cp);

// Decodes one code point at `i` (advancing it); invalid bytes give U+FFFD and
// advance one byte.
char32_t next_char(std::string_view s, size_t& i);

// The longest prefix of `s` that fits in `max_cols` columns, cut on a
// character boundary (combining marks stay with their base). Returns its
// byte length; `cols` receives its width.
size_t fit_prefix(std::string_view s, size_t max_cols, size_t* cols = nullptr);

// Word wrap of one line to `width` columns: breaks at spaces, breaks words
// longer than a row, keeps spans' styles; trailing spaces at a break are
// dropped. An empty line stays one empty row. Width 0 gives no rows.
std::vector<Line> wrap(const Line& line, size_t width);

// The same wrap as byte ranges of the line's joined span text, one per row,
// so a long line is wrapped once and any row built later on its own.
struct RowRange {
  size_t begin = 0, end = 0;
};
std::vector<RowRange> wrap_rows(const Line& line, size_t width);
// The same wrap for a line that only grew at its end: `previous` is
// wrap_rows of a line whose joined text is a prefix of this one's, at the
// same width. Its rows before the last are kept and only the text from
// where its last row began is wrapped, so a line streaming in costs its
// last row, not its length.
std::vector<RowRange> rewrap_grown(const Line& line, size_t width, std::vector<RowRange> previous);
// Row `range` of `line` wrapped at `width` (wrap(line, width)[k] equals
// row_of(line, wrap_rows(line, width)[k], width)).
Line row_of(const Line& line, RowRange range, size_t width);

// The line cut to `width` columns (no wrapping); `ellipsis` replaces the
// last column with "…" when something was cut.
Line truncate(const Line& line, size_t width, bool ellipsis = false);

// Typed or pasted text with its line breaks made line feeds: each CR LF
// pair becomes LF, then every other CR becomes LF.
std::string normalize_inserted_text(std::string_view text);

}  // namespace vek::tui
