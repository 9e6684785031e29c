/*
 * Splits text by a regular expression or a literal string, using RE2. SplitPattern compiles the
 * pattern into an ordered list of units; find_all walks the text, asks match_at for a match at
 * each position, and returns spans that cover the text without holes, each marked as match or gap.
 * SplitPreTok cleans the input to valid UTF-8, gets those spans, swaps the marks if inverted, and
 * then drops or joins spans by its behavior. RE2 has no look-ahead, so the one supported form is
 * matched by hand.
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "server/tokenizer/components.h"
#include "server/tokenizer/unicode.h"

namespace vnxp::tok {

// Order matters: in "a  b" the look-ahead alternative takes only the first space, which leaves "
// b" to the letter alternative. The plain \s+ catches what is left, such as a single newline
// before a letter.
const char* const kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

namespace {

// `\s` in tokenizer patterns is the White_Space property; RE2's is ASCII only.
constexpr const char* kWhiteSpaceBody =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Compared as text with a whole alternative. The same look-ahead spelled otherwise, or nested in a
// group, reaches translate() and is refused.
constexpr const char* kSpaceLookahead = R"(\s+(?!\S))";

[[noreturn]] void unsupported(const std::string& pattern, const std::string& why) {
  throw std::runtime_error(fmt::format("tok: unsupported Split pattern '{}': {}", pattern, why));
}

// Cuts a pattern at its top-level alternation bars.
std::vector<std::string> top_level_alternatives(const std::string& p) {
  // For example, "a|(b|c)|[|]" gives "a", "(b|c)" and "[|]".
  std::vector<std::string> alts;
  std::string cur;
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escape is copied as a pair, so \|, \( and \] do not count as syntax.
    if (c == '\\' && i + 1 < p.size()) {
      cur += c;
      cur += p[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      cur += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') cur += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') cur += p[++i];
      continue;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      alts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  alts.push_back(cur);
  return alts;
}

// The members of a general category as the body of an RE2 character class.
std::string class_body(std::span<const CodeRange> ranges) {
  // Returned without brackets so that it can also go inside an existing class: the range 30 to 39
  // (hex) becomes \x{30}-\x{39}, a lone B5 becomes \x{B5}.
  std::string out;
  for (const CodeRange& r : ranges) {
    out += fmt::format("\\x{{{:X}}}", static_cast<unsigned>(r.lo));
    if (r.hi != r.lo) out += fmt::format("-\\x{{{:X}}}", static_cast<unsigned>(r.hi));
  }
  return out;
}

// `\p{L}`, `\pL` or `\P{N}` at `i` (just past the backslash, on the 'p'/'P'):
// the category's own ranges in place of RE2's, whose Unicode data is older
// than the reference tokenizer's. False (and nothing written) for a category
// without a table; RE2 then reads the escape itself.
bool rewrite_category(const std::string& p, std::size_t& i, bool in_class, std::string& out) {
  const bool negated = p[i] == 'P';
  std::size_t end = i + 1;
  std::string name;
  if (end < p.size() && p[end] == '{') {
    std::size_t close = p.find('}', end);
    if (close == std::string::npos) return false;
    name = p.substr(end + 1, close - end - 1);
    end = close;
  } else if (end < p.size()) {
    name = p.substr(end, 1);
  }
  std::span<const CodeRange> ranges = general_category(name);
  // Inside a class a negated category cannot be written as a list of its ranges, so that escape is
  // left to RE2 as well.
  if (ranges.empty() || (negated && in_class)) return false;
  const std::string body = class_body(ranges);
  out += in_class ? body : (negated ? "[^" : "[") + body + "]";
  // Ends on the last character of the escape, the '}' or the single letter; the caller's ++i then
  // steps past it.
  i = end;
  return true;
}

// Rewrites `\s`, `\S` and the general categories for RE2 and refuses look-around.
std::string translate(const std::string& pattern, const std::string& p) {
  // `p` is the one alternative being rewritten; `pattern` is the full text and serves only the
  // error messages.
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[++i];
      if ((e == 'p' || e == 'P') && rewrite_category(p, i, in_class, out)) continue;
      if (e == 's') {
        // Inside a class only the members are added, since brackets there would be read as
        // literals or end the class early.
        out += in_class ? std::string(kWhiteSpaceBody) : fmt::format("[{}]", kWhiteSpaceBody);
      } else if (e == 'S') {
        if (in_class) unsupported(pattern, "\\S inside a character class");
        out += fmt::format("[^{}]", kWhiteSpaceBody);
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    // Stops `(?=`, `(?!` and anything starting with `(?<`; groups such as `(?:` and `(?i:` pass
    // through to RE2.
    if (!in_class && c == '(' && i + 2 < p.size() && p[i + 1] == '?' &&
        (p[i + 2] == '=' || p[i + 2] == '!' || p[i + 2] == '<'))
      unsupported(pattern, "look-around");
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

struct SplitPattern::Unit {
  std::unique_ptr<RE2> re;  // absent for the hand-matched whitespace look-ahead
};

// Defined after Unit, because creating and destroying the units needs the complete type.
SplitPattern::SplitPattern() = default;
SplitPattern::~SplitPattern() = default;

std::unique_ptr<SplitPattern> SplitPattern::regex(const std::string& pattern) {
  std::unique_ptr<SplitPattern> sp(new SplitPattern());
  RE2::Options opts;
  // A bad pattern is reported by the exception in flush, so RE2 need not log it as well.
  opts.set_log_errors(false);
  // 64 MiB, above RE2's default, as the category tables expand into long character classes.
  opts.set_max_mem(64 << 20);
  std::vector<std::string> group;
  auto flush = [&] {
    // Nothing is pending when the look-ahead comes first or last, and an empty group would
    // otherwise compile to a useless unit.
    if (group.empty()) return;
    std::string joined = "(?:";
    for (std::size_t i = 0; i < group.size(); ++i) joined += (i ? "|" : "") + group[i];
    joined += ")";
    auto re = std::make_unique<RE2>(joined, opts);
    if (!re->ok()) unsupported(pattern, re->error());
    sp->units_.push_back(Unit{std::move(re)});
    group.clear();
  };
  // Alternatives are tried in order at each position, so consecutive plain
  // ones can share one RE2 program; the look-ahead one sits between them.
  for (const std::string& alt : top_level_alternatives(pattern)) {
    if (alt == kSpaceLookahead) {
      flush();
      sp->units_.push_back(Unit{nullptr});
    } else {
      group.push_back(translate(pattern, alt));
    }
  }
  flush();
  return sp;
}

std::unique_ptr<SplitPattern> SplitPattern::literal(const std::string& text) {
  std::unique_ptr<SplitPattern> sp(new SplitPattern());
  // With no units find_all never matches, so the whole text comes back as one gap.
  if (text.empty()) return sp;
  RE2::Options opts;
  opts.set_log_errors(false);
  sp->units_.push_back(Unit{std::make_unique<RE2>(RE2::QuoteMeta(text), opts)});
  return sp;
}

// Returns the byte length of the match starting at pos, or 0 for none. The first unit that matches
// wins, even if a later one would match more. Empty matches count as none, so find_all always
// moves forward.
std::size_t SplitPattern::match_at(const std::string& text, std::size_t pos) const {
  for (const Unit& u : units_) {
    if (u.re) {
      re2::StringPiece m;
      if (u.re->Match(text, pos, text.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) return m.size();
      continue;
    }
    // Whitespace not followed by a non-space: the whole run when it reaches
    // the end, else the run less its last character (never empty).
    std::size_t end = pos;
    // Byte offset of the latest whitespace character. It is tracked because these characters
    // differ in length, so the run cannot simply be shortened by one byte.
    std::size_t last = pos;
    std::size_t count = 0;
    while (end < text.size()) {
      std::size_t n = utf8_valid_length(text, end);
      if (n == 0) break;
      unsigned cp = utf8_decode(text.substr(end, n))[0];
      if (!is_white_space(cp)) break;
      last = end;
      end += n;
      ++count;
    }
    if (count == 0) continue;
    if (end == text.size()) return end - pos;
    // In "a   b" from offset 1, end is 4 and last is 3, so 2 bytes match and the third space is
    // left for the next match. A single space before a letter falls through to the later units.
    if (count >= 2) return last - pos;
  }
  return 0;
}

std::vector<Span> SplitPattern::find_all(const std::string& text) const {
  std::vector<Span> spans;
  std::size_t pos = 0;
  // Start of the text not yet covered by a span. With the literal ", ", the text "a, b" gives gap
  // 0-1, match 1-3 and gap 3-4.
  std::size_t gap = 0;
  while (pos < text.size()) {
    std::size_t len = units_.empty() ? 0 : match_at(text, pos);
    if (len == 0) {
      std::size_t n = utf8_valid_length(text, pos);
      // Steps over a whole character so that no match starts inside one; an invalid byte counts as
      // one.
      pos += n == 0 ? 1 : n;
      continue;
    }
    if (gap < pos) spans.push_back({gap, pos, false});
    spans.push_back({pos, pos + len, true});
    pos += len;
    gap = pos;
  }
  if (gap < text.size()) spans.push_back({gap, text.size(), false});
  return spans;
}

SplitPreTok::SplitPreTok(const json::Value& cfg) {
  const json::Value& pattern = cfg["pattern"];
  if (pattern["Regex"].kind == json::Kind::String) {
    pattern_ = SplitPattern::regex(pattern["Regex"].string);
  } else if (pattern["String"].kind == json::Kind::String) {
    pattern_ = SplitPattern::literal(pattern["String"].string);
  } else {
    throw std::runtime_error("tok: Split needs a \"pattern\" with \"Regex\" or \"String\"");
  }
  const std::string& b = cfg["behavior"].string;
  if (b == "Removed") {
    behavior_ = Behavior::Removed;
  } else if (b == "Isolated" || b.empty()) {
    behavior_ = Behavior::Isolated;
  } else if (b == "MergedWithPrevious") {
    behavior_ = Behavior::MergedWithPrevious;
  } else if (b == "MergedWithNext") {
    behavior_ = Behavior::MergedWithNext;
  } else if (b == "Contiguous") {
    behavior_ = Behavior::Contiguous;
  } else {
    throw std::runtime_error("tok: unknown Split behavior '" + b + "'");
  }
  invert_ = cfg["invert"].kind == json::Kind::Bool && cfg["invert"].boolean;
}

SplitPreTok::~SplitPreTok() = default;

std::vector<Piece> SplitPreTok::pre_tokenize(const std::string& input) const {
  std::string text = utf8_sanitize(input);
  std::vector<Span> spans = pattern_->find_all(text);
  // Done before the behavior is applied, so the gaps are then what is removed or merged.
  // Neighbouring matches become neighbouring gaps and stay separate spans.
  if (invert_)
    for (Span& s : spans) s.match = !s.match;

  std::vector<Span> out;
  switch (behavior_) {
    case Behavior::Isolated: out = spans; break;
    case Behavior::Removed:
      for (const Span& s : spans)
        if (!s.match) out.push_back(s);
      break;
    // A match joins the gap before it, but not another match: "a--b" split on "-" gives "a-", "-",
    // "b". A match at the very start stands alone.
    case Behavior::MergedWithPrevious: {
      bool prev_match = false;
      for (const Span& s : spans) {
        if (s.match && !prev_match && !out.empty()) {
          out.back().end = s.end;
        } else {
          out.push_back(s);
        }
        prev_match = s.match;
      }
      break;
    }
    // The mirror image, walked from the right so that out.back() is the span that follows: "a--b"
    // gives "a", "-", "-b". The reverse then restores text order.
    case Behavior::MergedWithNext: {
      bool prev_match = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !prev_match && !out.empty()) {
          out.back().begin = it->begin;
        } else {
          out.push_back(*it);
        }
        prev_match = it->match;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
    // Neighbours of the same kind are joined, gaps as well as matches: "a--b" gives "a", "--",
    // "b".
    case Behavior::Contiguous: {
      bool prev_match = false;
      for (const Span& s : spans) {
        if (!out.empty() && s.match == prev_match) {
          out.back().end = s.end;
        } else {
          out.push_back(s);
        }
        prev_match = s.match;
      }
      break;
    }
  }
  std::vector<Piece> pieces;
  pieces.reserve(out.size());
  // Offsets refer to the sanitized text, not to `input`. Empty input has no spans and so gives no
  // pieces.
  for (const Span& s : out)
    if (s.end > s.begin) pieces.push_back({text.substr(s.begin, s.end - s.begin)});
  return pieces;
}

static Registrar<IPreTokenizer, SplitPreTok> reg("Split");
int link_pretok_split = 0;

}  // namespace vnxp::tok
