#pragma once

// The computer-use settings: the `[computer]` table of ~/.vek/computer.toml.
// Read afresh by every consumer (no cache), so an edit applies at the next
// call; a missing or invalid file reads as the defaults (computer use off).

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vek::computer::config {

std::string d_backend();    // "osascript": the built-in desktop back end (X11 here)
std::string d_mode();       // "som"
std::string d_approval();   // "session"
std::string d_cua_cmd();    // "cua-driver"

struct ComputerConfig {
  bool enabled = false;
  bool dry_run = false;
  std::string backend = d_backend();
  std::string capture_mode = d_mode();
  std::string approval = d_approval();
  bool verify = true;
  std::vector<std::string> allowed_bundle_ids;
  std::vector<std::string> denied_bundle_ids;
  std::string cua_command = d_cua_cmd();
  bool cua_telemetry = false;

  bool operator==(const ComputerConfig&) const = default;
};

// <home>/.vek/computer.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();

// Never fails: every problem gives the defaults.
ComputerConfig load_config();

// The file's text for a record: `[computer]` and the ten keys in order.
std::string render(const ComputerConfig& config);

// Sets one key ("computer.enabled", ...) and rewrites the file, atomically
// and 0600, holding the settings lock for the read, change and write. A file
// that exists but does not parse is never rewritten (that would drop its
// allow and deny lists): the user is told to fix it first.
std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);

// 1/on/yes/true, 0/no/off/false after ASCII lower-casing; else
// "expected true/false, got {lowered}".
std::expected<bool, std::string> parse_bool(std::string_view value);
// The lower-cased value when it is one of `allowed`; else
// "expected one of [\"a\", \"b\"], got {value as passed}".
std::expected<std::string, std::string> one_of(std::string_view value, std::initializer_list<std::string_view> allowed);

}  // namespace vek::computer::config
