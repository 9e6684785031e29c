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

// Takes the terminal, runs the loop until the user leaves and gives
// everything back; the loop's result. Registers the session as below.
Result<void> run_fullscreen(engine::Engine& engine, session::Session& session, const config::LoadedConfig& loaded);

// An interactive session for as long as the object lives: the instance file
// in ~/.vek/instances is written on creation; on destruction this process
// leaves the local server's registry (the last user stops or unloads it as
// configured) and the instance file is removed.
class InteractiveSession {
 public:
  InteractiveSession(const engine::Engine& engine, const config::LoadedConfig& loaded);
  ~InteractiveSession();
  InteractiveSession(const InteractiveSession&) = delete;
  InteractiveSession& operator=(const InteractiveSession&) = delete;
};

// Both standard input and standard output are terminals.
bool on_terminal();

}  // namespace vek::repl
