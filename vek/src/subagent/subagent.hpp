#pragma once

// Subagents: a second engine that runs inside this process on one task and
// reports its final text back to the engine that asked for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

#include "engine/events.hpp"
#include "permissions/rules.hpp"
#include "error/error.hpp"

namespace vek::engine {
class Engine;
struct PermissionAnswer;
}

namespace vek::subagent {

struct TurnBudget;

// One delegated task.
struct SubagentTask {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  bool readonly = false;

  // The subagent's first user message.
  std::string to_prompt() const;
  // The subagent type when given (even empty), else the description when not
  // empty, else "task".
  std::string label() const;
};

enum class AgentPhase : uint8_t { Starting = 0, Running = 1, Complete = 2, Failed = 3 };
std::string_view to_string(AgentPhase phase);

// One run.
struct SpawnConfig {
  std::string provider;
  std::string model;  // empty: the provider's default
  std::string prompt;
  std::string label;
  std::filesystem::path workdir;
  uint64_t timeout_secs = 600;
  bool readonly = false;
  // The asking engine's permission rules, mode included: a subagent never
  // has more rights than its parent. Absent: the rules file of `workdir` in
  // ask mode.
  std::optional<permissions::PermissionRules> rules;
  // Where the subagent's permission questions go (the parent's gate);
  // without it every question is refused.
  std::function<engine::PermissionAnswer(std::string_view, const nlohmann::json&)> ask;
  // Polled while the run lasts; true ends it (the parent was interrupted).
  std::function<bool()> cancelled;
  // The stop token of the parent's turn: the user's interrupt of that turn
  // ends this run too (and every subagent it started).
  std::stop_token stop;
  // Where the run sits (1: a subagent of the user's agent) and the budget of
  // the user turn it belongs to (none: no bound on its requests).
  uint64_t depth = 1;
  std::shared_ptr<TurnBudget> budget;
};

// The rules, question route and cancel test of a foreground subagent of
// `parent`; questions of concurrent subagents reach it one at a time.
void attach_parent(SpawnConfig& config, engine::Engine& parent);

// Whether a loop that reads background results runs in this process (the
// interactive REPLs say so while they run): without one, a background run's
// result would be read by nobody, so background runs are refused.
bool background_results_read();
void set_background_results_read(bool read);

// Where agent statuses and results go: the interactive front end stores its
// event sender here; empty otherwise.
std::optional<engine::EventSender> parent_ui_tx();
void set_parent_ui_tx(std::optional<engine::EventSender> sender);

// "agent-<ms>-<seq>".
std::string make_agent_id();

// Text capped at 2000 characters (1999 plus an ellipsis).
std::string cap_summary(std::string_view text);
// White space runs folded to one space, capped at 80 characters.
std::string status_snippet(std::string_view text);

// The tools a read-only subagent keeps: those that only read.
bool is_read_only_tool(std::string_view name);

// Builds the subagent's engine: its provider from the registry, the
// parent's permission rules (so never more rights than the parent), its
// questions routed to the parent, nothing printed to the terminal.
Result<std::unique_ptr<engine::Engine>> build_engine(const SpawnConfig& config);

// One complete run. A run that fails in any way (provider, engine error,
// time limit, interruption) is an error whose text carries whatever the
// subagent wrote before failing; success is the capped final text.
Result<std::string> spawn_in_process(const SpawnConfig& config);

}  // namespace vek::subagent
