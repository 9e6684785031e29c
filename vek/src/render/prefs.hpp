#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "tui/event.hpp"

// The terminal preferences file ~/.vek/tui.toml: the persisted toggles and
// defaults under [tui], key bindings under [tui.keybindings], dock keys
// under [tui.docks] (the [theme] table is read by render/theme.hpp).
// Every reader reads and parses the file afresh, so an edited file takes
// effect the next time a value is read. A missing, unreadable or invalid
// file reads as "no value" for every key; `problem()` tells why, so the
// REPL can report an invalid file instead of silently ignoring it.
namespace vek::render::prefs {

// <home>/.vek/tui.toml; nothing without a home folder.
std::optional<std::filesystem::path> prefs_path();

// The file's text (bounded read); nothing when absent or unreadable.
std::optional<std::string> read_prefs_text();

// Why the file is not used, when it exists but cannot be read or is not
// valid TOML: "~/.vek/tui.toml is not valid TOML (line L, column C); using
// defaults". The file's content is never quoted. Nothing when the file is
// fine or absent.
std::optional<std::string> problem();

// [tui].key of the given type; nothing when absent or of another type.
std::optional<int64_t> get_int(std::string_view key);
std::optional<std::string> get_str(std::string_view key);
std::optional<bool> get_bool(std::string_view key);

using PrefValue = std::variant<std::string, int64_t, bool>;

// Stores `value` at [tui].key and writes the file atomically, keeping every
// other table and key (keys come out sorted within each table; comments are
// not kept). A file that exists but does not parse, or whose `tui` entry is
// not a table, is left untouched and the failure is returned (a text that
// names the file, never its content).
Result<void> set_key(std::string_view key, const PrefValue& value);

// The same on a given file path (tests, and the REPL through set_key).
Result<void> set_key_at(const std::filesystem::path& path, std::string_view key, const PrefValue& value);

// [tui.keybindings].name when it is a string, else `fallback`.
std::string load_keybinding(std::string_view name, std::string_view fallback);

// (dock name, key combination) for todo, question, permission and revert,
// from [tui.docks] when the entry is a string, else alt+1 .. alt+4.
std::vector<std::pair<std::string, std::string>> load_dock_keys();

// Derived values with their defaults.
bool auto_scroll();          // [tui].auto_scroll, true unless false
bool render_raw();           // [tui].render_mode == "raw"
bool layout_focus();         // [tui].layout_mode == "focus"
uint8_t docks_visible();     // [tui].docks_visible in 0..255, else 0
uint32_t ui_tick_ms();       // [tui].status_refresh_ms: absent or <= 0 -> 16, 1..8 -> 8

// The same derivations from a value already read (pure, for tests).
uint32_t tick_from(std::optional<int64_t> status_refresh_ms);
uint8_t docks_from(std::optional<int64_t> docks_visible);

// A parsed key combination: "ctrl+shift+r", "alt+1", "f5". Pieces split at
// "+", trimmed, compared in lower case; "ctrl"/"control", "alt"/"option",
// "shift" are modifiers; the key is one character or "f0".."f255".
struct KeyCombo {
  char32_t ch = 0;      // the character key (lower case), 0 for a function key
  int function = -1;    // the function key number, -1 for a character key
  uint8_t mods = 0;     // tui::KeyMod bits
  // The key press has this key and exactly these modifiers. A character
  // key given with shift also matches the upper-case character.
  bool matches(const tui::KeyEvent& key) const;
  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};
std::optional<KeyCombo> parse_keycombo(std::string_view text);

}  // namespace vek::render::prefs
