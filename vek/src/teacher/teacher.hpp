#pragma once

// Teaching mode: the agent narrates why each logged step is the right move.
// Settings in ~/.vek/teacher.toml (table "teacher"), two process-wide flags
// the engine reads at every logged event, and the sentences themselves.

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/embed.hpp"

namespace vek::teacher {

namespace config {
inline std::string d_normal() { return "normal"; }
struct TeacherConfig {
  bool enabled = false;
  std::string verbosity = d_normal();
  friend bool operator==(const TeacherConfig&, const TeacherConfig&) = default;
};
}  // namespace config

namespace flags {
inline std::atomic<bool> ENABLED{false};
inline std::atomic<bool> TERSE{false};
// Sets both flags from the settings: TERSE when the verbosity is "terse"
// in any ASCII case.
void apply(const config::TeacherConfig& config);
}  // namespace flags

namespace store {
// <home>/.vek/teacher.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();
// Never fails: a missing, unreadable or invalid file gives the defaults.
config::TeacherConfig load_config();
std::string render(const config::TeacherConfig& config);
// Writes the whole file atomically; errors "home directory not found",
// "create {folder}: {error}", "write {file}: {error}".
std::expected<void, std::string> save_config(const config::TeacherConfig& config);
}  // namespace store

namespace keys {
// "teacher.verbosity" takes exactly normal or terse, "teacher.enabled"
// exactly 1/true/on or 0/false/off. Saves, then sets the flags.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);
}  // namespace keys

namespace narrate {
// One sentence for a tool call, an error or the end of the task loop;
// nothing for other events, and nothing for a tool call when terse.
std::optional<std::string> narrate(const engine::EmbedEvent& event, bool terse);
}  // namespace narrate

}  // namespace vek::teacher
