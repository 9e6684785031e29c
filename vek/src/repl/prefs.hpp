#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The terminal preferences the REPL reads and writes (the `[tui]` table of
// ~/.vek/tui.toml). One seam, so the preferences module serves them; until
// it is wired in every key reads as absent and writes are dropped.
namespace vek::repl::prefs {

struct Source {
  std::optional<bool> (*get_bool)(std::string_view key) = nullptr;
  std::optional<std::string> (*get_str)(std::string_view key) = nullptr;
  std::optional<int64_t> (*get_int)(std::string_view key) = nullptr;
  void (*set_key)(std::string_view key, std::string_view toml_value) = nullptr;
  // `[tui.keybindings]` entry, or the default.
  std::string (*load_keybinding)(std::string_view name, std::string_view fallback) = nullptr;
  // (dock name, key combination) pairs.
  std::vector<std::pair<std::string, std::string>> (*load_dock_keys)() = nullptr;
};

void set_source(Source source);

std::optional<bool> get_bool(std::string_view key);
std::optional<std::string> get_str(std::string_view key);
std::optional<int64_t> get_int(std::string_view key);
void set_key(std::string_view key, std::string_view toml_value);
std::string load_keybinding(std::string_view name, std::string_view fallback);
std::vector<std::pair<std::string, std::string>> load_dock_keys();
// The UI tick: `status_refresh_ms` when positive (at least 8), else 16.
uint32_t tick_ms();

}  // namespace vek::repl::prefs
