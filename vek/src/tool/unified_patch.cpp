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


// The single-character side prefixes git writes: "a/" and "b/", and with
// diff.mnemonicPrefix "c/" (commit), "i/" (index), "w/" (work tree), "o/"
// (object), "1/" and "2/" (two files outside a repository).
constexpr std::string_view kSidePrefixes = "abciow12";

std::string_view first_component(std::string_view p) {
  size_t slash = p.find('/');
  return slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
}

std::string_view strip_first(std::string_view p) {
  size_t slash = p.find('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool is_side_prefix(std::string_view c) {
  return c.size() == 1 && kSidePrefixes.find(c[0]) != std::string_view::npos;
}

// Whether an old and a new name as written carry side prefixes: their first
// components differ and are both side prefixes, or the rest of the two
// names is the same (`diff -ruN old new` between two trees). A patch
// written without prefixes shows the same first component on both sides.
bool carries_prefixes(std::string_view old_name, std::string_view new_name) {
  std::string_view a = first_component(old_name);
  std::string_view b = first_component(new_name);
  if (a.empty() || b.empty() || a == b) return false;
  return (is_side_prefix(a) && is_side_prefix(b)) || strip_first(old_name) == strip_first(new_name);
}

// Whether a timestamp is the Unix epoch, which `diff -N` writes for the side
// of a file that does not exist ("1970-01-01 00:00:00.000000000 +0000", or
// the same instant in a local time zone).
bool is_epoch_timestamp(std::string_view ts) {
  ts = trim(ts);
  if (ts.size() < 19) return false;
  long day = 0;
  if (ts.starts_with("1970-01-01 ")) day = 0;
  else if (ts.starts_with("1969-12-31 ")) day = -86400;
  else return false;
  auto two = [&](size_t at) -> std::optional<long> {
    if (at + 2 > ts.size() || ts[at] < '0' || ts[at] > '9' || ts[at + 1] < '0' || ts[at + 1] > '9')
      return std::nullopt;
    return (ts[at] - '0') * 10 + (ts[at + 1] - '0');
  };
  auto h = two(11), m = two(14), sec = two(17);
  if (!h || !m || !sec || ts[13] != ':' || ts[16] != ':') return false;
  size_t i = 19;
  if (i < ts.size() && ts[i] == '.') {
    ++i;
    while (i < ts.size() && ts[i] == '0') ++i;
  }
  long zone = 0;
  if (i < ts.size()) {
    if (ts[i] != ' ' || i + 6 != ts.size() || (ts[i + 1] != '+' && ts[i + 1] != '-')) return false;
    auto zh = two(i + 2), zm = two(i + 4);
    if (!zh || !zm) return false;
    zone = (*zh * 3600 + *zm * 60) * (ts[i + 1] == '-' ? -1 : 1);
  }
  return day + *h * 3600 + *m * 60 + *sec - zone == 0;
}

std::optional<uint32_t> parse_mode(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.size() > 7) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

// The two names of a "diff --git " line as written, prefixes kept. Unquoted
// names may hold spaces, so the line is split where the two names agree
// (after their prefixes), else where both halves begin with a side prefix
// (a rename). Nothing when no split fits.
std::optional<std::pair<std::string, std::string>> git_line_names(std::string_view rest) {
  using path::unquote_c_name;
  // Trying every split costs the square of the length: no real pair of
  // paths is this long.
  if (rest.size() > 8192) return std::nullopt;
  if (rest.starts_with('"')) {
    auto first = unquote_c_name(rest);
    if (!first) return std::nullopt;
    std::string_view tail = rest.substr(first->second);
    if (!tail.starts_with(' ')) return std::nullopt;
    tail = trim(tail);
    if (tail.starts_with('"')) {
      auto second = unquote_c_name(tail);
      if (!second || second->second != tail.size()) return std::nullopt;
      return std::pair{first->first, second->first};
    }
    return std::pair{first->first, std::string(tail)};
  }
  if (size_t q = rest.find(" \""); q != std::string_view::npos) {
    auto second = unquote_c_name(rest.substr(q + 1));
    if (second && q + 1 + second->second == rest.size())
      return std::pair{std::string(rest.substr(0, q)), second->first};
  }
  std::optional<std::pair<std::string, std::string>> renamed;
  for (size_t sp = rest.find(' '); sp != std::string_view::npos; sp = rest.find(' ', sp + 1)) {
    std::string_view a = rest.substr(0, sp), b = rest.substr(sp + 1);
    if (a == b || (carries_prefixes(a, b) && strip_first(a) == strip_first(b)))
      return std::pair{std::string(a), std::string(b)};
    if (!renamed && carries_prefixes(a, b)) renamed = std::pair{std::string(a), std::string(b)};
  }
  return renamed;
}

// The names a section's header lines gave, before prefixes are removed.
struct RawNames {
  std::optional<std::string> old_name, new_name;  // "--- " and "+++ " lines
  bool old_epoch = false, new_epoch = false;
  std::optional<std::pair<std::string, std::string>> git_line;  // "diff --git " line
  std::optional<std::string> from, to;                          // rename/copy lines
  bool new_file = false, deleted_file = false;                  // git's file mode lines
};

bool is_null_name(const std::optional<std::string>& n) { return !n || *n == kDevNull; }

// Sets the section's two paths from what its header lines said.
std::expected<void, std::string> settle_paths(FilePatch& fp, const RawNames& raw) {
  // Which pair of names shows whether the sides carry prefixes.
  std::optional<bool> strip;
  if (!is_null_name(raw.old_name) && !is_null_name(raw.new_name))
    strip = carries_prefixes(*raw.old_name, *raw.new_name);
  else if (raw.git_line)
    strip = carries_prefixes(raw.git_line->first, raw.git_line->second);
  auto settle = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (!name || *name == kDevNull) return name;
    // One side alone, outside git's own header: only the usual "a/" and
    // "b/" are taken for prefixes (a folder may be called "c").
    bool s = strip ? *strip : (name->starts_with("a/") || name->starts_with("b/"));
    return std::string(s ? strip_first(*name) : std::string_view(*name));
  };
  fp.old_path = settle(raw.old_name);
  fp.new_path = settle(raw.new_name);
  if (fp.git) {
    // Names missing from the "---"/"+++" lines (a mode change, an empty new
    // file, a rename without changes) come from the "diff --git " line.
    if (raw.git_line) {
      if (!fp.old_path) fp.old_path = settle(raw.git_line->first);
      if (!fp.new_path) fp.new_path = settle(raw.git_line->second);
    }
    if (raw.from || raw.to) {
      if (!raw.from || !raw.to) return std::unexpected("rename or copy without both names");
      if ((!is_null_name(raw.old_name) && fp.old_path != raw.from) ||
          (!is_null_name(raw.new_name) && fp.new_path != raw.to))
        return std::unexpected("inconsistent file names in a rename or copy");
      fp.old_path = raw.from;
      fp.new_path = raw.to;
    }
    if (raw.new_file) fp.old_path = std::string(kDevNull);
    if (raw.deleted_file) fp.new_path = std::string(kDevNull);
    if (!fp.old_path || !fp.new_path) return std::unexpected("git diff header lacks file names");
  } else {
    if (raw.old_epoch) fp.old_path = std::string(kDevNull);
    if (raw.new_epoch) fp.new_path = std::string(kDevNull);
  }
  return {};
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

std::expected<std::pair<std::string, size_t>, std::string> path::unquote_c_name(
    std::string_view text) {
  auto bad = [] { return std::unexpected(std::string("invalid quoted file name")); };
  if (!text.starts_with('"')) return bad();
  std::string out;
  size_t i = 1;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '"') {
      if (out.find('\0') != std::string::npos) return bad();
      return std::pair{std::move(out), i};
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= text.size()) return bad();
    char e = text[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      default: {
        // Three octal digits, a byte (UTF-8 names come as one per byte).
        if (e < '0' || e > '3' || i + 2 > text.size()) return bad();
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = text[i++];
          if (d < '0' || d > '7') return bad();
          v = v * 8 + (d - '0');
        }
        out.push_back(static_cast<char>(v));
      }
    }
  }
  return bad();
}

