#pragma once

// The two gates that decide whether an action may run at all: hard blocks
// on dangerous typed text and destructive key combinations (no tier or
// approval lifts them), and the approval tier.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "computer/session.hpp"

namespace vek::computer::approval {

// The source text of the first dangerous-text pattern the text matches.
std::optional<std::string> blocked_type(std::string_view text);
// The blocked combination the key text contains ("cmd+shift+q"), if any.
std::optional<std::string> blocked_combo(std::string_view key);

// The key text sends Return under some back end's names (Return, Enter,
// KP_Enter, ctrl+j, ctrl+m, with any modifiers).
bool sends_return(std::string_view key);

// The most a line typed into one window may grow to before a Return.
inline constexpr std::size_t kMaxLine = 65536;

// What has been typed into one window since its last Return. Once the
// caret may have moved (arrow and editing keys, select all, a click, a
// scroll), where the pieces stand in the line is no longer known.
struct TypedLine {
  std::string text;
  bool edited = false;
  bool operator==(const TypedLine&) const = default;
};

// The hard block on whole lines. type_text and set_value add to the line
// (each line break in their text ends a line, which is judged), press_key
// adds the character a key types, takes one back for BackSpace, and a
// Return judges the line and ends it. A line whose pieces may stand in
// another order is refused when it holds every part of a blocked command
// anywhere. Gives the refusal, else the line as the action leaves it.
std::expected<TypedLine, std::string> judge_line(const TypedLine& line, std::string_view action,
                                                 const nlohmann::json& input);

// type_text/set_value `text` and press_key `key` against the hard blocks.
std::expected<void, std::string> check_blocked(std::string_view action, const nlohmann::json& input);

// The approval tier ("ask", "session", "always"); "session" records the
// first use of a kind and stores the session (the caller holds its lock).
std::expected<void, std::string> check_tier(std::string_view approval, std::string_view action,
                                            session::ComputerSession& session);

}  // namespace vek::computer::approval
