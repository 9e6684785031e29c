#include "classic/term.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vek::classic {

Size Term::size() const {
  if (query_size)
    if (auto s = query_size(); s && s->cols > 0 && s->rows > 0) return *s;
  return Size{};
}

Term Term::standard() {
  Term t;
  t.out = [](std::string_view text) {
    // Write failures are dropped: the next redraw repaints.
    while (!text.empty()) {
      ssize_t n = ::write(1, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  t.query_size = []() -> std::optional<Size> {
    winsize ws{};
    if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return Size{ws.ws_col, ws.ws_row};
  };
  return t;
}

std::string move_to(size_t col, size_t row) { return fmt::format("\x1b[{};{}H", row + 1, col + 1); }

}  // namespace vek::classic
