/*
 * Reads raw terminal input on a thread of its own and turns it into events sent down a channel.
 * The thread polls the input, a stop pipe and a resize pipe, and passes what it reads to a
 * decoder. The decoder is a state machine fed byte by byte, so a sequence may be split between
 * reads; once a sequence is complete, the helper tables turn its numbers and final letter into a
 * key or mouse event. A lone ESC stays pending until another byte arrives or the poll times out.
 */
#include "tui/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "tui/terminal.hpp"

namespace vek::tui {
namespace {


// Builds the event in place (a temporary variant trips a false warning of
// g++ 12 about its string member).
template <class T>
void put(std::vector<Event>& out, T v) {
  out.emplace_back(std::in_place_type<T>, std::move(v));
}

KeyEvent ascii_key(unsigned char b) {
  switch (b) {
    case '\r': return KeyEvent::key(KeyCode::Enter);
    case '\t': return KeyEvent::key(KeyCode::Tab);
    case 0x7f: return KeyEvent::key(KeyCode::Backspace);
    case 0x08: return KeyEvent::key(KeyCode::Backspace, kControl);
    case 0x00: return KeyEvent::chr(U' ', kControl);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return KeyEvent::chr(char32_t(U'a' + b - 1), kControl);  // LF is Ctrl+J
  // 0x1c to 0x1f become Ctrl+4 to Ctrl+7. 0x1b does not get here, since ground takes it as the
  // start of a sequence.
  if (b >= 0x1c && b <= 0x1f) return KeyEvent::chr(char32_t(U'4' + b - 0x1c), kControl);
  return KeyEvent::chr(b);
}

// Splits "a;b;c" into fields (each may hold ":"-separated sub-fields).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    // Empty fields are kept, so "1;;3" gives "1", "" and "3", and an empty input gives one empty
    // field. Callers rely on this when they read field 0 unchecked. The views point into `s` and
    // must not outlive it.
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// A decimal field; `def` when empty or not a number.
unsigned num(std::string_view s, unsigned def) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be a number that fits: "5x" and a value too large for unsigned both give
  // `def`.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return def;
  return v;
}

// The xterm/kitty modifier value (1 + bit mask) as KeyMod flags.
uint8_t mods_of(unsigned value) {
  if (value < 1) return kModNone;
  // 6 gives mask 5, which is Shift and Control. The test above keeps a value of 0 from wrapping
  // round here.
  const unsigned m = value - 1;
  uint8_t out = kModNone;
  if (m & 1) out |= kShift;
  if (m & 2) out |= kAlt;
  if (m & 4) out |= kControl;
  if (m & 8) out |= kSuper;
  if (m & 32) out |= kAlt;  // meta
  return out;
}

// "mods[:event]" as modifiers and key kind.
void mods_and_kind(std::string_view field, uint8_t& mods, KeyKind& kind) {
  // "5:3" is the release of a key held with Control; an event number other than 2 or 3 counts as a
  // press.
  const auto sub = split(field, ':');
  mods = mods_of(num(sub[0], 1));
  kind = KeyKind::Press;
  if (sub.size() > 1) {
    const unsigned ev = num(sub[1], 1);
    if (ev == 2) kind = KeyKind::Repeat;
    if (ev == 3) kind = KeyKind::Release;
  }
}

// Keys of the "\x1b[<n>~" form.
std::optional<KeyEvent> tilde_key(unsigned n) {
  switch (n) {
    case 1: case 7: return KeyEvent::key(KeyCode::Home);
    case 2: return KeyEvent::key(KeyCode::Insert);
    case 3: return KeyEvent::key(KeyCode::Delete);
    case 4: case 8: return KeyEvent::key(KeyCode::End);
    case 5: return KeyEvent::key(KeyCode::PageUp);
    case 6: return KeyEvent::key(KeyCode::PageDown);
    default: break;
  }
  // A table, because the codes skip 16, 22, 27 and 30 and the F number cannot be had by
  // subtraction.
  static constexpr std::pair<unsigned, uint8_t> kF[] = {{11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},
                                                        {18, 7},  {19, 8},  {20, 9},  {21, 10}, {23, 11}, {24, 12},
                                                        {25, 13}, {26, 14}, {28, 15}, {29, 16}, {31, 17}, {32, 18},
                                                        {33, 19}, {34, 20}};
  for (auto [code, f] : kF)
    if (code == n) {
      KeyEvent k = KeyEvent::key(KeyCode::F);
      k.f = f;
      return k;
    }
  return std::nullopt;
}

// Final letters shared by the CSI and SS3 forms. P to S are F1 to F4, so 'R' gives 3.
std::optional<KeyEvent> letter_key(char final) {
  switch (final) {
    case 'A': return KeyEvent::key(KeyCode::Up);
    case 'B': return KeyEvent::key(KeyCode::Down);
    case 'C': return KeyEvent::key(KeyCode::Right);
    case 'D': return KeyEvent::key(KeyCode::Left);
    case 'H': return KeyEvent::key(KeyCode::Home);
    case 'F': return KeyEvent::key(KeyCode::End);
    case 'P': case 'Q': case 'R': case 'S': {
      KeyEvent k = KeyEvent::key(KeyCode::F);
      k.f = static_cast<uint8_t>(final - 'P' + 1);
      return k;
    }
    default: return std::nullopt;
  }
}

// Surrogates (0xD800 to 0xDFFF) are not characters and must not reach a Char event.
bool valid_scalar(unsigned cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// A key code of the kitty protocol (a Unicode code point, or one of its
// private-use numbers for keys without a character).
std::optional<KeyEvent> kitty_key(unsigned code) {
  switch (code) {
    case 9: return KeyEvent::key(KeyCode::Tab);
    case 13: return KeyEvent::key(KeyCode::Enter);
    case 27: return KeyEvent::key(KeyCode::Esc);
    case 8: case 127: return KeyEvent::key(KeyCode::Backspace);
    case 57414: return KeyEvent::key(KeyCode::Enter);  // keypad Enter
    case 57417: return KeyEvent::key(KeyCode::Left);
    case 57418: return KeyEvent::key(KeyCode::Right);
    case 57419: return KeyEvent::key(KeyCode::Up);
    case 57420: return KeyEvent::key(KeyCode::Down);
    case 57421: return KeyEvent::key(KeyCode::PageUp);
    case 57422: return KeyEvent::key(KeyCode::PageDown);
    case 57423: return KeyEvent::key(KeyCode::Home);
    case 57424: return KeyEvent::key(KeyCode::End);
    case 57425: return KeyEvent::key(KeyCode::Insert);
    case 57426: return KeyEvent::key(KeyCode::Delete);
    default: break;
  }
  // Keypad digits: 57404 gives '5'.
  if (code >= 57399 && code <= 57408) return KeyEvent::chr(char32_t(U'0' + code - 57399));
  static constexpr char kPad[] = {'.', '/', '*', '-', '+'};
  if (code >= 57409 && code <= 57413) return KeyEvent::chr(char32_t(kPad[code - 57409]));
  if (code == 57415) return KeyEvent::chr(U'=');
  if (code >= 57376 && code <= 57387) {  // F13..F24
    KeyEvent k = KeyEvent::key(KeyCode::F);
    k.f = static_cast<uint8_t>(13 + code - 57376);
    return k;
  }
  // This must stay below the private-use numbers handled above, or they would be lost too. The
  // rest give no key, so that no stray character is typed.
  if (code >= 0xE000 && code <= 0xF8FF) return std::nullopt;  // modifier keys, media keys, ...
  if (code < 0x20 || code == 0x7f || !valid_scalar(code)) return std::nullopt;
  return KeyEvent::chr(char32_t(code));
}

// `cb` packs the low two bits for the button, 4, 8 and 16 for modifiers, 32 for motion and 64 for
// the wheel. So 20 is the left button with Shift and Control, 65 is a scroll down and 35 is a move
// with no button held.
std::optional<MouseEvent> mouse_event(unsigned cb, unsigned x, unsigned y, bool release) {
  if (cb & 128) return std::nullopt;  // buttons 8 and up
  MouseEvent m;
  // Terminals count cells from 1 and events from 0. A 0 stays 0 instead of wrapping, and large
  // values are clamped to 16 bits.
  m.column = static_cast<uint16_t>(x > 0 ? std::min(x - 1, 0xFFFFu) : 0);
  m.row = static_cast<uint16_t>(y > 0 ? std::min(y - 1, 0xFFFFu) : 0);
  if (cb & 4) m.mods |= kShift;
  if (cb & 8) m.mods |= kAlt;
  if (cb & 16) m.mods |= kControl;
  const unsigned low = cb & 3;
  if (cb & 64) {
    static constexpr MouseKind kWheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                           MouseKind::ScrollRight};
    m.kind = kWheel[low];
    return m;
  }
  static constexpr MouseButton kButton[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::None};
  m.button = kButton[low];
  if (cb & 32) m.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
  else m.kind = (release || low == 3) ? MouseKind::Up : MouseKind::Down;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// EventDecoder

void EventDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
  for (char c : bytes) byte(static_cast<unsigned char>(c), out);
}

// A lone ESC and the start of a sequence look the same until time passes, so the reader calls this
// when the poll times out. A sequence already past its second byte is left alone.
void EventDecoder::flush_escape(std::vector<Event>& out) {
  if (state_ != State::Escape) return;
  state_ = State::Ground;
  put(out, KeyEvent::key(KeyCode::Esc));
}

// `alt_` is set by escape and used up by one character. It survives the bytes of a multi-byte
// character, so ESC before "é" gives Alt+é.
void EventDecoder::emit_char(char32_t cp, std::vector<Event>& out) {
  const uint8_t mods = alt_ ? kAlt : kModNone;
  alt_ = false;
  put(out, KeyEvent::chr(cp, mods));
}

void EventDecoder::byte(unsigned char b, std::vector<Event>& out) {
  switch (state_) {
    case State::Ground: ground(b, out); return;
    case State::Escape: escape(b, out); return;
    case State::Csi:
      // Bytes past the limit are not stored, but the state stays Csi up to the final byte, so the
      // tail of an overlong sequence is not typed as text.
      if (seq_.size() < kMaxSequence) seq_.push_back(static_cast<char>(b));
      else overflow_ = true;
      if (b >= 0x40 && b <= 0x7e) {
        // X10 mouse: "\x1b[M" and three raw bytes.
        if (b == 'M' && seq_.size() == 1) {
          state_ = State::X10Mouse;
          return;
        }
        // Set before csi_done, which may move the state on to Paste.
        state_ = State::Ground;
        if (!overflow_) csi_done(out);
        overflow_ = false;
      } else if (b < 0x20 && b != 0x1b) {
        // A control byte inside a sequence: the terminal aborted it.
        state_ = State::Ground;
        overflow_ = false;
      } else if (b == 0x1b) {
        state_ = State::Escape;
        overflow_ = false;
      }
      return;
    case State::X10Mouse:
      seq_.push_back(static_cast<char>(b));
      // `seq_` still holds the 'M', so 4 means that all three raw bytes are here.
      if (seq_.size() == 4) {
        state_ = State::Ground;
        const unsigned cb = static_cast<unsigned char>(seq_[1]), cx = static_cast<unsigned char>(seq_[2]),
                       cy = static_cast<unsigned char>(seq_[3]);
        // Each value is sent with 32 added. Bytes 32, 33, 33 are a left press at column 0, row 0;
        // anything lower would wrap in the subtraction.
        if (cb >= 32 && cx >= 32 && cy >= 32)
          if (auto m = mouse_event(cb - 32, cx - 32, cy - 32, false)) put(out, *m);
      }
      return;
    case State::Ss3:
      seq_.push_back(static_cast<char>(b));
      if (b >= 0x40 && b <= 0x7e) {
        state_ = State::Ground;
        ss3_done(out);
      } else if (seq_.size() > 8 || b < 0x20) {
        state_ = b == 0x1b ? State::Escape : State::Ground;
      }
      return;
    case State::String:
      if (b == 0x07) state_ = State::Ground;
      else if (b == 0x1b) state_ = State::StringEscape;
      return;  // string contents are never kept
    case State::StringEscape:
      if (b == '\\') {
        state_ = State::Ground;
        return;
      }
      state_ = State::Escape;  // the string ended without its terminator
      escape(b, out);
      return;
    case State::Paste: paste_byte(b, out); return;
  }
}

void EventDecoder::ground(unsigned char b, std::vector<Event>& out) {
  if (b >= 0x80 || utf8_.pending()) {
    if (b < 0x80) {
      // An ASCII byte cannot continue a character, so the unfinished one is flushed first and
      // anything it yields comes before this key.
      utf8_.flush([&](char32_t cp, std::string_view) { emit_char(cp, out); });
    } else {
      utf8_.push(b, [&](char32_t cp, std::string_view) { emit_char(cp, out); });
      return;
    }
  }
  if (b == 0x1b) {
    state_ = State::Escape;
    return;
  }
  KeyEvent k = ascii_key(b);
  if (alt_) k.mods |= kAlt;
  alt_ = false;
  put(out, k);
}

void EventDecoder::escape(unsigned char b, std::vector<Event>& out) {
  // Every new sequence passes through here, so leftovers of an aborted one are cleared at this
  // point.
  seq_.clear();
  overflow_ = false;
  switch (b) {
    case '[': state_ = State::Csi; return;
    case 'O': state_ = State::Ss3; return;
    case ']': case 'P': case '_': case 'X': case '^': state_ = State::String; return;
    case 0x1b:
      put(out, KeyEvent::key(KeyCode::Esc));  // the first one was a key of its own
      return;
    default: break;
  }
  state_ = State::Ground;
  // ESC before any other byte means Alt: ESC x is Alt+x, and ESC 0x01 is Ctrl+Alt+A.
  alt_ = true;
  ground(b, out);
}

void EventDecoder::paste_byte(unsigned char b, std::vector<Event>& out) {
  if (!paste_.byte(b)) return;
  state_ = State::Ground;
  std::string body = paste_.take();
  // An empty paste makes no event.
  if (!body.empty()) put(out, PasteEvent{std::move(body)});
}

void EventDecoder::ss3_done(std::vector<Event>& out) {
  const char final = seq_.back();
  // Digits may stand before the final letter: "\x1bO5P" is Ctrl+F1.
  const uint8_t mods = seq_.size() > 1 ? mods_of(num(std::string_view(seq_).substr(0, seq_.size() - 1), 1)) : 0;
  // 'M' is the keypad's Enter in this form only, so letter_key does not know it.
  std::optional<KeyEvent> k = final == 'M' ? KeyEvent::key(KeyCode::Enter) : letter_key(final);
  if (!k) return;
  k->mods = mods;
  put(out, *k);
}

// Reads a complete sequence from `seq_`, the final byte last. The mouse and report forms are
// sorted out by their first character before the rest is read as "key;mods:event", so "1;5A" is
// Ctrl+Up. What is not recognised is dropped without an event.
void EventDecoder::csi_done(std::vector<Event>& out) {
  const char final = seq_.back();
  const std::string_view params = std::string_view(seq_).substr(0, seq_.size() - 1);
  if (!params.empty() && params[0] == '<') {  // SGR mouse
    if (final != 'M' && final != 'm') return;
    const auto f = split(params.substr(1), ';');
    if (f.size() != 3) return;
    // 9999 marks a button field that is missing or not a number, so that it is not taken for
    // button 0, the left one. "<0;10;5M" is a left press at column 9, row 4.
    const unsigned cb = num(f[0], 9999), x = num(f[1], 0), y = num(f[2], 0);
    if (cb == 9999) return;
    if (auto m = mouse_event(cb, x, y, final == 'm')) put(out, *m);
    return;
  }
  // Private parameters are reports (device attributes, keyboard flags),
  // not keys.
  if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=')) return;
  const auto f = split(params, ';');
  if (params.empty()) {
    if (final == 'I') return put(out, FocusEvent{true});
    if (final == 'O') return put(out, FocusEvent{false});
    if (final == 'Z') return put(out, KeyEvent::key(KeyCode::BackTab, kShift));
  }
  uint8_t mods = kModNone;
  KeyKind kind = KeyKind::Press;
  if (f.size() > 1) mods_and_kind(f[1], mods, kind);
  std::optional<KeyEvent> k;
  switch (final) {
    case '~': {
      const unsigned n = num(split(f[0], ':')[0], 0);
      if (n == 200) {
        // From the next byte on, input goes to `paste_`, which also consumes the end marker, so
        // 201 is not looked for here.
        state_ = State::Paste;
        paste_.start();
        return;
      }
      if (n == 27 && f.size() >= 3) {  // modifyOtherKeys: 27;mods;code
        k = kitty_key(num(f[2], 0));
        // The code is already the shifted letter, so Shift is taken off: "27;2;65~" is a plain
        // 'A'.
        if (k && k->code == KeyCode::Char && (mods & kShift) && k->ch < 0x80 && std::isupper(int(k->ch)))
          mods &= static_cast<uint8_t>(~kShift);
        break;
      }
      k = tilde_key(n);
      break;
    }
    case 'u': {
      const auto sub = split(f[0], ':');
      const unsigned code = num(sub[0], 0);
      k = kitty_key(code);
      if (k && k->code == KeyCode::Char && (mods & kShift)) {
        // The shifted key when the terminal reports it, else the plain
        // letter in upper case.
        const unsigned shifted = sub.size() > 1 ? num(sub[1], 0) : 0;
        // Both "97:65;2u" and "97;2u" give 'A'; Shift stays set in either case.
        if (shifted != 0 && valid_scalar(shifted)) k->ch = char32_t(shifted);
        else if (k->ch >= U'a' && k->ch <= U'z') k->ch = k->ch - U'a' + U'A';
      }
      // Makes Shift+Tab the same event as the one sent for "\x1b[Z".
      if (k && k->code == KeyCode::Tab && (mods & kShift)) k->code = KeyCode::BackTab;
      break;
    }
    case 'M':  // urxvt mouse: cb;x;y
      if (f.size() == 3) {
        const unsigned cb = num(f[0], 0);
        // Only the button has 32 added in this form; the coordinates are plain numbers.
        if (cb >= 32)
          if (auto m = mouse_event(cb - 32, num(f[1], 0), num(f[2], 0), false)) put(out, *m);
      }
      return;
    case 'R':
      // Also a cursor position report ("row;col"); F3 only as "1;mods".
      if (f.size() != 2 || f[0] != "1") return;
      k = letter_key(final);
      break;
    default:
      if (f.size() > 2) return;
      k = letter_key(final);
      break;
  }
  if (!k) return;
  k->mods |= mods;
  k->kind = kind;
  put(out, *k);
}

// ---------------------------------------------------------------------------
// EventReader

namespace {

// SIGWINCH reaches the reader through a pipe; the handler only writes a byte.
std::atomic<int> g_winch_fd{-1};
std::once_flag g_winch_once;

void on_winch(int) {
  // The handler may interrupt code that is about to read errno, so the value is put back.
  const int saved = errno;
  const int fd = g_winch_fd.load();
  if (fd >= 0) {
    const char c = 'w';
    // The pipe does not block. If it is full this byte is lost, but those already in it wake the
    // reader just the same.
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

// The thread works on this object through a raw pointer, so it must be joined before the object
// goes.
struct EventReader::Impl {
  util::Channel<Event>::Sender tx;
  Options opt;
  int wake[2] = {-1, -1};
  int winch[2] = {-1, -1};
  std::thread thread;

  void run();
};

EventReader::EventReader(util::Channel<Event>::Sender tx, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tx = std::move(tx);
  impl_->opt = options;
  if (impl_->opt.size_fd < 0) impl_->opt.size_fd = options.in_fd;
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  if (options.watch_resize && ::pipe2(impl_->winch, O_CLOEXEC | O_NONBLOCK) == 0) {
    // Stored before the handler is installed, so the first signal already finds the pipe. With
    // several readers the latest one gets the signals.
    g_winch_fd.store(impl_->winch[1]);
    std::call_once(g_winch_once, [] {
      struct sigaction sa {};
      sa.sa_handler = on_winch;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGWINCH, &sa, nullptr);
    });
  }
  // Started last, because run reads the options and pipes without a lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

EventReader::~EventReader() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->winch[1] >= 0) {
    int expected = impl_->winch[1];
    // Cleared before the pipe is closed, so the handler cannot write to a reused descriptor
    // number. The exchange leaves the value alone if a newer reader has put its own there.
    g_winch_fd.compare_exchange_strong(expected, -1);
  }
  for (int fd : {impl_->wake[0], impl_->wake[1], impl_->winch[0], impl_->winch[1]})
    if (fd >= 0) ::close(fd);
}

// Only asks the thread to end; the destructor waits for it. The byte is not read back, so the pipe
// stays readable and the request cannot be missed.
void EventReader::stop() {
  if (impl_->wake[1] >= 0) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &c, 1);
  }
}

void EventReader::Impl::run() {
  EventDecoder dec;
  std::vector<Event> events;
  char buf[4096];
  auto deliver = [&] {
    for (Event& e : events)
      if (!tx.send(std::move(e))) return false;
    events.clear();
    return true;
  };
  for (;;) {
    pollfd fds[3] = {{opt.in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}, {winch[0], POLLIN, 0}};
    // A pending ESC shortens the wait to the escape timeout. Otherwise 250 ms bounds how long a
    // closed channel goes unnoticed. poll ignores entries whose descriptor is -1.
    const int timeout = dec.escape_pending() ? static_cast<int>(opt.escape_timeout.count()) : 250;
    const int r = ::poll(fds, 3, timeout);
    if (r < 0) {
      // A resize signal interrupts poll even with SA_RESTART; its byte is then found on the next
      // round.
      if (errno == EINTR) continue;
      break;
    }
    if (!tx.is_open()) break;
    if (r == 0) {
      dec.flush_escape(events);
      if (!deliver()) break;
      continue;
    }
    // A stop comes before input that is waiting, which is left unread.
    if (fds[1].revents) break;
    if (fds[2].revents & POLLIN) {
      char sink[64];
      // Empties the pipe, so a burst of signals gives one event with the latest size.
      while (::read(winch[0], sink, sizeof sink) > 0) {
      }
      if (auto s = terminal_size(opt.size_fd)) put(events, ResizeEvent{s->columns, s->rows});
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(opt.in_fd, buf, sizeof buf);
      // Nothing to read yet. A resize event added above stays in `events` and goes out on a later
      // round.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        deliver();
        break;
      }
      dec.feed(std::string_view(buf, size_t(n)), events);
    }
    if (!deliver()) break;
  }
  // A lone ESC just before the end is still a key.
  dec.flush_escape(events);
  deliver();
  // Closed last, after the remaining events, so the receiver gets them before the end.
  tx.close();
}

}  // namespace vek::tui
