#pragma once

// Running subagent tasks: one in the foreground, detached in the
// background, or a batch at once.

#include <filesystem>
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
};

// Runs the task now. Inside a git repository the subagent works in its own
// worktree, whose work ends on the run's branch; the returned text (or
// error) then says where the work is.
Result<std::string> spawn_foreground(const Origin& origin, const SubagentTask& task);

// Starts the task detached and gives its session id; the outcome goes to
// the background results. The subagent keeps the parent's rules but asks
// nobody: questions are refused.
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
