#pragma once

#include <termios.h>

// Raw keyboard input on a terminal for the classic loop: no echo, no line
// buffering, no signals from keys, Enter as a carriage return. Output
// processing stays on, so a line feed still starts a new line. The settings
// from before are put back by `off`, by the destructor, and on SIGTERM,
// SIGHUP and SIGQUIT.
namespace vek::classic {

class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  ~RawMode() { off(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Raw mode and bracketed paste; false when the terminal refuses.
  bool on();
  void off();

 private:
  int fd_;
  bool active_ = false;
  struct termios saved_ {};
};

}  // namespace vek::classic
