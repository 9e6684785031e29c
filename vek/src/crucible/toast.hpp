#pragma once

#include <filesystem>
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
  std::string out, err;
  std::string status;  // "exit status: N" or "signal: N (NAME)"
  bool success = false;
};
// Runs a helper with a fixed argv, /dev/null input, in a session and
// process group of its own without provider keys in its environment, under
// a time limit; Ctrl-C ends its group. Fails only when it cannot start.
Result<HelperRun> run_helper(const std::vector<std::string>& argv);

}  // namespace vek::crucible::toast
