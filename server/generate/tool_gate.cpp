#include "server/generate/tool_gate.h"

namespace vnxp {

bool tool_gate_active(const std::string& tool_choice, const std::string& forced_tool) {
  return tool_choice == "none" || tool_choice == "required" || !forced_tool.empty();
}

bool tool_gate_forces_call(const std::string& tool_choice, const std::string& forced_tool) {
  return tool_choice == "required" || !forced_tool.empty();
}

bool tool_gate_in_region(bool starts_in_think, const std::string& text) {
  if (text.find("</think>") != std::string::npos) return true;
  if (starts_in_think) return false;
  return text.find("<think>") == std::string::npos;
}

}  // namespace vnxp
