#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"
#include "tool/decision.hpp"
#include "tool/tool.hpp"

namespace vek::tool::helpers {

// The text of `input[key]`; "missing field '<key>'" (tool "input") when the
// input is not an object or the member is not a string.
Result<std::string> get_str(const nlohmann::json& input, std::string_view key);

// The text of the first key (in order) whose member is a string; otherwise
// a message that shows the model where the path belongs.
Result<std::string> get_str_aliased(const nlohmann::json& input,
                                    std::initializer_list<std::string_view> keys);

// The path of the file tools: `path`, else `file_path`.
Result<std::string> get_path(const nlohmann::json& input);

// A non-negative whole JSON number; nothing for any other value.
std::optional<uint64_t> get_count(const nlohmann::json& input, std::string_view key);

}  // namespace vek::tool::helpers

namespace vek::tool::dispatch {

// The output of a call that will not run: "tool denied: <reason>" or
// "tool requires permission: <prompt>", always an error.
ToolOutput deny_output(const tool::PermissionDecision& decision);

}  // namespace vek::tool::dispatch
