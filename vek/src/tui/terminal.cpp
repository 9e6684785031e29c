#include "tui/terminal.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tui/restore.hpp"

namespace vek::tui {
namespace {

bool is_blank(const Cell& c) {
  return !c.skip && c.symbol == " " && c.fg == Color::reset() && c.bg == Color::reset() && c.mods == 0;
}

// More than one code point: a base with combining marks or a variation
// selector, whose width terminals do not all agree on.
bool composed(const std::string& s) {
  int starts = 0;
  for (unsigned char b : s)
    if ((b & 0xC0) != 0x80 && ++starts > 1) return true;
  return false;
}

// Whether terminals may draw this cell wider or narrower than the buffer
// counts it: a composed symbol (combining marks, emoji joined by ZWJ,
// variation selectors, flags), or a character from blocks whose widths
// changed between Unicode versions (emoji and pictographs, symbols, newer
// East Asian code points), which a terminal's own table may not know.
bool uncertain(const Cell& c) {
  if (c.symbol.empty()) return false;
  if (composed(c.symbol)) return true;
  size_t i = 0;
  const char32_t cp = next_char(c.symbol, i);
  if (cp >= 0x1F000) return true;
  // Technical symbols, miscellaneous symbols and dingbats, arrows and
  // shapes with emoji forms; box drawing and block elements are settled.
  if ((cp >= 0x2300 && cp < 0x2400) || (cp >= 0x2600 && cp < 0x27C0) || (cp >= 0x2B00 && cp < 0x2C00)) return true;
  const bool ideograph = (cp >= 0x3400 && cp < 0x4DC0) || (cp >= 0x4E00 && cp < 0xA000);
  const bool kana = cp >= 0x3041 && cp < 0x3100;
  return cp >= 0x2E80 && cp < 0xA500 && !ideograph && !kana;
}

// How many columns past its own a terminal may draw an uncertain cell: every
// code point drawn on its own and as wide as it could be.
uint16_t spill(const Cell& c, uint16_t own) {
  size_t points = 0;
  for (size_t i = 0; i < c.symbol.size();) {
    next_char(c.symbol, i);
    ++points;
  }
  const size_t widest = 2 * points;
  return widest > own ? static_cast<uint16_t>(std::min<size_t>(widest - own, 64)) : 0;
}

void append_num(std::string& out, unsigned n) { fmt::format_to(std::back_inserter(out), "{}", n); }

void append_color(std::string& p, const Color& c, bool fg) {
  if (!p.empty()) p += ';';
  switch (c.kind) {
    case Color::Kind::Reset:
      p += fg ? "39" : "49";
      break;
    case Color::Kind::Indexed:
      if (c.r < 8) append_num(p, (fg ? 30u : 40u) + c.r);
      else if (c.r < 16) append_num(p, (fg ? 90u : 100u) + c.r - 8);
      else fmt::format_to(std::back_inserter(p), "{};5;{}", fg ? 38 : 48, c.r);
      break;
    case Color::Kind::Rgb:
      fmt::format_to(std::back_inserter(p), "{};2;{};{};{}", fg ? 38 : 48, c.r, c.g, c.b);
      break;
  }
}

// Horizontal move on the current row from column `from` to `to`.
void horizontal(std::string& s, uint16_t from, uint16_t to) {
  if (to == from) return;
  if (to > from) {
    const unsigned n = to - from;
    if (n == 1) s += "\x1b[C";
    else fmt::format_to(std::back_inserter(s), "\x1b[{}C", n);
    return;
  }
  const unsigned n = from - to;
  std::string back = n == 1 ? std::string("\x1b[D") : fmt::format("\x1b[{}D", n);
  std::string cr = "\r";
  horizontal(cr, 0, to);
  s += cr.size() <= back.size() ? cr : back;
}

const Buffer& empty_buffer() {
  static const Buffer b;
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// FrameWriter

FrameWriter::FrameWriter(Size size, bool screen_blank)
    : size_(size), current_(Rect{0, 0, size.columns, size.rows}), next_(current_.area()) {
  current_valid_ = screen_blank;
}

void FrameWriter::resize(Size size) {
  size_ = size;
  current_.resize(Rect{0, 0, size.columns, size.rows});
  current_valid_ = false;
  at_.reset();
}

void FrameWriter::invalidate() {
  current_valid_ = false;
  at_.reset();
  pen_.known = false;
  cursor_visible_.reset();
  cursor_shown_.reset();
}

void FrameWriter::assume_blank() {
  current_.resize(Rect{0, 0, size_.columns, size_.rows});
  current_valid_ = true;
  at_.reset();
}

void FrameWriter::move_to(uint16_t x, uint16_t y, std::string& out) {
  if (at_ && at_->x == x && at_->y == y) return;
  std::string best;
  if (x == 0 && y == 0) best = "\x1b[H";
  else if (x == 0) best = fmt::format("\x1b[{}H", y + 1);
  else best = fmt::format("\x1b[{};{}H", y + 1, x + 1);
  if (at_) {
    std::string rel;
    if (at_->y == y) {
      horizontal(rel, at_->x, x);
    } else if (y == at_->y + 1 && x == 0) {
      rel = "\r\n";  // the line feed never scrolls: the target row is on screen
    } else {
      const unsigned dy = y > at_->y ? y - at_->y : at_->y - y;
      const char dir = y > at_->y ? 'B' : 'A';
      if (dy == 1) rel = fmt::format("\x1b[{}", dir);
      else rel = fmt::format("\x1b[{}{}", dy, dir);
      horizontal(rel, at_->x, x);
    }
    if (rel.size() < best.size()) best = std::move(rel);
  }
  out += best;
  at_ = Position{x, y};
}

void FrameWriter::set_pen(const Color& fg_in, const Color& bg_in, uint16_t mods, std::string& out) {
  const Color fg = colors_ ? fg_in : Color::reset();
  const Color bg = colors_ ? bg_in : Color::reset();
  if (pen_.known && pen_.fg == fg && pen_.bg == bg && pen_.mods == mods) return;
  std::string p;
  uint16_t cur = pen_.known ? pen_.mods : 0;
  const Color cfg = pen_.known ? pen_.fg : Color::reset();
  const Color cbg = pen_.known ? pen_.bg : Color::reset();
  if (!pen_.known) p = "0";
  const uint16_t removed = static_cast<uint16_t>(cur & ~mods);
  auto param = [&](unsigned n) {
    if (!p.empty()) p += ';';
    append_num(p, n);
  };
  // Bold and dim share one "off" code; the one that stays is set again below.
  if (removed & (kBold | kDim)) {
    param(22);
    cur = static_cast<uint16_t>(cur & ~(kBold | kDim));
  }
  static constexpr std::pair<uint16_t, unsigned> kOff[] = {
      {kItalic, 23}, {kUnderlined, 24}, {kSlowBlink, 25}, {kReversed, 27}, {kHidden, 28}, {kCrossedOut, 29}};
  for (auto [m, code] : kOff)
    if (removed & m) param(code);
  const uint16_t added = static_cast<uint16_t>(mods & ~cur);
  static constexpr std::pair<uint16_t, unsigned> kOn[] = {{kBold, 1},     {kDim, 2},      {kItalic, 3},
                                                          {kUnderlined, 4}, {kSlowBlink, 5}, {kReversed, 7},
                                                          {kHidden, 8},   {kCrossedOut, 9}};
  for (auto [m, code] : kOn)
    if (added & m) param(code);
  if (fg != cfg) append_color(p, fg, true);
  if (bg != cbg) append_color(p, bg, false);
  out += "\x1b[";
  out += p;
  out += 'm';
  pen_ = Pen{fg, bg, mods, true};
}

void FrameWriter::write_cells(const Buffer& next, std::string& out) {
  const Buffer& base = current_valid_ ? current_ : empty_buffer();
  std::vector<Buffer::Change> changes = base.diff(next);
  const uint16_t width = next.area().width;
  auto cell_width = [&](uint16_t x, uint16_t y) -> uint16_t {
    return x + 1 < width && next.at(static_cast<uint16_t>(x + 1), y).skip ? 2 : 1;
  };
  // A terminal that draws an uncertain cell wider than the buffer covers the
  // cells after it: they are written again, changed or not. One that would
  // run past the right edge must not wrap onto the next row, so automatic
  // wrapping is off for such a frame.
  bool nowrap = false;
  {
    std::vector<Buffer::Change> more;
    for (const auto& ch : changes) {
      if (!uncertain(*ch.cell)) continue;
      const uint16_t own = cell_width(ch.x, ch.y);
      const uint32_t end = uint32_t(ch.x) + own + spill(*ch.cell, own);
      if (end > width) nowrap = true;
      for (uint32_t x = uint32_t(ch.x) + own; x < std::min<uint32_t>(end, width); ++x) {
        const Cell& c = next.at(static_cast<uint16_t>(x), ch.y);
        if (!c.skip) more.push_back(Buffer::Change{static_cast<uint16_t>(x), ch.y, &c});
      }
    }
    if (!more.empty()) {
      changes.insert(changes.end(), more.begin(), more.end());
      auto before = [](const Buffer::Change& a, const Buffer::Change& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
      };
      std::sort(changes.begin(), changes.end(), before);
      changes.erase(std::unique(changes.begin(), changes.end(),
                                [](const Buffer::Change& a, const Buffer::Change& b) {
                                  return a.x == b.x && a.y == b.y;
                                }),
                    changes.end());
    }
  }
  if (nowrap) out += "\x1b[?7l";
  auto put = [&](const Buffer::Change& ch) {
    const Cell& c = *ch.cell;
    // A short run of unchanged cells in the pen's style costs fewer bytes
    // written again than a cursor move over them.
    if (at_ && at_->y == ch.y && ch.x > at_->x && ch.x - at_->x <= 3 && pen_.known) {
      bool fill = true;
      for (uint16_t gx = at_->x; gx < ch.x && fill; ++gx) {
        const Cell& g = next.at(gx, ch.y);
        fill = !g.skip && g.symbol.size() == 1 && static_cast<unsigned char>(g.symbol[0]) >= 0x20 &&
               static_cast<unsigned char>(g.symbol[0]) < 0x7f && g.fg == pen_.fg && g.bg == pen_.bg &&
               g.mods == pen_.mods;
      }
      if (fill) {
        for (uint16_t gx = at_->x; gx < ch.x; ++gx) out += next.at(gx, ch.y).symbol;
        at_->x = ch.x;
      }
    }
    move_to(ch.x, ch.y, out);
    set_pen(c.fg, c.bg, c.mods, out);
    const bool wide = ch.x + 1 < width && next.at(static_cast<uint16_t>(ch.x + 1), ch.y).skip;
    const bool unsure = uncertain(c);
    if (unsure) {
      // Blanks first over the cell's columns, so a terminal that draws the
      // symbol narrower leaves a blank there rather than the old content;
      // then the symbol from an absolute position.
      out += wide ? "  " : " ";
      at_.reset();
      move_to(ch.x, ch.y, out);
    }
    out += c.symbol.empty() ? std::string_view(" ") : std::string_view(c.symbol);
    const uint32_t after = uint32_t(ch.x) + (wide ? 2 : 1);
    // In the last column the terminal holds a pending wrap: the cursor's
    // place is not certain, the next move is absolute. After an uncertain
    // cell the terminal's cursor may be elsewhere than the buffer's count.
    if (after >= width || unsure) at_.reset();
    else at_ = Position{static_cast<uint16_t>(after), ch.y};
  };
  size_t i = 0;
  while (i < changes.size()) {
    const uint16_t y = changes[i].y;
    size_t end = i;
    while (end < changes.size() && changes[end].y == y) ++end;
    // The row's blank tail: when several of its cells changed, one erase to
    // the end of the line replaces them.
    uint16_t tail = width;
    while (tail > 0 && is_blank(next.at(static_cast<uint16_t>(tail - 1), y))) --tail;
    size_t first_tail = end;
    for (size_t j = i; j < end; ++j)
      if (changes[j].x >= tail) {
        first_tail = j;
        break;
      }
    for (size_t j = i; j < first_tail; ++j) put(changes[j]);
    if (end - first_tail > 3) {
      move_to(changes[first_tail].x, y, out);
      set_pen(Color::reset(), Color::reset(), 0, out);
      out += "\x1b[K";
    } else {
      for (size_t j = first_tail; j < end; ++j) put(changes[j]);
    }
    i = end;
  }
  if (nowrap) {
    out += "\x1b[?7h";
    at_.reset();
  }
}

void FrameWriter::flush(const Buffer& next, std::optional<Position> cursor, std::string& out) {
  if (current_.area() != next.area()) {
    current_valid_ = false;
    size_ = Size{next.area().width, next.area().height};
  }
  update(next, cursor, out);
  current_ = next;
}

void FrameWriter::update(const Buffer& next, std::optional<Position> cursor, std::string& out) {
  const size_t start = out.size();
  out += "\x1b[?2026h";
  const size_t body = out.size();
  if (!current_valid_) at_.reset();
  write_cells(next, out);
  if (cursor) {
    move_to(cursor->x, cursor->y, out);
    if (cursor_visible_ != true) out += "\x1b[?25h";
    cursor_visible_ = true;
  } else if (cursor_visible_ != false) {
    out += "\x1b[?25l";
    cursor_visible_ = false;
  }
  cursor_shown_ = cursor;
  if (out.size() == body) out.resize(start);
  else out += "\x1b[?2026l";
  current_valid_ = true;
}

void FrameWriter::draw(const std::function<void(Frame&)>& fn, std::string& out) {
  const Rect area{0, 0, size_.columns, size_.rows};
  if (next_.area() != area) next_.resize(area);
  else next_.clear();
  Frame f(next_);
  fn(f);
  if (current_.area() != area) {
    current_.resize(area);
    current_valid_ = false;
  }
  update(next_, f.cursor(), out);
  std::swap(current_, next_);
}

// ---------------------------------------------------------------------------
// Terminal

std::optional<Size> terminal_size(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

std::string Terminal::setup_sequence(const TerminalOptions& o) {
  std::string s;
  if (o.alternate_screen) s += "\x1b[?1049h";
  if (o.bracketed_paste) s += "\x1b[?2004h";
  if (o.mouse) s += "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
  if (o.focus_reporting) s += "\x1b[?1004h";
  // The kitty protocol's disambiguation level, and xterm's (and tmux's)
  // modified-key reports, so Shift+Enter arrives as its own key.
  if (o.keyboard_enhancement) s += "\x1b[>1u\x1b[>4;1m";
  s += "\x1b[0m\x1b[2J\x1b[H";
  return s;
}

std::string Terminal::restore_sequence(const TerminalOptions& o) {
  // An interrupted frame may have left the synchronized update open and an
  // SGR style set; both are closed first.
  std::string s = "\x1b[?2026l\x1b[0m";
  if (o.bracketed_paste) s += "\x1b[?2004l";
  if (o.mouse) s += "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
  if (o.focus_reporting) s += "\x1b[?1004l";
  if (o.keyboard_enhancement) s += "\x1b[<1u\x1b[>4;0m";
  s += "\x1b[?25h";
  if (o.alternate_screen) s += "\x1b[?1049l";
  return s;
}

Terminal::Terminal(const TerminalOptions& options, Size size, bool headless)
    : options_(options), headless_(headless), fixed_size_(size), writer_(size, false) {
  writer_.set_colors(options.colors);
}

Result<std::unique_ptr<Terminal>> Terminal::open(const TerminalOptions& options) {
  const Size size = terminal_size(options.out_fd).value_or(Size{80, 24});
  std::unique_ptr<Terminal> t(new Terminal(options, size, false));
  if (auto r = t->enter(); !r) return Unexpected(std::move(r.error()));
  return t;
}

std::unique_ptr<Terminal> Terminal::headless(int out_fd, Size size) {
  TerminalOptions o;
  o.out_fd = out_fd;
  return std::unique_ptr<Terminal>(new Terminal(o, size, true));
}

Terminal::~Terminal() { restore(); }

Result<void> Terminal::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(options_.out_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::io_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Terminal::enter() {
  if (active_ || headless_) return {};
  struct termios saved {};
  if (::tcgetattr(options_.in_fd, &saved) != 0) return Unexpected(Error::io_errno(errno));
  struct termios raw = saved;
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The way back is armed before anything changes, so a signal arriving
  // half-way still finds it.
  arm_restore(options_.in_fd, saved, options_.out_fd, restore_sequence(options_));
  active_ = true;
  if (::tcsetattr(options_.in_fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    restore();
    return Unexpected(Error::io_errno(err));
  }
  if (auto r = write_all(setup_sequence(options_)); !r) {
    restore();
    return r;
  }
  writer_.resize(terminal_size(options_.out_fd).value_or(writer_.size()));
  writer_.invalidate();
  writer_.assume_blank();
  return {};
}

void Terminal::restore() {
  if (!active_) return;
  active_ = false;
  restore_terminal_now();
  disarm_restore();
}

void Terminal::suspend() { restore(); }

Result<void> Terminal::resume() { return enter(); }

Size Terminal::size() const {
  if (headless_) return fixed_size_;
  return terminal_size(options_.out_fd).value_or(writer_.size());
}

void Terminal::set_size(Size size) { fixed_size_ = size; }

Result<void> Terminal::draw(const std::function<void(Frame&)>& fn) {
  const Size s = size();
  if (s != writer_.size()) writer_.resize(s);
  out_.clear();
  writer_.draw(fn, out_);
  if (out_.empty()) return {};
  if (auto r = write_all(out_); !r) {
    // What reached the screen is unknown: the next frame draws it all.
    writer_.invalidate();
    return r;
  }
  return {};
}

}  // namespace vek::tui
