#pragma once

// The pieces of the Task and Multitask tools that tests reach.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"
#include "subagent/spawn.hpp"
#include "tool/tool.hpp"

namespace vek::subagent {

// VEK_PROVIDER (and VEK_MODEL) when set; else the asking engine's provider
// and model; else "mlx" with its default model.
std::pair<std::string, std::string> resolve_provider_model(engine::Engine* parent);

// The Task tool's input as a task: description and prompt are required
// strings; subagent_type and readonly count only with their JSON types.
Result<SubagentTask> parse_task_input(const nlohmann::json& input);
// A Multitask task object as a task; anything missing is empty.
SubagentTask to_job(const nlohmann::json& task);
// The array elements of `phases` that are arrays, each a phase.
std::vector<std::vector<SubagentTask>> parse_phases(const nlohmann::json& phases);
// VEK_MULTITASK_MAX_FORKS: a decimal of at least 1 (optional '+'), else 8.
uint64_t max_forks();

tool::ToolOutput run_multitask(const nlohmann::json& input, const Origin& origin);

}  // namespace vek::subagent
