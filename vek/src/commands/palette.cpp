/*
 * Works out the rows, scores and cell positions behind the two command pickers, without drawing
 * anything. builtins() lists the registry's commands in name order, and matches() and candidates()
 * both build on it: one by prefix with skills added, the other by score. The modal keeps an open
 * flag, a query and a selection index; its rows are computed again from the query on each use, so
 * the index is clamped against them when it is read or moved.
 */
#include "commands/palette.hpp"

#include <algorithm>

#include "commands/registry.hpp"

namespace vek::commands::palette {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower_ascii(c);
  return out;
}

// The text cut into its characters (UTF-8 sequences; a stray byte is one).
std::vector<std::string_view> chars_of(std::string_view s) {
  std::vector<std::string_view> out;
  // A lead byte (top bits 11) takes up to three continuation bytes (top bits 10) with it, so "é"
  // is one two-byte piece. A continuation byte without a lead stands alone. The pieces are views
  // into `s` and last no longer than its text.
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(s[i]) & 0xC0) == 0xC0 && n < 4)
      ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t char_count(std::string_view s) { return chars_of(s).size(); }

// The six commands the palette shows for a lone "/".
constexpr std::string_view kPinned[] = {"/help", "/remote-vek", "/model", "/session", "/skills", "/exit"};

}  // namespace

