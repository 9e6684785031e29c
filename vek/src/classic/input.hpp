#pragma once

#include "classic/loop.hpp"

// Line input for the classic loop when standard input is not a terminal (a
// pipe, a file) or output does not go to one: a detached reader thread
// sends every line, without its line end, as one key event ending in a
// carriage return, which the loop submits; then one Eof. Terminal input
// comes from `tui::InputThread`.
namespace vek::classic {

InputReceiver start_line_input(int fd);

}  // namespace vek::classic
