#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tool/tool.hpp"

// The computer-use tools ("computer.list_apps", "computer.click", ...): the
// model-facing side of operating a desktop application. This build has no
// computer-use backend; with computer use switched on, every call says so.
namespace vek::tool::computer {

constexpr std::string_view kDisabled =
    "Computer Use is disabled. Set [computer] enabled = true in ~/.vek/computer.toml";
constexpr std::string_view kNoBackend =
    "Computer Use is not available on this platform: it drives macOS apps, and this system has no "
    "computer-use backend. Do the task another way.";

// The `[computer] enabled` switch of ~/.vek/computer.toml, read anew on every
// call; a missing, unreadable or invalid file reads as off.
bool enabled();

// The input schema of the tool of that name.
nlohmann::json input_schema_for(std::string_view name);

// The tool's answer to one call.
ToolOutput call(std::string_view name, const nlohmann::json& input);

}  // namespace vek::tool::computer
