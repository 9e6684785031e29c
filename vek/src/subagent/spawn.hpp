#pragma once

// Running subagent tasks: one in the foreground, detached in the
// background, or a batch at once.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "subagent/subagent.hpp"

namespace vek::subagent {

// Who asks, and where: the provider and model of the subagents, the folder
// the request came from, and the asking engine (null when there is none).
struct Origin {
  std::string provider;
  std::string model;
  std::filesystem::path workdir;
  engine::Engine* parent = nullptr;
  uint64_t timeout_secs = 600;
  // The asker's depth (0: the user's agent), the budget of the user turn,
  // and that turn's stop token (the user's interrupt ends foreground runs).
  uint64_t depth = 0;
  std::shared_ptr<TurnBudget> budget;
  std::stop_token stop;
};

// Runs the task now. Inside a git repository the subagent works in its own
// worktree made from the committed HEAD, whose work ends on the run's
// branch; the returned text (or error) then says where the work is, and
// names the files of the user's own tree and the commits of the user's
// repository that changed while it ran. Past a bound of the turn's budget
// nothing starts and the error says which bound.
Result<std::string> spawn_foreground(const Origin& origin, const SubagentTask& task);

// Starts the task detached and gives its session id; the outcome goes to
// the background results. The subagent keeps the parent's rules but asks
// nobody: questions are refused. Refused where no loop reads background
// results (background_results_read()).
Result<std::string> spawn_background(const Origin& origin, const SubagentTask& task);

struct BgResult {
  std::string label;
  std::string output;
  AgentPhase phase = AgentPhase::Starting;
};
void record_start(const std::string& session_id, const std::string& label);
void record_done(const std::string& session_id, AgentPhase phase, std::string output);
std::vector<std::pair<std::string, BgResult>> bg_results();

// Runs every task at once, each in the foreground road; one outcome per
// task, in task order.
std::vector<Result<std::string>> spawn_many(const Origin& origin, const std::vector<SubagentTask>& tasks);

// The outcomes as numbered <subagent_result> blocks.
std::string fold_results(const std::vector<Result<std::string>>& outcomes);

// The running program, else "vek".
std::filesystem::path default_vek_bin();

}  // namespace vek::subagent
