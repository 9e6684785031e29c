#pragma once

// The two gates that decide whether an action may run at all: hard blocks
// on dangerous typed text and destructive key combinations (no tier or
// approval lifts them), and the approval tier.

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

// type_text/set_value `text` and press_key `key` against the hard blocks.
std::expected<void, std::string> check_blocked(std::string_view action, const nlohmann::json& input);

// The approval tier ("ask", "session", "always"); "session" records the
// first use of a kind and stores the session (the caller holds its lock).
std::expected<void, std::string> check_tier(std::string_view approval, std::string_view action,
                                            session::ComputerSession& session);

}  // namespace vek::computer::approval
