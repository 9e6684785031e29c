#include "computer/approval.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "computer/util.hpp"
#include "computer/x11.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace vek::computer::approval {

namespace {

// Shown in refusals exactly as written here. The first seven are the
// plain forms; the later ones widen them to what a shell runs the same
// way: a shell named by its path or run through sudo, doas or env, a
// download run by process or command substitution, rm by its path and
// with its flags spelled apart. Quoting is undone before they are
// searched (see unquoted).
constexpr std::array<std::string_view, 12> kPatterns = {
    R"((?i)curl\s+[^|]*\|\s*bash)",
    R"((?i)curl\s+[^|]*\|\s*sh)",
    R"((?i)wget\s+[^|]*\|\s*bash)",
    R"((?i)\bsudo\s+rm\s+-[rf])",
    R"((?i)\brm\s+-rf\s+/\s*$)",
    R"((?i):\s*\(\)\s*\{\s*:\|:\s*&\s*\})",
    R"((?i)wget\s+[^|]*\|\s*sh)",
    R"((?i)\b(curl|wget|fetch|aria2c)\b[^|]*\|\s*((\S*/)?(sudo|doas|env|command|exec|nohup|xargs)\b(\s+-u\s+\S+|\s+-\S+|\s+\w+=\S*)*\s+)*(\S*/)?(ba|da|z|k|mk|c|tc|fi|a|y|po)?sh($|\s|[;&|)]))",
    R"((?i)(^|[^\w-])(ba|da|z|k|mk|c|tc|fi|a|y|po)?sh\b[^|;&]*(<\s*\(|\$\(|`)\s*(curl|wget)\b)",
    R"((?i)\b(eval|source|exec)\b\s*(<\s*\(|\$\(|`)\s*(curl|wget)\b|(^|\s|[;&|(])\.\s+<\s*\(\s*(curl|wget)\b)",
    R"((?i)\b(sudo|doas)\b(\s+-u\s+\S+|\s+-\S+)*\s+(\S*/)?rm\s+((-\S+|--)\s+)*(-[a-z]*[rf]|--recursive|--force))",
    R"((?i)(^|\s|[;&|(])(\S*/)?rm\s+((-\S+|--)\s+)*(-[a-z]*r[a-z]*|--recursive)\s+((-\S+|--)\s+)*/+\*?(\s+-\S+)*\s*($|[;&|)]))",
};

// The text as a shell reads its words: quote characters and backslashes
// are removed (b\ash, "bash" and ba''sh all run bash), and $IFS stands
// for a blank.
std::string unquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '\\') continue;
    if (c == '$') {
      std::string_view rest = text.substr(i);
      bool matched = false;
      for (std::string_view ifs : {"${IFS}", "$IFS"}) {
        if (rest.starts_with(ifs)) {
          out.push_back(' ');
          i += ifs.size() - 1;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.push_back(c);
  }
  return out;
}

// RE2's \s is ASCII only; the blocks must also see Unicode white space
// (a no-break space between curl and its URL still runs curl in a
// terminal that maps it, and costs nothing to refuse).
std::string unicode_spaces(std::string_view source) {
  std::string out;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\' && i + 1 < source.size()) {
      if (source[i + 1] == 's') {
        out += R"([\t\n\x{0B}\f\r \x{85}\p{Z}])";
        ++i;
        continue;
      }
      out += source.substr(i, 2);
      ++i;
      continue;
    }
    out.push_back(source[i]);
  }
  return out;
}

const std::vector<std::unique_ptr<re2::RE2>>& patterns() {
  static const std::vector<std::unique_ptr<re2::RE2>> compiled = [] {
    std::vector<std::unique_ptr<re2::RE2>> v;
    re2::RE2::Options o;
    o.set_log_errors(false);
    for (auto p : kPatterns) v.push_back(std::make_unique<re2::RE2>(unicode_spaces(p), o));
    return v;
  }();
  return compiled;
}

struct Combo {
  std::vector<std::string_view> keys;  // as reported
};

const std::array<Combo, 9> kCombos = {{
    {{"cmd", "shift", "backspace"}},
    {{"cmd", "option", "backspace"}},
    {{"cmd", "ctrl", "q"}},
    {{"cmd", "shift", "q"}},
    {{"win", "l"}},
    {{"ctrl", "option", "delete"}},
    {{"ctrl", "option", "del"}},
    {{"option", "f4"}},
    // Ends the X session outright where the server allows zapping.
    {{"ctrl", "option", "backspace"}},
}};

// One piece of a key text as the key a back end sends: the desktop back
// end's name for it where it has one (cmd, command, win, super and meta
// are all the Super key there, delete is BackSpace), else the piece
// itself, lower-cased as the driver sends it.
std::string sent_key(std::string_view piece) {
  std::string lower = vek::util::utf8::lower(piece);
  if (auto name = x11::key_name(lower)) return vek::util::ascii_lower(*name);
  return lower;
}

