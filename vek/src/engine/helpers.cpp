/*
 * Read-only lookups over a session's messages, plus the error record for a call with an unknown
 * tool name.
 */
#include "engine/helpers.hpp"

#include <fmt/format.h>

#include "session/session.hpp"

namespace vek::engine::helpers {

uint64_t context_pressure(const session::Session& session) {
  // A recorded count of 0 is taken as no count, and the estimate below is used.
  if (session.last_input_tokens != 0) return session.last_input_tokens;
  uint64_t bytes = 0;
  for (const auto& m : session.messages) {
    for (const auto& b : m.content) {
      using provider::ContentBlock;
      if (auto* t = b.as<ContentBlock::Text>()) bytes += t->text.size();
      else if (auto* u = b.as<ContentBlock::ToolUse>()) bytes += u->name.size() + u->input.dump().size();
      else if (auto* r = b.as<ContentBlock::ToolResult>()) bytes += r->content.size();
      else if (auto* i = b.as<ContentBlock::Image>()) bytes += i->source.data.size();
    }
  }
  // Integer division rounds down: 4003 bytes give 1000, 3 bytes give 0.
  return bytes / 4;
}

std::string latest_user_first_text(const session::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != "user") continue;
    // A user message without a text block does not end the search; the next older user message is
    // tried.
    for (const auto& b : it->content)
      if (auto* t = b.as<provider::ContentBlock::Text>()) return t->text;
  }
  return {};
}

ToolResultRecord unknown_tool_result(const ToolCallRecord& call) {
  return ToolResultRecord{call.id, fmt::format("unknown tool '{}'", call.name), true};
}

}  // namespace vek::engine::helpers
