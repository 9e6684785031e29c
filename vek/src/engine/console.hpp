#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vek::engine {

// Where a turn writes what it shows without a full-screen interface: line
// mode and JSON lines go to `out`, warnings to `err`. Each write is flushed
// at once; write errors are ignored. Tests capture both into strings.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Set once a write to `out` failed for good (the reader went away); the
  // turn then ends instead of working for nobody.
  std::shared_ptr<std::atomic<bool>> out_lost;
  // Whether `out` is a terminal that can redraw a line (a dumb one cannot):
  // the spinner, which redraws its line in place, is drawn only there.
  bool out_is_terminal = true;

  // The process's standard output and standard error.
  static Console standard();

  void write_out(std::string_view text) const {
    if (out) out(text);
  }
  void write_err(std::string_view text) const {
    if (err) err(text);
  }
  bool out_closed() const { return out_lost && out_lost->load(); }
};

// Removes the colour and attribute sequences (`ESC [ ... m`) from text.
std::string strip_sgr(std::string_view text);

}  // namespace vek::engine
