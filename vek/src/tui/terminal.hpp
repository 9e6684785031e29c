#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "tui/buffer.hpp"

// The terminal writer of the full-screen interface.
//
// A frame is drawn into a fresh cell buffer covering the whole screen; the
// writer compares it with the frame before and writes only the cells that
// changed, inside a synchronized-update bracket (DEC mode 2026) so the
// terminal shows the new frame at once, never half of it. Cursor moves take
// the shortest form, SGR attributes are written only when the style changes,
// wide characters take two columns and combining marks stay with their base.
//
//   auto term = tui::Terminal::open({});            // raw mode, alternate screen, ...
//   if (!term) return Unexpected(term.error());
//   (*term)->draw([&](tui::Frame& f) {
//     f.buffer().set_string(0, 0, "hello", {});
//     f.set_cursor(5, 0);                          // no call: cursor hidden
//   });
//   // ~Terminal (or restore()) gives the terminal back as it was.
//
// `Terminal::open` registers the terminal with the process-wide restore
// (tui/restore.hpp): whatever way the program ends, the terminal settings,
// cursor, screen and input modes are put back.
namespace vek::tui {

struct Position {
  uint16_t x = 0, y = 0;
  friend constexpr bool operator==(const Position&, const Position&) = default;
};

struct Size {
  uint16_t columns = 0, rows = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

// One frame being drawn: the buffer (the whole screen, origin 0,0) and where
// the cursor stands afterwards. Without `set_cursor` the cursor is hidden.
class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}
  Buffer& buffer() { return buffer_; }
  Rect area() const { return buffer_.area(); }
  Size size() const { return {buffer_.area().width, buffer_.area().height}; }
  // Shows the cursor at (x, y); ignored outside the screen.
  void set_cursor(uint16_t x, uint16_t y) {
    if (buffer_.area().contains(x, y)) cursor_ = Position{x, y};
  }
  void hide_cursor() { cursor_.reset(); }
  const std::optional<Position>& cursor() const { return cursor_; }

 private:
  Buffer& buffer_;
  std::optional<Position> cursor_;
};

// Turns successive frames into the bytes that update a screen of a known
// size. Pure: it performs no I/O, so tests and benchmarks read the bytes.
// It remembers what the screen shows (cells, cursor place and visibility,
// current SGR attributes) to write as little as possible.
class FrameWriter {
 public:
  // `screen_blank`: the screen is known to be empty (just cleared), so the
  // first frame writes only its non-blank cells; otherwise the first frame
  // writes every cell.
  explicit FrameWriter(Size size, bool screen_blank = false);

  Size size() const { return size_; }
  // A new size: the next frame writes every cell (what a terminal does to
  // its contents on a resize is not known).
  void resize(Size size);
  // Forgets what the screen shows (after outside writes): the next frame
  // writes every cell and places the cursor absolutely.
  void invalidate();
  // The screen was just cleared to blank (for example after `\x1b[2J`).
  void assume_blank();

  // Draws one frame with `fn` and appends the update to `out`. Nothing is
  // appended when nothing changed.
  void draw(const std::function<void(Frame&)>& fn, std::string& out);
  // The same for a buffer drawn elsewhere (its area must be the screen's).
  void flush(const Buffer& next, std::optional<Position> cursor, std::string& out);

  // The last frame written (what the screen shows).
  const Buffer& current() const { return current_; }

  // Off: cells are written in the terminal's own colours (NO_COLOR);
  // attributes such as bold and reverse video stay.
  void set_colors(bool on) { colors_ = on; }

 private:
  struct Pen {
    Color fg, bg;
    uint16_t mods = 0;
    bool known = false;
  };
  void move_to(uint16_t x, uint16_t y, std::string& out);
  void set_pen(const Color& fg, const Color& bg, uint16_t mods, std::string& out);
  void write_cells(const Buffer& next, std::string& out);
  void update(const Buffer& next, std::optional<Position> cursor, std::string& out);

  Size size_;
  Buffer current_, next_;
  bool current_valid_ = false;  // `current_` matches the screen
  Pen pen_;
  // Cursor place as the terminal has it; unknown after a write into the
  // last column (pending wrap) or a cell whose width terminals disagree on.
  std::optional<Position> at_;
  std::optional<bool> cursor_visible_;
  std::optional<Position> cursor_shown_;
  bool colors_ = true;
};

struct TerminalOptions {
  int in_fd = 0;   // read for raw mode (the terminal's settings)
  int out_fd = 1;  // written with every frame
  bool alternate_screen = true;
  bool bracketed_paste = true;
  // Mouse reporting: presses, button motion, all motion, in the urxvt and
  // SGR encodings (the reader decodes SGR).
  bool mouse = true;
  bool focus_reporting = true;
  // Pushes the keyboard protocol level that disambiguates escape codes
  // (`\x1b[>1u`) and turns on modified-key reports (`\x1b[>4;1m`, xterm's
  // modifyOtherKeys), both undone on restore. Terminals without them ignore
  // the sequences.
  bool keyboard_enhancement = true;
  // Colours in cells; off when the user set NO_COLOR.
  bool colors = true;
};

// The terminal of the full-screen interface: setup, size, drawing, restore.
class Terminal {
 public:
  // Puts the terminal in full-screen state: alternate screen, raw mode,
  // bracketed paste, mouse and focus reporting, keyboard enhancement, screen
  // cleared. Fails when the output cannot be written or raw mode cannot be
  // set (the terminal is then already given back as it was).
  static Result<std::unique_ptr<Terminal>> open(const TerminalOptions& options = {});
  // A terminal of a fixed size that writes frames to `out_fd` and touches
  // no terminal settings (tests, benchmarks, output captured in a pipe).
  static std::unique_ptr<Terminal> headless(int out_fd, Size size);

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The screen's size now (a headless terminal: the size it was given).
  Size size() const;
  // Draws one frame: fn fills the buffer (the screen's size, read afresh, so
  // a resize is picked up here), then only the changed cells are written.
  Result<void> draw(const std::function<void(Frame&)>& fn);
  // Redraws everything at the next `draw` (after something else wrote to
  // the terminal).
  void invalidate() { writer_.invalidate(); }
  // Headless terminals: the size to draw at from now on.
  void set_size(Size size);

  // Gives the terminal back (settings, cursor, screen, input modes), for
  // example to run an editor; `resume` takes it again and redraws. Both are
  // harmless when repeated.
  void suspend();
  Result<void> resume();
  // Gives the terminal back for good; the destructor does it too.
  void restore();

  int out_fd() const { return options_.out_fd; }
  // The bytes that set up and give back the full-screen state for these
  // options (the restore handlers write the second from a signal handler).
  static std::string setup_sequence(const TerminalOptions& options);
  static std::string restore_sequence(const TerminalOptions& options);

 private:
  Terminal(const TerminalOptions& options, Size size, bool headless);
  Result<void> enter();
  Result<void> write_all(std::string_view bytes);

  TerminalOptions options_;
  bool headless_ = false;
  bool active_ = false;  // full-screen state is on
  Size fixed_size_;
  FrameWriter writer_;
  std::string out_;
};

// The size of the terminal on `fd` (TIOCGWINSZ); nothing when `fd` is not a
// terminal or reports zero.
std::optional<Size> terminal_size(int fd);

}  // namespace vek::tui
