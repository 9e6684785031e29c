#include "ui/error_print.hpp"

#include "tui/text.hpp"
#include "util/stdio_stream.hpp"

namespace vek::ui {

void print_error(const Error& error) {
  // Error texts may carry a server's or a tool's words: shown, not executed.
  std::string text = fmt::format("\x1b[38;5;9merror: {}\n\x1b[0m", tui::visible(error.display(), true));
  util::print_out(text);
}

}  // namespace vek::ui