// Unicode white space off both ends, as the driver trims a key's pieces.
std::string_view trim(std::string_view s) {
  for (size_t n; !s.empty() && (n = vek::util::utf8::space_at(s, 0)) > 0;) s.remove_prefix(n);
  while (!s.empty()) {
    size_t start = vek::util::utf8::boundary_before(s, s.size() - 1);
    size_t n = vek::util::utf8::space_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::optional<std::string> blocked_type(std::string_view text) {
  const auto& p = patterns();
  const std::string plain = unquoted(text);
  for (size_t i = 0; i < p.size(); ++i) {
    if (!p[i]->ok()) continue;
    for (std::string_view t : {text, std::string_view(plain)})
      if (re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *p[i])) return std::string(kPatterns[i]);
  }
  return std::nullopt;
}

namespace {

std::set<std::string> sent_keys(std::string_view key) {
  std::set<std::string> set;
  size_t start = 0;
  while (true) {
    size_t plus = key.find('+', start);
    std::string_view piece = trim(key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) set.insert(sent_key(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return set;
}

}  // namespace

std::optional<std::string> blocked_combo(std::string_view key) {
  // Both the key text and the table are judged as the keys sent, so every
  // name of a key meets every other.
  const std::set<std::string> set = sent_keys(key);
  if (set.empty()) return std::nullopt;
  for (const auto& c : kCombos) {
    if (std::all_of(c.keys.begin(), c.keys.end(), [&](std::string_view k) { return set.count(sent_key(k)) > 0; })) {
      std::string shown;
      for (auto k : c.keys) shown += (shown.empty() ? "" : "+") + std::string(k);
      return shown;
    }
  }
  return std::nullopt;
}

bool sends_return(std::string_view key) {
  const std::set<std::string> set = sent_keys(key);
  for (std::string_view k : {"return", "enter", "kp_enter", "linefeed", "iso_enter"})
    if (set.count(std::string(k))) return true;
  // Control-J and Control-M are a line feed and a carriage return.
  return set.count("ctrl") && (set.count("j") || set.count("m"));
}

namespace {

std::string typed_refusal(std::string_view pattern) {
  return fmt::format("blocked pattern in typed text: {} \u2014 dangerous shell strings cannot be typed via computer use",
                     pattern);
}

// The parts of each blocked command, searched for anywhere in a line whose
// order is not known, with the pattern a refusal names.
struct Parts {
  std::size_t pattern;
  std::vector<std::string_view> parts;
};
const std::array<Parts, 4> kParts = {{
    {7, {R"((?i)\b(curl|wget|fetch|aria2c)\b)", R"(\|)", R"((?i)(^|[^\w-])(ba|da|z|k|mk|c|tc|fi|a|y|po)?sh\b)"}},
    {8, {R"((?i)\b(curl|wget)\b)", R"((<\s*\(|\$\(|`))", R"((?i)(^|[^\w-])((ba|da|z|k|mk|c|tc|fi|a|y|po)?sh|eval|source|exec|\.)($|\s))"}},
    {10, {R"((?i)\b(sudo|doas)\b)", R"((?i)\brm\b)", R"((?i)(^|\s)(-[a-z]*[rf]|--recursive|--force))"}},
    {11, {R"((?i)\brm\b)", R"((?i)(^|\s)(-[a-z]*r|--recursive))", R"((^|\s)/+\*?(\s|$))"}},
}};

const std::vector<std::vector<std::unique_ptr<re2::RE2>>>& parts() {
  static const std::vector<std::vector<std::unique_ptr<re2::RE2>>> compiled = [] {
    std::vector<std::vector<std::unique_ptr<re2::RE2>>> all;
    re2::RE2::Options o;
    o.set_log_errors(false);
    for (const auto& p : kParts) {
      all.emplace_back();
      for (auto part : p.parts) all.back().push_back(std::make_unique<re2::RE2>(unicode_spaces(part), o));
    }
    return all;
  }();
  return compiled;
}

// Where the caret may have moved, the pieces typed before and after are
// kept apart by this mark (a unit separator), so that no part of a
// command is read across the seam.
constexpr char kSeam = '\x1f';

// The judgement of a line that a line break ends: the text as typed, and
// (once the caret may have moved) every part of a blocked command anywhere.
std::optional<std::string> blocked_line(const TypedLine& line) {
  std::string typed = line.text;
  std::erase(typed, kSeam);
  if (auto p = blocked_type(typed)) return p;
  if (!line.edited) return std::nullopt;
  std::string plain = unquoted(line.text);
  std::replace(plain.begin(), plain.end(), kSeam, ' ');
  const auto& compiled = parts();
  for (std::size_t i = 0; i < kParts.size(); ++i) {
    const bool all = std::all_of(compiled[i].begin(), compiled[i].end(), [&](const auto& re) {
      return !re->ok() || re2::RE2::PartialMatch(re2::StringPiece(plain.data(), plain.size()), *re);
    });
    if (all) return std::string(kPatterns[kParts[i].pattern]);
  }
  return std::nullopt;
}

// Appends typed text to the line, judging every line a line break ends.
std::expected<TypedLine, std::string> add_text(TypedLine line, std::string_view text) {
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (auto p = blocked_line(line)) return std::unexpected(typed_refusal(*p));
      line = TypedLine{};
      continue;
    }
    line.text.push_back(c);
  }
  if (line.text.size() > kMaxLine)
    return std::unexpected(fmt::format(
        "the line typed since the last Return would be longer than {} bytes; press Return before typing more",
        kMaxLine));
  return line;
}

}  // namespace

std::expected<TypedLine, std::string> judge_line(const TypedLine& line, std::string_view action,
                                                 const nlohmann::json& input) {
  auto field = [&](const char* key) -> const std::string* {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  TypedLine moved = line;
  moved.edited = true;
  if (!moved.text.ends_with(kSeam)) moved.text.push_back(kSeam);
  if (action == "type_text") {
    if (const auto* text = field("text")) return add_text(line, *text);
    return line;
  }
  if (action == "set_value") {
    // Select all, then type: in a text field that replaces its content, in
    // a terminal it moves the caret to the line's start, so the earlier
    // text may still stand after what is typed.
    if (const auto* text = field("text")) return add_text(moved, *text);
    return line;
  }
  // The caret may move: the pieces' order is known no more.
  if (action != "press_key") return action == "wait" ? line : moved;
  const auto* key = field("key");
  if (!key) return line;
  if (sends_return(*key)) {
    if (auto p = blocked_line(line)) return std::unexpected(typed_refusal(*p));
    return TypedLine{};
  }
  std::set<std::string> keys = sent_keys(*key);
  keys.erase("shift");
  if (keys.size() != 1) return moved;
  const std::string& k = *keys.begin();
  TypedLine out = line;
  if (k == "backspace") {
    if (!out.text.empty()) out.text.resize(vek::util::utf8::boundary_before(out.text, out.text.size() - 1));
    return out;
  }
  if (k == "space") return add_text(std::move(out), " ");
  if (k == "tab") return add_text(std::move(out), "\t");
  // A key that types its character.
  if (x11::one_character(k)) return add_text(std::move(out), k);
  return moved;
}

std::expected<void, std::string> check_blocked(std::string_view action, const nlohmann::json& input) {
  if ((action == "type_text" || action == "set_value") && input.is_object()) {
    auto it = input.find("text");
    if (it != input.end() && it->is_string())
      if (auto p = blocked_type(it->get_ref<const std::string&>()))
        return std::unexpected(fmt::format(
            "blocked pattern in typed text: {} \u2014 dangerous shell strings cannot be typed via computer use", *p));
  }
  if (action == "press_key" && input.is_object()) {
    auto it = input.find("key");
    // A key text that a back end would type is judged as typed text too.
    if (it != input.end() && it->is_string())
      if (auto p = blocked_type(it->get_ref<const std::string&>()))
        return std::unexpected(fmt::format(
            "blocked pattern in typed text: {} \u2014 dangerous shell strings cannot be typed via computer use", *p));
    if (it != input.end() && it->is_string())
      if (auto c = blocked_combo(it->get_ref<const std::string&>()))
        return std::unexpected(fmt::format(
            "blocked key combo: {} \u2014 destructive system shortcuts are hard-blocked regardless of approval level",
            *c));
  }
  return {};
}

std::expected<void, std::string> check_tier(std::string_view approval, std::string_view action,
                                            session::ComputerSession& s) {
  auto& kinds = s.approved_actions;
  auto has = [&](std::string_view k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  if (approval == "ask") {
    if (has(action) || has("all")) return {};
    return std::unexpected(fmt::format(
        "computer.{0} needs approval: run /computer approve {0} (or `all`), or set [computer] approval = "
        "\"session\"/\"always\" in ~/.vek/computer.toml or /settings",
        action));
  }
  if (approval == "session") {
    if (has(action)) return {};
    kinds.emplace_back(action);
    if (auto w = session::write_session(s); !w) return std::unexpected(w.error());
    return {};
  }
  if (approval == "always") return {};
  return std::unexpected(
      fmt::format("unknown [computer] approval {}; use ask, session, or always", util::quoted(approval)));
}

}  // namespace vek::computer::approval
