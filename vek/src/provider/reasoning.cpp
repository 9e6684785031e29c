/*
 * Keeps the reasoning effort and display in two places, a settings file and a pair of process-wide
 * values, and turns an effort into request parameters. The keys setters change both places, file
 * first; the flags setters change just the running process. The two mapping functions at the end
 * are pure: they take the effort as an argument and read no shared state.
 */
#include "provider/reasoning.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "provider/settings_file.hpp"

namespace vek::reasoning {
namespace {

// The outer record of the file: it puts the settings under a "reasoning" key instead of at the top
// level.
struct ReasoningFile {
  ReasoningConfig reasoning;
};

const record::Codec<ReasoningFile>& file_codec() {
  static const auto c = record::Record<ReasoningFile>("ReasoningFile")
                            .field("reasoning", &ReasoningFile::reasoning, codec(), ReasoningConfig{})
                            .codec();
  return c;
}

// Guards g_effort, since a string cannot be read while another thread assigns it; the display is a
// single byte, so an atomic is enough. Until the first set_effort call g_effort is empty, which
// both mapping functions below answer with nothing.
std::shared_mutex g_effort_m;
std::string g_effort;
std::atomic<uint8_t> g_display{flags::kSummary};

constexpr std::string_view kEfforts[] = {"none", "low", "medium", "high", "max", "xhigh"};
constexpr std::string_view kDisplays[] = {"off", "summary", "full"};

// Starting point for a change to one field. A missing file gives the defaults, but a file that
// exists and cannot be read is an error, because saving over it would destroy what the user wrote.
std::expected<ReasoningConfig, std::string> current_for_change() {
  auto current = store::load_checked();
  if (!current)
    return std::unexpected(fmt::format("{} (fix or remove the file; it was left unchanged)", current.error()));
  return current->value_or(ReasoningConfig{});
}

}  // namespace

std::string d_medium() { return "medium"; }
std::string d_summary() { return "summary"; }

const record::Codec<ReasoningConfig>& codec() {
  static const auto c = record::Record<ReasoningConfig>("ReasoningConfig")
                            .field("display", &ReasoningConfig::display, record::string(), d_summary())
                            .field("effort", &ReasoningConfig::effort, record::string(), d_medium())
                            .codec();
  return c;
}

namespace store {

std::expected<std::filesystem::path, std::string> config_path() {
  return provider::settings_file::path_of("reasoning.toml");
}

// The outer error means a bad file; an empty optional means there is nothing to read, which
// includes having no home directory. save_config, in contrast, reports the missing home directory
// as an error.
std::expected<std::optional<ReasoningConfig>, std::string> load_checked() {
  auto path = config_path();
  if (!path) return std::optional<ReasoningConfig>{};
  auto file = provider::settings_file::read(*path, &file_codec);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<ReasoningConfig>{};
  return std::optional<ReasoningConfig>((*file)->reasoning);
}

ReasoningConfig load_config() {
  auto c = load_checked();
  return c && *c ? **c : ReasoningConfig{};
}

std::expected<void, std::string> save_config(const ReasoningConfig& config) {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  return provider::settings_file::write(*path, "reasoning.toml", file_codec().write(ReasoningFile{config}));
}

}  // namespace store

namespace keys {

// The order matters: check the value, read the file, save, and only then touch the flags, so a
// failure at any step leaves the running values as they were. The display is also set again from
// the file, which ends a temporary override: with "full" on disk and "off" set through flags,
// changing the effort brings back full.
std::expected<void, std::string> set_effort(std::string_view value) {
  if (std::find(std::begin(kEfforts), std::end(kEfforts), value) == std::end(kEfforts))
    return std::unexpected(fmt::format("reasoning effort must be none|low|medium|high|max|xhigh, got {}", value));
  auto config = current_for_change();
  if (!config) return std::unexpected(config.error());
  config->effort = std::string(value);
  if (auto saved = store::save_config(*config); !saved) return saved;
  flags::set_display(flags::display_from_text(config->display));
  flags::set_effort(value);
  return {};
}

// Mirror of set_effort: the effort is taken from the file again along with the new display.
std::expected<void, std::string> set_display(std::string_view value) {
  if (std::find(std::begin(kDisplays), std::end(kDisplays), value) == std::end(kDisplays))
    return std::unexpected(fmt::format("reasoning display must be off|summary|full, got {}", value));
  auto config = current_for_change();
  if (!config) return std::unexpected(config.error());
  config->display = std::string(value);
  if (auto saved = store::save_config(*config); !saved) return saved;
  flags::set_display(flags::display_from_text(value));
  flags::set_effort(config->effort);
  return {};
}

}  // namespace keys

namespace flags {

uint8_t display_from_text(std::string_view text) {
  if (text == "full") return kFull;
  if (text == "off") return kOff;
  return kSummary;
}

void set_effort(std::string_view effort) {
  std::unique_lock l(g_effort_m);
  g_effort = std::string(effort);
}

// Returns a copy made under the lock, so the caller holds no reference into the shared string.
std::string effort() {
  std::shared_lock l(g_effort_m);
  return g_effort;
}

void set_display(uint8_t display) { g_display.store(display); }
uint8_t display() { return g_display.load(); }

void apply(const ReasoningConfig& config) {
  set_display(display_from_text(config.display));
  set_effort(config.effort);
}

}  // namespace flags

// Example: "high" without limits gives 16000 + 8192 = 24192 max_tokens and the full 16000 budget.
// With max_output 10000, max_tokens drops to 10000, the answer keeps min(8192, 5000) = 5000, and
// the budget shrinks to 5000.
std::optional<ThinkingPlan> anthropic_thinking(std::string_view effort, uint32_t max_output, uint32_t context_window) {
  uint32_t budget = 0;
  if (effort == "low") {
    budget = 2000;
  } else if (effort == "medium") {
    budget = 8000;
  } else if (effort == "high") {
    budget = 16000;
  } else if (effort == "max" || effort == "xhigh") {
    budget = 32000;
  } else {
    return std::nullopt;
  }
  constexpr uint32_t kAnswerRoom = 8192;
  constexpr uint32_t kMinBudget = 1024;
  uint32_t max_tokens = budget + kAnswerRoom;
  if (max_output != 0) max_tokens = std::min(max_tokens, max_output);
  if (context_window != 0) max_tokens = std::min(max_tokens, context_window);
  // After the limits, keep up to 8192 tokens (at most half) for the answer.
  uint32_t room = std::min(kAnswerRoom, max_tokens / 2);
  budget = std::min(budget, max_tokens - room);
  // The halving rounds down, so 2047 is the smallest limit that still gives a plan (room 1023,
  // budget 1024); 2046 leaves a budget of 1023 and gives none.
  if (budget < kMinBudget || budget >= max_tokens) return std::nullopt;
  return ThinkingPlan{budget, max_tokens};
}

std::optional<std::string> openai_reasoning_effort(std::string_view effort) {
  if (effort == "low" || effort == "medium" || effort == "high") return std::string(effort);
  // "high" is the top value sent, so the two stronger efforts are lowered to it.
  if (effort == "max" || effort == "xhigh") return std::string("high");
  return std::nullopt;
}

}  // namespace vek::reasoning
