#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "arena/arena.hpp"
#include "crucible/config.hpp"
#include "error/error.hpp"

// The smoke test: one short turn of the local engine on a model folder,
// passed when some answer has tokens and text and is not an error.
namespace vek::crucible::smoke {

inline constexpr std::string_view kPrompt = "Reply with the single word: ok";

bool smoke_pass(const arena::ArenaResult& result);
double smoke_score(const arena::ArenaResult& result);
// The score in the candidate's entry (the first of that name; appended when
// there is none), written under crucible.toml's lock.
Result<void> record_score(const fs::path& config_file, std::string_view name, double score);

// How a smoke turn is run; tests replace it.
using TurnFn = arena::ArenaResult (*)(const fs::path& model);
// One arena turn on provider "mlx" with the folder as the requested model:
// the local engine serves that folder for it or the turn fails.
arena::ArenaResult local_turn(const fs::path& model);

// `vek crucible test <name>`: scores <test lane>/<name> and records it.
Result<double> run_test(const CrucibleConfig& config, std::string_view name, TurnFn turn = &local_turn);
// Whether the folder passes; the server is left serving it.
Result<bool> smoke_path(const fs::path& model, TurnFn turn = &local_turn);

}  // namespace vek::crucible::smoke
