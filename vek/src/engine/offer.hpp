#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "provider/message.hpp"

namespace vek::tool {
class Tool;
}

namespace vek::engine {

// The per-turn offer: the tool definitions sent with the next request, their
// names, the turn's system prompt and the flags the shaping decided.
struct TurnProjection {
  std::vector<provider::ToolDef> tools;
  // Offered names, fixed at the start of the turn and at each widening.
  std::vector<std::string> tool_names;
  std::string system_prompt;
  // The text of the message that opened the turn.
  std::string user_text;
  // Families widened during the turn (at most kMaxWidened).
  std::set<std::string> widened;
  bool tools_enabled = false;
  bool vision = false;
  // Tools are enabled and the projection mode is not Off.
  bool projection = false;
};

// How many families one turn may widen.
inline constexpr size_t kMaxWidened = 4;

// The offered definitions, their names in the same order, and the optional
// capability-family line for the system prompt.
struct AdvertisedTools {
  std::vector<provider::ToolDef> defs;
  std::vector<std::string> names;
  std::optional<std::string> family_line;
};

// The names of every tool used anywhere in the conversation.
std::set<std::string> used_tool_names(const std::vector<provider::ApiMessage>& messages);

namespace filter {

// The state of other subsystems that decides whether some tools are offered.
struct OfferState {
  // The orchestrator socket server runs ("quadrel_pane" needs it).
  bool orchestrator_active = false;
  // Computer use is enabled ("computer.*" tools need it).
  bool computer_use_enabled = false;
};

// Whether the tool is offered at all.
bool offered_defs(const tool::Tool& tool, bool vision, const OfferState& state);

// The subsystems that own these facts install their probes; without a probe
// the fact is false. Probes are asked at every offer.
void set_orchestrator_probe(std::function<bool()> probe);
void set_computer_use_probe(std::function<bool()> probe);
OfferState current_state();

}  // namespace filter

}  // namespace vek::engine
