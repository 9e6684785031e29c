/*
 * Holds the latest usage record, its time stamp and a duration for concurrent readers. No method
 * takes a second mutex while holding one, so there is no lock order to keep.
 */
#include "engine/usage_snapshot.hpp"

namespace vek::engine {

void UsageSnapshot::record(const UsageRecord& record) {
  {
    std::lock_guard l(record_m_);
    record_ = record;
  }
  std::lock_guard l(at_m_);
  at_ = std::chrono::steady_clock::now();
}

std::pair<UsageRecord, std::optional<UsageSnapshot::Instant>> UsageSnapshot::get() const {
  UsageRecord r;
  {
    std::lock_guard l(record_m_);
    r = record_;
  }
  // The record lock is already released, so record and stamp may come from either side of a
  // concurrent record().
  std::lock_guard l(at_m_);
  return {r, at_};
}

bool UsageSnapshot::had_cache_hits() const {
  std::lock_guard l(record_m_);
  return record_.cache_read_tokens != 0;
}

void UsageSnapshot::record_duration(uint64_t ms) {
  std::lock_guard l(duration_m_);
  duration_ = ms;
}

std::optional<uint64_t> UsageSnapshot::duration_ms() const {
  std::lock_guard l(duration_m_);
  return duration_;
}

}  // namespace vek::engine
