#pragma once

#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace vek::session {
class Session;
}

namespace vek::engine::prompt {

// The system prompt of a turn: identity, offered tools with their rules,
// environment facts, the working directory, the Desktop folder, and the
// project's own rules file, delimited as project-supplied text.
std::string build_system_prompt(const session::Session& session, bool tools_enabled,
                                const config::IdentityConfig& identity, const std::vector<std::string>& env_facts,
                                const std::vector<std::string>& tool_names);

// The project rules section for the content of `.vek/RULES.md`.
std::string project_rules_section(std::string_view content);

// The paragraph appended when the model sees attached images natively.
std::string_view vision_paragraph();

}  // namespace vek::engine::prompt

namespace vek::engine::multitask {
// VEK_MULTITASK is "1" or "true" in any ASCII case.
bool multitask_enabled();
}  // namespace vek::engine::multitask
