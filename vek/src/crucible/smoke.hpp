#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arena/arena.hpp"
#include "crucible/config.hpp"
#include "error/error.hpp"

// The smoke test: one short turn of the local engine on a model folder,
// passed when some answer has tokens and text and is not an error.
namespace vek::crucible::smoke {

inline constexpr std::string_view kPrompt = "Reply with the single word: ok";

bool smoke_pass(const arena::ArenaResult& result);
double smoke_score(const arena::ArenaResult& result);
// Why a result fails the smoke test (the turn's error, no tokens, an empty
// reply), bounded and safe to show; nothing when it passes.
std::optional<std::string> failure_reason(const arena::ArenaResult& result);
// The score in the candidate's entry (the first of that name; appended when
// there is none), written under crucible.toml's lock.
Result<void> record_score(const fs::path& config_file, std::string_view name, double score);

// The local server as a smoke turn finds it.
struct Serving {
  bool up = false;                  // a server answered
  bool lazy = false;                // it loads whatever a request names: nothing to give back
  std::optional<fs::path> model;    // the folder it serves, when a known folder is the one it names
  std::string name;                 // the model it names ("" when it serves none or does not say)
};
// What the local server serves now; `known` are folders it may be serving
// (the engine's default model, the crucible's served folder and the
// --model folders of running servers are added).
Serving observe(const CrucibleConfig& config, const std::vector<fs::path>& known = {});
// Before a smoke turn: refused while a live session uses the local server,
// or when it serves a model that could not be served again afterwards.
Result<void> check_free(const Serving& before);
// After the turn: the server serves `before.model` again, or is stopped
// when the turn had to start it. This process leaves the server's
// registry either way.
Result<void> give_back(const Serving& before);
// Ends the server a smoke turn of this process started, if it still runs.
void stop_started();

// How a smoke turn is run; tests replace it.
using TurnFn = arena::ArenaResult (*)(const fs::path& model);
// One arena turn on provider "mlx" with the folder as the requested model:
// the local engine serves that folder for it or the turn fails. When no
// server runs, one is started for the folder first (stop_started ends it).
// The turn is never saved as a session.
arena::ArenaResult local_turn(const fs::path& model);

struct TestResult {
  double score = 0;
  std::optional<std::string> reason;  // why it failed
};
// `vek crucible test <name>`: scores <test lane>/<name> and records it; the
// local server is given back as it was.
Result<TestResult> run_test(const CrucibleConfig& config, std::string_view name, TurnFn turn = &local_turn);
// Whether the folder passes; the server is left serving it.
Result<bool> smoke_path(const fs::path& model, TurnFn turn = &local_turn);

}  // namespace vek::crucible::smoke
