/*
 * Checks that the bytes produced by the frame writer really yield the intended picture: each frame
 * goes through `Screen`, which feeds the writer's output to an emulated terminal and then compares
 * the two cell by cell. Since the writer sends only differences, a test draws several frames in a
 * row on one `Screen`, and an error in remembered cells, pen or cursor shows up as a mismatch.
 * Some tests also look at the raw bytes to bound their cost or find a given sequence. The
 * `Terminal` tests at the end use a headless terminal over a pipe and the static setup and restore
 * strings, so none of them needs a real terminal.
 */
#include "tui/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "tui/vterm_screen.hpp"

namespace vek::tui {
namespace {

using testing::VtermScreen;

// A writer and an emulated screen of the same size, fed with every frame.
struct Screen {
  FrameWriter writer;
  VtermScreen vt;
  std::string last;  // the bytes of the last frame

  // The writer is not told that the screen is blank, so the first frame writes every cell. Both
  // sides must keep the same size; a test that resizes one resizes the other as well.
  Screen(uint16_t w, uint16_t h) : writer(Size{w, h}), vt(w, h) {}
  void draw(const std::function<void(Frame&)>& fn) {
    // The writer appends to its output, so without this the bytes of earlier frames would be fed
    // to the emulator again.
    last.clear();
    writer.draw(fn, last);
    vt.feed(last);
  }
  // The emulated screen shows exactly what the writer believes it shows.
  void expect_matches_buffer() {
    // The ASSERT macros return from this helper only, not from the test that called it. Dim, blink
    // and hidden are not compared.
    const Buffer& b = writer.current();
    const auto rows = b.rows();
    for (uint16_t y = 0; y < b.area().height; ++y) {
      ASSERT_EQ(vt.row(y, true), rows[y]) << "row " << y;
      for (uint16_t x = 0; x < b.area().width; ++x) {
        const Cell& c = b.at(x, y);
        // The second column of a wide character holds no content of its own; the cell before it is
        // compared instead.
        if (c.skip) continue;
        const auto vc = vt.cell(x, y);
        ASSERT_EQ(vc.bold, (c.mods & kBold) != 0) << x << "," << y;
        ASSERT_EQ(vc.italic, (c.mods & kItalic) != 0) << x << "," << y;
        ASSERT_EQ(vc.underline, (c.mods & kUnderlined) != 0) << x << "," << y;
        ASSERT_EQ(vc.reverse, (c.mods & kReversed) != 0) << x << "," << y;
        ASSERT_EQ(vc.strike, (c.mods & kCrossedOut) != 0) << x << "," << y;
        // The emulator reports a default colour as no value, while the buffer stores it as
        // `Color::reset()`.
        ASSERT_EQ(vc.fg.value_or(Color::reset()), c.fg) << x << "," << y;
        ASSERT_EQ(vc.bg.value_or(Color::reset()), c.bg) << x << "," << y;
      }
    }
  }
};

TEST(FrameWriter, FirstFrameShowsTextStylesAndCursor) {
  Screen s(20, 4);
  s.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "plain", {});
    f.buffer().set_string(6, 0, "bold", Style{}.with(kBold));
    // The palette indices reach each branch of the colour encoder: 1 becomes SGR 31, 9 becomes 91
    // (90 + 9 - 8), and 200 as a background becomes 48;5;200.
    f.buffer().set_string(0, 1, "red", Style{}.with_fg(Color::indexed(1)));
    f.buffer().set_string(4, 1, "bright", Style{}.with_fg(Color::indexed(9)).with(kItalic));
    f.buffer().set_string(0, 2, "rgb", Style{}.with_fg(Color::rgb(10, 200, 30)).with_bg(Color::indexed(200)));
    f.buffer().set_string(0, 3, "ul", Style{}.with(kUnderlined | kReversed | kCrossedOut));
    f.set_cursor(3, 3);
  });
  // The synchronized-update markers are 8 bytes each, hence the lengths here and below.
  EXPECT_EQ(s.last.substr(0, 8), "\x1b[?2026h");
  EXPECT_EQ(s.last.substr(s.last.size() - 8), "\x1b[?2026l");
  EXPECT_EQ(s.vt.lines(), (std::vector<std::string>{"plain bold", "red bright", "rgb", "ul"}));
  EXPECT_TRUE(s.vt.cell(6, 0).bold);
  EXPECT_FALSE(s.vt.cell(4, 0).bold);
  EXPECT_EQ(s.vt.cell(0, 2).fg, Color::rgb(10, 200, 30));
  EXPECT_EQ(s.vt.cell(0, 2).bg, Color::indexed(200));
  EXPECT_EQ(s.vt.cursor(), (std::pair{3, 3}));
  EXPECT_TRUE(s.vt.cursor_visible());
  s.expect_matches_buffer();
}

