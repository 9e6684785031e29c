#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vek::commands {

// What /diff runs for its argument words.
struct DiffPlan {
  std::vector<std::string> shown;     // the git arguments as the "Running:" line names them
  std::vector<std::string> options;   // fixed options ("--cached")
  std::vector<std::string> operands;  // revisions or paths, typed by the user
};

// Nothing when the words make no diff (the usage is shown then).
std::optional<DiffPlan> plan_diff(std::optional<std::string_view> args);
// The whole argument vector: the operands follow "--end-of-options", so a
// word that starts with "-" is never taken as an option.
std::vector<std::string> git_diff_argv(const DiffPlan& plan);
// Runs it in the repository that holds `workdir`; git's standard output.
Result<std::string> run_git_diff(const std::filesystem::path& workdir, const DiffPlan& plan);

}  // namespace vek::commands
