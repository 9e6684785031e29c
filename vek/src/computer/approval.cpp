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
#include "util/ascii.hpp"

namespace vek::computer::approval {

namespace {

// Shown in refusals exactly as written here.
constexpr std::array<std::string_view, 7> kPatterns = {
    R"((?i)curl\s+[^|]*\|\s*bash)",
    R"((?i)curl\s+[^|]*\|\s*sh)",
    R"((?i)wget\s+[^|]*\|\s*bash)",
    R"((?i)\bsudo\s+rm\s+-[rf])",
    R"((?i)\brm\s+-rf\s+/\s*$)",
    R"((?i):\s*\(\)\s*\{\s*:\|:\s*&\s*\})",
    R"((?i)wget\s+[^|]*\|\s*sh)",
};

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
  std::vector<std::string_view> keys;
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

std::string alias(std::string k) {
  if (k == "command" || k == "\u2318") return "cmd";
  if (k == "control") return "ctrl";
  if (k == "alt" || k == "\u2325") return "option";
  if (k == "meta" || k == "super" || k == "windows") return "win";
  return k;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::optional<std::string> blocked_type(std::string_view text) {
  const auto& p = patterns();
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i]->ok() && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p[i]))
      return std::string(kPatterns[i]);
  return std::nullopt;
}

std::optional<std::string> blocked_combo(std::string_view key) {
  std::set<std::string> set;
  size_t start = 0;
  while (true) {
    size_t plus = key.find('+', start);
    std::string_view piece = key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string k = vek::util::ascii_lower(trim(piece));
    if (!k.empty()) set.insert(alias(std::move(k)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (set.empty()) return std::nullopt;
  for (const auto& c : kCombos) {
    if (std::all_of(c.keys.begin(), c.keys.end(), [&](std::string_view k) { return set.count(std::string(k)) > 0; })) {
      std::string shown;
      for (auto k : c.keys) shown += (shown.empty() ? "" : "+") + std::string(k);
      return shown;
    }
  }
  return std::nullopt;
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