TEST(FrameWriter, UnchangedFrameWritesNothingAndHiddenCursorStaysHidden) {
  Screen s(10, 2);
  auto fn = [](Frame& f) { f.buffer().set_string(0, 0, "same", {}); };
  s.draw(fn);
  // The writer starts without knowing whether the cursor is visible, so the first frame without a
  // cursor sends the hide sequence explicitly.
  EXPECT_FALSE(s.vt.cursor_visible());
  s.draw(fn);
  // With no cell and no cursor change, the writer also takes back the opening synchronized-update
  // marker, so not even an empty bracket is sent.
  EXPECT_EQ(s.last, "");
}

TEST(FrameWriter, TypingOneCharacterCostsAFewDozenBytes) {
  Screen s(200, 60);
  std::string typed = "hello";
  auto fn = [&](Frame& f) {
    for (uint16_t y = 0; y < 55; ++y) f.buffer().set_string(0, y, "transcript line with some text in it", {});
    f.buffer().set_string(0, 58, "> " + typed, Style{}.with_fg(Color::indexed(6)));
    f.set_cursor(static_cast<uint16_t>(2 + typed.size()), 58);
  };
  s.draw(fn);
  typed += "!";
  s.draw(fn);
  // The frame needs about 22 bytes: 16 for the bracket, 5 for the colour (`\x1b[36m`) and 1 for
  // the `!`. No cursor move is needed, because the cursor was left at column 7, where the `!`
  // goes, and writing it moves the cursor on to column 8.
  EXPECT_LE(s.last.size(), 40u) << s.last;
  EXPECT_EQ(s.vt.row(58), "> hello!");
  EXPECT_EQ(s.vt.cursor(), (std::pair{8, 58}));
  s.expect_matches_buffer();
}

TEST(FrameWriter, WideCombiningAndEmojiLandOnTheirColumns) {
  Screen s(16, 3);
  s.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "a日本b", {});
    f.buffer().set_string(0, 1, "e\xcc\x81x", {});           // e + combining acute
    f.buffer().set_string(0, 2, "\xf0\x9f\x98\x80z", {});    // 😀 then z
  });
  // `a` takes column 0, the two wide characters take 1-2 and 3-4, and `b` lands on 5.
  EXPECT_EQ(s.vt.cell(1, 0).text, "日");
  EXPECT_EQ(s.vt.cell(1, 0).width, 2);
  EXPECT_EQ(s.vt.cell(3, 0).text, "本");
  EXPECT_EQ(s.vt.cell(5, 0).text, "b");
  EXPECT_EQ(s.vt.cell(0, 1).text, "e\xcc\x81");
  EXPECT_EQ(s.vt.cell(1, 1).text, "x");
  EXPECT_EQ(s.vt.cell(2, 2).text, "z");
  s.expect_matches_buffer();

  // Narrow over wide, wide over narrow, and a change right after a wide
  // character (the cursor must not drift).
  s.draw([](Frame& f) {
    // `xy` replaces the wide character on columns 3-4 and `b` stays on 5. In the next row a wide
    // character covers the old `x` and the blank after it.
    f.buffer().set_string(0, 0, "a日xyb", {});
    f.buffer().set_string(0, 1, "e\xcc\x81" "中", {});
    f.buffer().set_string(0, 2, "\xf0\x9f\x98\x80q", {});
  });
  EXPECT_EQ(s.vt.row(0), "a日xyb");
  EXPECT_EQ(s.vt.cell(1, 1).text, "中");
  EXPECT_EQ(s.vt.cell(2, 2).text, "q");
  s.expect_matches_buffer();
}