std::expected<path::HeaderName, std::string> path::parse_header_name(std::string_view rest) {
  HeaderName out;
  std::string_view stamp;
  size_t first = rest.find_first_not_of(kSpaces);
  std::string_view body = first == std::string_view::npos ? std::string_view{} : rest.substr(first);
  if (body.starts_with('"')) {
    auto q = unquote_c_name(body);
    if (!q) return std::unexpected(q.error());
    out.name = std::move(q->first);
    stamp = body.substr(q->second);
    if (size_t tab = stamp.find('\t'); tab != std::string_view::npos) stamp = stamp.substr(tab + 1);
  } else {
    size_t tab = rest.find('\t');
    std::string_view name = trim(rest.substr(0, tab));
    if (tab != std::string_view::npos) stamp = rest.substr(tab + 1);
    if (!name.empty()) out.name = std::string(name);
  }
  out.epoch = is_epoch_timestamp(stamp);
  return out;
}

std::optional<std::string> path::parse_path_header(std::string_view line) {
  auto h = parse_header_name(line.size() > 4 ? line.substr(4) : std::string_view{});
  if (!h || !h->name) return std::nullopt;
  std::string_view rest = *h->name;
  if (rest.starts_with("a/") || rest.starts_with("b/")) rest.remove_prefix(2);
  return std::string(rest);
}

