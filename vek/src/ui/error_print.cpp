#include "ui/error_print.hpp"

#include <cstdio>

namespace vek::ui {

void print_error(const Error& error) {
  std::string text = fmt::format("\x1b[38;5;9merror: {}\n\x1b[0m", error.display());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vek::ui
