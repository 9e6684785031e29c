#pragma once

// The agent's own settings and rule files: what says what the agent may do
// or what it runs by itself (permissions.json, hooks.toml, sandbox.toml,
// mcp.toml, config.*, lsp.toml, vek.env, tools/, skills/, commands/, ...).
// Everything in the home's .vek folder and in a project's .vek folder is
// counted, but for the data vek keeps there itself (sessions, logs,
// backups, checkpoints, worktrees, memory, caches). The file tools never
// change them unasked: in ask mode the question names the file as the
// agent's own rules, every other mode refuses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "permissions/check.hpp"

namespace vek::permissions {

// Whether `first`, the first component of a path below a .vek folder, names
// data vek keeps there itself (names compared exactly, so any other
// spelling counts as settings).
bool is_agent_data(std::string_view first);

// Judged on the path as written (expanded, normalised) and where it really
// leads, folder names in any ASCII case; a .vek folder that is a link is
// followed. Inside the working folder only the part below it counts (a
// subagent's worktree lies under ~/.vek).
bool is_own_settings_path(const JudgedPath& p, const std::optional<std::filesystem::path>& workdir);

// The first such file a call names, as the user knows it ("~/.vek/hooks.toml",
// else its real absolute path; control characters shown as '?'); none when
// the call names none.
std::optional<std::string> own_settings_written(std::string_view tool_name, const nlohmann::json& input,
                                                const std::optional<std::filesystem::path>& workdir,
                                                const std::optional<std::filesystem::path>& active);

}  // namespace vek::permissions
