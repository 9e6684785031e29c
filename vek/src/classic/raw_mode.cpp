#include "classic/raw_mode.hpp"

#include "tui/restore.hpp"

namespace vek::classic {

namespace {

// What gives the screen back: the whole screen scrolls again and bracketed
// paste ends.
constexpr std::string_view kLeave = "\x1b[r\x1b[?2004l\r\n";

}  // namespace

bool RawMode::on() {
  if (active_) return true;
  if (::tcgetattr(fd_, &saved_) != 0) return false;
  struct termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tui::arm_restore(fd_, saved_, 1, kLeave);
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
    tui::disarm_restore();
    return false;
  }
  active_ = true;
  return true;
}

void RawMode::off() {
  if (!active_) return;
  tui::disarm_restore();
  ::tcsetattr(fd_, TCSANOW, &saved_);
  active_ = false;
}

}  // namespace vek::classic
