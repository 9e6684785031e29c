#pragma once

#include "classic/loop.hpp"

// Where the classic loop's input events come from: a reader thread on
// standard input that sends them over an unbounded channel. The thread is
// detached; it ends when standard input ends, after one Eof event.
namespace vek::classic {

// Raw terminal input: keys, escape sequences and bracketed pastes. A lone
// Escape raises the interrupt request at once (it works while a turn runs)
// and sends nothing.
InputReceiver start_terminal_input(int fd);

// Line input (a pipe, a file, a terminal in line mode): every line, without
// its line end, becomes one key event ending in a carriage return, which the
// loop submits.
InputReceiver start_line_input(int fd);

}  // namespace vek::classic
