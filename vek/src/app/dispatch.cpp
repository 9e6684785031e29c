#include "app/dispatch.hpp"

#include "app/early_exit.hpp"

namespace vek::app {

Result<void> run_cli(cli::Cli cli, config::LoadedConfig loaded) {
  auto handled = handle_early_exits(cli, loaded);
  if (!handled) return Unexpected(handled.error());
  if (*handled) return {};
  return Unexpected(Error::cli("the interactive agent is not available yet in this build"));
}

}  // namespace vek::app
