/*
 * Builds a map from role names to colours and answers colour lookups from it. The built-in theme
 * is TOML text read by the same parser as the user's file, so both obey the same rules. The user's
 * roles are then laid over it, one by one. The result is kept in a function-local static that the
 * lookups by role alone share.
 */
#include "render/theme.hpp"


#include "render/prefs.hpp"
#include "record/record.hpp"

namespace vek::render {

namespace {

// Has no [theme] header of its own; build_palette puts one in front before parsing.
constexpr std::string_view kBuiltin =
    "# Built-in theme. Override any key in ~/.vek/tui.toml under [theme].\n"
    "verb = [220, 30, 30]          # bright red for command verbs\n"
    "verb_shimmer = [255, 75, 75]  # lighter shimmer on hover\n"
    "warn = [180, 50, 0]           # red-orange for warnings\n"
    "success = [44, 122, 57]       # keep green — must be visually distinct from errors\n"
    "error = [210, 0, 0]           # pure red for errors\n"
    "dim = [70, 70, 70]            # near-black for dim/secondary text\n"
    "accent = [200, 0, 0]          # dark red accent\n"
    "notice = [200, 0, 0]          # dark red notice\n"
    "prompt = [220, 30, 30]        # red prompt indicator\n"
    "queued = [45, 45, 45]         # very dark for queued items\n";

std::optional<uint8_t> byte_of(const record::Value& v) {
  // The sign is stored apart from the magnitude, so both are checked before narrowing; 256 would
  // otherwise wrap to 0.
  if (v.kind != record::Value::Kind::Int || v.negative || v.magnitude > 255) return std::nullopt;
  return static_cast<uint8_t>(v.magnitude);
}

// A mapping of role -> [r, g, b]; nothing when any entry is not such a triple.
std::optional<ThemeMap> theme_table(const record::Value& table) {
  if (!table.is_map()) return std::nullopt;
  ThemeMap out;
  for (const auto& [key, value] : table.entries) {
    if (!key.is_string() || !value.is_seq() || value.items.size() != 3) return std::nullopt;
    auto r = byte_of(value.items[0]), g = byte_of(value.items[1]), b = byte_of(value.items[2]);
    if (!r || !g || !b) return std::nullopt;
    out[key.text] = Rgb{*r, *g, *b};
  }
  return out;
}

}  // namespace

std::string_view builtin_theme() { return kBuiltin; }

std::optional<ThemeMap> parse_theme_overrides(std::string_view toml_text) {
  auto tree = record::parse_toml(toml_text);
  if (!tree) return std::nullopt;
  const record::Value* theme = tree->find("theme");
  if (!theme) return std::nullopt;
  return theme_table(*theme);
}

ThemeMap build_palette(const std::optional<ThemeMap>& overrides) {
  // If this text failed to parse, the palette would hold no built-in roles and lookups would give
  // the fallback grey.
  ThemeMap pal = parse_theme_overrides(std::string("[theme]\n").append(kBuiltin)).value_or(ThemeMap{});
  if (overrides)
    for (const auto& [role, rgb] : *overrides) pal[role] = rgb;
  return pal;
}

const ThemeMap& palette() {
  // Initialised once, even with several threads calling. Later edits of the file have no effect in
  // this process, and a refused override table leaves the built-in colours.
  static const ThemeMap pal = [] {
    std::optional<ThemeMap> overrides;
    if (auto text = prefs::read_prefs_text()) overrides = parse_theme_overrides(*text);
    return build_palette(overrides);
  }();
  return pal;
}

Rgb role_rgb(const ThemeMap& pal, std::string_view role) {
  auto it = pal.find(role);
  return it == pal.end() ? kFallbackRgb : it->second;
}

uint32_t theme_rgb(std::string_view role) {
  Rgb c = role_rgb(palette(), role);
  // The built-in verb colour 220, 30, 30 packs to 0x1E1EDC.
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16;
}

tui::Color role_color(std::string_view role) {
  Rgb c = role_rgb(palette(), role);
  return tui::Color::rgb(c.r, c.g, c.b);
}

tui::Style role_style(std::string_view role) { return tui::Style{}.with_fg(role_color(role)); }

}  // namespace vek::render
