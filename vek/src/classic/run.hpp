#pragma once

#include "classic/commands.hpp"
#include "error/error.hpp"

namespace vek::engine {
class Engine;
}
namespace vek::session {
class Session;
}

// The classic line-mode REPL over an engine and its session. On a terminal
// (standard input and output both, TERM not "dumb") it keeps the normal
// screen with its chrome at the bottom and reads keys in raw mode; otherwise
// it reads lines and prints plain text. The caller writes the status line
// first.
namespace vek::classic {

Result<void> run(engine::Engine& engine, session::Session& session, SlashCommands commands);

}  // namespace vek::classic
