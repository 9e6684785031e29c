#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The last turn's token usage as the /context report and as the status
// bar's short context chip.
namespace vek::render {

struct ContextStat {
  uint64_t tokens_in = 0;       // prompt tokens
  uint64_t tokens_out = 0;      // completion tokens
  uint64_t context_window = 0;  // 0 when not known
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t reasoning = 0;
  friend bool operator==(const ContextStat&, const ContextStat&) = default;
};

// 1234567 -> "1,234,567".
std::string fmt_num(uint64_t n);
// Below 1000 the digits; else thousands with one decimal: 1500 -> "1.5k".
std::string fmt_k(uint64_t n);

// "[12.3k/200.0k cr:10.0k]", "[2.0k rt:2.5k]"; empty without usage.
std::string context_chip(const ContextStat& stat);

// The multi-line /context report (no trailing line feed). `since_update`
// is the time since the snapshot was taken, when known.
std::string context_report(const ContextStat& stat, std::optional<std::chrono::seconds> since_update,
                           std::string_view provider, std::string_view model, uint64_t cache_ttl_secs);

}  // namespace vek::render
