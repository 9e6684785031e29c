#pragma once

#include "cli/cli.hpp"
#include "config/loaded_config.hpp"

namespace vek::app {

// Decides what one run of vek does: environment bridges, early exits, the
// subcommands in their fixed order, then the agent path.
Result<void> run_cli(cli::Cli cli, config::LoadedConfig loaded);

// The start-up environment bridges: local-engine variables, settings
// toggles, search backend, then `--varnix` forcing.
void bridge_environment(const cli::Cli& cli, const config::AppConfig& config);

}  // namespace vek::app
