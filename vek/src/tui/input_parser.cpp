/*
 * Turns terminal bytes into `InputEvent`s with a state machine that takes one byte per step.
 * `byte` hands each byte to the branch of the current state; the raw sequence grows in `seq_`,
 * characters are assembled in `utf8_` and paste text in `paste_`, and finished events leave
 * through `emit`. Progress lives in these members, so input may be cut anywhere between calls.
 * Branches set the next state themselves, and `seq_` must be emptied or restarted before another
 * sequence begins.
 */
#include "tui/input_parser.hpp"

#include <optional>
#include <vector>

#include "util/utf8.hpp"

namespace vek::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

// A decimal number of at most 32 bits with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checked after each digit, so `v` cannot overflow 64 bits: 99999999999 is refused at its
    // tenth digit, where 9999999999 exceeds 4294967295.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

void InputParser::emit_text_char(unsigned char b) {
  const bool ctrl = b < 0x20 && b != '\n' && b != '\r';
  emit(InputEvent::key(std::string(1, static_cast<char>(b)), ctrl, false));
}

void InputParser::flush_seq_as_key() {
  // Only CSI counts as escaped: "\x1b[A" does, "\x1bOA" and "\x1bx" do not.
  const bool escaped = seq_.size() >= 2 && seq_[0] == '\x1b' && seq_[1] == '[';
  emit(InputEvent::key(util::utf8::lossy(seq_), false, escaped));
  seq_.clear();
}

std::string InputParser::decode_text(std::string_view bytes) {
  std::string out;
  for (char c : bytes)
    utf8_.push(static_cast<unsigned char>(c), [&](char32_t, std::string_view ch) { out.append(ch); });
  return out;
}

void InputParser::byte(unsigned char b) {
  switch (state_) {
    case State::Ground: ground(b); return;
    case State::Escape: escape(b); return;
    case State::EscapeChar:
      utf8_.push(b, [&](char32_t, std::string_view ch) {
        seq_.append(ch);
        state_ = State::Ground;
        flush_seq_as_key();
      });
      // With no character finished and none still waiting, go back to plain text, or the next byte
      // would be taken as part of this Alt key.
      if (state_ == State::EscapeChar && !utf8_.pending()) state_ = State::Ground;
      return;
    case State::Csi: csi(b); return;
    case State::Ss3:
      seq_.push_back(static_cast<char>(b));
      if (is_final(b)) {
        state_ = State::Ground;
        flush_seq_as_key();
      } else if (seq_.size() > kMaxSequence) {
        seq_.clear();
        state_ = State::Skip;
      }
      return;
    case State::String:
      // Ends at BEL or at the string terminator ESC "\"; nothing is kept.
      if (b == 0x07 || (b == '\\' && !seq_.empty() && seq_.back() == '\x1b')) {
        seq_.clear();
        state_ = State::Ground;
        return;
      }
      // Lets ESC "\" be recognised even when its two bytes come in separate reads, without storage
      // growing with the string.
      seq_.assign(1, static_cast<char>(b));  // only the last byte matters
      return;
    case State::Skip:
      if (is_final(b)) state_ = State::Ground;
      return;
    case State::Paste: paste_byte(b); return;
  }
}

void InputParser::ground(unsigned char b) {
  if (b >= 0x80 || utf8_.pending()) {
    if (b < 0x80) {
      // An ASCII byte ends an unfinished character, whose replacement must go out before the
      // byte's own key: "\xe6" then "z" gives U+FFFD first.
      utf8_.flush([&](char32_t, std::string_view ch) { emit(InputEvent::key(std::string(ch))); });
    } else {
      utf8_.push(b, [&](char32_t, std::string_view ch) { emit(InputEvent::key(std::string(ch))); });
      return;
    }
  }
  if (b == 0x1b) {
    seq_.assign(1, '\x1b');
    state_ = State::Escape;
    return;
  }
  emit_text_char(b);
}

void InputParser::escape(unsigned char b) {
  switch (b) {
    case 0x1b:
      // The earlier escape was a key of its own.
      emit_text_char(0x1b);
      seq_.assign(1, '\x1b');
      return;
    case 'O': seq_.push_back('O'); state_ = State::Ss3; return;
    case 'P': case '_': case ']': seq_.clear(); state_ = State::String; return;
    case '[': seq_.push_back('['); state_ = State::Csi; return;
    default: break;
  }
  if (b >= 0x80) {
    // Alt with a character: the whole character joins the escape.
    state_ = State::EscapeChar;
    // The state is set first so that this call lands in the EscapeChar branch.
    byte(b);
    return;
  }
  seq_.push_back(static_cast<char>(b));
  state_ = State::Ground;
  flush_seq_as_key();
}

void InputParser::csi(unsigned char b) {
  seq_.push_back(static_cast<char>(b));
  // Tested before `is_final`, because the closing "~" is itself a final byte and the marker would
  // go out as a key.
  if (seq_ == kPasteStart) {
    state_ = State::Paste;
    seq_.clear();
    paste_.start();
    return;
  }
  if (seq_ == kPasteEnd) {  // an end marker without a start: nothing to paste
    state_ = State::Ground;
    seq_.clear();
    return;
  }
  // "\x1b[u" has three bytes and no parameters, so it stays a raw key; "\x1b[13u" has five and
  // leaves "13" to parse.
  if (b == 'u' && seq_.size() > 3) {
    state_ = State::Ground;
    if (kitty_enter()) seq_.clear();
    else flush_seq_as_key();
    return;
  }
  if (is_final(b)) {
    state_ = State::Ground;
    flush_seq_as_key();
    return;
  }
  if (seq_.size() > kMaxSequence) {
    seq_.clear();
    state_ = State::Skip;
  }
}

bool InputParser::kitty_enter() {
  const std::string params = util::utf8::lossy(std::string_view(seq_).substr(2, seq_.size() - 3));
  std::vector<std::string_view> fields;
  std::string_view rest = params;
  for (;;) {
    const size_t p = rest.find(';');
    fields.push_back(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  const auto code = parse_u32(fields[0]);
  if (!code || *code != 13) return false;
  const uint32_t mods = fields.size() > 1 ? parse_u32(fields[1]).value_or(1) : 1;
  // The protocol sends 1 plus a bit sum: Shift 1, Alt 2, Ctrl 4. So 2, 4, 6 and 8 include Shift, 3
  // and 7 hold Alt without it, and 5 and 7 hold Ctrl without it.
  if (mods == 2 || mods == 4 || mods == 6 || mods == 8) {
    emit(InputEvent::key("\n"));
  } else {
    emit(InputEvent::key("\r", mods > 4, mods == 3 || mods == 7));
  }
  return true;
}

void InputParser::paste_byte(unsigned char b) {
  if (!paste_.byte(b)) return;
  state_ = State::Ground;
  std::string body = paste_.take();
  if (!body.empty()) emit(InputEvent::paste(std::move(body)));
}

}  // namespace vek::tui
