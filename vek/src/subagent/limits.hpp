#pragma once

// Bounds on subagents: how deep they may nest, and how many subagents and
// subagent model requests one user turn may start. A subagent whose task
// starts subagents again would otherwise fan out without end (a worktree and
// a branch each).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "provider/provider.hpp"

namespace vek::engine {
class Engine;
}

namespace vek::subagent {

struct Limits {
  // The deepest a subagent may sit: 1 is a subagent of the user's agent, 2
  // a subagent of that one. VEK_SUBAGENT_MAX_DEPTH.
  uint64_t max_depth = 2;
  // Subagents one user turn may start, at every depth together.
  // VEK_SUBAGENT_MAX_PER_TURN.
  uint64_t max_per_turn = 16;
  // Model requests the subagents of one user turn may send together.
  // VEK_SUBAGENT_MAX_REQUESTS.
  uint64_t max_requests = 200;
};

// The bounds in force: each variable that holds a decimal of at least 1,
// else the default.
Limits limits();

// What the subagents of one user turn have used so far.
struct TurnBudget {
  Limits limits;
  std::mutex m;
  uint64_t started = 0;
  std::atomic<uint64_t> requests{0};
};

// Where an asking engine stands: its depth (0 for the user's agent) and the
// budget of the user turn it serves.
struct Lineage {
  uint64_t depth = 0;
  std::shared_ptr<TurnBudget> budget;
};

// The lineage of `parent`: a subagent's own when `parent` is one, else the
// user turn whose stop token is `turn` (a fresh budget for a turn not seen
// before; without a token, a budget of its own).
Lineage lineage_of(engine::Engine* parent, const std::stop_token& turn);

// Takes one subagent start from the budget, for a subagent at depth
// `depth`; the refusal the model reads when a bound is reached.
std::optional<std::string> admit(uint64_t depth, TurnBudget& budget);

// While a subagent's engine runs, the subagents it starts know their place.
class ChildRegistration {
 public:
  ChildRegistration(engine::Engine* child, Lineage lineage);
  ~ChildRegistration();
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;

 private:
  engine::Engine* child_;
};

// `inner` with every stream call counted against `budget`; past the bound
// the call fails with an error the subagent's turn ends on.
provider::ProviderPtr counted_provider(provider::ProviderPtr inner, std::shared_ptr<TurnBudget> budget);

}  // namespace vek::subagent
