#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

struct termios;

// The way back from the full-screen state, on every exit path.
//
// While a terminal is in full-screen state (tui::Terminal arms this), the
// process keeps, ready to use, the terminal settings from before raw mode
// and the bytes that switch the screen and input modes back. They are put
// back on a normal return (the Terminal's destructor), on `exit` (an atexit
// handler), on an uncaught exception (a terminate handler), on SIGTERM,
// SIGHUP, SIGINT and SIGQUIT, and on crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS). The signal handlers use only
// async-signal-safe calls (write, tcsetattr), then let the signal take its
// default course (or the handler installed before them). Fatal errors also
// leave a crash report in ~/.vek (`write_crash_log`).
//
//   tui::TerminalGuard guard;      // handlers installed
//   auto term = tui::Terminal::open();
//   ...                            // any way out restores the terminal
namespace vek::tui {

// Registers the state to give back: the settings of `tty_fd` before raw mode
// and the bytes (at most 1 KiB) that leave the screen and input modes,
// written to `out_fd`. Installs the handlers on first use.
void arm_restore(int tty_fd, const struct termios& saved, int out_fd, std::string_view bytes);
// Nothing to give back any more.
void disarm_restore();
// Gives the terminal back now: writes the bytes, then puts the settings
// back. Async-signal-safe; does nothing when nothing is armed, so calling
// it twice is harmless.
void restore_terminal_now() noexcept;

// Installs the atexit, terminate and signal handlers (once per process).
// A signal the process ignores (SIGHUP under nohup) stays ignored.
void install_restore_handlers();

// Runs on a fatal error (uncaught exception) after the terminal is restored
// and before the crash report is written; the program uses it to stop the
// local inference server when its settings ask for that. Not run from
// crash signals, where only async-signal-safe work is allowed.
void set_fatal_error_hook(void (*hook)());

// Writes `~/.vek/crash-<epoch seconds>.log` (appending when one of that
// second exists): the report's header, `payload`, and the calling thread's
// backtrace. The folder is made 0700 and the file 0600; neither is reached
// through a symbolic link. Nothing when there is no home folder or the file
// cannot be opened.
std::optional<std::filesystem::path> write_crash_log(std::string_view payload);

// Installs the handlers on creation; gives the terminal back when dropped.
class TerminalGuard {
 public:
  TerminalGuard() { install_restore_handlers(); }
  ~TerminalGuard() { restore_terminal_now(); }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
};

}  // namespace vek::tui
