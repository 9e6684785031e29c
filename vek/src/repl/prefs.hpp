#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The terminal preferences the REPL reads and writes (the `[tui]` table of
// ~/.vek/tui.toml), through the preferences module.
namespace vek::repl::prefs {

std::optional<bool> get_bool(std::string_view key);
std::optional<std::string> get_str(std::string_view key);
std::optional<int64_t> get_int(std::string_view key);
// Failures are dropped: the in-memory toggle stands for this run.
void set_key(std::string_view key, std::string_view value);
void set_key(std::string_view key, int64_t value);
std::string load_keybinding(std::string_view name, std::string_view fallback);
std::vector<std::pair<std::string, std::string>> load_dock_keys();
// The UI tick: `status_refresh_ms` when positive (at least 8), else 16.
uint32_t tick_ms();

}  // namespace vek::repl::prefs
