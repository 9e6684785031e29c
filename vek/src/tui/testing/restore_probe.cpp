// A program for the terminal-restore tests: takes the terminal full-screen
// and then ends in the way its first argument names, so the test can check
// that the terminal was given back. Built only with the tests.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tui/restore.hpp"
#include "tui/terminal.hpp"

// A real invalid write, which the undefined-behaviour checks of a sanitizer
// build must let through to the signal (the pointer is volatile so that no
// optimiser can tell it is null and drop the write).
__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "quit";
  vek::tui::TerminalGuard guard;
  auto term = vek::tui::Terminal::open();
  if (!term) {
    std::fprintf(stderr, "open failed: %s\n", term.error().display().c_str());
    return 2;
  }
  (void)(*term)->draw([](vek::tui::Frame& f) {
    f.buffer().set_string(0, 0, "READY", vek::tui::Style{}.with(vek::tui::kBold));
  });
  if (mode == "quit") return 0;
  if (mode == "exit") std::exit(3);
  if (mode == "throw") throw std::runtime_error("probe failure");
  if (mode == "abort") std::abort();
  if (mode == "segv") write_through_null();
  if (mode == "wait") {
    for (;;) ::pause();
  }
  return 1;
}
