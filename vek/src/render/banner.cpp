/*
 * Builds the start banner from two texts, one with brand values and one with letter shapes, and
 * gives it out as styled lines, as a single plain line or drawn into a buffer. brand_val looks up
 * a value, logo_rows spells the brand word out of the shapes, and banner_lines adds the name,
 * model, folder and help lines below. draw_banner paints what banner_lines returns, while
 * banner_text composes its line separately, so a change to the wording has to be made in both.
 */
#include "render/banner.hpp"

#include "util/path.hpp"

#include <map>

#include <fmt/format.h>

#include "render/theme.hpp"
#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace vek::render {

namespace {

// The result is a view into s, valid only as long as the text behind it. A text of blanks and tabs
// alone ends up empty.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each line, without its line end or a carriage return before it. Empty lines inside
// the text are passed on, but a final line end adds none: "a\n\nb\n" gives a, an empty line and b.
// An empty text gives no call.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
}

tui::Line centred(std::string text, tui::Style style) {
  tui::Line line(std::move(text), style);
  line.align = tui::Align::Center;
  return line;
}

}  // namespace

// Only the first four characters of the key are compared, and only with the start of a line, so
// longer keys that share them find the same line. The first match wins; later ones are skipped. A
// line such as name = "Vek" # note gives Vek, and no match gives an empty string.
std::string brand_val(std::string_view key, std::string_view brand_text) {
  std::string_view prefix = key.substr(0, 4);
  std::optional<std::string> found;
  for_each_line(brand_text, [&](std::string_view line) {
    if (found) return;
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (t.size() <= 3 || t.substr(0, prefix.size()) != prefix) return;
    size_t eq = t.find('=');
    // A matching line without an equals sign settles the search with an empty value, so a later
    // line with a proper value is not used.
    if (eq == std::string_view::npos) {
      found = "";
      return;
    }
    std::string_view v = t.substr(eq + 1);
    // The order matters: the comment is cut first, then the blanks before it, and only then do the
    // quotes stand at the ends where they can be removed. Blanks inside the quotes stay.
    v = v.substr(0, v.find('#'));
    v = trim_ws(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    found = std::string(v);
  });
  return found.value_or("");
}

// Counts with utf8::count instead of bytes, since block characters take several bytes each. A row
// counted as 4 gets two blanks; one of 6 or more is returned unchanged.
std::string pad6(std::string_view row) {
  std::string out(row);
  for (size_t n = util::utf8::count(row); n < 6; ++n) out += ' ';
  return out;
}

std::vector<std::string> logo_rows(std::string_view brand_text, std::string_view glyph_text) {
  std::map<char32_t, std::vector<std::string>> glyphs;
  // Points into the map and stays valid while more letters are added, because std::map does not
  // move its elements. It is null until the first letter heading, so rows before that are dropped.
  std::vector<std::string>* current = nullptr;
  for_each_line(glyph_text, [&](std::string_view line) {
    if (!line.empty() && line[0] == '#') return;
    if (!line.empty() && line[0] == ':') {
      size_t i = 1;
      char32_t letter = i < line.size() ? tui::next_char(line, i) : U' ';
      current = &glyphs[letter];
      // A letter that is defined twice keeps only its last shape instead of stacking both.
      current->clear();
      return;
    }
    if (current) current->emplace_back(line);
  });
  std::string word = brand_val("word", brand_text);
  std::vector<std::string> rows;
  // Five rows come out whatever the shapes hold. An unknown letter or a shape with too few rows is
  // filled with six blanks, so the columns stay aligned: a word of two letters is 2 + 6 + 2 + 6 =
  // 16 wide.
  for (size_t r = 0; r < 5; ++r) {
    std::string row = "  ";
    bool first = true;
    for (size_t i = 0; i < word.size();) {
      char32_t c = tui::next_char(word, i);
      auto it = glyphs.find(c);
      std::string_view cell = it != glyphs.end() && r < it->second.size() ? std::string_view(it->second[r]) : "";
      if (!first) row += "  ";
      row += pad6(cell);
      first = false;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string abbreviate_home(std::string_view folder, std::optional<std::string_view> home) {
  return util::path::abbreviate_home(folder, home);
}

std::vector<tui::Line> banner_lines(const BannerInput& in) {
  // Both ramps are indexed by logo row and need at least as many colours as logo_rows returns
  // rows, which is five.
  static constexpr tui::Color kRamp[] = {tui::Color::rgb(80, 0, 0), tui::Color::rgb(150, 0, 0),
                                         tui::Color::rgb(210, 0, 0), tui::Color::rgb(240, 40, 40),
                                         tui::Color::rgb(255, 70, 70)};
  static constexpr tui::Color kDevRamp[] = {named::kMagenta, named::kLightMagenta, named::kYellow, named::kLightCyan,
                                            named::kCyan};
  std::vector<tui::Line> out;
  auto rows = logo_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    out.push_back(centred(rows[i], tui::Style{}.with_fg(in.dev_build ? kDevRamp[i] : kRamp[i]).with(tui::kBold)));
  std::string name = brand_val("name");
  if (in.dev_build) name = fmt::format("{} [DEV]", name);
  std::string_view rev = in.revision.substr(0, 8);
  out.push_back(centred(fmt::format("{} · {}", name, tui::visible(rev)),
                        tui::Style{}.with_fg(in.dev_build ? named::kMagenta : tui::Color::rgb(255, 70, 70))
                            .with(tui::kBold)));
  // Model and folder are left out when empty, so the banner has seven to nine lines.
  if (!in.model.empty()) out.push_back(centred(tui::visible(in.model), tui::Style{}.with_fg(tui::Color::rgb(200, 0, 0))));
  if (!in.folder.empty())
    out.push_back(centred(tui::visible(abbreviate_home(in.folder, in.home)),
                          tui::Style{}.with_fg(tui::Color::rgb(90, 90, 90))));
  out.push_back(centred("/help for commands, /exit to quit", tui::Style{}.with_fg(tui::Color::rgb(60, 60, 60))));
  return out;
}

// Holds the same facts as banner_lines, without the logo, joined by middle dots. An empty model or
// folder drops its dot as well.
std::string banner_text(const BannerInput& in) {
  std::string name = brand_val("name");
  if (in.dev_build) name = fmt::format("{} [DEV]", name);
  std::string out = fmt::format("{} \u00b7 {}", name, tui::visible(in.revision.substr(0, 8)));
  if (!in.model.empty()) out += fmt::format(" \u00b7 {}", tui::visible(in.model));
  if (!in.folder.empty()) out += fmt::format(" \u00b7 {}", tui::visible(abbreviate_home(in.folder, in.home)));
  return out + " \u00b7 /help for commands, /exit to quit";
}

void draw_banner(tui::Buffer& buf, tui::Rect area, const BannerInput& in) {
  if (area.empty()) return;
  auto lines = banner_lines(in);
  // A low area cuts lines from the bottom, so the help line goes first and the logo last. Rows of
  // the area below the last line are left as they were.
  for (uint16_t i = 0; i < area.height && i < lines.size(); ++i) buf.set_line(area.x, area.y + i, lines[i], area.width);
}

}  // namespace vek::render
