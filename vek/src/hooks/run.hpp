#pragma once

// Running the user's hook commands around a tool call: the JSON payload on
// standard input, the time limit, and the reply read from standard output.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hooks/config.hpp"
#include "provider/json_value.hpp"

namespace vek::engine {
class HookSeam;
}

namespace vek::hooks {

// What one successful hook run asks for.
struct HookOutcome {
  struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  struct Block {
    std::string reason;
    friend bool operator==(const Block&, const Block&) = default;
  };
  struct UpdatedInput {
    provider::JsonValue input;
    friend bool operator==(const UpdatedInput&, const UpdatedInput&) = default;
  };
  std::variant<Continue, Block, UpdatedInput> value;
  friend bool operator==(const HookOutcome&, const HookOutcome&) = default;
};

// A hook run's outcome, or the text of why it failed.
using HookResult = std::expected<HookOutcome, std::string>;

namespace run {

// The most a hook's standard output or standard error is read.
inline constexpr size_t kMaxHookOutputBytes = size_t{1} << 20;

// Splits a command line into words by the shell's quoting rules, with no
// expansion of any kind; nothing on an unbalanced quote or trailing
// backslash.
std::optional<std::vector<std::string>> split_command(std::string_view command);

// Reads a hook's (trimmed, non-empty) reply.
HookResult parse_hook_response(std::string_view reply);

// Starts the command (no shell), writes the compact payload to its standard
// input and waits at most `timeout_secs` (at least one second) for it.
HookResult run_command_hook(std::string_view command, const provider::JsonValue& payload, uint64_t timeout_secs);

}  // namespace run

// The outcome of the PreToolUse hooks of one call: the input to run with,
// or why the call is blocked.
struct PreToolResult {
  std::optional<std::string> block_reason;
  provider::JsonValue input;
};

// Runs the matching PreToolUse commands of `hooks` one after the other; a
// block or a failing command stops the run and blocks the call.
PreToolResult run_pre_tool(const HookEventsToml& hooks, std::string_view tool_name, std::string_view tool_use_id,
                           provider::JsonValue input);

// Runs the matching PostToolUse commands; gives the failure texts of the
// commands that failed (their warnings), in order. Replies have no effect.
std::vector<std::string> run_post_tool(const HookEventsToml& hooks, std::string_view tool_name,
                                       std::string_view tool_use_id, const provider::JsonValue& input,
                                       std::string_view content, bool is_error);

// The engine's hook seam over the process-wide configuration.
std::shared_ptr<engine::HookSeam> engine_hooks();

}  // namespace vek::hooks
