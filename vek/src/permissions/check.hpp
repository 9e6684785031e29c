#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "permissions/decision.hpp"
#include "permissions/mode.hpp"
#include "permissions/rules.hpp"

namespace vek::permissions {

// Whether a tool call may run, must be refused, or must be put to the user.
// `tool_name` is the name the model wrote; an alias is judged as the tool it
// stands for, so a call through "create" meets the same rules as "write".
CheckOutcome check(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name,
                   const nlohmann::json& input,
                   const std::optional<std::filesystem::path>& workdir);

// The tools that change files or shared state (own names only).
bool is_write_tool(std::string_view name);

// A call worth a question in auto mode: a shell command with a dangerous
// word in it, or a write to an absolute path outside the temporary folders
// and the working folder.
bool is_destructive(std::string_view tool_name, const nlohmann::json& input,
                    const std::optional<std::filesystem::path>& workdir);

// "Bash(git status)": the tool's own name capitalised, then its key argument
// in parentheses (empty when the tool has none or it is missing).
std::string format_call(std::string_view tool_name, const nlohmann::json& input);

// The word with its first character upper-cased.
std::string capitalize(std::string_view word);

// The pattern remembered for an "always" answer: "Bash(*)" for `bash`, and
// for an alias the pattern of the tool it stands for.
std::string always_pattern(std::string_view tool_name);

// The pattern language of deny rules: the tool name (any ASCII case), the
// "{Name}(*)" form, a prefix ending in "*", or the exact call text.
bool matches_pattern(std::string_view pattern, std::string_view tool_name,
                     std::string_view call_text);

// The same language for allow rules, except that a prefix pattern never lets
// a shell command through that chains, pipes, substitutes or redirects
// (";", "&", "|", "$(", "`", "<", ">", line breaks): 'Bash(git *' must not
// allow 'git log; rm -rf ~'.
bool allow_pattern_matches(std::string_view pattern, std::string_view tool_name,
                           std::string_view call_text);

// True when the shell command text holds one of the characters above.
bool has_shell_control(std::string_view command);

// True when the call names a file or folder outside the working folder
// (an absolute path elsewhere, "~", or ".." climbing out), judged on the
// members `path`, `file_path` and `notebook_path`, and on glob patterns.
bool touches_outside(std::string_view tool_name, const nlohmann::json& input,
                     const std::optional<std::filesystem::path>& workdir);

}  // namespace vek::permissions
