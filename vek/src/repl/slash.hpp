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
// one into its completion list. The registry fills them in; until then a
// command answers that it is not available yet and nothing completes.
namespace vek::repl::slash {

struct Context {
  engine::Engine& engine;
  session::Session& session;
  const config::LoadedConfig* loaded = nullptr;
};

// Runs one slash line, printing to standard output; true when the user asked
// to quit.
using Runner = std::function<Result<bool>(Context& context, std::string_view line)>;
void set_runner(Runner runner);
Result<bool> run(Context& context, std::string_view line);

// The completion candidates for a composer line ("/he", "./src/ma" ...).
using Completer = std::function<std::vector<CommandMatch>(std::string_view line, const std::filesystem::path& cwd)>;
void set_completer(Completer completer);
std::vector<CommandMatch> complete(std::string_view line, const std::filesystem::path& cwd);

}  // namespace vek::repl::slash