std::expected<std::pair<Hunk, size_t>, std::string> hunk::parse_hunk(
    std::span<const PatchLine> lines) {
  auto head = header::parse_hunk_header(lines[0].text);
  if (!head) return std::unexpected(head.error());
  Hunk h;
  h.old_start = head->old_range.start;
  h.new_start = head->new_range.start;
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

namespace {

// A hunk with no file header before it: git refuses the patch rather than
// drop the change, and so does this parser.
std::string headless_hunk(size_t index, std::string_view line) {
  return fmt::format("patch fragment without header at line {}: {}", index + 1, line);
}

bool is_binary_line(std::string_view t) {
  return t.starts_with("GIT binary patch") ||
         (t.starts_with("Binary files ") && t.ends_with(" differ"));
}

// The "---" and "+++" lines at `pos` (the "---" one is there), and `pos`
// moved past them.
std::expected<void, std::string> read_file_headers(std::span<const PatchLine> lines, size_t& pos,
                                                   RawNames& raw) {
  auto old_name = path::parse_header_name(lines[pos].text.substr(4));
  if (!old_name) return std::unexpected(old_name.error());
  if (pos + 1 >= lines.size() || !lines[pos + 1].text.starts_with("+++ "))
    return std::unexpected("expected +++ header after ---");
  auto new_name = path::parse_header_name(lines[pos + 1].text.substr(4));
  if (!new_name) return std::unexpected(new_name.error());
  raw.old_name = std::move(old_name->name);
  raw.old_epoch = old_name->epoch;
  raw.new_name = std::move(new_name->name);
  raw.new_epoch = new_name->epoch;
  pos += 2;
  return {};
}

// The hunks after a section's headers, up to the next section.
std::expected<void, std::string> read_hunks(std::span<const PatchLine> lines, size_t& pos,
                                            FilePatch& fp) {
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
    // `diff -r` reports another file's binary change between sections.
    if (is_binary_line(t)) break;
    ++pos;
  }
  return {};
}

// A section that git wrote, from its "diff --git " line at `pos` on. Its
// extended header lines say what hunks cannot: renames, copies, modes, and
// creations or deletions of empty files. Nothing when the section changes
// nothing that can be told.
std::expected<std::optional<FilePatch>, std::string> parse_git_section(
    std::span<const PatchLine> lines, size_t& pos) {
  FilePatch fp;
  fp.git = true;
  RawNames raw;
  raw.git_line = git_line_names(lines[pos].text.substr(11));
  ++pos;
  bool headers = false;
  bool in_header = true;
  auto quoted_or_plain = [](std::string_view v) -> std::expected<std::string, std::string> {
    if (v.starts_with('"')) {
      auto q = path::unquote_c_name(v);
      if (!q) return std::unexpected(q.error());
      return std::move(q->first);
    }
    return std::string(v);
  };
  while (pos < lines.size()) {
    std::string_view t = lines[pos].text;
    if (t.starts_with("diff --git ")) break;
    if (t.starts_with("--- ")) {
      // File headers follow the extended ones directly; after anything
      // else (binary data, say) a "--- " line begins another section.
      if (!in_header) break;
      if (auto r = read_file_headers(lines, pos, raw); !r) return std::unexpected(r.error());
      headers = true;
      if (auto r = read_hunks(lines, pos, fp); !r) return std::unexpected(r.error());
      break;
    }
    if (t.starts_with("@@ ")) return std::unexpected(headless_hunk(pos, t));
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!t.starts_with(key)) return std::nullopt;
      return t.substr(key.size());
    };
    std::expected<std::string, std::string> name;
    if (auto v = value("old mode ")) fp.old_mode = parse_mode(*v);
    else if (auto v = value("new mode ")) fp.new_mode = parse_mode(*v);
    else if (auto v = value("deleted file mode ")) {
      raw.deleted_file = true;
      fp.old_mode = parse_mode(*v);
    } else if (auto v = value("new file mode ")) {
      raw.new_file = true;
      fp.new_mode = parse_mode(*v);
    } else if (auto v = value("rename from ")) {
      fp.rename = true;
      if (!(name = quoted_or_plain(*v))) return std::unexpected(name.error());
      raw.from = *name;
    } else if (auto v = value("rename to ")) {
      fp.rename = true;
      if (!(name = quoted_or_plain(*v))) return std::unexpected(name.error());
      raw.to = *name;
    } else if (auto v = value("copy from ")) {
      fp.copy = true;
      if (!(name = quoted_or_plain(*v))) return std::unexpected(name.error());
      raw.from = *name;
    } else if (auto v = value("copy to ")) {
      fp.copy = true;
      if (!(name = quoted_or_plain(*v))) return std::unexpected(name.error());
      raw.to = *name;
    } else if (is_binary_line(t)) {
      fp.binary = true;
      in_header = false;
    } else if (!t.starts_with("similarity index ") && !t.starts_with("dissimilarity index ") &&
               !t.starts_with("index ")) {
      in_header = false;
    }
    ++pos;
  }
  if (auto r = settle_paths(fp, raw); !r) return std::unexpected(r.error());
  bool mode_change = fp.old_mode && fp.new_mode && *fp.old_mode != *fp.new_mode;
  if (!headers && !fp.binary && !fp.rename && !fp.copy && !raw.new_file && !raw.deleted_file &&
      !mode_change)
    return std::optional<FilePatch>{};
  return std::optional<FilePatch>{std::move(fp)};
}

}  // namespace

