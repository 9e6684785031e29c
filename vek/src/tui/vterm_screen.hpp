#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

// Tests only (library `vek_vterm_support`, linked into every module's test
// program): a terminal emulator (libvterm) that the bytes our terminal layer
// writes are fed through, so a test reads the screen as a user would see
// it: each row's text, each cell's character, width and attributes, the
// cursor, and the alternate-screen and cursor-visibility modes.
//
//   tui::testing::VtermScreen screen(20, 3);
//   screen.feed(bytes);
//   EXPECT_EQ(screen.row(0), "hello");            // trailing blanks cut
//   EXPECT_TRUE(screen.cell(0, 0).bold);
//   EXPECT_EQ(screen.cursor(), (std::pair{5, 0}));
namespace vek::tui::testing {

struct VtermCell {
  std::string text;  // the characters (base and combining marks), "" for the
                     // second column of a wide character
  int width = 1;
  bool bold = false, italic = false, underline = false, blink = false, reverse = false, strike = false;
  // Colours: nothing for the terminal's default; an indexed colour stays
  // indexed, a direct colour is RGB.
  std::optional<Color> fg, bg;
};

class VtermScreen {
 public:
  VtermScreen(int columns, int rows);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void feed(std::string_view bytes);
  void resize(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Row text; wide characters once; trailing blanks cut unless `keep_trailing`.
  std::string row(int y, bool keep_trailing = false) const;
  std::vector<std::string> lines() const;  // every row, trailing blanks cut
  VtermCell cell(int x, int y) const;
  // Column and row of the cursor.
  std::pair<int, int> cursor() const;
  bool cursor_visible() const { return cursor_visible_; }
  bool alt_screen() const { return alt_screen_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int columns_, rows_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  friend struct Impl;
};

}  // namespace vek::tui::testing
