/*
 * Edits the prompt as UTF-8 bytes and works out where its text falls on the screen. The cursor is
 * a byte offset that must lie within the buffer and on a character boundary; the editing methods
 * rely on this without checking, so code that sets the buffer directly must set the cursor too.
 * Cut text is kept for yank, and browsing the history puts the typed text aside until history_next
 * passes the newest entry. walk_text holds the wrapping rules that display_lines counts rows with.
 */
#include "classic/line_editor.hpp"

#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace vek::classic {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t prev_boundary(const std::string& s, size_t at) {
  return at == 0 ? 0 : util::utf8::boundary_before(s, at - 1);
}

size_t next_boundary(const std::string& s, size_t at) {
  return at >= s.size() ? s.size() : util::utf8::boundary_after(s, at + 1);
}

// Unicode white space at both ends goes, as a prompt is taken.
std::string trimmed(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = util::utf8::space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t before = util::utf8::boundary_before(s, end - 1);
    // The last character goes only if it is a space that reaches exactly to the end.
    if (util::utf8::space_at(s, before) != end - before) break;
    end = before;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace

void LineEditor::insert_str(std::string_view text) {
  std::string clean = util::utf8::valid(text) ? std::string(text) : util::utf8::lossy(text);
  buffer.insert(cursor, clean);
  // Counts the cleaned text, whose length can differ from the input's once invalid bytes are
  // replaced.
  cursor += clean.size();
}

void LineEditor::move_left() { cursor = prev_boundary(buffer, cursor); }

void LineEditor::move_right() { cursor = next_boundary(buffer, cursor); }

void LineEditor::move_word_left() {
  while (cursor > 0 && is_blank(buffer[cursor - 1])) --cursor;
  while (cursor > 0 && !is_blank(buffer[cursor - 1])) cursor = prev_boundary(buffer, cursor);
}

void LineEditor::move_word_right() {
  while (cursor < buffer.size() && is_blank(buffer[cursor])) ++cursor;
  while (cursor < buffer.size() && !is_blank(buffer[cursor])) cursor = next_boundary(buffer, cursor);
}

void LineEditor::backspace() {
  if (cursor == 0) return;
  size_t from = prev_boundary(buffer, cursor);
  buffer.erase(from, cursor - from);
  cursor = from;
}

void LineEditor::del() {
  if (cursor >= buffer.size()) return;
  buffer.erase(cursor, next_boundary(buffer, cursor) - cursor);
}

void LineEditor::kill_to_end() {
  // With nothing to cut, the text cut earlier stays available to yank.
  if (cursor < buffer.size()) killed = buffer.substr(cursor);
  buffer.resize(cursor);
}

void LineEditor::kill_to_start() {
  if (cursor > 0) killed = buffer.substr(0, cursor);
  buffer.erase(0, cursor);
  cursor = 0;
}

void LineEditor::kill_word_back() {
  size_t end = cursor;
  // Moves the cursor first; what lies between its new and old place is then cut.
  move_word_left();
  if (end > cursor) {
    killed = buffer.substr(cursor, end - cursor);
    buffer.erase(cursor, end - cursor);
  }
}

void LineEditor::yank() { insert_str(killed); }

std::string LineEditor::commit() {
  std::string text = trimmed(buffer);
  if (!text.empty()) history.push_back(text);
  buffer.clear();
  cursor = 0;
  history_index.reset();
  indent = true;
  interrupted = false;
  return text;
}

void LineEditor::history_prev() {
  if (history.empty()) return;
  if (history_index) {
    // At the oldest entry the index stays put.
    if (*history_index > 0) --*history_index;
  } else {
    // Saved only on the first step back, so a recalled entry never replaces the typed text.
    saved_input = buffer;
    history_index = history.size() - 1;
  }
  buffer = history[*history_index];
  cursor = buffer.size();
}

void LineEditor::history_next() {
  if (!history_index) return;
  if (*history_index + 1 < history.size()) {
    ++*history_index;
    buffer = history[*history_index];
  } else {
    history_index.reset();
    buffer = saved_input;
  }
  cursor = buffer.size();
}

void LineEditor::discard() {
  buffer.clear();
  cursor = 0;
  history_index.reset();
  indent = true;
  interrupted = false;
}

uint16_t LineEditor::display_lines(size_t width, size_t prompt) const {
  if (buffer.empty()) return 1;
  // A terminal no wider than the prompt still gets one column, which keeps the subtraction from
  // wrapping round.
  size_t per_row = width > prompt ? width - prompt : 1;
  size_t rows = walk_text(buffer, per_row, buffer.size()).row + 1;
  return static_cast<uint16_t>(rows > 65535 ? 65535 : rows);
}

std::string shown_char(std::string_view ch) { return tui::visible(ch, false, 0); }

TextPos walk_text(std::string_view text, size_t width, size_t upto) {
  if (width == 0) width = 1;
  TextPos pos;
  for (size_t i = 0; i < text.size() && i < upto;) {
    size_t start = i;
    char32_t cp = tui::next_char(text, i);
    if (cp == U'\n') {
      ++pos.row;
      pos.col = 0;
      continue;
    }
    // Measured in the form in which it is drawn, because a control character is shown as a picture
    // that takes up room.
    size_t w = tui::display_width(shown_char(text.substr(start, i - start)));
    // A wide character that doesn't fit moves down whole: at column 4 of 5, a two-cell one starts
    // the next row. At column 0 it stays, as moving would only leave an empty row.
    if (w > 0 && pos.col > 0 && pos.col + w > width) {
      ++pos.row;
      pos.col = 0;
    }
    pos.col += w;
    // A full row wraps at once, so the cursor after 80 characters at width 80 is at row 1, column
    // 0, and a newline there moves down once more.
    if (pos.col >= width) {
      ++pos.row;
      pos.col = 0;
    }
  }
  return pos;
}

}  // namespace vek::classic