TEST(FrameWriter, StylesChangeOnlyWhereTheyChange) {
  Screen s(12, 1);
  s.draw([](Frame& f) { f.buffer().set_string(0, 0, "abcdef", Style{}.with(kBold | kDim)); });
  s.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "abc", Style{}.with(kBold | kDim));
    f.buffer().set_string(3, 0, "def", Style{}.with(kDim));  // bold off, dim stays
  });
  EXPECT_FALSE(s.vt.cell(3, 0).bold);
  EXPECT_TRUE(s.vt.cell(2, 0).bold);
  s.expect_matches_buffer();
  // One SGR for the run, not one per cell.
  size_t sgr = 0;
  // Counting the letter `m` counts SGR sequences, because the drawn text has no `m` and the
  // writer's other sequences end in other letters.
  for (size_t p = 0; (p = s.last.find("m", p)) != std::string::npos; ++p) ++sgr;
  EXPECT_EQ(sgr, 1u) << s.last;
}

TEST(FrameWriter, ResizeRedrawsEverything) {
  Screen s(10, 3);
  s.draw([](Frame& f) { f.buffer().set_string(0, 0, "top", {}); f.buffer().set_string(0, 2, "bottom", {}); });
  s.writer.resize(Size{14, 4});
  s.vt.resize(14, 4);
  // What a terminal does on a resize is not known: scribble on it.
  s.vt.feed("\x1b[1;1Hxxxxxxxxxxxxxx\x1b[3;1Hyyyy");
  // A resize makes the writer forget cells and cursor place but not the pen. That holds here
  // because the scribble moves the cursor and writes text without changing any style.
  s.draw([](Frame& f) { f.buffer().set_string(0, 0, "top", {}); f.buffer().set_string(0, 3, "moved 日", {}); });
  EXPECT_EQ(s.vt.lines(), (std::vector<std::string>{"top", "", "", "moved 日"}));
  s.expect_matches_buffer();
}

TEST(FrameWriter, LastColumnAndBlankTails) {
  Screen s(8, 3);
  s.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "12345678", {});
    f.buffer().set_string(6, 1, "日", {});  // wide in the last two columns
    f.buffer().set_string(0, 2, "abcdefgh", Style{}.with_bg(Color::indexed(4)));
  });
  s.expect_matches_buffer();
  // Rows 0 and 2 lose 7 and 6 trailing cells, more than the 3 up to which the writer rewrites
  // cells singly, so each tail goes with one erase to the end of the line. Row 1 must clear the
  // left half of the wide character while `z` takes its right half.
  s.draw([](Frame& f) {
    f.buffer().set_string(0, 0, "1", {});
    f.buffer().set_string(7, 1, "z", {});
    f.buffer().set_string(0, 2, "ab", {});
  });
  EXPECT_EQ(s.vt.lines(), (std::vector<std::string>{"1", "       z", "ab"}));
  EXPECT_FALSE(s.vt.cell(5, 2).bg.has_value());  // the erase used the default background
  s.expect_matches_buffer();
}

