#pragma once

// The arena: one prompt to several providers at once, their answers, token
// counts and times side by side.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vek::arena {

struct ArenaCandidate {
  std::string provider;
  std::string model;  // empty: the provider's default
  // The answer, or "ERROR: " and the error's display text.
  std::string text;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t elapsed_ms = 0;
};

struct ArenaResult {
  std::string prompt;
  std::vector<ArenaCandidate> candidates;  // in the order they finished
};

// "provider/model, provider, ..." as (provider, model) pairs.
std::vector<std::pair<std::string, std::string>> parse_list(std::string_view list);

// One candidate's request; never fails (a failure is the candidate's text).
ArenaCandidate run_single(const std::string& prompt, const std::string& provider, const std::string& model);
// Every candidate of the list at once.
ArenaResult run(const std::string& prompt, std::string_view list);

// At most `max` characters; longer text keeps max-1 and an ellipsis.
std::string truncate(std::string_view s, size_t max);
// The boxed report.
std::string format_report(const ArenaResult& result);

}  // namespace vek::arena
