#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "record/record.hpp"

// Reasoning settings: how much reasoning to ask for (effort) and how much of
// it to show (display). Stored in ~/.vek/reasoning.toml and mirrored in two
// process-wide values.
namespace vek::reasoning {

std::string d_medium();
std::string d_summary();

struct ReasoningConfig {
  std::string display = d_summary();
  std::string effort = d_medium();

  static ReasoningConfig defaults() { return {}; }
  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};

const record::Codec<ReasoningConfig>& codec();

namespace store {
// ~/.vek/reasoning.toml, or "home directory not found".
std::expected<std::filesystem::path, std::string> config_path();
// The file's record; defaults for a missing, unreadable or malformed file.
ReasoningConfig load_config();
// Nothing for a missing file; an error naming the file when it exists and
// cannot be read as reasoning settings.
std::expected<std::optional<ReasoningConfig>, std::string> load_checked();
std::expected<void, std::string> save_config(const ReasoningConfig& config);
}  // namespace store

namespace keys {
// One of "none", "low", "medium", "high", "max", "xhigh"; saves and applies.
std::expected<void, std::string> set_effort(std::string_view value);
// One of "off", "summary", "full"; saves and applies.
std::expected<void, std::string> set_display(std::string_view value);
}  // namespace keys

namespace flags {
enum Display : uint8_t { kOff = 0, kSummary = 1, kFull = 2 };
// "full" gives full, "off" gives off, any other text summary.
uint8_t display_from_text(std::string_view text);
void set_effort(std::string_view effort);
std::string effort();
void set_display(uint8_t display);
uint8_t display();
// Sets both values from a record (what each engine bootstrap does).
void apply(const ReasoningConfig& config);
}  // namespace flags

// The Anthropic "thinking" member for an effort: budget_tokens with the
// request's max_tokens. Nothing for "none" and unknown efforts.
struct ThinkingPlan {
  uint32_t budget_tokens = 0;
  uint32_t max_tokens = 0;
  friend bool operator==(const ThinkingPlan&, const ThinkingPlan&) = default;
};
// max_tokens is the budget plus 8192, lowered to the model's maximum output
// and then its context window (0: no limit). The budget always stays below
// max_tokens, leaving room for the answer; when the limits leave no room
// for the smallest budget the API accepts (1024), no thinking is asked for.
std::optional<ThinkingPlan> anthropic_thinking(std::string_view effort, uint32_t max_output = 0,
                                               uint32_t context_window = 0);
// The chat-completions "reasoning_effort" value; nothing for "none" and
// unknown efforts.
std::optional<std::string> openai_reasoning_effort(std::string_view effort);

}  // namespace vek::reasoning
