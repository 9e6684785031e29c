#include "engine/console.hpp"

#include <cstdio>

namespace vek::engine {

namespace {

void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

Console Console::standard() {
  return Console{[](std::string_view t) { write_to(stdout, t); }, [](std::string_view t) { write_to(stderr, t); }};
}

}  // namespace vek::engine
