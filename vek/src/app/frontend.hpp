#pragma once

#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/loaded_config.hpp"
#include "engine/engine.hpp"
#include "error/error.hpp"
#include "session/session.hpp"

// The last step of an agent run: one turn for a prompt given on the command
// line (line mode or JSON lines). The interactive loops come later.
namespace vek::app::repl_dispatch {

// With a prompt: appends it to the session, writes the status line first
// when `--json` is set, runs one turn and returns its result. Without a
// prompt: the interactive REPL, which this build does not have yet.
Result<void> dispatch(const cli::Cli& cli, const config::LoadedConfig& loaded, engine::Engine& engine,
                      session::Session& session, std::string_view model);

// {"content":"model: <model>","type":"status"} and a line feed.
std::string status_line(std::string_view model);

// Writes the session into the sessions folder so the conversation can be
// resumed and listed later; failures are dropped (the turn's result stands).
void save_session(const session::Session& session);

}  // namespace vek::app::repl_dispatch
