/*
 * Converts permission modes and agent modes between text and enum values, and ranks permission
 * modes by how much they let through. The parsers hand back an error quoting the rejected text
 * instead of falling back to a default. The printers return string literals, so their views stay
 * valid for the whole run.
 */
#include "permissions/mode.hpp"

#include <fmt/format.h>

namespace vek::permissions {

namespace {
// Both comparisons below rest on these ranks, not on the enum's declaration order. A new mode
// needs its own case, or it falls through to 0 and ties with ask.
int openness(PermissionMode m) {
  switch (m) {
    case PermissionMode::Ask: return 0;
    case PermissionMode::AcceptEdits: return 1;
    case PermissionMode::Auto: return 2;
    case PermissionMode::Bypass: return 3;
  }
  return 0;
}
}  // namespace

std::expected<PermissionMode, std::string> permission_mode_from_str(std::string_view text) {
  if (text == "ask") return PermissionMode::Ask;
  if (text == "accept-edits" || text == "acceptEdits") return PermissionMode::AcceptEdits;
  if (text == "auto") return PermissionMode::Auto;
  if (text == "bypass" || text == "bypass-permissions") return PermissionMode::Bypass;
  return std::unexpected(fmt::format("unknown permission mode '{}'", text));
}

std::string_view to_string(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask: return "ask";
    case PermissionMode::AcceptEdits: return "accept-edits";
    case PermissionMode::Auto: return "auto";
    case PermissionMode::Bypass: return "bypass";
  }
  return "ask";
}

// Narrower than permission_mode_from_str: "acceptEdits" and "bypass-permissions" fail here. The
// four accepted words are the ones to_string prints, so a written mode reads back; change both
// together.
std::expected<PermissionMode, std::string> permission_mode_from_file(std::string_view text) {
  if (text == "ask") return PermissionMode::Ask;
  if (text == "accept-edits") return PermissionMode::AcceptEdits;
  if (text == "auto") return PermissionMode::Auto;
  if (text == "bypass") return PermissionMode::Bypass;
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `ask`, `accept-edits`, `auto`, `bypass`", text));
}

// For Auto and AcceptEdits, 2 <= 1 is false, so b, AcceptEdits, is returned.
PermissionMode stricter(PermissionMode a, PermissionMode b) {
  return openness(a) <= openness(b) ? a : b;
}

// Equal modes give false.
bool looser_than(PermissionMode a, PermissionMode b) { return openness(a) > openness(b); }

std::expected<AgentMode, std::string> agent_mode_from_str(std::string_view text) {
  if (text == "ask") return AgentMode::Ask;
  if (text == "build") return AgentMode::Build;
  if (text == "plan" || text == "plan-readonly") return AgentMode::Plan;
  if (text == "debug") return AgentMode::Debug;
  if (text == "review") return AgentMode::Review;
  if (text == "fastlocal" || text == "fast-local") return AgentMode::FastLocal;
  if (text == "yolo") return AgentMode::Yolo;
  return std::unexpected(fmt::format("unknown agent mode '{}'", text));
}

// Not the inverse of agent_mode_from_str, which matches lower case only: "BUILD" is rejected
// there, and "FAST" would fail even lowercased, since it expects "fastlocal" or "fast-local".
std::string_view to_string(AgentMode mode) {
  switch (mode) {
    case AgentMode::Ask: return "ASK";
    case AgentMode::Build: return "BUILD";
    case AgentMode::Plan: return "PLAN";
    case AgentMode::Debug: return "DEBUG";
    case AgentMode::Review: return "REVIEW";
    case AgentMode::FastLocal: return "FAST";
    case AgentMode::Yolo: return "YOLO";
  }
  return "ASK";
}

std::string_view label(AgentMode mode) {
  switch (mode) {
    case AgentMode::Ask: return "Ask";
    case AgentMode::Build: return "Build";
    case AgentMode::Plan: return "Plan (read-only)";
    case AgentMode::Debug: return "Debug";
    case AgentMode::Review: return "Review";
    case AgentMode::FastLocal: return "Fast local";
    case AgentMode::Yolo: return "YOLO";
  }
  return "Ask";
}

}  // namespace vek::permissions
