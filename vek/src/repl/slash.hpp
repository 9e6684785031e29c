#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "repl/state.hpp"

namespace vek::commands {
struct CommandContext;
class KeySource;
}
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
  // Asks a command's question on the screen and reads the typed answer line
  // (nothing when input ended); standard input when empty.
  std::function<std::optional<std::string>(std::string_view question)> read_answer;
  // Raw key events for commands that read keys themselves (pickers), and
  // where such a command draws; none when absent.
  commands::KeySource* keys = nullptr;
  std::ostream* screen = nullptr;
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

// /add-dir for both loops (Services::add_dir): moves the session to the
// folder and loads the skills and file-defined commands of it into
// ctx.services; prints its own messages.
void add_dir(commands::CommandContext& ctx);

// The command palette's rows for its query, best first.
std::vector<CommandMatch> palette_candidates(std::string_view query);

}  // namespace vek::repl::slash
