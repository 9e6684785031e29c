/*
 * Bounds the subagents of one user turn by nesting depth, number of starts and model requests. A
 * process-wide table, guarded by its own mutex, maps running child engines and recent turn tokens
 * to a shared budget. Looking up a lineage yields that budget, admission takes a start from it,
 * and the provider wrapper charges each stream call to it. A child's engine must be registered
 * before it starts subagents of its own, or they are counted as if the user's agent had asked.
 */
#include "subagent/limits.hpp"

#include <charconv>
#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "util/env.hpp"

namespace vek::subagent {

namespace {

// One leading plus is dropped because from_chars accepts none. The whole text must then parse:
// "+5" gives 5, while "", "0", "-3", "12x" and a number too large for 64 bits give the fallback.
uint64_t env_count(const char* name, uint64_t fallback) {
  auto v = util::env::get(name);
  if (!v) return fallback;
  std::string_view text = *v;
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n == 0) return fallback;
  return n;
}

struct Registry {
  std::mutex m;
  std::map<const engine::Engine*, Lineage> children;
  // The user turns seen lately, by their stop token (which keeps the
  // token's state alive, so a later turn never compares equal to it).
  std::deque<std::pair<std::stop_token, std::shared_ptr<TurnBudget>>> turns;
};

Registry& registry() {
  static Registry r;
  return r;
}

constexpr size_t kTurnsKept = 32;

class CountedProvider : public provider::Provider {
 public:
  CountedProvider(provider::ProviderPtr inner, std::shared_ptr<TurnBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}
  std::string_view name() const override { return inner_->name(); }
  std::string effective_provider_id() const override { return inner_->effective_provider_id(); }
  std::string model() const override { return inner_->model(); }
  void set_model(std::string model) override { inner_->set_model(std::move(model)); }
  bool supports_tools() const override { return inner_->supports_tools(); }
  bool supports_images() const override { return inner_->supports_images(); }
  Result<provider::EventReceiver> stream(std::string_view system, const std::vector<provider::ApiMessage>& messages,
                                         const std::vector<provider::ToolDef>& tools,
                                         std::optional<std::string> session_id,
                                         std::optional<uint32_t> max_tokens) override {
    const uint64_t cap = budget_->limits.max_requests;
    // fetch_add returns the count before this call, so with a cap of 200 the calls that see 0 to
    // 199 go through and the next is refused. Parallel subagents each draw a different number
    // without a lock. A refused call still raises the counter, which leaves it at or above the
    // cap.
    if (budget_->requests.fetch_add(1) >= cap) {
      return Unexpected(Error::provider(fmt::format(
          "the subagents of this turn have sent {} model requests, the most one user turn allows "
          "(VEK_SUBAGENT_MAX_REQUESTS); the subagent was stopped",
          cap)));
    }
    return inner_->stream(system, messages, tools, std::move(session_id), max_tokens);
  }

 private:
  provider::ProviderPtr inner_;
  std::shared_ptr<TurnBudget> budget_;
};

}  // namespace

Limits limits() {
  Limits l;
  l.max_depth = env_count("VEK_SUBAGENT_MAX_DEPTH", l.max_depth);
  l.max_per_turn = env_count("VEK_SUBAGENT_MAX_PER_TURN", l.max_per_turn);
  l.max_requests = env_count("VEK_SUBAGENT_MAX_REQUESTS", l.max_requests);
  return l;
}

Lineage lineage_of(engine::Engine* parent, const std::stop_token& turn) {
  auto& r = registry();
  std::lock_guard l(r.m);
  if (parent) {
    // A registered child keeps its user turn's budget whatever token it passes, so nested starts
    // draw on the same counts.
    if (auto it = r.children.find(parent); it != r.children.end()) return it->second;
  }
  auto fresh = [] {
    auto b = std::make_shared<TurnBudget>();
    // The limits are read once per budget; changing a variable mid-turn does not alter a budget
    // already made.
    b->limits = limits();
    return b;
  };
  // Tokens without a stop state all compare equal, so storing one would make unrelated turns share
  // a budget.
  if (!turn.stop_possible()) return Lineage{0, fresh()};
  for (const auto& [token, budget] : r.turns)
    if (token == turn) return Lineage{0, budget};
  auto budget = fresh();
  r.turns.emplace_back(turn, budget);
  if (r.turns.size() > kTurnsKept) r.turns.pop_front();
  return Lineage{0, budget};
}

std::optional<std::string> admit(uint64_t depth, TurnBudget& budget) {
  const Limits& l = budget.limits;
  if (depth > l.max_depth) {
    return fmt::format(
        "Subagent not started: subagents may nest at most {} level(s) deep, and this one would be at level {}. "
        "Do this part of the work yourself instead of delegating it (the bound is VEK_SUBAGENT_MAX_DEPTH).",
        l.max_depth, depth);
  }
  // The lock spans the check and the increment, so two parallel starts cannot both take the last
  // place. A refusal uses up nothing.
  std::lock_guard lock(budget.m);
  if (budget.started >= l.max_per_turn) {
    return fmt::format(
        "Subagent not started: this turn has already started {} subagents, the most one user turn allows. "
        "Finish the work with what you have (the bound is VEK_SUBAGENT_MAX_PER_TURN).",
        l.max_per_turn);
  }
  if (budget.requests.load() >= l.max_requests) {
    return fmt::format(
        "Subagent not started: the subagents of this turn have used all {} model requests one user turn "
        "allows (the bound is VEK_SUBAGENT_MAX_REQUESTS).",
        l.max_requests);
  }
  ++budget.started;
  return std::nullopt;
}

ChildRegistration::ChildRegistration(engine::Engine* child, Lineage lineage) : child_(child) {
  auto& r = registry();
  std::lock_guard l(r.m);
  r.children.insert_or_assign(child_, std::move(lineage));
}

ChildRegistration::~ChildRegistration() {
  auto& r = registry();
  std::lock_guard l(r.m);
  // The key is a bare address: left behind, it could hand this lineage to a later engine allocated
  // at the same place.
  r.children.erase(child_);
}

provider::ProviderPtr counted_provider(provider::ProviderPtr inner, std::shared_ptr<TurnBudget> budget) {
  if (!budget) return inner;
  return std::make_unique<CountedProvider>(std::move(inner), std::move(budget));
}

}  // namespace vek::subagent
