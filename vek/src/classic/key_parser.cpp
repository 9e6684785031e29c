/*
 * Runs a state machine over single bytes: byte() picks the branch by state, and unfinished
 * characters, sequences and pastes wait in buffers of their own. Finished sequences go out through
 * flush_seq, which returns to Ground, while OSC and DCS strings are swallowed without an event.
 * Inside a paste an escape is held back until it proves to be the end marker or turns out to be
 * pasted text.
 */
#include "classic/key_parser.hpp"

#include <charconv>
#include <optional>

#include "util/utf8.hpp"

namespace vek::classic {

namespace {

using tui::InputEvent;

// Sequences and pastes are bounded: what grows past these is cut.
constexpr size_t kMaxSeq = 64;
constexpr size_t kMaxPaste = 16u << 20;

// Digits and ";" lie below this range, so parameters keep a sequence open.
bool final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

// "+digits" or "digits" fitting 32 bits.
std::optional<uint32_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Enter in the keyboard protocol's form: "\x1b[13;<mods>u".
std::optional<InputEvent> kitty_enter(std::string_view seq) {
  // Drops the two opening bytes and the final "u": "\x1b[13;2u" leaves "13;2".
  std::string_view params = seq.substr(2, seq.size() - 3);
  std::string_view code = params.substr(0, params.find(';'));
  auto key = number(code);
  if (!key || *key != 13) return std::nullopt;
  uint32_t mods = 1;
  if (size_t semi = params.find(';'); semi != std::string_view::npos) {
    std::string_view m = params.substr(semi + 1);
    m = m.substr(0, m.find(';'));
    if (auto v = number(m)) mods = *v;
  }
  // The value is 1 plus the bits shift 1, alt 2 and ctrl 4, so even values up to 8 include shift
  // and give a newline. 3 is alt, 5 ctrl and 7 both.
  if (mods == 2 || mods == 4 || mods == 6 || mods == 8) return InputEvent::key("\n");
  return InputEvent::key("\r", mods > 4, mods == 3 || mods == 7);
}

}  // namespace

void KeyParser::text_byte(unsigned char b) {
  if (!utf8_.empty()) {
    if ((b & 0xC0) == 0x80) {
      utf8_ += static_cast<char>(b);
      if (utf8_.size() == utf8_need_) {
        emit_(InputEvent::key(util::utf8::lossy(utf8_)));
        utf8_.clear();
      }
      return;
    }
    // A character cut short: its bytes are replaced, the new byte goes on.
    emit_(InputEvent::key(util::utf8::lossy(utf8_)));
    utf8_.clear();
  }
  // Other bytes from 0x80 up cannot start a UTF-8 character and are replaced one by one below.
  if (b >= 0xC2 && b <= 0xF4) {
    utf8_need_ = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    utf8_ += static_cast<char>(b);
    return;
  }
  if (b >= 0x80) {
    emit_(InputEvent::key("\uFFFD"));
    return;
  }
  // Control characters carry the ctrl flag, except the two line ends, which stand for Enter.
  emit_(InputEvent::key(std::string(1, static_cast<char>(b)), b < 0x20 && b != '\n' && b != '\r'));
}

void KeyParser::flush_seq() {
  // Only the "[" form is flagged: "\x1b[A" is, "\x1bOA" is not.
  bool escaped = seq_.size() >= 2 && seq_[1] == '[';
  emit_(InputEvent::key(util::utf8::lossy(seq_), false, escaped));
  seq_.clear();
  state_ = State::Ground;
}

void KeyParser::end_paste() {
  state_ = State::Ground;
  seq_.clear();
  std::string body = util::utf8::lossy(paste_);
  paste_.clear();
  if (!body.empty()) emit_(InputEvent::paste(std::move(body)));
}

void KeyParser::paste_byte(unsigned char b) {
  // Past the limit bytes are dropped, but the end marker is still looked for, so an oversized
  // paste ends normally.
  if (paste_.size() < kMaxPaste) paste_ += static_cast<char>(b);
}

void KeyParser::csi(unsigned char b) {
  seq_ += static_cast<char>(b);
  // Both paste markers must be tested before the final byte check, as "~" would otherwise send
  // them out as keys.
  if (seq_ == "\x1b[200~") {
    state_ = State::Paste;
    seq_.clear();
    paste_.clear();
    return;
  }
  if (seq_ == "\x1b[201~") {
    end_paste();
    return;
  }
  // The length test leaves out "\x1b[u", which has no parameters to read.
  if (b == 'u' && seq_.size() > 3) {
    if (auto key = kitty_enter(seq_)) {
      seq_.clear();
      state_ = State::Ground;
      emit_(std::move(*key));
    } else {
      flush_seq();
    }
    return;
  }
  if (final_byte(b) || seq_.size() >= kMaxSeq) flush_seq();
}

void KeyParser::byte(unsigned char b) {
  switch (state_) {
    case State::Ground:
      if (b == 0x1B) {
        // An unfinished character goes out first, so events keep the order of the input.
        if (!utf8_.empty()) {
          emit_(InputEvent::key(util::utf8::lossy(utf8_)));
          utf8_.clear();
        }
        seq_.assign(1, '\x1b');
        state_ = State::Escape;
      } else {
        text_byte(b);
      }
      return;
    case State::Escape:
      if (b == 0x1B) {
        // The first escape becomes a key of its own; the second stays in seq_ as the start of the
        // next sequence.
        emit_(InputEvent::key("\x1b", true));
        return;
      }
      seq_ += static_cast<char>(b);
      if (b == 'O') state_ = State::Ss3;
      else if (b == 'P' || b == '_') state_ = State::Dcs;
      else if (b == '[') state_ = State::Csi;
      else if (b == ']') state_ = State::Osc;
      else flush_seq();
      return;
    case State::Csi:
      csi(b);
      return;
    case State::Ss3:
      seq_ += static_cast<char>(b);
      if (final_byte(b) || seq_.size() >= kMaxSeq) flush_seq();
      return;
    case State::Osc:
    case State::Dcs: {
      bool st = b == 0x5C && !seq_.empty() && seq_.back() == '\x1b';
      // Once the buffer is full only its last byte is replaced, so an escape just before the
      // closing backslash is still seen.
      if (seq_.size() < kMaxSeq) seq_ += static_cast<char>(b);
      else seq_.back() = static_cast<char>(b);
      if (b == 0x07 || st) {
        seq_.clear();
        state_ = State::Ground;
      }
      return;
    }
    case State::Paste:
      if (b == 0x1B) {
        seq_.assign(1, '\x1b');
        state_ = State::PasteEscape;
      } else {
        paste_byte(b);
      }
      return;
    case State::PasteEscape:
      if (b == '[') {
        seq_ += '[';
        state_ = State::PasteCsi;
      } else {
        paste_byte(0x1B);
        paste_byte(b);
        seq_.clear();
        state_ = State::Paste;
      }
      return;
    case State::PasteCsi:
      seq_ += static_cast<char>(b);
      if (seq_.size() >= 6 && seq_.starts_with("\x1b[201") && b == '~') {
        end_paste();
      } else if (final_byte(b) || seq_.size() >= kMaxSeq) {
        // Not the end marker: the held bytes go back into the paste unchanged, so pasted colour
        // codes survive.
        for (char c : seq_) paste_byte(static_cast<unsigned char>(c));
        seq_.clear();
        state_ = State::Paste;
      }
      return;
  }
}

}  // namespace vek::classic
