#pragma once

#include <cstdint>
#include <string>

#include "engine/records.hpp"

namespace vek::session {
class Session;
}

namespace vek::engine::helpers {

// Estimated tokens in the session's context: the recorded count when there
// is one, else a quarter of the bytes of every block.
uint64_t context_pressure(const session::Session& session);

// The first text block of the newest user message that has one; empty when
// there is none (the memory query and the captured prompt).
std::string latest_user_first_text(const session::Session& session);

// The error result of a call to a tool nobody registered.
ToolResultRecord unknown_tool_result(const ToolCallRecord& call);

}  // namespace vek::engine::helpers
