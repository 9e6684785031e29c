/*
 * Turns a shell-style pattern into path components, then either matches them against names held in
 * memory or searches the disk for paths that fit. `compile` checks the whole text before splitting
 * it at slashes; `match_components` and `Walker` both take the result and hand wildcard components
 * to `match_component`, which reads classes through `class_matches`. Wildcard text keeps its
 * escapes, so `match_components` must be given the same escape setting as `compile`.
 */
#include "tool/glob_match.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace vek::tool::glob {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 character at `i` (a lone byte when malformed).
char32_t next_char(std::string_view s, size_t& i) {
  // Needs `i < s.size()`. It moves `i` by at least one byte whatever the input, so loops built on
  // it end.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      len = 1;
      cp = c;
      break;
    }
    // Continuation bytes add six bits each: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Parses the class starting at `p[i]` == '['; on success moves `i` past the
// closing bracket and tells whether `ch` belongs to it.
bool class_matches(std::string_view p, size_t& i, char32_t ch, bool esc, bool& ok) {
  size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool matched = false;
  bool first = true;
  while (j < p.size()) {
    // A bracket in first place is a member, so "[]]" matches "]". The scan goes on after a match
    // because the closing bracket must still be found.
    if (p[j] == ']' && !first) {
      i = j + 1;
      ok = true;
      return matched != negate;
    }
    first = false;
    if (esc && p[j] == '\\' && j + 1 < p.size()) ++j;
    char32_t lo = next_char(p, j);
    char32_t hi = lo;
    // A '-' right before the closing bracket is an ordinary member: "[a-]" holds 'a' and '-'. A
    // reversed range such as "z-a" matches nothing.
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      if (esc && p[j] == '\\' && j + 1 < p.size()) ++j;
      hi = next_char(p, j);
    }
    if (ch >= lo && ch <= hi) matched = true;
  }
  ok = false;
  return false;
}

// Skips escaped characters, so with escapes on, `\*` alone leaves a component literal.
bool is_wild(std::string_view comp, bool esc) {
  for (size_t i = 0; i < comp.size(); ++i) {
    if (esc && comp[i] == '\\') {
      ++i;
      continue;
    }
    if (comp[i] == '*' || comp[i] == '?' || comp[i] == '[') return true;
  }
  return false;
}

std::string unescape(std::string_view comp, bool esc) {
  if (!esc) return std::string(comp);
  std::string out;
  for (size_t i = 0; i < comp.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (comp[i] == '\\' && i + 1 < comp.size()) ++i;
    out.push_back(comp[i]);
  }
  return out;
}

// Reads the full listing before returning, so no directory iterator stays open while the visitor
// runs or the walk goes deeper.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

// Inspects the link itself, so a dangling symbolic link still counts as existing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// False for a symbolic link to a folder, which keeps `**` from looping through a link that points
// back to a parent.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// State of one walk. It holds references, so the pattern and visitor must outlive it; `stopped` is
// checked at each level to unwind the recursion once the visitor returns false.
struct Walker {
  const Pattern& pattern;
  const std::function<bool(const fs::path&)>& visit;
  std::set<fs::path> seen;
  bool stopped = false;

  void yield(const fs::path& p) {
    if (stopped || !seen.insert(p).second) return;
    if (!visit(p)) stopped = true;
  }

  // Matches `comps[idx]` among the entries of `dir`. `idx` must be in range: `walk` rejects an
  // empty pattern, and the code recurses with `idx + 1` only when a further component exists.
  void run(const fs::path& dir, size_t idx) {
    if (stopped) return;
    const auto& comps = pattern.components;
    const Component& c = comps[idx];
    bool last = idx + 1 == comps.size();
    switch (c.kind) {
      case Component::Kind::Literal: {
        // A literal needs no listing, so it can be found inside a folder that may be entered but
        // not read.
        fs::path child = dir / c.text;
        if (!exists_no_follow(child)) return;
        if (last) yield(child);
        else if (is_dir_follow(child)) run(child, idx + 1);
        return;
      }
      case Component::Kind::Wildcard:
        for (const auto& e : sorted_entries(dir)) {
          if (stopped) return;
          if (!match_component(c.text, e.filename().native())) continue;
          if (last) yield(e);
          else if (is_dir_follow(e)) run(e, idx + 1);
        }
        return;
      case Component::Kind::AnyDepth:
        if (last) {
          any_below(dir);
          return;
        }
        // Zero folders first: the next component is tried in `dir` itself. Keeping `idx` for the
        // subfolders below lets `**` take one more level each time.
        run(dir, idx + 1);
        for (const auto& e : sorted_entries(dir)) {
          if (stopped) return;
          if (is_real_dir(e)) run(e, idx);
        }
        return;
    }
  }

  // Reports a folder before its contents; `dir` itself is not reported.
  void any_below(const fs::path& dir) {
    for (const auto& e : sorted_entries(dir)) {
      if (stopped) return;
      yield(e);
      if (is_real_dir(e)) any_below(e);
    }
  }
};

}  // namespace

