#pragma once

#include "cli/cli.hpp"
#include "error/error.hpp"

namespace vek::app {

// `vek export --pdf [session-id] [--out file.pdf]`: false when no export was
// asked for; otherwise writes the PDF of the named (or newest) saved
// session and prints one line about it.
Result<bool> handle_export(const cli::Cli& cli);

}  // namespace vek::app
