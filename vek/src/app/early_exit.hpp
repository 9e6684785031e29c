#pragma once

#include <string>

#include "cli/cli.hpp"
#include "util/build_info.hpp"
#include "config/loaded_config.hpp"

namespace vek::app {

// Answers help, version and print-config. True when the run is handled.
Result<bool> handle_early_exits(const cli::Cli& cli, const config::LoadedConfig& loaded);

// The help text, banner first, ending with an empty line.
std::string help_text(bool dev);
// The usage of `vek serve` and its options.
std::string serve_help_text();
// The text of `vek --version` (kept with the build facts it reports).
using build::version_text;

}  // namespace vek::app
