#pragma once

#include <cstdint>
#include <string>
#include <variant>

// Terminal events of the full-screen loop: keys with their modifiers, mouse
// buttons and wheel, bracketed pastes, resizes and focus changes, decoded
// from the terminal's input by the terminal reader.
namespace vek::tui {

enum class KeyCode : uint8_t {
  Char,  // `KeyEvent::ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Delete,
  Insert,
  F,  // `KeyEvent::f` holds the number, 1..24
  Null,
};

enum KeyMod : uint8_t {
  kModNone = 0,
  kShift = 1 << 0,
  kAlt = 1 << 1,
  kControl = 1 << 2,
  kSuper = 1 << 3,
};

enum class KeyKind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;
  uint8_t f = 0;
  uint8_t mods = kModNone;
  KeyKind kind = KeyKind::Press;

  static KeyEvent chr(char32_t c, uint8_t m = kModNone) { return {KeyCode::Char, c, 0, m, KeyKind::Press}; }
  static KeyEvent key(KeyCode k, uint8_t m = kModNone) { return {k, 0, 0, m, KeyKind::Press}; }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : uint8_t { None, Left, Middle, Right };

struct MouseEvent {
  MouseKind kind = MouseKind::Moved;
  MouseButton button = MouseButton::None;
  uint16_t column = 0, row = 0;  // zero-based
  uint8_t mods = kModNone;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct PasteEvent {
  std::string text;  // valid UTF-8 (invalid bytes replaced)
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct ResizeEvent {
  uint16_t columns = 0, rows = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

struct FocusEvent {
  bool gained = false;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent, FocusEvent>;

}  // namespace vek::tui
