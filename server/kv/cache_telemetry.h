// How much of each request's prompt came from a cache, and the process-wide
// running totals served under "cache" in /metrics.
#pragma once

#include <cstdint>
#include <string>

namespace vnxp {

struct RequestCacheTelemetry {
  bool valid = false;  // set by chunk_accounting; the hub ignores invalid records
  int32_t hit_chunks = 0;
  int32_t miss_chunks = 0;
  std::string tier = "none";  // "none", "gpu", "host", "disk", "mixed" or "session"
  uint64_t bytes = 0;         // bytes served from cache levels
  int32_t prefill_tokens_skipped = 0;
  // How the served tier bytes were stored: "none" (exact), or the lossy
  // codec (VNXM_KV_STORAGE_QUANT) that moves the answer slightly.
  std::string codec = "none";
};

struct CacheTelemetryTotals {
  uint64_t requests = 0;
  uint64_t hit_chunks = 0;
  uint64_t miss_chunks = 0;
  uint64_t bytes = 0;
  uint64_t prefill_tokens_skipped = 0;
  // Hit chunks per tier.
  uint64_t session = 0;
  uint64_t gpu = 0;
  uint64_t host = 0;
  uint64_t disk = 0;
  uint64_t mixed = 0;
};

// Fills valid, hit_chunks, miss_chunks and prefill_tokens_skipped from the
// prompt length and the reused prefix (clamped to [0, prompt]); a chunk
// size below 1 means 256.
void chunk_accounting(RequestCacheTelemetry& t, int32_t prompt_tokens, int32_t reused_tokens, int32_t chunk);

// "none", "mixed", or the one level that served bytes.
std::string tier_label(uint64_t gpu_bytes, uint64_t host_bytes, uint64_t disk_bytes);

// {"hit_chunks":H,"miss_chunks":M,"tier":"T","bytes":B,"prefill_tokens_skipped":S,"codec":"C"}
std::string cache_telemetry_json(const RequestCacheTelemetry& t);

// Writes the per-request "[varnix] STAT cache: ..." line to standard error.
void cache_stat_print(const RequestCacheTelemetry& t, const CacheTelemetryTotals& totals);

class CacheTelemetryHub {
 public:
  static CacheTelemetryHub& instance();

  // Adds a valid record to the totals and prints its line; ignores others.
  void turn(const RequestCacheTelemetry& t);
  CacheTelemetryTotals snapshot() const;
  void reset();
  // Hit chunks over all chunks; 0 when there were none.
  double hit_rate() const;
  std::string json() const;

 private:
  CacheTelemetryHub() = default;
};

}  // namespace vnxp
