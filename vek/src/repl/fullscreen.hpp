#pragma once

#include <string>

#include "error/error.hpp"

namespace vek::engine {
class Engine;
}
namespace vek::session {
class Session;
}
namespace vek::config {
struct LoadedConfig;
}

// `vek` with no prompt on a terminal: the full-screen REPL, from building
// its state to giving the terminal back.
namespace vek::repl {

// Registers the instance file, takes the terminal, runs the loop until the
// user leaves and gives everything back; the loop's result.
Result<void> run_fullscreen(engine::Engine& engine, session::Session& session, const config::LoadedConfig& loaded);

// Both standard input and standard output are terminals.
bool on_terminal();

}  // namespace vek::repl
