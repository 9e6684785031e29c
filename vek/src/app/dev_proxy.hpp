#pragma once

#include <string>
#include <vector>

#include "error/error.hpp"

namespace vek::app::dev_proxy {

// Runs the development build "vek-dev" from the search path with `args`,
// VEK_DEV=1 added to the environment and this process's standard streams.
// Returns its exit status (1 when a signal ended it).
Result<int> run(const std::vector<std::string>& args);

// `vek dev`: success when vek-dev exits with 0; otherwise this process ends
// at once with vek-dev's status.
Result<void> handle(const std::vector<std::string>& args);

}  // namespace vek::app::dev_proxy
