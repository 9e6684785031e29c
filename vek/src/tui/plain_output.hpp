#pragma once

#include <string>
#include <string_view>

// What the program's standard output and error carry when colours are off.
// The user turns colours off with NO_COLOR (any non-empty value); output
// that is not a terminal (a pipe, a file) or is a dumb terminal (which
// cannot move its cursor) never carries escape sequences or carriage
// returns that only a capable terminal would act on.
// One cleaner per stream sits under every writer of it (C stdio, the C++
// streams util/stdio_stream.hpp makes over it and raw descriptor writes), so
// no output path has to remember.
namespace vek::tui {

enum class OutputMode {
  Pass,      // a terminal with colours: everything passes
  NoColour,  // a terminal without colours: colour and attribute sequences (SGR) removed
  Plain,     // not a terminal, or a dumb one: every escape sequence removed, line ends made line feeds
};

// The mode for a stream: whether it is a terminal, NO_COLOR's value and TERM.
OutputMode output_mode(bool is_terminal, std::string_view no_color, std::string_view term);

// The streaming cleaner: a sequence or a CR LF pair cut between two pieces
// is held until the piece that completes it.
class OutputCleaner {
 public:
  explicit OutputCleaner(OutputMode mode) : mode_(mode) {}
  OutputMode mode() const { return mode_; }
  std::string feed(std::string_view bytes);
  // What is still held (the stream's end or a flush): an unfinished
  // sequence is dropped, a held carriage return ends its line.
  std::string finish();

 private:
  OutputMode mode_;
  std::string held_;
  bool line_start_ = true;  // nothing printed on the current line yet (Plain)
};

// Puts a cleaner under descriptors 1 and 2 when their mode is not Pass (the
// mode is decided once, here, from the environment and the descriptors):
// `stdout` and `stderr` then write through it. Called once at start-up,
// before anything is printed.
void install_output_cleaners();

// Writes to descriptor 1 or 2 through its cleaner (for writers that use the
// descriptor itself); other descriptors are written as given.
void write_fd(int fd, std::string_view text);

}  // namespace vek::tui