std::vector<Builtin> builtins() {
  std::vector<Builtin> out;
  // These views stay valid after the call because the registry's table is a static that lives as
  // long as the program.
  for (const auto& d : builtin_commands()) out.push_back({d.name, d.description});
  std::stable_sort(out.begin(), out.end(), [](const Builtin& a, const Builtin& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string_view> describe(std::string_view name) {
  for (const auto& d : builtin_commands())
    if (d.name == name) return d.description;
  return std::nullopt;
}

void push_unique(std::vector<CommandMatch>& list, std::string_view name, std::string_view description) {
  for (const auto& m : list)
    if (m.name == name) return;
  list.push_back({std::string(name), std::string(description)});
}

std::vector<CommandMatch> matches(std::string_view query, const SkillSource& skills) {
  std::vector<CommandMatch> out;
  out.reserve(kMaxSlashRows);
  auto room = [&] { return out.size() < kMaxSlashRows; };
  if (query == "/") {
    // A pin that is no built-in may still be a skill of that name; one that is neither leaves no
    // row.
    for (auto pin : kPinned) {
      if (!room()) break;
      if (auto d = describe(pin))
        push_unique(out, pin, *d);
      else if (auto s = find_skill(skills, pin.substr(1)))
        push_unique(out, pin, s->description);
    }
  }
  // For "/" each built-in name matches, so this loop fills places that pins left free, and
  // push_unique drops the ones already shown.
  for (const auto& b : builtins()) {
    if (!room()) break;
    if (b.name.starts_with(query)) push_unique(out, b.name, b.description);
  }
  // A lone "/" would leave an empty prefix, which matches each skill, so skills need at least one
  // more character.
  if (query.size() > 1) {
    for (const auto& s : skill_prefix_matches(skills, query.substr(1))) {
      if (!room()) break;
      push_unique(out, "/" + s.name, s.description);
    }
  }
  return out;
}

uint16_t score(std::string_view name, std::string_view query) {
  if (query.empty()) return 1;
  std::string n = lower(name), q = lower(query);
  if (n == q) return 1000;
  if (n.starts_with(q)) return 500;
  if (n.find(q) != std::string::npos) return 200;
  // Whole characters are compared here, not bytes, so a two-byte letter cannot match half of one
  // letter and half of another. "/model" scores 100 on "/why-model": its slash and letters occur
  // in order but not side by side.
  auto nc = chars_of(n), qc = chars_of(q);
  size_t j = 0;
  for (size_t i = 0; i < nc.size() && j < qc.size(); ++i)
    if (nc[i] == qc[j]) ++j;
  return j == qc.size() ? 100 : 0;
}

std::vector<PaletteEntry> candidates(std::string_view query) {
  std::vector<std::pair<uint16_t, PaletteEntry>> scored;
  for (const auto& b : builtins())
    if (uint16_t s = score(b.name, query); s > 0)
      scored.push_back({s, {std::string(b.name), std::string(b.description)}});
  // Stable, so that equal scores keep the name order builtins() gave them.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<PaletteEntry> out;
  out.reserve(scored.size());
  for (auto& [s, e] : scored) out.push_back(std::move(e));
  return out;
}

// --- the modal's model

void CommandPalette::open() {
  open_ = true;
  query_.clear();
  selected_ = 0;
}

void CommandPalette::close() {
  open_ = false;
  query_.clear();
  selected_ = 0;
}

void CommandPalette::set_query(std::string query) {
  query_ = std::move(query);
  selected_ = 0;
}

void CommandPalette::push_text(std::string_view text) {
  query_ += text;
  selected_ = 0;
}

void CommandPalette::pop_char() {
  auto cs = chars_of(query_);
  if (cs.empty()) return;
  query_.resize(query_.size() - cs.back().size());
  selected_ = 0;
}

void CommandPalette::move(int delta) {
  size_t n = rows().size();
  if (n == 0) {
    selected_ = 0;
    return;
  }
  // Signed arithmetic lets a negative delta go below zero before the clamp; in size_t it would
  // wrap to a huge row number.
  long long s = static_cast<long long>(clamp_selected(selected_, n)) + delta;
  selected_ = static_cast<size_t>(std::clamp<long long>(s, 0, static_cast<long long>(n) - 1));
}

std::optional<PaletteEntry> CommandPalette::selected_entry() const {
  auto r = rows();
  if (r.empty()) return std::nullopt;
  return r[clamp_selected(selected_, r.size())];
}

Rect modal_rect(Rect frame, size_t rows) {
  auto sat = [](uint16_t a, uint16_t b) { return a > b ? static_cast<uint16_t>(a - b) : uint16_t{0}; };
  uint16_t width = std::min<uint16_t>(sat(frame.width, 4), 64);
  // modal_list_area() takes four lines off the height, so rows + 5 leaves one line to spare. For
  // 50 rows in an 80x24 frame this is min(20, 55) = 20. The floor of 6 also holds in a shorter
  // frame, so the result can be taller than the frame.
  size_t want = std::min<size_t>(sat(frame.height, 4), rows + 5);
  uint16_t height = static_cast<uint16_t>(std::max<size_t>(want, 6));
  return {static_cast<uint16_t>(frame.x + sat(frame.width, width) / 2),
          static_cast<uint16_t>(frame.y + sat(frame.height, height) / 2), width, height};
}

Rect modal_list_area(Rect modal) {
  // The border takes one cell on each side; the query line and the hint
  // take the inner area's first and last rows.
  uint16_t inner_w = modal.width >= 2 ? static_cast<uint16_t>(modal.width - 2) : 0;
  uint16_t inner_h = modal.height >= 2 ? static_cast<uint16_t>(modal.height - 2) : 0;
  uint16_t list_h = inner_h >= 2 ? static_cast<uint16_t>(inner_h - 2) : 0;
  // The list starts two lines down, below the top border and the query line.
  return {static_cast<uint16_t>(modal.x + 1), static_cast<uint16_t>(modal.y + 2), inner_w, list_h};
}

size_t clamp_selected(size_t selected, size_t rows) { return rows == 0 ? 0 : std::min(selected, rows - 1); }

size_t first_visible_row(size_t selected, size_t rows, size_t height) {
  // With 50 rows and a height of 16, row 30 gives 30 - 8 = 22 as the first row, while rows 0 to 7
  // leave the list at its top.
  if (height < rows && selected >= height / 2) return selected - height / 2;
  return 0;
}

size_t filler_width(std::string_view name) {
  // Name and filler add up to 22 for names of up to 20 characters, so the descriptions line up.
  size_t c = char_count(name);
  return c <= 20 ? 22 - c : 2;
}

}  // namespace vek::commands::palette
