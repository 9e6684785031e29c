#include "tool/unified_patch.hpp"

#include <charconv>

#include <fmt/format.h>

#include "provider/text_util.hpp"

namespace vek::tool::apply_patch::parse {

namespace {

constexpr std::string_view kSpaces = " \t\r\n\v\f";

using provider::text::trim;

bool is_space(char c) { return kSpaces.find(c) != std::string_view::npos; }

// A decimal number that fits 64 bits, optionally preceded by one "+".
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_marker(std::string_view s) { return s.starts_with('\\'); }

// A removed line that begins "-- " looks like a file header. Inside a hunk it
// is taken for one only when a "+++ " line and a hunk header follow and the
// two lines would not exactly complete the hunk's counts (which its own
// lines do in the output of diff programs).
bool section_starts_at(std::span<const PatchLine> lines, size_t i, uint64_t old_left,
                       uint64_t new_left) {
  if (!lines[i].text.starts_with("--- ") || i + 2 >= lines.size() ||
      !lines[i + 1].text.starts_with("+++ ") || !lines[i + 2].text.starts_with("@@ "))
    return false;
  // Blank lines before it separate it from the hunk.
  return !(old_left == 1 && new_left == 1) || lines[i - 1].text.empty();
}

// After a hunk's counts are used up, further lines are still taken as hunk
// lines when they can be nothing else (the counts were written too small).
// File headers and the "-- " signature line of mailed patches are not.
bool is_overflow_line(std::string_view s) {
  if (s.empty() || (s[0] != ' ' && s[0] != '-' && s[0] != '+')) return false;
  return !s.starts_with("--- ") && !s.starts_with("+++ ") && s != "-- ";
}

}  // namespace

std::vector<PatchLine> split_patch_lines(std::string_view text) {
  std::vector<PatchLine> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({text.substr(start), false});
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    bool crlf = line.ends_with('\r');
    if (crlf) line.remove_suffix(1);
    out.push_back({line, crlf});
    start = nl + 1;
  }
  return out;
}

std::expected<header::Range, std::string> header::parse_range(std::string_view token, char sign) {
  if (token.empty() || token[0] != sign)
    return std::unexpected(fmt::format("expected '{}' range in '{}'", sign, token));
  std::string_view rest = token.substr(1);
  size_t comma = rest.find(',');
  std::string_view start_text = rest.substr(0, comma);
  std::string_view count_text = comma == std::string_view::npos ? "1" : rest.substr(comma + 1);
  auto start = parse_number(start_text);
  if (!start) return std::unexpected(fmt::format("invalid range start in '{}'", token));
  auto count = parse_number(count_text);
  if (!count) return std::unexpected(fmt::format("invalid range count in '{}'", token));
  return Range{*start, *count};
}

std::expected<header::HunkHeader, std::string> header::parse_hunk_header(std::string_view line) {
  auto invalid = [&] { return std::unexpected(fmt::format("invalid hunk header: {}", line)); };
  std::string_view t = trim(line);
  if (!t.starts_with("@@ ")) return invalid();
  // The closing marker may not share the opening one's space.
  size_t close = t.find(" @@", 3);
  if (close == std::string_view::npos) return invalid();
  std::string_view after = t.substr(close + 3);
  // git puts the enclosing function's line after the closing marker.
  if (!after.empty() && !is_space(after[0])) return invalid();

  std::vector<std::string_view> tokens;
  std::string_view mid = t.substr(3, close - 3);
  size_t i = 0;
  while (i < mid.size()) {
    while (i < mid.size() && is_space(mid[i])) ++i;
    size_t b = i;
    while (i < mid.size() && !is_space(mid[i])) ++i;
    if (i > b) tokens.push_back(mid.substr(b, i - b));
  }
  if (tokens.size() != 2) return invalid();
  auto old_range = parse_range(tokens[0], '-');
  if (!old_range) return std::unexpected(old_range.error());
  auto new_range = parse_range(tokens[1], '+');
  if (!new_range) return std::unexpected(new_range.error());
  return HunkHeader{*old_range, *new_range};
}

std::optional<std::string> path::parse_path_header(std::string_view line) {
  std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view{};
  // A tab ends the name: `diff -u` puts the timestamp after it.
  rest = trim(rest.substr(0, rest.find('\t')));
  if (rest.empty()) return std::nullopt;
  if (rest.starts_with("a/") || rest.starts_with("b/")) rest.remove_prefix(2);
  return std::string(rest);
}

