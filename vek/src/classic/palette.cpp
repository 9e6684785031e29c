/*
 * Finds the slash commands that match the text being typed and paints them below the cursor row
 * with terminal escape sequences. Drawing checks the buffer, asks the query for candidates, cuts
 * them to the rows and columns left, and writes the result in one piece. Between calls the object
 * keeps the rows drawn and the row they hang from, needed for erasing, and the last buffer, which
 * lets an unchanged call return early.
 */
#include "classic/palette.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tui/text.hpp"

namespace vek::classic {

namespace {

constexpr std::array<std::string_view, 6> kPinned = {"/dumpchat", "/tui-workbench", "/skill-creator",
                                                     "/git",      "/sudofiles",     "/add-dir"};
constexpr size_t kMaxItems = 4;
constexpr std::string_view kRule = "\u2500";

void push_unique(std::vector<PaletteItem>& items, std::string_view name, std::string_view description) {
  for (const auto& i : items)
    if (i.name == name) return;
  items.push_back({std::string(name), std::string(description)});
}

// Model-free text still goes through `visible`: descriptions may come from
// skill or command files.
std::string safe(std::string_view s) { return tui::visible(s); }

}  // namespace

bool is_palette_query(std::string_view buffer) {
  return !buffer.empty() && buffer.front() == '/' && buffer.find_first_of(" \t") == std::string_view::npos;
}

std::vector<PaletteItem> palette_query(const std::vector<CommandInfo>& commands, std::string_view buffer) {
  std::vector<PaletteItem> items;
  if (buffer == "/") {
    for (auto pinned : kPinned) {
      if (items.size() >= kMaxItems) break;
      for (const auto& c : commands)
        if (c.name == pinned) push_unique(items, c.name, c.description);
    }
  }
  std::vector<const CommandInfo*> sorted;
  for (const auto& c : commands) sorted.push_back(&c);
  // Stable, so commands with the same name keep their given order and push_unique retains the
  // first one's description.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* c : sorted) {
    if (items.size() >= kMaxItems) break;
    if (c->name.starts_with(buffer)) push_unique(items, c->name, c->description);
  }
  return items;
}

std::string pad_to_width(std::string_view text, size_t width) {
  std::string out(text);
  size_t w = tui::display_width(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string truncate_to_width(std::string_view text, size_t width) {
  if (tui::display_width(text) <= width) return std::string(text);
  // Below four columns there is no room for both a character and the dots. Otherwise width 10
  // keeps a prefix of at most 7 columns and adds three dots.
  if (width < 4) return std::string(width, '.');
  size_t n = tui::fit_prefix(text, width - 3);
  return std::string(text.substr(0, n)) + "...";
}

bool Palette::draw(const Term& term, std::string_view buffer, const std::vector<CommandInfo>& commands, size_t col,
                   size_t row, Size size) {
  auto erase = [&](std::string& out) {
    // Counts from the row of the last drawing, since the cursor may have moved since: anchor row
    // 10 with 3 rows drawn clears zero-based rows 11 to 13.
    for (size_t i = 0; i < rows_drawn; ++i) out += move_to(0, anchor_row + 1 + i) + "\x1b[2K";
    rows_drawn = 0;
  };
  if (!is_palette_query(buffer)) {
    bool erased = rows_drawn != 0;
    std::string out;
    erase(out);
    term.write(out);
    redraw = false;
    // A query typed again after closing draws afresh.
    last_query.clear();
    names.clear();
    return erased;
  }
  // A changed selection or screen size with the same buffer needs `redraw` set, or nothing is
  // written.
  if (buffer == last_query && !redraw) return false;

  std::string out;
  if (rows_drawn != 0) {
    erase(out);
    // The early return below writes only this text, so the cursor must already be back in place.
    out += move_to(col, row);
  }
  auto items = palette_query(commands, buffer);
  // Compared before subtracting because size_t would wrap. With 24 rows and the cursor on row 20,
  // 3 are left: the rule and two items.
  size_t space = size.rows > row + 1 ? size.rows - (row + 1) : 0;
  if (space < 2 || items.empty()) {
    term.write(out);
    last_query = std::string(buffer);
    names.clear();
    return false;
  }
  // At least 1 here, so `shown - 1` below cannot wrap.
  size_t shown = std::min({items.size(), space - 1, kMaxItems});
  size_t name_w = size.cols > 60 ? 28 : 20;
  // 80 columns give the name 28 and the description 46; with the selected row's four spaces that
  // makes 78, short of the right edge.
  size_t desc_w = size.cols > name_w + 6 ? size.cols - (name_w + 6) : 0;
  names.clear();
  for (size_t i = 0; i < shown; ++i) names.push_back(items[i].name);
  if (selection) {
    size_t limit = std::min(shown, names.size());
    // Fewer matches can leave the old choice past the end: 3 with two items shown becomes 1.
    if (*selection >= limit) selection = limit == 0 ? 0 : limit - 1;
  }

  // The rule, then one row per item; the selected one in reverse video.
  size_t rule_row = row + 1;
  out += move_to(0, rule_row) + "\x1b[2K\x1b[2m";
  for (size_t i = 0; i < std::min<size_t>(size.cols, 200); ++i) out += kRule;
  out += "\x1b[0m";
  std::optional<size_t> selected;
  if (selection) selected = std::min(shown - 1, *selection);
  for (size_t i = 0; i < shown; ++i) {
    out += move_to(0, rule_row + 1 + i) + "\x1b[2K";
    std::string name = pad_to_width(truncate_to_width(safe(items[i].name), name_w), name_w);
    std::string desc = truncate_to_width(safe(items[i].description), desc_w);
    if (selected && *selected == i) {
      out += fmt::format("\x1b[7m  {} \x1b[0m \x1b[2m{}\x1b[0m", name, desc);
    } else {
      out += fmt::format("  \x1b[36m{}\x1b[0m \x1b[2m{}\x1b[0m", name, desc);
    }
  }
  out += move_to(col, row);
  term.write(out);
  rows_drawn = static_cast<uint16_t>(shown + 1);
  anchor_row = static_cast<uint16_t>(row);
  anchor_col = static_cast<uint16_t>(col);
  last_query = std::string(buffer);
  redraw = false;
  return false;
}

}  // namespace vek::classic
