#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tui/input_event.hpp"

// Turns the bytes of a terminal in raw mode into input events, one byte at
// a time: characters (whole UTF-8 characters, however the reads cut them),
// escape sequences of cursor and editing keys, Enter in the extended
// keyboard protocol's form, and bracketed pastes. It never waits: a sequence
// cut between two reads is completed by the next one.
namespace vek::classic {

class KeyParser {
 public:
  using Emit = std::function<void(tui::InputEvent)>;
  explicit KeyParser(Emit emit) : emit_(std::move(emit)) {}

  void byte(unsigned char b);
  // Inside an escape sequence, a paste or a character not yet complete.
  bool in_sequence() const { return state_ != State::Ground || !utf8_.empty(); }

 private:
  enum class State : uint8_t { Ground, Escape, PasteEscape, Csi, PasteCsi, Osc, Dcs, Ss3, Paste };

  void text_byte(unsigned char b);
  void flush_seq();
  void csi(unsigned char b);
  void paste_byte(unsigned char b);
  void end_paste();

  Emit emit_;
  State state_ = State::Ground;
  std::string seq_;
  std::string paste_;
  std::string utf8_;
  size_t utf8_need_ = 0;
};

}  // namespace vek::classic
