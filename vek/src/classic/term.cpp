#include "classic/term.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tui/plain_output.hpp"

namespace vek::classic {

Size Term::size() const {
  if (query_size)
    if (auto s = query_size(); s && s->cols > 0 && s->rows > 0) return *s;
  return Size{};
}

Term Term::standard() {
  Term t;
  // Through the cleaner of standard output (colours off, or not a terminal);
  // write failures are dropped: the next redraw repaints.
  t.out = [](std::string_view text) { tui::write_fd(1, text); };
  t.query_size = []() -> std::optional<Size> {
    winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return Size{ws.ws_col, ws.ws_row};
  };
  return t;
}

std::string move_to(size_t col, size_t row) { return fmt::format("\x1b[{};{}H", row + 1, col + 1); }

}  // namespace vek::classic
