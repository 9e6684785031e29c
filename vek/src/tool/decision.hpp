#pragma once

#include <string>
#include <variant>
#include <vector>

namespace vek::tool {

// A tool's own answer to whether a call may run.
struct PermissionDecision {
  struct Allow {
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  struct Deny {
    std::string reason;
    friend bool operator==(const Deny&, const Deny&) = default;
  };
  struct Ask {
    std::string prompt;
    std::vector<std::string> options;
    // Asked only because nothing approved the call yet (a host not yet
    // pre-approved), not because a rule says to ask: bypass mode or an allow
    // rule naming the call answers it.
    bool unless_allowed = false;
    friend bool operator==(const Ask&, const Ask&) = default;
  };

  std::variant<Allow, Deny, Ask> value;

  static PermissionDecision allow() { return {Allow{}}; }
  static PermissionDecision deny(std::string reason) { return {Deny{std::move(reason)}}; }
  static PermissionDecision ask(std::string prompt, std::vector<std::string> options = {}) {
    return {Ask{std::move(prompt), std::move(options)}};
  }
  static PermissionDecision ask_unless_allowed(std::string prompt, std::vector<std::string> options = {}) {
    return {Ask{std::move(prompt), std::move(options), true}};
  }
  bool is_allow() const { return std::holds_alternative<Allow>(value); }

  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

}  // namespace vek::tool
