#pragma once

#include <string>

#include "cli/cli.hpp"
#include "config/loaded_config.hpp"

namespace vek::app {

// Answers help, version and print-config. True when the run is handled.
Result<bool> handle_early_exits(const cli::Cli& cli, const config::LoadedConfig& loaded);

// The help text, banner first, ending with an empty line.
std::string help_text(bool dev);
// The usage of `vek serve` and its options.
std::string serve_help_text();
// "vek 0.1.0\n  commit : ...\n  built  : ...\n".
std::string version_text();

}  // namespace vek::app
