#pragma once

#include <termios.h>

// Raw keyboard input on a terminal for the classic loop: no echo, no line
// buffering, no signals from keys, Enter as a carriage return. Output
// processing stays on, so a line feed still starts a new line. While it is
// on, the terminal's restore (tui/restore.hpp) puts the settings back, the
// scroll region and bracketed paste too, however the program ends.
namespace vek::classic {

class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  ~RawMode() { off(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // False when the terminal refuses.
  bool on();
  void off();

 private:
  int fd_;
  bool active_ = false;
  struct termios saved_ {};
};

}  // namespace vek::classic
