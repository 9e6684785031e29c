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
// it reads lines and prints plain text, and Ctrl-C, which then comes as
// SIGINT, works as the key does: the first interrupts the turn (its child
// processes end with it), a second one ends every child and the loop. The
// caller writes the status line first.
namespace vek::classic {

// How the loop ended: input ended or the user quit, or a second Ctrl-C
// during a turn (the session is saved; the caller leaves with status 130).
enum class Ending { Finished, Interrupted };

Result<Ending> run(engine::Engine& engine, session::Session& session, SlashCommands commands);

}  // namespace vek::classic
