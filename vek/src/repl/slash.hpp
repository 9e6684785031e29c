#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "repl/state.hpp"

namespace vek::engine {
class Engine;
}
namespace vek::session {
class Session;
}
namespace vek::config {
struct LoadedConfig;
}

// The one call point of the REPL into the slash-command registry, and the
// ones into its completion list and command palette. Tests may put a runner
// or a completer of their own in place.
namespace vek::repl::slash {

struct Context {
  engine::Engine& engine;
  session::Session& session;
  const config::LoadedConfig* loaded = nullptr;
  // Runs an engine turn a command starts (/plan, skills) with the screen
  // alive, so its questions can be answered; the engine's own when empty.
  std::function<Result<void>()> run_turn;
};

// Runs one slash line, printing to standard output; true when the user asked
// to quit; an error is a failure the command did not print itself.
using Runner = std::function<Result<bool>(Context& context, std::string_view line)>;
void set_runner(Runner runner);
Result<bool> run(Context& context, std::string_view line);

// The completion candidates for a composer line ("/he", "./src/ma" ...).
using Completer = std::function<std::vector<CommandMatch>(std::string_view line, const std::filesystem::path& cwd)>;
void set_completer(Completer completer);
std::vector<CommandMatch> complete(std::string_view line, const std::filesystem::path& cwd);

// The line as the transcript keeps it (secret words such as API keys masked).
std::string transcript_line(std::string_view line);

// The command palette's rows for its query, best first.
std::vector<CommandMatch> palette_candidates(std::string_view query);

}  // namespace vek::repl::slash
