#pragma once

#include <cstdint>
#include <string>

// Input events of the classic line loop, made by its standard-input reader
// thread and escape-sequence parser.
namespace vek::tui {

struct InputEvent {
  enum class Kind : uint8_t { Key, Paste, Eof };
  Kind kind = Kind::Key;
  std::string text;      // Key: the character(s) or raw sequence; Paste: the body (valid UTF-8)
  bool ctrl = false;     // a control character, or Enter with a Ctrl-like modifier
  bool escaped = false;  // came as an escape sequence ("\x1b[" ...), or Enter with Alt

  static InputEvent key(std::string t, bool c = false, bool e = false) { return {Kind::Key, std::move(t), c, e}; }
  static InputEvent paste(std::string t) { return {Kind::Paste, std::move(t), false, false}; }
  static InputEvent eof() { return {Kind::Eof, {}, false, false}; }
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace vek::tui
