/*
 * Turns unified-diff text into numbered, coloured lines and into a list of hunks that can be
 * selected and marked. Rendering takes two passes over the same lines: the first counts changes
 * and finds the largest line number, the second prints with a gutter of that width. Both classify
 * lines with the same helper and must advance the old and new counters identically, or the gutter
 * width stops matching the numbers printed. The hunk list stores line indexes, not text, so it is
 * meaningful only beside the lines it was parsed from.
 */
#include "render/diff.hpp"

#include <charconv>

#include <fmt/format.h>

#include "render/theme.hpp"

namespace vek::render {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An unsigned decimal with an optional leading "+"; nothing when empty, not
// numeric or too large.
std::optional<uint64_t> read_start(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must consume the whole field, so "12x" is refused instead of being read as 12; a value
  // beyond 64 bits is refused through the error code.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lines the body hides; a parsable hunk header among them moves the counters.
enum class Kind { Header, FileHeader, NoNewline, Removed, Added, Context };

// The order of the tests matters: "--- a" and "+++ b" must be caught before the single-sign tests,
// which would count them as changes. An empty line is context and so still advances both counters.
Kind kind_of(std::string_view line) {
  if (line.size() >= 2 && starts_with(line, "@@")) return Kind::Header;
  if (line.size() >= 3 && (starts_with(line, "---") || starts_with(line, "+++"))) return Kind::FileHeader;
  if (line.empty()) return Kind::Context;
  if (line[0] == '\\') return Kind::NoNewline;
  if (line[0] == '-') return Kind::Removed;
  if (line[0] == '+') return Kind::Added;
  return Kind::Context;
}

size_t digits(uint64_t n) {
  // Starts at 1 because 0 also takes one digit.
  size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

}  // namespace

std::string DiffZone::status_line() const {
  if (hunks.empty()) return {};
  std::string out = "hunks:";
  for (size_t i = 0; i < hunks.size(); ++i) {
    const char* glyph = hunks[i].mark == HunkMark::Accepted   ? "✓"
                        : hunks[i].mark == HunkMark::Rejected ? "✗"
                                                               : "·";
    // Hunks are numbered from 1 on screen, while `selected` counts from 0.
    out += fmt::format(" {}{}{}", i == selected ? "▶" : " ", i + 1, glyph);
  }
  return out;
}

void DiffZone::select_next() {
  // Adding 1 on the left keeps an empty zone correct; size() - 1 would wrap around to a huge
  // number there.
  if (selected + 1 < hunks.size()) ++selected;
}

void DiffZone::select_previous() {
  if (selected > 0) --selected;
}

void DiffZone::mark_selected(HunkMark mark) {
  if (selected < hunks.size()) hunks[selected].mark = mark;
}

// The returned views point into `text`, which must outlive them.
std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(i, end - i);
    // A "\r" goes only when a "\n" follows it; on an unterminated last line it stays as part of
    // the text.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_hunk_header(std::string_view line) {
  if (line.size() <= 2 || !starts_with(line, "@@ ")) return std::nullopt;
  std::string_view rest = line.substr(3);
  // Cuts the closing "@@" and any section text after it: "-10,7 +12,8 @@ int main()" leaves "-10,7
  // +12,8". Without a closing mark the whole rest is scanned, so "@@ -5 +7" is accepted too.
  if (size_t close = rest.find(" @@"); close != std::string_view::npos) rest = rest.substr(0, close);
  std::string_view fields[2];
  size_t n = 0;
  for (size_t i = 0; i < rest.size() && n < 2;) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !is_space(rest[j])) ++j;
    if (j > i) fields[n++] = rest.substr(i, j - i);
    i = j;
  }
  if (n < 2) return std::nullopt;
  // Strips every leading sign, then reads up to the comma: "-10,7" gives 10. Without a comma find
  // returns npos and the whole field is read, so "-1" gives 1.
  auto start_of = [](std::string_view range, char sign) {
    while (!range.empty() && range[0] == sign) range.remove_prefix(1);
    return read_start(range.substr(0, range.find(',')));
  };
  auto old_start = start_of(fields[0], '-');
  auto new_start = start_of(fields[1], '+');
  if (!old_start || !new_start) return std::nullopt;
  return std::pair{*old_start, *new_start};
}

DiffZone parse_diff_zone(const std::vector<std::string_view>& lines) {
  DiffZone zone;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto header = parse_hunk_header(lines[i]);
    if (!header) continue;
    if (!zone.hunks.empty()) zone.hunks.back().end = i;
    // Each hunk first runs to the end of the lines; the next header then pulls that end back to
    // its own index. Headers at 1 and 3 of 7 lines give 1 to 3 and 3 to 7. A header that does not
    // parse opens no hunk and stays inside the previous one.
    zone.hunks.push_back(Hunk{i, lines.size(), header->first, header->second, HunkMark::Pending});
  }
  return zone;
}

