#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// Desktop notifications and the outside programs of the crucible.
namespace vek::crucible::toast {

// Shows a desktop notification through notify-send; double quotes become
// single quotes. Failures are ignored.
void note(std::string_view title, std::string_view body);

// A crucible helper program (vnxm-lora, vnxm-fuse): beside this program
// when it is there, else looked up on PATH.
std::string helper_program(std::string_view name);

struct HelperRun {
  std::string status;  // "exit status: N", "signal: N (NAME)", "interrupted" or "timed out"
  bool success = false;
};
// Called with each line a helper prints (standard output or error), as it
// arrives, without its line break.
using LineFn = std::function<void(std::string_view line)>;
// Runs a helper with a fixed argv, /dev/null input, in a session and
// process group of its own without provider keys in its environment, under
// a time limit, handing each of its lines to `on_line` as it comes. Ctrl-C,
// the time limit and the helper's own exit all end its whole group. Fails
// only when it cannot start.
Result<HelperRun> run_helper(const std::vector<std::string>& argv, const LineFn& on_line,
                             std::chrono::milliseconds limit = std::chrono::hours(12));

}  // namespace vek::crucible::toast
