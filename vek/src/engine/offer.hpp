#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "provider/message.hpp"

namespace vek::engine {

// The per-turn offer: the tool definitions sent with the next request, their
// names, the turn's system prompt and the flags the shaping decided.
struct TurnProjection {
  std::vector<provider::ToolDef> tools;
  std::vector<std::string> tool_names;
  std::string system_prompt;
  std::string user_text;
  std::set<std::string> widened;
  bool tools_enabled = false;
  bool vision = false;
  bool projection = false;
};

// The offered definitions, their names in the same order, and the optional
// capability-family line for the system prompt.
struct AdvertisedTools {
  std::vector<provider::ToolDef> defs;
  std::vector<std::string> names;
  std::optional<std::string> family_line;
};

// The names of every tool used anywhere in the conversation.
std::set<std::string> used_tool_names(const std::vector<provider::ApiMessage>& messages);

}  // namespace vek::engine
