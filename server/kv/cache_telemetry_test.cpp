/*
 * Checks the chunk arithmetic, the tier labels, the exact JSON text, and the hub's totals and
 * printed lines. The hub is one object for the whole process, so the tests that use it reset it
 * before they start and again when they end. Printed lines are caught from standard error and
 * compared in full.
 */
#include "server/kv/cache_telemetry.h"

#include <gtest/gtest.h>

#include <string>

namespace vnxp {
namespace {

TEST(CacheTelemetry, ChunkAccounting) {
  struct Case {
    int32_t prompt, reused, chunk;
    int32_t hits, misses, skipped;
  } cases[] = {
      {1000, 600, 256, 2, 2, 600},  // 400 remaining tokens round up to 2 chunks
      {1000, 600, 0, 2, 2, 600},    // chunk size below 1 means 256
      {1000, 600, -7, 2, 2, 600},
      {1000, 1200, 256, 3, 0, 1000},  // reuse clamped to the prompt
      {1000, -5, 256, 0, 4, 0},       // negative reuse counts as none
      {0, 0, 256, 0, 0, 0},
      {512, 512, 256, 2, 0, 512},
      {10, 3, 4, 0, 2, 3},
  };
  // The last row shows both roundings at once: 3 reused tokens fill no chunk of 4, and the 7
  // remaining ones need 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prompt << "/" << c.reused << "/" << c.chunk);
    RequestCacheTelemetry t;
    // Tier and bytes are set beforehand to show that chunk_accounting leaves them as they were.
    t.tier = "host";
    t.bytes = 9;
    chunk_accounting(t, c.prompt, c.reused, c.chunk);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.hit_chunks, c.hits);
    EXPECT_EQ(t.miss_chunks, c.misses);
    EXPECT_EQ(t.prefill_tokens_skipped, c.skipped);
    EXPECT_EQ(t.tier, "host");  // left to the caller
    EXPECT_EQ(t.bytes, 9u);
  }
}

// A label needs exactly one level with bytes; the amounts do not matter, so 10 and 5 on two levels
// give "mixed" just as 1, 1 and 1 do.
TEST(CacheTelemetry, TierLabelAndRecordJson) {
  struct Case {
    uint64_t gpu, host, disk;
    const char* want;
  } cases[] = {
      {0, 0, 0, "none"}, {10, 0, 5, "mixed"}, {0, 0, 7, "disk"}, {1, 0, 0, "gpu"}, {0, 3, 0, "host"}, {1, 1, 1, "mixed"},
  };
  for (const auto& c : cases) EXPECT_EQ(tier_label(c.gpu, c.host, c.disk), c.want);

  RequestCacheTelemetry fresh;
  EXPECT_FALSE(fresh.valid);
  EXPECT_EQ(cache_telemetry_json(fresh),
            R"({"hit_chunks":0,"miss_chunks":0,"tier":"none","bytes":0,"prefill_tokens_skipped":0,"codec":"none"})");
  // The largest 64-bit value and a negative miss count show that bytes print as unsigned and chunk
  // counts as signed.
  RequestCacheTelemetry t{true, 3, -1, "session", 18446744073709551615ull, 768, "fp8"};
  EXPECT_EQ(cache_telemetry_json(t),
            R"({"hit_chunks":3,"miss_chunks":-1,"tier":"session","bytes":18446744073709551615,"prefill_tokens_skipped":768,"codec":"fp8"})");
}

TEST(CacheTelemetry, HubTotalsLinesAndJson) {
  CacheTelemetryHub& hub = CacheTelemetryHub::instance();
  hub.reset();
  EXPECT_EQ(hub.json(),
            R"({"requests":0,"hit_chunks":0,"miss_chunks":0,"hit_rate":0.0000,"bytes":0,"prefill_tokens_skipped":0,)"
            R"("tiers":{"session":0,"gpu":0,"host":0,"disk":0,"mixed":0}})");
  EXPECT_EQ(hub.hit_rate(), 0.0);

  // The aggregates build up from step to step: the hits run 2, 2, 3, 7 and all chunks 4, 7, 8, 12,
  // so the order of the rows matters. The invalid first row must leave even the request count
  // alone, which is why the second row prints "over 1 req".
  struct Step {
    RequestCacheTelemetry t;
    std::string line;  // empty: nothing printed
  } steps[] = {
      {{false, 5, 5, "gpu", 1, 1}, ""},
      {{true, 2, 2, "host", 4096, 512},
       "[varnix] STAT cache: hit=2 miss=2 tier=host bytes=4096 skipped=512 | agg 50.0% (2/4) over 1 req\n"},
      {{true, 0, 3, "none", 0, 0},
       "[varnix] STAT cache: hit=0 miss=3 tier=none bytes=0 skipped=0 | agg 28.6% (2/7) over 2 req\n"},
      {{true, 1, 0, "session", 0, 100},
       "[varnix] STAT cache: hit=1 miss=0 tier=session bytes=0 skipped=100 | agg 37.5% (3/8) over 3 req\n"},
      {{true, 4, 0, "something", 0, 0},
       "[varnix] STAT cache: hit=4 miss=0 tier=something bytes=0 skipped=0 | agg 58.3% (7/12) over 4 req\n"},
  };
  for (const auto& s : steps) {
    testing::internal::CaptureStderr();
    hub.turn(s.t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.line);
  }
  const CacheTelemetryTotals tot = hub.snapshot();
  EXPECT_EQ(tot.requests, 4u);
  EXPECT_EQ(tot.hit_chunks, 7u);
  EXPECT_EQ(tot.miss_chunks, 5u);
  EXPECT_EQ(tot.bytes, 4096u);
  // 512 from the host step and 100 from the session step; the other valid steps skipped nothing.
  EXPECT_EQ(tot.prefill_tokens_skipped, 612u);
  EXPECT_EQ(tot.host, 2u);
  EXPECT_EQ(tot.session, 1u);
  EXPECT_EQ(tot.gpu + tot.disk + tot.mixed, 0u);  // "none" and unknown tiers count in no tier
  // The hit rate still includes the 4 hits of the unknown tier: 2 + 0 + 1 + 4 = 7 of 12.
  EXPECT_NEAR(hub.hit_rate(), 7.0 / 12.0, 1e-12);
  EXPECT_EQ(hub.json(),
            R"({"requests":4,"hit_chunks":7,"miss_chunks":5,"hit_rate":0.5833,"bytes":4096,"prefill_tokens_skipped":612,)"
            R"("tiers":{"session":1,"gpu":0,"host":2,"disk":0,"mixed":0}})");
  hub.reset();
  EXPECT_EQ(hub.snapshot().requests, 0u);
}

TEST(CacheTelemetry, OneRequestOnHostGivesHalfHitRate) {
  CacheTelemetryHub& hub = CacheTelemetryHub::instance();
  hub.reset();
  testing::internal::CaptureStderr();
  hub.turn({true, 2, 2, "host", 0, 0});
  // The text is dropped; capturing only keeps the line out of the test output.
  testing::internal::GetCapturedStderr();
  // 2 of 4 chunks is exactly 0.5 in binary, so plain equality is enough here.
  EXPECT_EQ(hub.hit_rate(), 0.5);
  EXPECT_NE(hub.json().find(R"("hit_rate":0.5000)"), std::string::npos);
  EXPECT_EQ(hub.snapshot().host, 2u);
  hub.reset();
}

}  // namespace
}  // namespace vnxp
