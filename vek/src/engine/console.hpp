#pragma once

#include <functional>
#include <string_view>

namespace vek::engine {

// Where a turn writes what it shows without a full-screen interface: line
// mode and JSON lines go to `out`, warnings to `err`. Each write is flushed
// at once; write errors are ignored. Tests capture both into strings.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // The process's standard output and standard error.
  static Console standard();

  void write_out(std::string_view text) const {
    if (out) out(text);
  }
  void write_err(std::string_view text) const {
    if (err) err(text);
  }
};

}  // namespace vek::engine
