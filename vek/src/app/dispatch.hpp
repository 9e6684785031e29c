#pragma once

#include "cli/cli.hpp"
#include "config/loaded_config.hpp"

namespace vek::serve {
struct Options;
}

namespace vek::app {

// Decides what one run of vek does: environment bridges, early exits, the
// subcommands in their fixed order, then the agent path.
Result<void> run_cli(cli::Cli cli, config::LoadedConfig loaded);

// The start-up environment bridges: local-engine variables, settings
// toggles, search backend, then `--varnix` forcing.
void bridge_environment(const cli::Cli& cli, const config::AppConfig& config);

// `vek serve` runs in the program `vek-serve` beside `vek`: the program that
// carries the app-server installs its entry here; without one, `vek serve`
// replaces itself with `vek-serve` and the same arguments.
using ServeRunner = Result<void> (*)(config::LoadedConfig, const serve::Options&);
void set_serve_runner(ServeRunner runner);

}  // namespace vek::app
