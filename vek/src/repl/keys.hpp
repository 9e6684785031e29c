#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "repl/state.hpp"
#include "tui/event.hpp"

// The key bindings of the full-screen REPL: a fixed table of independent
// records, each deciding from the key and the state whether it applies. The
// loop routes every key press or repeat through them; a binding changes the
// state at once and may leave one deferred action in `AppState::pending`.
namespace vek::repl::keys {

struct KeyBinding {
  const char* name;
  // True when the binding applies; changes nothing.
  bool (*predicate)(const tui::KeyEvent& key, const AppState& state);
  // False when the key is consumed; true passes it on (having changed nothing).
  bool (*action)(const tui::KeyEvent& key, AppState& state);
  int32_t priority;
};

// The registry in routing order (priority, then table order).
const std::vector<KeyBinding>& registry();

// Offers the key to the bindings; true when none consumed it.
bool route(const tui::KeyEvent& key, AppState& state);

namespace keycombo {
struct Combo {
  tui::KeyCode code = tui::KeyCode::Null;
  char32_t ch = 0;
  uint8_t f = 0;
  uint8_t mods = 0;  // shift, control and alt only
  friend bool operator==(const Combo&, const Combo&) = default;
};
// "ctrl+r", "Alt + 1", "f12" ...; nothing for text that names no key.
std::optional<Combo> parse(std::string_view text);
bool matches(const Combo& combo, const tui::KeyEvent& key);
}  // namespace keycombo

// The window in which a second Ctrl+C leaves the REPL.
inline constexpr auto kDoubleCtrlC = std::chrono::milliseconds(800);

// How long after the permission dialog is first drawn no key answers it,
// and how close after the key before it a key counts as typing.
inline constexpr auto kDialogGrace = std::chrono::milliseconds(400);
inline constexpr auto kTypingGap = std::chrono::milliseconds(400);

// Whether the key being routed may answer a permission question: a
// deliberate press, alone in its read, at least the grace period after the
// dialog was drawn, not within the typing gap of the key before it, and not
// part of a paste.
bool deliberate_answer(const AppState& state);

// A deliberate answer key is held until the typing gap has passed with no
// other key after it (a key within the gap makes it typing); the loop calls
// this on every tick to act on a held key whose gap has passed.
void settle_dialog(AppState& state, Clock::time_point now);

// Where the events of one read from the terminal came from: when, and
// whether they hold a single key press (releases do not count).
KeyOrigin origin_of_read(const std::vector<tui::Event>& events, Clock::time_point at);

}  // namespace vek::repl::keys
