/*
 * Checks how the output mode is chosen and what the cleaner lets through in each mode. Both tests
 * run a table of cases. Each cleaner case goes through a fresh cleaner twice per cleaning mode,
 * whole and byte by byte, because a cleaner carries held bytes and its line state from one call to
 * the next.
 */
#include "tui/plain_output.hpp"

#include <gtest/gtest.h>

namespace vek::tui {
namespace {

// The terminal checks come before NO_COLOR: with "dumb" or no terminal the result is Plain whether
// NO_COLOR is set or not.
TEST(OutputMode, FromTerminalNoColorAndTerm) {
  struct Case {
    bool tty;
    const char* no_color;
    const char* term;
    OutputMode mode;
  } cases[] = {
      {true, "", "xterm-256color", OutputMode::Pass},
      {true, "1", "xterm-256color", OutputMode::NoColour},
      // A dumb terminal would print cursor moves as text ("[1G[2K").
      {true, "", "dumb", OutputMode::Plain},
      {true, "1", "dumb", OutputMode::Plain},
      {false, "", "xterm-256color", OutputMode::Plain},
      {false, "1", "xterm", OutputMode::Plain},
  };
  for (const Case& c : cases)
    EXPECT_EQ(output_mode(c.tty, c.no_color, c.term), c.mode) << c.tty << " '" << c.no_color << "' " << c.term;
}

TEST(OutputCleaner, RemovesWhatTheModeForbids) {
  struct Case {
    const char* what;
    std::string in;
    std::string no_colour;  // a terminal without colours
    std::string plain;      // not a terminal
  } cases[] = {
      {"colour and reset", "\x1b[31merror: x\x1b[0m\n", "error: x\n", "error: x\n"},
      {"256 colours and true colour", "\x1b[38;5;9ma\x1b[38;2;1;2;3mb\x1b[0m", "ab", "ab"},
      {"attributes", "\x1b[1mbold\x1b[2m dim\x1b[m", "bold dim", "bold dim"},
      {"cursor and erase kept on a terminal", "\r\x1b[2Kline\x1b[H", "\r\x1b[2Kline\x1b[H", "line"},
      {"title (OSC) kept on a terminal", "\x1b]0;t\a.", "\x1b]0;t\a.", "."},
      {"OSC ended by ST", "\x1b]8;;u\x1b\\link\x1b]8;;\x1b\\", "\x1b]8;;u\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"CR LF", "a\r\nb\r\n", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR mid-line ends the line", "spin\rdone\n", "spin\rdone\n", "spin\ndone\n"},
      {"lone CR at a line start", "\rdone\n", "\rdone\n", "done\n"},
      {"text untouched", "plain text 日本\n", "plain text 日本\n", "plain text 日本\n"},
      {"a broken sequence loses its ESC in a pipe", "\x1b[12\x01x", "\x1b[12\x01x", "[12\x01x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [mode, want] : {std::pair{OutputMode::NoColour, c.no_colour}, std::pair{OutputMode::Plain, c.plain}}) {
      OutputCleaner whole(mode);
      EXPECT_EQ(whole.feed(c.in) + whole.finish(), want);
      // The same text one byte at a time: sequences and CR LF pairs cut
      // between writes come out the same.
      OutputCleaner bytes(mode);
      std::string out;
      // In Plain mode "a\r\n" gives "a", then nothing while the CR is held, then one "\n" when the
      // LF shows that they are a pair.
      for (char ch : c.in) out += bytes.feed(std::string_view(&ch, 1));
      EXPECT_EQ(out + bytes.finish(), want);
    }
    // Pass holds nothing back, so feed alone must return the input with its escape sequences
    // intact.
    OutputCleaner pass(OutputMode::Pass);
    EXPECT_EQ(pass.feed(c.in), c.in);
  }
}

}  // namespace
}  // namespace vek::tui
