#include <exception>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "permissions/check.hpp"
#include "tool/helpers.hpp"

namespace vek::engine {

namespace {

ToolResultRecord error_result(const ToolCallRecord& call, std::string content) {
  return ToolResultRecord{call.id, std::move(content), true};
}

}  // namespace

// The sequential path: every call passes the permission gate (with a
// question when the gate asks), is looked up, validated, checked by the tool
// itself and by the PreToolUse hooks, and then runs; results keep call
// order. Concurrent batches, checkpoints and the image detour come with the
// full pipeline.
ToolExecution Engine::execute_tools(const std::vector<ToolCallRecord>& calls) {
  ToolExecution exec;
  exec.results.reserve(calls.size());
  for (const auto& call : calls) {
    const nlohmann::json& input = call.input.get();
    switch (permissions::check(rules_, agent_mode_, call.name, input, workdir_)) {
      case permissions::CheckOutcome::Deny:
        exec.results.push_back(error_result(call, fmt::format("tool '{}' blocked by deny rule", call.name)));
        continue;
      case permissions::CheckOutcome::Ask: {
        PermissionAnswer answer = ask_permission(call.name, input);
        if (answer.choice == permissions::PromptChoice::No) {
          exec.results.push_back(
              error_result(call, answer.refusal.empty() ? std::string("tool call declined by user") : answer.refusal));
          continue;
        }
        if (answer.choice == permissions::PromptChoice::Always)
          exec.new_allow_rules.push_back(fmt::format("{}(*)", permissions::capitalize(call.name)));
        break;
      }
      case permissions::CheckOutcome::Allow:
        break;
    }

    const tool::Tool* tool = find_tool(call.name);
    if (!tool) {
      exec.results.push_back(error_result(call, fmt::format("unknown tool '{}'", call.name)));
      continue;
    }
    try {
      auto valid = tool->validate_input(input);
      if (!valid.result) {
        exec.results.push_back(error_result(call, valid.message.value_or("input validation failed")));
        continue;
      }
      auto decision = tool->check_permissions(input);
      if (!decision.is_allow()) {
        exec.results.push_back(error_result(call, tool::dispatch::deny_output(decision).text));
        continue;
      }
      provider::JsonValue current = call.input;
      std::string own_name = tool->name();
      if (hooks_) {
        auto pre = hooks_->pre_tool_use(own_name, call.id, std::move(current));
        if (pre.block_reason) {
          exec.results.push_back(error_result(call, fmt::format("hook blocked tool: {}", *pre.block_reason)));
          continue;
        }
        current = std::move(pre.input);
      }
      tool::ToolOutput out = tool->call(current.get(), workdir_);
      if (hooks_) hooks_->post_tool_use(own_name, call.id, current, out.text, out.is_error);
      exec.results.push_back(ToolResultRecord{call.id, std::move(out.text), out.is_error});
    } catch (const std::exception& e) {
      // A tool's failure is the model's to see, never the turn's end.
      exec.results.push_back(error_result(call, Error::tool(call.name, e.what()).display()));
    }
  }
  return exec;
}

}  // namespace vek::engine
