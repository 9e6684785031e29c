#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tui/input_event.hpp"
#include "tui/paste_body.hpp"
#include "tui/utf8_stream.hpp"

// The classic loop's escape-sequence parser: terminal input bytes, fed one
// at a time in pieces of any size, become `InputEvent`s.
//
// - Plain characters: one Key per character. A UTF-8 character comes out
//   whole however the reads cut it; invalid bytes become U+FFFD, each
//   exactly once. A control byte gives Key(byte, ctrl=true) (line feed and
//   carriage return are not "ctrl"); DEL gives Key("\x7f", ctrl=false).
// - Escape sequences: Key(raw sequence, ctrl=false, escaped=true) for CSI
//   ("\x1b[A"); SS3 ("\x1bOA") and Alt+key ("\x1bx", ESC and a whole UTF-8
//   character) come as raw keys with escaped=false. An ESC followed by
//   another ESC is Key("\x1b", ctrl=true) on its own.
// - Enter in the kitty keyboard protocol ("\x1b[13;<mods>u"): Shift+Enter
//   (alone or with Alt/Ctrl) gives Key("\n"); otherwise Key("\r") with ctrl
//   for Ctrl and escaped for Alt. Other CSI-u keys stay raw sequences.
// - Bracketed paste ("\x1b[200~" ... "\x1b[201~"): one Paste with the body
//   decoded whole (escape sequences inside kept as text); an empty paste
//   gives nothing.
// - OSC, DCS and APC strings are dropped.
// Bounds: a sequence longer than 4 KiB is dropped whole; a paste keeps its
// first 16 MiB (cut on a character boundary).
namespace vek::tui {

class InputParser {
 public:
  using Sink = std::function<void(InputEvent)>;
  static constexpr size_t kMaxSequence = 4096;
  static constexpr size_t kMaxPaste = PasteBody::kMax;

  explicit InputParser(Sink sink) : sink_(std::move(sink)) {}

  void byte(unsigned char b);
  void feed(std::string_view bytes) {
    for (char c : bytes) byte(static_cast<unsigned char>(c));
  }

  // Plain text state with nothing in progress (no sequence, paste or
  // partial character).
  bool idle() const { return state_ == State::Ground && !utf8_.pending(); }
  // In plain text state (a partial character may wait).
  bool ground() const { return state_ == State::Ground; }
  // Decodes a chunk of plain text through the same character assembler:
  // a character begun in the previous read is completed, invalid bytes
  // become U+FFFD, and a character cut at the chunk's end stays waiting.
  std::string decode_text(std::string_view bytes);

 private:
  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeChar,  // ESC then a multi-byte character
    Csi,
    Ss3,
    String,      // OSC, DCS, APC: dropped
    Skip,        // an oversized sequence: dropped up to its final byte
    Paste,
  };
  void emit(InputEvent e) { sink_(std::move(e)); }
  void emit_text_char(unsigned char b);
  void flush_seq_as_key();
  void ground(unsigned char b);
  void escape(unsigned char b);
  void csi(unsigned char b);
  void paste_byte(unsigned char b);
  bool kitty_enter();

  Sink sink_;
  State state_ = State::Ground;
  std::string seq_;
  Utf8Stream utf8_;
  PasteBody paste_;
};

}  // namespace vek::tui
