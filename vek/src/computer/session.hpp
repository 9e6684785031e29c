#pragma once

// The computer-use session: which app the model works on and in which mode,
// the latest snapshot, why actions wait, and the approved action kinds. It
// lives in ~/.vek/computer-session.toml (0600, replaced atomically), so it
// lasts across tool calls, turns and processes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::computer::session {

inline constexpr std::string_view kForeground = "foreground_control";
inline constexpr std::string_view kObserveOnly = "observe_only";

struct ComputerSession {
  bool enabled = true;
  std::string mode;
  std::string target_app;
  std::optional<std::uint32_t> target_pid;
  std::optional<std::string> target_bundle_id;
  // The window the latest snapshot captured; actions go to it and no other.
  std::optional<std::uint64_t> target_window_id;
  std::optional<std::string> last_snapshot_id;
  std::optional<std::string> last_state_hash;
  std::optional<std::string> paused_reason;
  std::vector<std::string> approved_actions;
  std::uint64_t updated_at_ms = 0;

  // Enabled, for the app and mode, stamped now; nothing else set.
  static ComputerSession make(std::string target_app, std::string mode);
  bool operator==(const ComputerSession&) const = default;
};

// <home>/.vek/computer-session.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> session_path();

std::expected<ComputerSession, std::string> read_session();
std::expected<void, std::string> write_session(const ComputerSession& session);

// The stored form: top-level keys in field order, absent ones left out.
std::string render(const ComputerSession& session);
// The developer form "ComputerSession { enabled: true, ... }".
std::string debug_text(const ComputerSession& session);

// Holds the session lock for one read, change and write. Every function
// below that changes the stored session takes it; read_session and
// write_session do not (callers that change the session hold it).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// A new session for the app (its window looked up now; a failed look-up
// leaves pid and bundle id absent), replacing any stored one.
std::expected<ComputerSession, std::string> start_session(std::string_view app, std::string_view mode);
// Marks the stored session stopped ("stopped_by_user") and stores it.
std::expected<ComputerSession, std::string> stop_session();
// Adds an approved kind (or "all") unless already there, and stores it.
std::expected<ComputerSession, std::string> approve(std::string_view kind);

}  // namespace vek::computer::session