std::expected<Pattern, std::string> compile(std::string_view text, CompileOptions opts) {
  auto err = [](size_t pos, std::string_view msg) {
    return std::unexpected(fmt::format("Pattern syntax error near position {}: {}", pos, msg));
  };
  // Check the whole text first so positions refer to it.
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (opts.backslash_escape && ch == '\\') {
      ++i;
      continue;
    }
    if (ch == '[') {
      size_t j = i;
      bool ok = false;
      // The character passed is irrelevant here; what counts is whether the class closes and where
      // `j` ends up.
      class_matches(text, j, U'\0', opts.backslash_escape, ok);
      if (!ok) return err(i, "invalid range pattern");
      // The loop's own increment then lands just past the closing bracket.
      i = j - 1;
    } else if (ch == '*' && i + 1 < text.size() && text[i + 1] == '*' && opts.strict_any_depth) {
      // "a**" fails on the left side and "**b" on the right; both report the index of the first
      // star.
      bool starts = i == 0 || text[i - 1] == '/';
      bool ends = i + 2 == text.size() || text[i + 2] == '/';
      if (!starts || !ends)
        return err(i, "recursive wildcards must form a single path component");
      ++i;
    }
  }
  Pattern p;
  p.absolute = !text.empty() && text.front() == '/';
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view comp =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty pieces are dropped, so "a//b/" gives the same components as "a/b".
    if (!comp.empty()) {
      Component c;
      if (comp == "**") {
        c.kind = Component::Kind::AnyDepth;
        // Repeated "**" components mean the same as one.
        if (!p.components.empty() && p.components.back().kind == Component::Kind::AnyDepth) {
          if (slash == std::string_view::npos) break;
          start = slash + 1;
          continue;
        }
      } else if (is_wild(comp, opts.backslash_escape)) {
        c.kind = Component::Kind::Wildcard;
        c.text = std::string(comp);
      } else {
        // `kind` stays Literal. Escapes are removed now because literals are later compared as
        // plain text or joined to a path.
        c.text = unescape(comp, opts.backslash_escape);
      }
      p.components.push_back(std::move(c));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

// Works without recursion by remembering the latest star and retrying from it. Earlier stars need
// no retry: having taken as little as possible, they leave the most text for the rest.
bool match_component(std::string_view p, std::string_view s, bool esc) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      // The star starts out matching nothing. In "a*b*c" against "aXbYbZc", the first star grows
      // to "X", then the second to "YbZ".
      star_p = pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      size_t save_si = si;
      char32_t ch = next_char(s, si);
      if (p[pi] == '?') {
        ++pi;
        continue;
      }
      if (p[pi] == '[') {
        size_t j = pi;
        bool ok = false;
        bool m = class_matches(p, j, ch, esc, ok);
        if (ok && m) {
          pi = j;
          continue;
        }
        if (!ok) {  // an unclosed bracket stands for itself
          if (ch == U'[') {
            ++pi;
            continue;
          }
        }
      } else {
        size_t pj = pi;
        if (esc && p[pj] == '\\' && pj + 1 < p.size()) ++pj;
        char32_t pc = next_char(p, pj);
        if (pc == ch) {
          pi = pj;
          continue;
        }
      }
      si = save_si;
    }
    // Without a star to widen, a mismatch is final; otherwise the star takes one more whole
    // character and the rest is tried again.
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    next_char(s, star_s);
    si = star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool match_components(const std::vector<Component>& pat, const std::vector<std::string>& comps,
                      bool esc) {
  // dp over (pattern index, component index) with memo of failures.
  std::vector<std::vector<char>> memo(pat.size() + 1, std::vector<char>(comps.size() + 1, 0));
  // `memo` holds 0 for unknown, 1 for a match and 2 for a failure, so each pair of indexes is
  // solved once even with several `**`.
  std::function<bool(size_t, size_t)> go = [&](size_t i, size_t j) -> bool {
    if (i == pat.size()) return j == comps.size();
    char& m = memo[i][j];
    if (m) return m == 1;
    bool r = false;
    const Component& c = pat[i];
    if (c.kind == Component::Kind::AnyDepth) {
      for (size_t k = j; k <= comps.size() && !r; ++k) r = go(i + 1, k);
    } else if (j < comps.size()) {
      bool ok = c.kind == Component::Kind::Literal ? c.text == comps[j]
                                                   : match_component(c.text, comps[j], esc);
      r = ok && go(i + 1, j + 1);
    }
    m = r ? 1 : 2;
    return r;
  };
  return go(0, 0);
}

void walk(const Pattern& pattern, const std::function<bool(const fs::path&)>& visit) {
  if (pattern.components.empty()) return;
  Walker w{pattern, visit, {}, false};
  // A relative pattern starts at the current directory, and its results begin with "./".
  w.run(pattern.absolute ? fs::path("/") : fs::path("."), 0);
}

}  // namespace vek::tool::glob
