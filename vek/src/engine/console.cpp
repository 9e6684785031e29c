#include "engine/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/env.hpp"

namespace vek::engine {

namespace {

// False when the stream can take no more (a closed pipe, a full disk).
bool write_to(std::FILE* f, std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
  return ok;
}

}  // namespace

std::string strip_sgr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

Console Console::standard() {
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // NO_COLOR (any non-empty value) and a dumb terminal ask for text without
  // colours or attributes.
  const bool dumb = util::env::get("TERM").value_or("") == "dumb";
  const bool plain = !util::env::get("NO_COLOR").value_or("").empty() || dumb;
  auto write = [plain](std::FILE* f, std::string_view t) {
    if (!plain) return write_to(f, t);
    return write_to(f, strip_sgr(t));
  };
  Console c{[lost, write](std::string_view t) {
              if (!write(stdout, t)) lost->store(true);
            },
            [write](std::string_view t) { (void)write(stderr, t); }, lost, ::isatty(STDOUT_FILENO) == 1 && !dumb};
  return c;
}

}  // namespace vek::engine
