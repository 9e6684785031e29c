#pragma once

#include <cstdint>
#include <optional>

// Colours and text attributes of the terminal cell buffer.
namespace vek::tui {

struct Color {
  enum class Kind : uint8_t { Reset, Indexed, Rgb };
  Kind kind = Kind::Reset;
  uint8_t r = 0, g = 0, b = 0;  // `r` holds the palette index of an indexed colour

  static constexpr Color reset() { return {}; }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }
  static constexpr Color indexed(uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Text attributes, combined as bit flags.
enum Modifier : uint16_t {
  kNone = 0,
  kBold = 1 << 0,
  kDim = 1 << 1,
  kItalic = 1 << 2,
  kUnderlined = 1 << 3,
  kSlowBlink = 1 << 4,
  kReversed = 1 << 5,
  kHidden = 1 << 6,
  kCrossedOut = 1 << 7,
};

// A style is a patch: unset colours and attributes leave what lies below.
// `add` turns attributes on, `sub` turns them off.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  uint16_t add = 0;
  uint16_t sub = 0;

  constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
  constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
  constexpr Style with(uint16_t m) const {
    Style s = *this;
    s.add = static_cast<uint16_t>(s.add | m);
    s.sub = static_cast<uint16_t>(s.sub & ~m);
    return s;
  }
  constexpr Style without(uint16_t m) const {
    Style s = *this;
    s.sub = static_cast<uint16_t>(s.sub | m);
    s.add = static_cast<uint16_t>(s.add & ~m);
    return s;
  }
  // `other` laid over this style.
  constexpr Style patch(const Style& other) const {
    Style s = *this;
    if (other.fg) s.fg = other.fg;
    if (other.bg) s.bg = other.bg;
    s.add = static_cast<uint16_t>((s.add & ~other.sub) | other.add);
    s.sub = static_cast<uint16_t>((s.sub & ~other.add) | other.sub);
    return s;
  }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace vek::tui
