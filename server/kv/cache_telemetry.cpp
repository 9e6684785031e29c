/*
 * Turns a request's prompt and reuse lengths into chunk counts, and adds finished records to
 * process-wide totals that can be printed or formatted as JSON. The caller fills a record with
 * chunk_accounting, sets its tier and bytes itself, and passes it to the hub's turn. The hub
 * object holds no data: its methods work on the file-level totals under one mutex and format from
 * a copy.
 */
#include "server/kv/cache_telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace vnxp {

namespace {

// Process-wide totals; the mutex is held only while counters are read or
// updated, never while printing or formatting.
CacheTelemetryTotals g_tot;
std::mutex g_mu;

double rate_of(const CacheTelemetryTotals& t) {
  const uint64_t all = t.hit_chunks + t.miss_chunks;
  return all == 0 ? 0.0 : static_cast<double>(t.hit_chunks) / static_cast<double>(all);
}

}  // namespace

void chunk_accounting(RequestCacheTelemetry& t, int32_t prompt_tokens, int32_t reused_tokens, int32_t chunk) {
  const int64_t c = chunk < 1 ? 256 : chunk;
  const int64_t prompt = prompt_tokens;
  // Limited to the prompt first and to 0 last, so the result is never negative.
  const int64_t r = std::max<int64_t>(std::min<int64_t>(reused_tokens, prompt), 0);
  t.valid = true;
  t.hit_chunks = static_cast<int32_t>(r / c);
  // Hits round down and misses round up: a prompt of 10 with 3 reused and chunks of 4 gives 3 / 4
  // = 0 hits and (7 + 3) / 4 = 2 misses. The 64-bit arithmetic keeps the added c - 1 from
  // overflowing.
  t.miss_chunks = static_cast<int32_t>((prompt - r + c - 1) / c);
  t.prefill_tokens_skipped = static_cast<int32_t>(r);
}

std::string tier_label(uint64_t gpu_bytes, uint64_t host_bytes, uint64_t disk_bytes) {
  // Each comparison adds 0 or 1, so n is the number of levels that served bytes.
  const int n = (gpu_bytes != 0) + (host_bytes != 0) + (disk_bytes != 0);
  if (n == 0) return "none";
  if (n > 1) return "mixed";
  if (gpu_bytes != 0) return "gpu";
  return host_bytes != 0 ? "host" : "disk";
}

std::string cache_telemetry_json(const RequestCacheTelemetry& t) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format(
      R"({{"hit_chunks":{},"miss_chunks":{},"tier":"{}","bytes":{},"prefill_tokens_skipped":{},"codec":"{}"}})",
      t.hit_chunks, t.miss_chunks, t.tier, t.bytes, t.prefill_tokens_skipped, t.codec);
}

void cache_stat_print(const RequestCacheTelemetry& t, const CacheTelemetryTotals& totals) {
  const uint64_t hits = totals.hit_chunks;
  const uint64_t all = hits + totals.miss_chunks;
  const double pct = all == 0 ? 0.0 : 100.0 * static_cast<double>(hits) / static_cast<double>(all);
  std::fprintf(stderr,
               "[varnix] STAT cache: hit=%d miss=%d tier=%s bytes=%llu skipped=%d | agg %.1f%% (%llu/%llu) over %llu req\n",
               t.hit_chunks, t.miss_chunks, t.tier.c_str(), static_cast<unsigned long long>(t.bytes),
               t.prefill_tokens_skipped, pct, static_cast<unsigned long long>(hits),
               static_cast<unsigned long long>(all), static_cast<unsigned long long>(totals.requests));
}

CacheTelemetryHub& CacheTelemetryHub::instance() {
  static CacheTelemetryHub hub;
  return hub;
}

void CacheTelemetryHub::turn(const RequestCacheTelemetry& t) {
  if (!t.valid) return;
  CacheTelemetryTotals copy;
  {
    std::lock_guard lk(g_mu);
    g_tot.requests += 1;
    // Sign-extended like the 32-bit fields they come from.
    g_tot.hit_chunks += static_cast<uint64_t>(static_cast<int64_t>(t.hit_chunks));
    // A negative count wraps and so subtracts: -1 becomes 2^64 - 1, and adding that lowers the
    // total by 1.
    g_tot.miss_chunks += static_cast<uint64_t>(static_cast<int64_t>(t.miss_chunks));
    g_tot.bytes += t.bytes;
    g_tot.prefill_tokens_skipped += static_cast<uint64_t>(static_cast<int64_t>(t.prefill_tokens_skipped));
    const uint64_t hits = static_cast<uint64_t>(static_cast<int64_t>(t.hit_chunks));
    // Hits under another label, such as "none", still count in hit_chunks but in no tier, so the
    // tier counters may add up to less.
    if (t.tier == "session") {
      g_tot.session += hits;
    } else if (t.tier == "gpu") {
      g_tot.gpu += hits;
    } else if (t.tier == "host") {
      g_tot.host += hits;
    } else if (t.tier == "disk") {
      g_tot.disk += hits;
    } else if (t.tier == "mixed") {
      g_tot.mixed += hits;
    }
    // Copied under the same lock as the update, so the printed line includes this record and no
    // half-applied one.
    copy = g_tot;
  }
  cache_stat_print(t, copy);
}

CacheTelemetryTotals CacheTelemetryHub::snapshot() const {
  std::lock_guard lk(g_mu);
  return g_tot;
}

void CacheTelemetryHub::reset() {
  std::lock_guard lk(g_mu);
  g_tot = CacheTelemetryTotals{};
}

double CacheTelemetryHub::hit_rate() const { return rate_of(snapshot()); }

std::string CacheTelemetryHub::json() const {
  // One snapshot feeds both the counts and the rate, so they agree even while other threads add
  // records.
  const CacheTelemetryTotals t = snapshot();
  return fmt::format(
      R"({{"requests":{},"hit_chunks":{},"miss_chunks":{},"hit_rate":{:.4f},"bytes":{},"prefill_tokens_skipped":{},)"
      R"("tiers":{{"session":{},"gpu":{},"host":{},"disk":{},"mixed":{}}}}})",
      t.requests, t.hit_chunks, t.miss_chunks, rate_of(t), t.bytes, t.prefill_tokens_skipped, t.session, t.gpu,
      t.host, t.disk, t.mixed);
}

}  // namespace vnxp
