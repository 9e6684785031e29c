#pragma once

// The names tools go by on the wire belong to the tool layer (an MCP proxy
// tool names itself with them); the engine uses them under its own name.
#include "tool/wire_names.hpp"

namespace vek::engine {
namespace wire_names = tool::wire_names;
}  // namespace vek::engine