std::expected<FilePatch, std::string> section::parse_file_section(
    std::span<const PatchLine> lines, size_t& pos) {
  FilePatch fp;
  RawNames raw;
  if (auto r = read_file_headers(lines, pos, raw); !r) return std::unexpected(r.error());
  if (auto r = read_hunks(lines, pos, fp); !r) return std::unexpected(r.error());
  if (auto r = settle_paths(fp, raw); !r) return std::unexpected(r.error());
  return fp;
}

std::expected<std::vector<FilePatch>, std::string> parse_unified_patch(std::string_view text) {
  std::vector<PatchLine> lines = split_patch_lines(text);
  std::vector<FilePatch> out;
  size_t pos = 0;
  while (pos < lines.size()) {
    std::string_view t = lines[pos].text;
    if (t.starts_with("diff --git ")) {
      auto fp = parse_git_section(lines, pos);
      if (!fp) return std::unexpected(fp.error());
      if (*fp) out.push_back(std::move(**fp));
      continue;
    }
    if (t.starts_with("Binary files ") && t.ends_with(" differ") && t.size() >= 20) {
      // `diff -r` reports a changed binary file with this line alone.
      FilePatch fp;
      fp.binary = true;
      RawNames raw;
      std::string_view names = t.substr(13, t.size() - 13 - 7);
      size_t and_at = names.find(" and ");
      if (and_at != std::string_view::npos) {
        raw.old_name = std::string(names.substr(0, and_at));
        raw.new_name = std::string(names.substr(and_at + 5));
      } else {
        raw.new_name = std::string(names);
      }
      if (auto r = settle_paths(fp, raw); !r) return std::unexpected(r.error());
      out.push_back(std::move(fp));
      ++pos;
      continue;
    }
    if (t.starts_with("@@ ")) return std::unexpected(headless_hunk(pos, t));
    if (!t.starts_with("--- ")) {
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