std::expected<std::pair<Hunk, size_t>, std::string> hunk::parse_hunk(
    std::span<const PatchLine> lines) {
  auto head = header::parse_hunk_header(lines[0].text);
  if (!head) return std::unexpected(head.error());
  Hunk h;
  h.old_start = head->old_range.start;
  // Which hunk lines stand for an empty patch line (see below).
  std::vector<bool> from_empty;
  auto take = [&](LineTag tag, const PatchLine& l, bool empty) {
    std::string_view text = empty ? std::string_view{} : l.text.substr(1);
    h.lines.push_back({tag, std::string(text), l.crlf, false});
    from_empty.push_back(empty);
  };
  auto mark_no_newline = [&] {
    if (h.lines.empty()) return;
    HunkLine& last = h.lines.back();
    last.no_newline = true;
    // With no line end after it, a carriage return is part of the text.
    if (last.crlf) {
      last.text.push_back('\r');
      last.crlf = false;
    }
  };
  auto tag_of = [](char c) {
    return c == '-' ? LineTag::Remove : c == '+' ? LineTag::Add : LineTag::Context;
  };

  // The header's counts say how many lines belong to the hunk, so a removed
  // line that looks like a header and an empty unchanged line (whose leading
  // space an editor stripped) are read for what they are.
  uint64_t old_left = head->old_range.count;
  uint64_t new_left = head->new_range.count;
  auto use = [](uint64_t& left) { left -= left > 0 ? 1 : 0; };
  bool counting = true;  // lines are still owed to the counts
  bool short_of_counts = false;
  size_t i = 1;
  while (i < lines.size()) {
    std::string_view t = lines[i].text;
    if (is_marker(t)) {
      mark_no_newline();
      ++i;
      continue;
    }
    if (counting && old_left == 0 && new_left == 0) counting = false;
    if (counting) {
      bool hunk_line = t.empty() || t[0] == ' ' || t[0] == '-' || t[0] == '+';
      // "@@ " and "diff --git " lines end a hunk too: they are no hunk lines.
      if (!hunk_line || section_starts_at(lines, i, old_left, new_left)) {
        short_of_counts = true;
        break;
      }
      LineTag tag = t.empty() ? LineTag::Context : tag_of(t[0]);
      take(tag, lines[i], t.empty());
      if (tag != LineTag::Add) use(old_left);
      if (tag != LineTag::Remove) use(new_left);
      ++i;
      continue;
    }
    // Counts written too small: what can only be hunk lines still is.
    size_t j = i;
    while (j < lines.size() && lines[j].text.empty()) ++j;
    if (j == lines.size() || !is_overflow_line(lines[j].text)) break;
    for (; i < j; ++i) take(LineTag::Context, lines[i], true);
    take(tag_of(lines[i].text[0]), lines[i], false);
    ++i;
  }
  if (counting && (old_left > 0 || new_left > 0)) short_of_counts = true;
  if (short_of_counts) {
    // Counts written too large: empty lines at the end were separators.
    while (!from_empty.empty() && from_empty.back()) {
      from_empty.pop_back();
      h.lines.pop_back();
    }
  }
  return std::pair{std::move(h), i};
}

std::expected<FilePatch, std::string> section::parse_file_section(
    std::span<const PatchLine> lines, size_t& pos) {
  FilePatch fp;
  fp.old_path = path::parse_path_header(lines[pos].text);
  if (pos + 1 >= lines.size() || !lines[pos + 1].text.starts_with("+++ "))
    return std::unexpected("expected +++ header after ---");
  fp.new_path = path::parse_path_header(lines[pos + 1].text);
  pos += 2;
  while (pos < lines.size()) {
    std::string_view t = lines[pos].text;
    if (t.starts_with("--- ") || t.starts_with("diff --git ")) break;
    if (t.starts_with("@@ ")) {
      auto h = hunk::parse_hunk(lines.subspan(pos));
      if (!h) return std::unexpected(h.error());
      fp.hunks.push_back(std::move(h->first));
      pos += h->second;
      continue;
    }
    ++pos;
  }
  return fp;
}

std::expected<std::vector<FilePatch>, std::string> parse_unified_patch(std::string_view text) {
  std::vector<PatchLine> lines = split_patch_lines(text);
  std::vector<FilePatch> out;
  size_t pos = 0;
  while (pos < lines.size()) {
    if (!lines[pos].text.starts_with("--- ")) {
      ++pos;
      continue;
    }
    auto fp = section::parse_file_section(lines, pos);
    if (!fp) return std::unexpected(fp.error());
    out.push_back(std::move(*fp));
  }
  return out;
}

}  // namespace vek::tool::apply_patch::parse
