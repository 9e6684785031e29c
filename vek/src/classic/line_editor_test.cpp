/*
 * Checks the editing, committing, history and row counting of LineEditor without a terminal.
 * Tables of cases drive the single edits and the row counts: each case builds a fresh editor,
 * applies one operation and compares the result, so no case depends on another. The commit and
 * history tests instead carry one editor through several steps, and there the order of the steps
 * matters.
 */
#include "classic/line_editor.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace vek::classic {
namespace {

// Sets the fields directly, so nothing moves the cursor onto a character boundary: the caller has
// to pass a byte offset that already lies on one.
LineEditor with(std::string text, size_t cursor) {
  LineEditor e;
  e.buffer = std::move(text);
  e.cursor = cursor;
  return e;
}

TEST(LineEditor, EditsAtTheCursor) {
  struct Case {
    const char* name;
    std::string text;
    size_t cursor;
    std::function<void(LineEditor&)> op;
    std::string want_text;
    size_t want_cursor;
  };
  const std::vector<Case> cases = {
      {"insert in the middle", "hd", 1, [](LineEditor& e) { e.insert_str("el"); }, "held", 3},
      {"invalid bytes are replaced", "", 0, [](LineEditor& e) { e.insert_str("a\xff"); }, "a\uFFFD", 4},
      {"backspace takes a two-byte character whole", "a\u00e9", 3, [](LineEditor& e) { e.backspace(); }, "a", 1},
      {"backspace at the start does nothing", "ab", 0, [](LineEditor& e) { e.backspace(); }, "ab", 0},
      {"delete at the end does nothing", "ab", 2, [](LineEditor& e) { e.del(); }, "ab", 2},
      {"delete takes the character at the cursor", "a\u00e9b", 1, [](LineEditor& e) { e.del(); }, "ab", 1},
      {"left over a two-byte character", "a\u00e9", 3, [](LineEditor& e) { e.move_left(); }, "a\u00e9", 1},
      {"right at the end stays", "ab", 2, [](LineEditor& e) { e.move_right(); }, "ab", 2},
      {"right over a three-byte character", "\u20acx", 0, [](LineEditor& e) { e.move_right(); }, "\u20acx", 3},
      {"word left skips blanks then the word", "one two  ", 9, [](LineEditor& e) { e.move_word_left(); },
       "one two  ", 4},
      {"word left at the start stays", "one", 0, [](LineEditor& e) { e.move_word_left(); }, "one", 0},
      {"word right to the end of the next word", "one two", 3, [](LineEditor& e) { e.move_word_right(); },
       "one two", 7},
      {"word moves cross line breaks", "a\nbc", 4, [](LineEditor& e) { e.move_word_left(); }, "a\nbc", 2},
      {"kill to end cuts the tail", "hello world", 5, [](LineEditor& e) { e.kill_to_end(); }, "hello", 5},
      {"kill to start keeps the tail, cursor at 0", "hello world", 6, [](LineEditor& e) { e.kill_to_start(); },
       "world", 0},
      {"kill word back", "say hello", 9, [](LineEditor& e) { e.kill_word_back(); }, "say ", 4},
      {"kill then yank elsewhere", "hello world", 6,
       [](LineEditor& e) {
         e.kill_to_end();
         e.move_home();
         e.yank();
       },
       "worldhello ", 5},
      {"killing nothing keeps the cut text", "ab", 2,
       [](LineEditor& e) {
         // The first kill cuts "ab", the second finds an empty tail. Had the second overwritten
         // the cut text with nothing, the yank would leave the buffer empty.
         e.move_home();
         e.kill_to_end();
         e.kill_to_end();
         e.yank();
       },
       "ab", 2},
  };
  for (const auto& c : cases) {
    LineEditor e = with(c.text, c.cursor);
    c.op(e);
    EXPECT_EQ(e.buffer, c.want_text) << c.name;
    EXPECT_EQ(e.cursor, c.want_cursor) << c.name;
  }
}

TEST(LineEditor, CommitTrimsAndRecordsHistory) {
  LineEditor e = with("  word \t", 3);
  // These fields start away from what commit leaves behind, so the checks below fail if one of the
  // resets is dropped.
  e.indent = false;
  e.interrupted = true;
  e.history_index = 0;
  e.history = {"old"};
  EXPECT_EQ(e.commit(), "word");
  EXPECT_EQ(e.history, (std::vector<std::string>{"old", "word"}));
  EXPECT_TRUE(e.buffer.empty());
  EXPECT_EQ(e.cursor, 0u);
  EXPECT_FALSE(e.history_index);
  EXPECT_TRUE(e.indent);
  EXPECT_FALSE(e.interrupted);

  // The ideographic space is white space outside ASCII; trimming has to remove it too, or this
  // blank prompt would be stored as a third entry.
  e.buffer = "   \u3000";
  EXPECT_EQ(e.commit(), "");
  EXPECT_EQ(e.history.size(), 2u);
  EXPECT_TRUE(e.buffer.empty());

  // The same prompt twice is stored twice.
  e.buffer = "word";
  e.commit();
  EXPECT_EQ(e.history, (std::vector<std::string>{"old", "word", "word"}));
}

TEST(LineEditor, HistoryBrowsing) {
  LineEditor e;
  e.buffer = "typed";
  e.history_prev();  // empty history: nothing
  EXPECT_EQ(e.buffer, "typed");
  EXPECT_FALSE(e.history_index);

  e.history = {"only"};
  e.history_prev();
  e.history_prev();  // stays on the one entry
  EXPECT_EQ(e.buffer, "only");
  EXPECT_EQ(e.history_index, 0u);
  EXPECT_EQ(e.cursor, 4u);
  e.history_next();  // back to what was typed, browsing over
  EXPECT_EQ(e.buffer, "typed");
  EXPECT_FALSE(e.history_index);
  EXPECT_EQ(e.cursor, 5u);
  e.history_next();  // not browsing: nothing
  EXPECT_EQ(e.buffer, "typed");

  // Browsing ended above, so the first step back starts from the newest entry: index 2, then 1
  // ("b"). One step forward gives index 2, still an entry, so browsing goes on.
  e.history = {"a", "b", "c"};
  e.history_prev();
  e.history_prev();
  EXPECT_EQ(e.buffer, "b");
  e.history_next();
  EXPECT_EQ(e.buffer, "c");
  EXPECT_EQ(e.history_index, 2u);
}

TEST(LineEditor, DisplayLines) {
  struct Case {
    std::string text;
    size_t width, prompt;
    uint16_t rows;
  };
  // The prompt counts towards the first row: 2 + 77 leaves one column free, while 2 + 78 fills all
  // 80 and opens an empty second row. At width 2 the three characters fill a row each, and the
  // empty row after them makes four.
  const std::vector<Case> cases = {
      {"", 80, 2, 1},
      {"a\nb", 80, 2, 2},
      {std::string(77, 'x'), 80, 2, 1},
      {std::string(78, 'x'), 80, 2, 2},
      {std::string(80, 'x'), 84, 4, 2},
      {"abc", 2, 4, 4},  // no room for text: one character a row
      {"\n\n", 80, 4, 3},
      // A wide character that does not fit the row's end starts the next.
      {std::string(77, 'x') + "\u4e16", 80, 2, 2},
  };
  for (const auto& c : cases) {
    LineEditor e;
    e.buffer = c.text;
    EXPECT_EQ(e.display_lines(c.width, c.prompt), c.rows) << c.text.size() << " " << c.width;
  }
  LineEditor big;
  // 70000 line breaks make 70001 rows, more than uint16_t holds; the count has to stop at the
  // limit instead of wrapping round.
  big.buffer = std::string(70000, '\n');
  EXPECT_EQ(big.display_lines(80, 2), 65535);
}

}  // namespace
}  // namespace vek::classic
