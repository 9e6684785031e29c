/*
 * Decides from the wording of the latest user message whether a tool is required, and supplies the
 * messages for turns that ran no tool or kept failing. requires_tool takes the text from
 * last_user_text and matches it against the rules from load, which returns fixed values. parse
 * builds the same Config type from TOML and drops to fallback, which has no rules, when the
 * document does not fit. A changed rule or message has to go into both the built-in document and
 * load.
 */
#include "engine/truth_guard.hpp"

#include <cctype>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "session/session.hpp"

namespace vek::engine::truth_guard {

namespace {

constexpr std::string_view kBuiltin =
    "message = \"No tool call was executed, so no requested file change was made.\"\n"
    "repeated_failure_message = \"Stopped after repeated failed tool attempts; no requested file change was "
    "verified.\"\n"
    "max_consecutive_tool_failures = 3\n"
    "\n"
    "[[rules]]\n"
    "terms = [\"create\", \"file\"]\n"
    "\n"
    "[[rules]]\n"
    "terms = [\"empty\", \".txt\"]\n"
    "\n"
    "[[rules]]\n"
    "terms = [\"write\", \"file\"]\n"
    "\n"
    "[[rules]]\n"
    "terms = [\"edit\", \"file\"]\n"
    "\n"
    "[[rules]]\n"
    "terms = [\"delete\", \"file\"]\n";

// The cast to unsigned char is required: tolower is undefined for the negative values that
// non-ASCII bytes can have as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view builtin_document() { return kBuiltin; }

Config fallback() {
  return Config{"No tool call was executed, so nothing changed.", "Stopped after repeated failed tool attempts.", 3, {}};
}

Config parse(std::string_view document) {
  toml::table table;
  try {
    table = toml::parse(document);
  } catch (const toml::parse_error&) {
    return fallback();
  }
  auto message = table["message"].value<std::string>();
  auto repeated = table["repeated_failure_message"].value<std::string>();
  auto limit = table["max_consecutive_tool_failures"].value<int64_t>();
  auto* rules = table["rules"].as_array();
  // The sign is checked before the cast to uint64_t below, where -1 would turn into a huge limit.
  if (!message || !repeated || !limit || *limit < 0 || !rules) return fallback();
  Config config{*message, *repeated, static_cast<uint64_t>(*limit), {}};
  for (const auto& node : *rules) {
    auto* rule = node.as_table();
    // One bad rule rejects the whole document rather than being skipped; an empty terms list is
    // accepted here and ignored by needs_tool.
    if (!rule) return fallback();
    auto* terms = (*rule)["terms"].as_array();
    if (!terms) return fallback();
    Rule r;
    for (const auto& t : *terms) {
      auto s = t.value<std::string>();
      if (!s) return fallback();
      r.terms.push_back(*s);
    }
    config.rules.push_back(std::move(r));
  }
  return config;
}

// The values the built-in document reads as, written out so that a turn
// parses no TOML for them (the tests check that the two agree).
Config load() {
  return Config{"No tool call was executed, so no requested file change was made.",
                "Stopped after repeated failed tool attempts; no requested file change was verified.",
                3,
                {{{"create", "file"}}, {{"empty", ".txt"}}, {{"write", "file"}}, {{"edit", "file"}}, {{"delete", "file"}}}};
}

std::string last_user_text(const session::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != "user") continue;
    std::string out;
    bool first = true;
    for (const auto& b : it->content) {
      if (auto* t = b.as<provider::ContentBlock::Text>()) {
        if (!first) out += '\n';
        out += t->text;
        first = false;
      }
    }
    // Stops at the newest user message even if it holds no text block, giving an empty string
    // instead of looking at an older one.
    return out;
  }
  return {};
}

// A rule matches when each of its terms occurs somewhere, in any order and even inside other
// words: "Create my profile" fits create and file.
bool needs_tool(const Config& config, std::string_view text) {
  std::string lowered = lower(text);
  for (const auto& rule : config.rules) {
    // Without this, a rule with no terms would match every text, as nothing could clear all.
    if (rule.terms.empty()) continue;
    bool all = true;
    for (const auto& term : rule.terms)
      if (lowered.find(lower(term)) == std::string::npos) {
        all = false;
        break;
      }
    if (all) return true;
  }
  return false;
}

bool requires_tool(const session::Session& session) { return needs_tool(load(), last_user_text(session)); }

std::string no_tool_message() { return load().message; }

std::string repeated_failure_message() { return load().repeated_failure_message; }

void emit_warning(const Console& console, std::string_view message) {
  console.write_err(fmt::format("\x1b[33mtruth guard: {}\x1b[0m\n", message));
}

}  // namespace vek::engine::truth_guard
