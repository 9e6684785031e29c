#pragma once

// /settings: the catalogue of editable settings, saving one setting into the
// file it belongs to (with its mirror in ~/.vek/vek.env), the ready-made
// choices of a setting (delegates) and the option picker.
//
// A save reads the scope's own configuration file, changes one value and
// writes that file back atomically; values are checked first, so a refused
// value leaves every file as it was. The picker runs through the command
// context's KeySource; without one, /settings prints the list and values are
// set with "/settings set <key> <value>".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "error/error.hpp"

namespace vek::config {
struct LoadedConfig;
}

namespace vek::commands::settings {

// One row of the catalogue.
struct SettingOption {
  std::string value;  // the current value as text
  std::string_view group;
  std::string_view label;
  std::string_view key;  // dotted key understood by save_setting
  std::string_view hint;
};

// Provider, MLX, Security, Performance, Identity, Search, Tips, Training,
// the toggles that apply to the configured local-engine back end, and the
// Computer rows when the computer-use settings are installed.
std::vector<SettingOption> setting_options(const config::AppConfig& config);

// The computer-use settings (~/.vek/computer.toml), which belong to a module
// above this one: it installs them at start-up. Without them the computer.*
// keys are refused as not available.
struct ComputerSettings {
  // The current values by key ("computer.enabled" -> "true"), read afresh.
  std::function<std::vector<std::pair<std::string, std::string>>()> values;
  // Sets one key; the error text is a complete message.
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view value)> set;
};
void set_computer_settings(ComputerSettings settings);

enum class Scope { Global, Local };

// Saves one setting. Ok(true): stored, and the "Saved:" lines printed;
// Ok(false): refused, the reason printed and nothing written; an error: a
// failure of the files, not printed (every file is then as before).
Result<bool> save_setting(std::ostream& out, const config::LoadedConfig& loaded, std::string_view key,
                          std::string_view value, Scope scope);
// "/settings set <key> <value words> [--global|--local]"; the text after "set ".
Result<bool> set_value(std::ostream& out, std::string_view text, const config::LoadedConfig& loaded);

// An optional "+" and ASCII digits, at most `max`; else
// "{key} expects a number, got: {value}".
std::expected<std::uint64_t, std::string> parse_number(std::string_view value, std::string_view key,
                                                        std::uint64_t max);
// 1/on/yes/true and 0/no/off/false, ASCII case ignored; else
// "{key} expects true/false, got: {value}".
std::expected<bool, std::string> parse_bool(std::string_view value, std::string_view key);

// A ready-made choice for a setting.
struct DelegateEntry {
  std::string label;
  std::string value;  // never empty
  std::string description;
};
// ~/.vek/delegates/<key>/*.yaml sorted by label (bytes), or for mlx.model the
// models of ~/.vek/models/*.yaml; empty when there are none.
std::vector<DelegateEntry> load_delegates(std::string_view key);
// The number of *.yaml files in the key's folder.
std::size_t delegate_count(std::string_view key);

// The static list (title, rows, Actions).
void print_settings_menu(std::ostream& out, const config::LoadedConfig& loaded,
                         const std::vector<SettingOption>& options);
// One picker frame body of exactly `rows` lines (each ended by "\r\n").
void print_settings_scrolled(std::ostream& out, const config::LoadedConfig& loaded,
                             const std::vector<SettingOption>& options, size_t selected, uint16_t rows,
                             std::string_view footer);
// The choice-list frame of one option.
void render_delegates(std::ostream& out, const SettingOption& option, const std::vector<DelegateEntry>& entries,
                      size_t cursor, uint16_t rows);

}  // namespace vek::commands::settings
