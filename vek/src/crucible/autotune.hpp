#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "crucible/config.hpp"
#include "crucible/smoke.hpp"
#include "error/error.hpp"

// Auto-tune: LoRA-tune a model, fuse the adapters into full weights, smoke
// test the result and, by the self-update mode and whether anybody uses the
// local server, activate it in the `_auto` slot, leave it for the user,
// reject it, or stage it (pending_auto) for `crucible resume` or the idle
// activation after an interactive session.
namespace vek::crucible::autotune {

// True for "auto" (surrounding white space and ASCII case ignored).
bool parse_mode(std::string_view text);
fs::path auto_slot_dir(const fs::path& final_lane);

// What the local engine served before an evaluation.
struct PriorServing {
  std::optional<std::string> env_model;   // VEK_MLX_MODEL when set
  std::optional<fs::path> link_target;    // the text of _auto/active
  // The running server as observed (when the engine can observe it): what
  // it served is given back, or the server a smoke turn started is stopped.
  std::optional<smoke::Serving> server;
};
PriorServing capture(const fs::path& slot);

// How the local engine is reached; tests replace it.
struct Engine {
  Result<bool> (*smoke)(const fs::path& model);
  // Make the running (or a new) server serve the folder, in-process.
  Result<void> (*bounce)(const fs::path& model);
  bool (*ready)(const fs::path& model);
  bool (*idle)();
  bool (*server_up)();
  // Optional: what the server serves before an evaluation (the prior link
  // and environment model are folders it may serve), and giving it back.
  smoke::Serving (*observe)(const CrucibleConfig& config, const PriorServing& prior) = nullptr;
  Result<void> (*give_back)(const smoke::Serving& before) = nullptr;
};
const Engine& local_engine();
// capture() and, when the engine can, the running server; refused when
// that server serves a model that could not be served again.
Result<PriorServing> capture_for_smoke(const CrucibleConfig& config, const Engine& engine);

// Serves the prior model again when a server runs.
Result<void> restore(const PriorServing& prior, const Engine& engine);

struct FusedCandidate {
  std::string name;
  fs::path fused_dir;
};
// Tunes, then fuses <name>-lora into <test lane>/<name>-fused-<seconds>.
Result<FusedCandidate> build(const CrucibleConfig& config, std::string_view model, std::string_view data,
                             std::uint32_t iters);

enum class Outcome { Deferred = 0, Rejected = 1, ReadyManual = 2, Activate = 3 };

// Freezes and stages the weights into the `_auto` slot, flips its active
// link and serves it; when the server does not come up the prior link is
// put back.
Result<fs::path> activate(const fs::path& weights, const CrucibleConfig& config, const PriorServing& prior,
                          const Engine& engine);
Result<fs::path> apply(Outcome outcome, const CrucibleConfig& config, const fs::path& fused, std::string_view name,
                       const PriorServing& prior, const Engine& engine);
// Decides the outcome for a fused folder and applies it.
Result<fs::path> evaluate(const CrucibleConfig& config, const FusedCandidate& candidate, bool automatic,
                          const Engine& engine);

Result<fs::path> run_auto_tune(const CrucibleConfig& config, std::string_view model, std::string_view data,
                               std::uint32_t iters, std::string_view mode);
Result<fs::path> run_resume(const CrucibleConfig& config, const Engine& engine);
// After an interactive session: activates a staged candidate when the
// mode is automatic and nobody uses the local server. Reports by printing
// only; never fails.
void auto_activate_on_idle(std::string_view mode, std::ostream& out, std::ostream& err);
void auto_activate_on_idle(const CrucibleConfig& config, std::string_view mode, const Engine& engine,
                           std::ostream& out, std::ostream& err);

}  // namespace vek::crucible::autotune
