#pragma once

#include <filesystem>

#include "cli/cli.hpp"
#include "error/error.hpp"
#include "session/session.hpp"

namespace vek::app {

// `vek remote start|stop|status`: false when no verb was given; an unknown
// verb is an error.
Result<bool> handle_remote_subcommand(const cli::Cli& cli, const std::filesystem::path& workdir);
// `--remote vek`, after bootstrap: starts the relay for the session; false
// when the flag is absent, an error for another relay type.
Result<bool> handle_remote_flag(const cli::Cli& cli, const session::Session& session);

}  // namespace vek::app
