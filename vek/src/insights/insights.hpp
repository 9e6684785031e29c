#pragma once

// The user's diagnostic switches in ~/.vek/insights.toml (table
// "insights"): read with a default for every missing value, rewritten whole
// on every change, and copied into the process-wide trace flags so a change
// applies at once.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vek::insights {

namespace config {
struct InsightsConfig {
  bool debug = false;
  bool trace_provider = false;
  bool trace_tools = false;
  bool trace_backend = false;
  bool logging = true;
  bool console = false;
  bool console_autoexport = false;
  bool track_tokens = false;
  bool track_context = false;
  bool track_duration = false;
  friend bool operator==(const InsightsConfig&, const InsightsConfig&) = default;
};
}  // namespace config

namespace store {
// <home>/.vek/insights.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();
// Never fails: a missing, unreadable or invalid file gives the defaults.
config::InsightsConfig load_config();
// The file's text for `config`: "[insights]" and one "key = bool" line per
// switch, in the record's order.
std::string render(const config::InsightsConfig& config);
// Writes the whole file atomically; the error texts are "home directory
// not found", "create {folder}: {error}" and "write {file}: {error}".
std::expected<void, std::string> save_config(const config::InsightsConfig& config);
}  // namespace store

namespace keys {
// Sets one switch ("insights.<name>") from an on/off word and saves; on
// success the live trace flags take the saved values.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);
}  // namespace keys

// The per-user settings files built on this pattern (this one and the
// teacher's): ~/.vek/<name>, read whole or written whole.
namespace settings_file {
// <home>/.vek/<name>, or "home directory not found".
std::expected<std::filesystem::path, std::string> path(std::string_view name);
// The file's text; nothing when there is no home folder or the file cannot
// be read as UTF-8.
std::optional<std::string> read(std::string_view name);
// Creates ~/.vek when missing and replaces the file atomically; errors
// "home directory not found", "create {folder}: {error}", "write {file}: {error}".
std::expected<void, std::string> write(std::string_view name, std::string_view text);
}  // namespace settings_file

// Copies the five live switches into the process-wide trace flags.
void apply_flags(const config::InsightsConfig& config);

}  // namespace vek::insights