// Judges a line by itself, with no hunk around it, so a list entry such as "- item" also counts.
bool is_diff_like(std::string_view line) {
  if (line.empty()) return false;
  if (line == "+" || line == "-") return true;
  if (starts_with(line, "@@")) return true;
  if (line[0] == '+') return line.size() == 2 || !starts_with(line, "+++");
  if (line[0] == '-') return line.size() == 2 || !starts_with(line, "---");
  return false;
}

DiffMeasure measure_diff(const std::vector<std::string_view>& lines) {
  DiffMeasure m;
  uint64_t old_no = 1, new_no = 1;
  for (std::string_view line : lines) {
    switch (kind_of(line)) {
      case Kind::Header:
        // A header that does not parse leaves both counters running on.
        if (auto h = parse_hunk_header(line)) old_no = h->first, new_no = h->second;
        break;
      case Kind::FileHeader:
      case Kind::NoNewline:
        break;
      case Kind::Removed:
        ++m.removed;
        // Compares the number this line will print, then advances. After "@@ -8,2 +8,3 @@" the
        // lines " a", "+b", " c" print 8, 9 and 10, so the largest is 10.
        m.largest = std::max(m.largest, old_no++);
        break;
      case Kind::Added:
        ++m.added;
        m.largest = std::max(m.largest, new_no++);
        break;
      case Kind::Context:
        // Context lines print the new number only, so the old one is left out of the maximum
        // although both advance.
        m.largest = std::max(m.largest, new_no);
        ++old_no, ++new_no;
        break;
    }
  }
  return m;
}

tui::Line diff_summary(size_t added, size_t removed) {
  auto unit = [](size_t n) { return n == 1 ? "line" : "lines"; };
  std::string text;
  if (added > 0 && removed > 0)
    text = fmt::format("Added {} {}, removed {} {}", added, unit(added), removed, unit(removed));
  else if (added > 0)
    text = fmt::format("Added {} {}", added, unit(added));
  else if (removed > 0)
    text = fmt::format("Removed {} {}", removed, unit(removed));
  else
    text = "No changes";
  return tui::Line("  └ " + text, tui::Style{}.with_fg(named::kDarkGray).with(tui::kDim));
}

std::vector<tui::Line> diff_body(const std::vector<std::string_view>& lines, uint64_t largest) {
  const size_t width = digits(largest);
  const tui::Color ink = tui::Color::rgb(31, 35, 40);
  const tui::Style added_gutter = tui::Style{}.with_fg(ink).with_bg(tui::Color::rgb(172, 238, 187));
  const tui::Color added_bg = tui::Color::rgb(218, 251, 225);
  const tui::Style removed_gutter = tui::Style{}.with_fg(ink).with_bg(tui::Color::rgb(255, 206, 203));
  const tui::Color removed_bg = tui::Color::rgb(255, 235, 233);

  std::vector<tui::Line> out;
  uint64_t old_no = 1, new_no = 1;
  for (std::string_view line : lines) {
    Kind k = kind_of(line);
    if (k == Kind::Header) {
      if (auto h = parse_hunk_header(line)) old_no = h->first, new_no = h->second;
      continue;
    }
    if (k == Kind::FileHeader || k == Kind::NoNewline) continue;
    std::vector<tui::Span> spans;
    if (k == Kind::Removed) {
      spans.push_back({fmt::format("{:>{}} ", old_no++, width), removed_gutter});
      spans.push_back({"-", tui::Style{}.with_fg(named::kRed).with_bg(removed_bg)});
      spans.push_back({tui::visible(line.substr(1)), tui::Style{}.with_bg(removed_bg)});
    } else if (k == Kind::Added) {
      spans.push_back({fmt::format("{:>{}} ", new_no++, width), added_gutter});
      spans.push_back({"+", tui::Style{}.with_fg(named::kGreen).with_bg(added_bg)});
      spans.push_back({tui::visible(line.substr(1)), tui::Style{}.with_bg(added_bg)});
    } else {
      spans.push_back({fmt::format("{:>{}} ", new_no, width), tui::Style{}.with(tui::kDim)});
      spans.push_back({" ", {}});
      // Only a real leading blank is dropped, since the sign column already stands for it; a line
      // without one keeps its first character.
      std::string_view text = !line.empty() && line[0] == ' ' ? line.substr(1) : line;
      spans.push_back({tui::visible(text), {}});
      ++old_no, ++new_no;
    }
    out.emplace_back(std::move(spans));
  }
  return out;
}

std::vector<tui::Line> render_diff(const std::vector<std::string_view>& lines) {
  // Measuring must finish before the body starts, because the first gutter already needs the width
  // of the last number.
  DiffMeasure m = measure_diff(lines);
  std::vector<tui::Line> out;
  out.push_back(diff_summary(m.added, m.removed));
  for (auto& l : diff_body(lines, m.largest)) out.push_back(std::move(l));
  return out;
}

}  // namespace vek::render
