#pragma once

// The computer-use service: app-state snapshots, verification, the action
// pipeline and its gates, and the start-up wiring that puts them behind the
// computer tools, the /computer command, /settings and the tool offer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "computer/backend.hpp"
#include "computer/config.hpp"
#include "computer/session.hpp"

namespace vek::commands {
struct Services;
}

namespace vek::computer {

inline constexpr std::string_view kSnapshotNote =
    "Action tools require this snapshot_id and then force a fresh get_app_state.";

// Captures the app (the session's when none is given) and records the new
// snapshot id in the session. While an enabled session targets one app, a
// snapshot of another is refused (`/computer use` switches apps).
std::expected<nlohmann::json, std::string> get_app_state(std::optional<std::string> app,
                                                         std::optional<std::string> mode);

// A screenshot's path and the hash of its bytes.
struct ShotHash {
  std::string path;
  std::string hash;
};
std::optional<ShotHash> shot_hash(ComputerBackend& backend, std::string_view app);
// The verification report after an action.
nlohmann::json verify_after(ComputerBackend& backend, std::string_view app, const std::optional<ShotHash>& before);

namespace policy {
std::expected<session::ComputerSession, std::string> require_fresh_action(const nlohmann::json& input);
std::expected<void, std::string> check_bundle_allowed(const config::ComputerConfig& config,
                                                      const std::optional<std::string>& bundle_id);
std::expected<void, std::string> invalidate_snapshot(session::ComputerSession& session);
}  // namespace policy

// One model action through every gate, the back end and verification.
std::expected<nlohmann::json, std::string> run_action(std::string_view action, const nlohmann::json& input);

// Puts the service behind the seams of the lower modules (the tools, the
// tool offer, /settings); runs at start-up.
void install();
// Fills the /computer command's store.
void fill(commands::Services& services);

}  // namespace vek::computer
