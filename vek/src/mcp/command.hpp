#pragma once

// The /mcp slash command: edits ~/.vek/mcp.toml (list, add, remove, enable,
// disable, allow, deny, scope, auth) and works on the running manager
// (test, refresh, restart). After refresh, restart and disable the engine's
// tool list is built again, so the model sees the servers' tools as they
// are now.

#include <optional>
#include <ostream>
#include <string_view>

#include "error/error.hpp"

namespace vek::commands {
struct CommandContext;
}
namespace vek::engine {
class Engine;
}

namespace vek::mcp {

class McpManager;

Result<bool> run_command(std::optional<std::string_view> args, std::ostream& out, McpManager& manager,
                         engine::Engine* engine);

// The handler to put in commands::Services::mcp (the process's manager).
Result<bool> slash_command(commands::CommandContext& ctx);

}  // namespace vek::mcp
