#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/event.hpp"
#include "tui/paste_body.hpp"
#include "tui/utf8_stream.hpp"
#include "util/channel.hpp"

// The full-screen interface's input: the terminal's bytes turned into
// `tui::Event`s.
//
// `EventDecoder` is the pure part (bytes in, events out), fed in pieces of
// any size: a sequence or a UTF-8 character split between two reads is
// completed by the next. It knows keys in the legacy CSI/SS3 forms with
// xterm modifiers (`\x1b[1;5A`), the kitty keyboard protocol's CSI-u forms
// (`\x1b[97;5u`, press/repeat/release), xterm's modifyOtherKeys
// (`\x1b[27;5;13~`), SGR mouse reports (mode 1006; urxvt and X10 too),
// bracketed paste, focus in/out; other sequences and strings (OSC, DCS,
// APC, device reports) are dropped. Byte mapping in the ground state:
// CR is Enter, LF is Ctrl+J, TAB is Tab, DEL is Backspace, BS is
// Ctrl+Backspace, other C0 bytes are Ctrl+letter; ESC followed by a key is
// that key with Alt.
//
// A lone ESC cannot be told from the start of a sequence until more bytes
// come; `escape_pending()` says one waits, and the caller that sees no more
// input for a short while calls `flush_escape` to make it the Esc key.
//
// `EventReader` runs the decoder on a thread over a file descriptor and
// sends the events into a channel; it also turns SIGWINCH into a
// ResizeEvent carrying the new size.
//
//   auto [tx, rx] = util::Channel<tui::Event>::make();
//   tui::EventReader reader(std::move(tx), {});   // standard input
//   while (auto ev = rx.recv()) { ... }
namespace vek::tui {

class EventDecoder {
 public:
  static constexpr size_t kMaxSequence = 4096;     // longer sequences are dropped
  static constexpr size_t kMaxPaste = PasteBody::kMax;  // a longer paste is cut

  // Decodes `bytes`, appending every event they complete to `out`.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // A lone ESC waits to be told from a sequence.
  bool escape_pending() const { return state_ == State::Escape; }
  // The waiting ESC is the Esc key.
  void flush_escape(std::vector<Event>& out);
  // Inside a bracketed paste.
  bool in_paste() const { return state_ == State::Paste; }

 private:
  enum class State : uint8_t { Ground, Escape, Csi, Ss3, String, StringEscape, Paste, X10Mouse };
  void byte(unsigned char b, std::vector<Event>& out);
  void ground(unsigned char b, std::vector<Event>& out);
  void escape(unsigned char b, std::vector<Event>& out);
  void paste_byte(unsigned char b, std::vector<Event>& out);
  void csi_done(std::vector<Event>& out);
  void ss3_done(std::vector<Event>& out);
  void emit_char(char32_t cp, std::vector<Event>& out);

  State state_ = State::Ground;
  std::string seq_;      // the bytes after "\x1b[" or "\x1bO", final byte included
  bool overflow_ = false;
  bool alt_ = false;     // the character being assembled came after ESC
  Utf8Stream utf8_;
  PasteBody paste_;
};

class EventReader {
 public:
  struct Options {
    int in_fd = 0;
    // The terminal whose size a resize reports (-1: `in_fd`).
    int size_fd = -1;
    // How long a lone ESC waits for the rest of a sequence.
    std::chrono::milliseconds escape_timeout{30};
    bool watch_resize = true;
  };

  // Starts the thread. It ends at end of input, on a read error, when every
  // receiver is gone, or on `stop`; the channel is closed then.
  EventReader(util::Channel<Event>::Sender tx, Options options);
  ~EventReader();  // stops and joins
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::tui
