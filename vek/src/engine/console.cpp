#include "engine/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vek::engine {

namespace {

// False when the stream can take no more (a closed pipe, a full disk).
bool write_to(std::FILE* f, std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
  return ok;
}

}  // namespace

Console Console::standard() {
  auto lost = std::make_shared<std::atomic<bool>>(false);
  Console c{[lost](std::string_view t) {
              if (!write_to(stdout, t)) lost->store(true);
            },
            [](std::string_view t) { (void)write_to(stderr, t); }, lost, ::isatty(STDOUT_FILENO) == 1};
  return c;
}

}  // namespace vek::engine
