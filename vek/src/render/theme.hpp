#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tui/style.hpp"

// Colours of the full-screen REPL. Widgets ask for theme colours by role
// ("dim", "verb", "accent", ...); the palette is the built-in theme with the
// `[theme]` table of ~/.vek/tui.toml laid over it, built once per process.
// The renderers' fixed colours are the 16 named terminal colours below.
namespace vek::render {

namespace named {
inline constexpr tui::Color kBlack = tui::Color::indexed(0);
inline constexpr tui::Color kRed = tui::Color::indexed(1);
inline constexpr tui::Color kGreen = tui::Color::indexed(2);
inline constexpr tui::Color kYellow = tui::Color::indexed(3);
inline constexpr tui::Color kBlue = tui::Color::indexed(4);
inline constexpr tui::Color kMagenta = tui::Color::indexed(5);
inline constexpr tui::Color kCyan = tui::Color::indexed(6);
inline constexpr tui::Color kGray = tui::Color::indexed(7);
inline constexpr tui::Color kDarkGray = tui::Color::indexed(8);
inline constexpr tui::Color kLightRed = tui::Color::indexed(9);
inline constexpr tui::Color kLightGreen = tui::Color::indexed(10);
inline constexpr tui::Color kLightYellow = tui::Color::indexed(11);
inline constexpr tui::Color kLightBlue = tui::Color::indexed(12);
inline constexpr tui::Color kLightMagenta = tui::Color::indexed(13);
inline constexpr tui::Color kLightCyan = tui::Color::indexed(14);
inline constexpr tui::Color kWhite = tui::Color::indexed(15);
}  // namespace named

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

using ThemeMap = std::map<std::string, Rgb, std::less<>>;

// Returned for a role the palette does not hold.
inline constexpr Rgb kFallbackRgb{175, 175, 175};

// The built-in theme document (TOML, `role = [r, g, b]` per line).
std::string_view builtin_theme();

// The `[theme]` table of a tui.toml text: every entry must be an array of
// exactly three integers 0..255, else the whole table is refused (nothing).
// Nothing also when the text does not parse or has no `theme` table.
std::optional<ThemeMap> parse_theme_overrides(std::string_view toml_text);

// The built-in theme with the overrides laid over it.
ThemeMap build_palette(const std::optional<ThemeMap>& overrides);

// The process palette: built on first use from the built-in theme and
// ~/.vek/tui.toml, then never changed.
const ThemeMap& palette();

// A role's colour in `pal` (the fallback for an unknown role).
Rgb role_rgb(const ThemeMap& pal, std::string_view role);
// The packed colour of a role in the process palette: red in the lowest
// byte, then green, then blue.
uint32_t theme_rgb(std::string_view role);
// The role's colour of the process palette as a terminal colour, and a style
// with it as foreground.
tui::Color role_color(std::string_view role);
tui::Style role_style(std::string_view role);

}  // namespace vek::render
