#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The terminal as the classic loop sees it: somewhere to write bytes and a
// size query. Tests capture the bytes and fix the size.
namespace vek::classic {

struct Size {
  uint16_t cols = 80;
  uint16_t rows = 24;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Term {
  std::function<void(std::string_view)> out;
  // Nothing when the size cannot be read.
  std::function<std::optional<Size>()> query_size;

  // 80 columns by 24 rows when the size cannot be read.
  Size size() const;
  void write(std::string_view text) const {
    if (out && !text.empty()) out(text);
  }

  // Standard output, unbuffered, with the size of the terminal on it.
  static Term standard();
};

// The cursor move to a zero-based column and row.
std::string move_to(size_t col, size_t row);

}  // namespace vek::classic
