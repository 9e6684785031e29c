#include "classic/raw_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vek::classic {

namespace {

constexpr char kLeave[] = "\x1b[r\x1b[?2004l\r\n";

// What a signal handler needs to give the terminal back: only plain data.
struct termios g_saved {};
std::atomic<int> g_fd{-1};

void restore_and_reraise(int sig) {
  int fd = g_fd.exchange(-1);
  if (fd >= 0) {
    ::tcsetattr(fd, TCSAFLUSH, &g_saved);
    (void)!::write(1, kLeave, sizeof kLeave - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = &restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

bool RawMode::on() {
  if (active_) return true;
  if (::tcgetattr(fd_, &saved_) != 0) return false;
  struct termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved = saved_;
  g_fd.store(fd_);
  install_handlers();
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
    g_fd.store(-1);
    return false;
  }
  active_ = true;
  return true;
}

void RawMode::off() {
  if (!active_) return;
  g_fd.store(-1);
  ::tcsetattr(fd_, TCSANOW, &saved_);
  active_ = false;
}

}  // namespace vek::classic
