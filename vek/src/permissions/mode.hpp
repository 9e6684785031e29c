#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vek::permissions {

// How much the user lets through without a question.
enum class PermissionMode { Ask, AcceptEdits, Auto, Bypass };

// Accepts "ask", "accept-edits", "acceptEdits", "auto", "bypass" and
// "bypass-permissions" exactly (no trimming, no case folding).
std::expected<PermissionMode, std::string> permission_mode_from_str(std::string_view text);
// The display and file form: "ask", "accept-edits", "auto" or "bypass".
std::string_view to_string(PermissionMode mode);
// Accepts only the four file forms; the error names the expected variants.
std::expected<PermissionMode, std::string> permission_mode_from_file(std::string_view text);
// The stricter of two modes (ask < accept-edits < auto < bypass in how
// much runs without a question).
PermissionMode stricter(PermissionMode a, PermissionMode b);
// True when `a` lets more through without asking than `b`.
bool looser_than(PermissionMode a, PermissionMode b);

// What kind of work the agent is doing; only plan and review restrict tools.
enum class AgentMode { Ask, Build, Plan, Debug, Review, FastLocal, Yolo };

std::expected<AgentMode, std::string> agent_mode_from_str(std::string_view text);
// "ASK", "BUILD", "PLAN", "DEBUG", "REVIEW", "FAST", "YOLO".
std::string_view to_string(AgentMode mode);
// "Ask", "Build", "Plan (read-only)", "Debug", "Review", "Fast local", "YOLO".
std::string_view label(AgentMode mode);

}  // namespace vek::permissions
