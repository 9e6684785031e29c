/*
 * Formats one turn's token counts as a short bracketed chip and as a multi-line report. Both treat
 * zero input tokens as "no usage" and stop early, and the report ends with the same chip the
 * status bar shows. The chip rounds its numbers to thousands, while the report prints them in
 * full.
 */
#include "render/context_stat.hpp"

#include <vector>

#include <fmt/format.h>

#include "tui/text.hpp"

namespace vek::render {

std::string fmt_num(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three. For 1234567
    // that is at i = 1 (6 left) and i = 4 (3 left); i > 0 prevents a leading comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fmt_k(uint64_t n) {
  if (n < 1000) return std::to_string(n);
  // Rounding by the remainder avoids the overflow that n + 50 could cause near the top of the
  // range. 1250 gives 13 tenths, "1.3k"; 999950 gives "1000.0k", as there is no larger unit.
  uint64_t tenths = n / 100 + (n % 100 >= 50 ? 1 : 0);  // nearest tenth of a thousand, ties up
  return fmt::format("{}.{}k", tenths / 10, tenths % 10);
}

std::string context_chip(const ContextStat& s) {
  if (s.tokens_in == 0) return {};
  std::vector<std::string> extras;
  if (s.cache_read > 0) extras.push_back("cr:" + fmt_k(s.cache_read));
  if (s.cache_write > 0) extras.push_back("cw:" + fmt_k(s.cache_write));
  if (s.reasoning > 0) extras.push_back("rt:" + fmt_k(s.reasoning));
  // The tail brings its own leading blank, so the bracket closes directly after the numbers when
  // there are no extras.
  std::string tail = extras.empty() ? "" : fmt::format(" {}", fmt::join(extras, " "));
  if (s.context_window > 0) return fmt::format("[{}/{}{}]", fmt_k(s.tokens_in), fmt_k(s.context_window), tail);
  return fmt::format("[{}{}]", fmt_k(s.tokens_in), tail);
}

std::string context_report(const ContextStat& s, std::optional<std::chrono::seconds> since_update,
                           std::string_view provider, std::string_view model, uint64_t cache_ttl_secs) {
  if (s.tokens_in == 0) return "No usage data yet — complete a turn first.";
  std::vector<std::string> lines;
  lines.emplace_back("Context usage (last turn)");
  std::string rule;
  // The dash takes several bytes in UTF-8, so it is appended as a string; a char fill could not
  // hold it.
  for (int i = 0; i < 25; ++i) rule += "—";
  lines.push_back(rule);
  lines.push_back(fmt::format("Provider:       {}", tui::visible(provider)));
  lines.push_back(fmt::format("Model:          {}", tui::visible(model)));
  lines.push_back(fmt::format("Tokens in:      {}", fmt_num(s.tokens_in)));
  lines.push_back(fmt::format("Tokens out:     {}", fmt_num(s.tokens_out)));
  if (s.context_window > 0) {
    // An unknown window is 0 and would divide by zero, hence the guard. The share is not capped,
    // so it can exceed 100%.
    double share = double(s.tokens_in) / double(s.context_window) * 100.0;
    lines.push_back(fmt::format("Context window: {} ({:.1f}%)", fmt_num(s.context_window), share));
  }
  lines.push_back(fmt::format("Cache read:     {}", fmt_num(s.cache_read)));
  lines.push_back(fmt::format("Cache write:    {}", fmt_num(s.cache_write)));
  lines.push_back(fmt::format("Cache TTL:      {}s (~{}m)", cache_ttl_secs, cache_ttl_secs / 60));
  if (s.reasoning > 0) lines.push_back(fmt::format("Reasoning:      {}", fmt_num(s.reasoning)));
  if (since_update) {
    // A negative age is shown as 0s. Minutes are cut, not rounded: 119 seconds reads "1m ago".
    auto secs = std::max<int64_t>(0, since_update->count());
    lines.push_back(secs < 60 ? fmt::format("Last updated:   {}s ago", secs)
                              : fmt::format("Last updated:   {}m ago", secs / 60));
  }
  if (std::string chip = context_chip(s); !chip.empty()) lines.push_back("Status chip:    " + chip);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace vek::render
