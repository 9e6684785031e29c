#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text the user types in the classic loop: one buffer that may hold line
// breaks, a cursor, the prompts submitted so far for Up/Down recall, and the
// few screen facts the chrome keeps with it. It knows nothing of the
// terminal; the key handlers move the terminal cursor from its fields.
namespace vek::classic {

struct LineEditor {
  // The history entry shown while the user browses; absent otherwise.
  std::optional<size_t> history_index;
  std::string buffer;
  // Submitted prompts, oldest first; in memory for the run only.
  std::vector<std::string> history;
  // What was being typed when history browsing began.
  std::string saved_input;
  // A byte offset, always on a character boundary.
  size_t cursor = 0;
  // Screen row (zero-based) of the first editor row, set by the chrome.
  uint16_t prompt_row = 0;
  // The prompt glyph sits two columns further in (text from column 4).
  bool indent = true;
  // The last turn was interrupted; the status bar says so.
  bool interrupted = false;
  // The text the last kill key cut, for yank.
  std::string killed;

  // Columns before the text: 4 with the indent, else 2.
  size_t prompt_width() const { return indent ? 4 : 2; }

  // Inserts at the cursor and moves the cursor after the text. Invalid
  // UTF-8 is replaced so the cursor stays on character boundaries.
  void insert_str(std::string_view text);
  void move_left();
  void move_right();
  // To the start of the word before the cursor / the end of the word after
  // it; words are runs of characters other than blanks and line breaks.
  void move_word_left();
  void move_word_right();
  void move_home() { cursor = 0; }
  void move_end() { cursor = buffer.size(); }
  // Removes the character before / at the cursor.
  void backspace();
  void del();
  // Cut from the cursor to the end / from the start to the cursor / the word
  // before the cursor; the cut text can be yanked back. Cutting nothing
  // keeps what was cut before.
  void kill_to_end();
  void kill_to_start();
  void kill_word_back();
  // Inserts the last cut text at the cursor.
  void yank();

  // Takes the prompt: the buffer without surrounding white space, stored in
  // the history when not empty. Empties the buffer, ends browsing, restores
  // the indent and clears the interrupted mark.
  std::string commit();
  void history_prev();
  void history_next();
  // Empties the buffer and ends browsing (what Ctrl-C discards).
  void discard();

  // Screen rows the buffer takes at `width` columns with `prompt_width`
  // columns of prompt before it (at least 1, at most 65535).
  uint16_t display_lines(size_t width, size_t prompt_width) const;
};

// Where the text walk puts each character: rows of `width` columns (at
// least 1). Line breaks start a row; a character that fills a row moves what
// follows to the next one, which counts even while empty; a wide character
// that does not fit starts the next row. Control characters take the one
// column of the picture they are drawn as.
struct TextPos {
  size_t row = 0;
  size_t col = 0;
};
// The position after the first `upto` bytes of `text`.
TextPos walk_text(std::string_view text, size_t width, size_t upto);
// How one character of the buffer is drawn: itself, or the picture of a
// control character.
std::string shown_char(std::string_view ch);

}  // namespace vek::classic
