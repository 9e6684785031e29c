#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vek::engine {

// One usage report with the model's context window (0 when unknown).
struct UsageRecord {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t context_window = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t reasoning_tokens = 0;
  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

// What the last request and the last turn cost. Its three parts are locked
// separately, so a reader on another thread never waits for a whole update.
class UsageSnapshot {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Replaces the last record and stamps it with the current time.
  void record(const UsageRecord& record);
  std::pair<UsageRecord, std::optional<Instant>> get() const;
  // The last record read from the prompt cache.
  bool had_cache_hits() const;
  void record_duration(uint64_t ms);
  std::optional<uint64_t> duration_ms() const;

 private:
  mutable std::mutex record_m_, at_m_, duration_m_;
  UsageRecord record_;
  std::optional<Instant> at_;
  std::optional<uint64_t> duration_;
};

}  // namespace vek::engine
