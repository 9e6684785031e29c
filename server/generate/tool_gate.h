// The request-level questions of the tool-call gate: whether a request's
// tool choice constrains sampling at all, whether it forces a call, and
// whether the text so far is outside the reasoning block.
#pragma once

#include <string>

namespace vnxp {

// True for tool choice "none" or "required", or when a function is forced.
bool tool_gate_active(const std::string& tool_choice, const std::string& forced_tool);
// True for tool choice "required", or when a function is forced.
bool tool_gate_forces_call(const std::string& tool_choice, const std::string& forced_tool);
// Whether `text` is outside the reasoning block: after "</think>", or with
// no "<think>" when the prompt did not leave one open.
bool tool_gate_in_region(bool starts_in_think, const std::string& text);

}  // namespace vnxp
