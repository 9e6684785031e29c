#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/console.hpp"

namespace vek::session {
class Session;
}

// Catches answers that claim a file change without any tool call, and stops
// turns whose tool rounds keep failing.
namespace vek::engine::truth_guard {

struct Rule {
  std::vector<std::string> terms;  // all must occur in the request
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Config {
  std::string message;
  std::string repeated_failure_message;
  uint64_t max_consecutive_tool_failures = 3;
  std::vector<Rule> rules;
  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in configuration document (TOML).
std::string_view builtin_document();
// Reads a configuration document; the fallback when it does not parse or
// lacks a key.
Config parse(std::string_view document);
// The values of the built-in document.
Config load();
Config fallback();

// The texts of the newest user message joined with line feeds (empty when
// that message holds no text).
std::string last_user_text(const session::Session& session);
// True when some rule with at least one term has all its terms in `text`
// (case-insensitive substrings).
bool needs_tool(const Config& config, std::string_view text);
bool requires_tool(const session::Session& session);
std::string no_tool_message();
std::string repeated_failure_message();
// The yellow "truth guard: <message>" line on standard error.
void emit_warning(const Console& console, std::string_view message);

}  // namespace vek::engine::truth_guard