// Many random frames in a row: after each, the emulated screen shows
// exactly the buffer. Catches cursor drift, stale styles and lost cells.
TEST(FrameWriter, RandomFramesStayInStepWithTheScreen) {
  const char* pieces[] = {"a", "b", "xyz", "日本", "e\xcc\x81", "\xf0\x9f\x98\x80", " ", "    ", "Ω", "中文字"};
  const Style styles[] = {Style{},
                          Style{}.with(kBold),
                          Style{}.with(kDim),
                          Style{}.with_fg(Color::indexed(2)),
                          Style{}.with_bg(Color::rgb(1, 2, 3)),
                          Style{}.with(kUnderlined | kItalic),
                          Style{}.with(kReversed).with_fg(Color::indexed(100))};
  // The fixed seed repeats the same frames on each run, so a failing frame number can be
  // reproduced.
  std::mt19937 rng(7);
  Screen s(24, 6);
  for (int frame = 0; frame < 300; ++frame) {
    // Changing the size half-way tests a full redraw on top of a long history of styles and cursor
    // moves.
    if (frame == 150) {
      s.writer.resize(Size{30, 7});
      s.vt.resize(30, 7);
    }
    s.draw([&](Frame& f) {
      const Rect a = f.area();
      // Zero to eleven texts per frame. The buffer starts empty each time, so whatever is not
      // drawn again must be erased from the screen.
      const int n = int(rng() % 12);
      for (int i = 0; i < n; ++i) {
        const uint16_t x = static_cast<uint16_t>(rng() % a.width), y = static_cast<uint16_t>(rng() % a.height);
        std::string text;
        for (int k = int(rng() % 4); k >= 0; --k) text += pieces[rng() % std::size(pieces)];
        f.buffer().set_string(x, y, text, styles[rng() % std::size(styles)]);
      }
      if (rng() % 2) f.set_cursor(static_cast<uint16_t>(rng() % a.width), static_cast<uint16_t>(rng() % a.height));
    });
    // Stops at the first frame that differs; otherwise the loop would go on and bury it under
    // later failures.
    ASSERT_NO_FATAL_FAILURE(s.expect_matches_buffer()) << "frame " << frame;
  }
}

// Emoji sequences whose width terminals disagree on (joined by ZWJ, flags,
// a variation selector, pictographs newer than the terminal's own table):
// wrapped at 40 columns like transcript lines, then changed. Whatever width
// the terminal gives them, no other cell may show something the frame does
// not hold, and a frame without them leaves the screen exactly as drawn.
TEST(FrameWriter, EmojiSequencesLeaveNoStaleCells) {
  const std::string technologist = "\xf0\x9f\xa7\x91\xe2\x80\x8d\xf0\x9f\x92\xbb";  // 🧑‍💻
  const std::string woman_coder = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";   // 👩‍💻
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // 👨‍👩‍👧
  const std::string flag = "\xf0\x9f\x87\xba\xf0\x9f\x87\xa6";                   // 🇺🇦
  const std::string heart = "\xe2\x9d\xa4\xef\xb8\x8f";                          // ❤️
  const std::string newer = "\xf0\x9f\xa5\xb9";                                  // 🥹
  const std::vector<std::vector<std::string>> frames = {
      {"the " + technologist + " wrote it " + flag + " and " + family + " on a line that wraps " + woman_coder +
           " at forty " + newer + newer + " columns " + heart + " here",
       technologist + technologist + technologist + technologist + technologist + technologist + technologist +
           technologist + technologist + technologist + " end"},
      {"1234567890123456789012345678901234567 " + technologist + " tail " + newer,
       "x" + flag + heart + family + "y" + newer + "z"},
      {"plain text only now, every cell written", "and the second line", "and a third"},
  };
  Screen s(40, 6);
  for (size_t n = 0; n < frames.size(); ++n) {
    SCOPED_TRACE(n);
    s.draw([&](Frame& f) {
      uint16_t y = 0;
      for (const auto& text : frames[n]) {
        for (const Line& row : wrap(Line{{Span{text, {}}}}, 40)) {
          // A long text can wrap into more rows than the screen has; the surplus is dropped.
          if (y < 6) f.buffer().set_line(0, y++, row, 40);
        }
      }
    });
    const Buffer& b = s.writer.current();
    for (uint16_t y = 0; y < 6; ++y) {
      // The columns a terminal may give to an emoji sequence of this row.
      std::vector<bool> loose(40, false);
      for (uint16_t x = 0; x < 40; ++x) {
        const std::string& sym = b.at(x, y).symbol;
        size_t i = 0;
        // True when the first code point is 0x2300 or above, or when more code points follow it,
        // which `i` short of the end shows.
        const bool emoji = !sym.empty() && (next_char(sym, i) >= 0x2300 || i < sym.size());
        if (!emoji) continue;
        size_t points = 0;
        for (size_t k = 0; k < sym.size(); ++points) next_char(sym, k);
        // Allows two columns per code point, the same worst case the writer assumes. The
        // technologist has 3 code points, so 6 columns from `x` are left unchecked.
        for (size_t k = x; k < std::min<size_t>(40, x + 2 * points); ++k) loose[k] = true;
      }
      for (uint16_t x = 0; x < 40; ++x) {
        const Cell& c = b.at(x, y);
        if (loose[x] || c.skip) continue;
        // A cell after the sequences, drawn over whatever they spilled.
        ASSERT_EQ(s.vt.cell(x, y).text, c.symbol == " " ? std::string(" ") : c.symbol)
            << "cell " << x << "," << y << " row '" << s.vt.row(y) << "'";
      }
    }
  }
  // Strict comparison is possible only now: the last frame holds no emoji, so no cell's width is
  // in doubt.
  s.expect_matches_buffer();
}

TEST(Terminal, HeadlessWritesFramesToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    auto t = Terminal::headless(fds[1], Size{10, 2});
    ASSERT_TRUE(t->draw([](Frame& f) { f.buffer().set_string(0, 1, "hi", {}); }));
    EXPECT_EQ(t->size(), (Size{10, 2}));
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // The loop ends because the write end is closed by now; with it open, `read` would wait for
  // more. The frame has to fit in the pipe's buffer, as nothing reads while it is drawn.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  VtermScreen vt(10, 2);
  vt.feed(got);
  EXPECT_EQ(vt.row(1), "hi");
}

TEST(Terminal, SetupAndRestoreSequencesPairUp) {
  const TerminalOptions all;
  const std::string up = Terminal::setup_sequence(all), down = Terminal::restore_sequence(all);
  for (const char* mode : {"1049", "2004", "1000", "1002", "1003", "1006", "1015", "1004"}) {
    EXPECT_NE(up.find(std::string("\x1b[?") + mode + "h"), std::string::npos) << mode;
    EXPECT_NE(down.find(std::string("\x1b[?") + mode + "l"), std::string::npos) << mode;
  }
  // Keyboard modes do not use the `h`/`l` pairs checked above: one level is pushed and popped, the
  // other is set to 1 and back to 0.
  EXPECT_NE(up.find("\x1b[>1u"), std::string::npos);
  EXPECT_NE(down.find("\x1b[<1u"), std::string::npos);
  EXPECT_NE(up.find("\x1b[>4;1m"), std::string::npos);
  EXPECT_NE(down.find("\x1b[>4;0m"), std::string::npos);
  EXPECT_NE(down.find("\x1b[?25h"), std::string::npos);
  TerminalOptions none;
  none.mouse = none.bracketed_paste = none.focus_reporting = none.keyboard_enhancement = false;
  EXPECT_EQ(Terminal::restore_sequence(none).find("1006"), std::string::npos);

  VtermScreen vt(10, 3);
  vt.feed(up);
  EXPECT_TRUE(vt.alt_screen());
  // Setup does not hide the cursor, so it is hidden here to give the restore sequence something to
  // undo.
  vt.feed("\x1b[?25l");
  vt.feed(down);
  EXPECT_FALSE(vt.alt_screen());
  EXPECT_TRUE(vt.cursor_visible());
}

}  // namespace
}  // namespace vek::tui
