/*
 * Checks the configuration parser, worker pool, hand-off ring, expert ranking and recall counters
 * against fixed inputs. The threaded tests let callbacks record what ran, then synchronise through
 * wait, the consumed count or destruction before reading the record. Objects that a callback
 * captures are declared before the pool or ring, so they outlive its threads.
 */
#include "server/moe/expert_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vnxp {
namespace {

TEST(MoeAsyncConfig, ParsesTheVariables) {
  struct Case {
    const char *pipe, *workers, *pilot, *pilot_k, *looka;
    bool want_pipe;
    int want_workers;
    bool want_pilot;
    int want_k;
    bool want_looka;
  };
  // The second row shows that "0" and "" still switch a flag on, while 32 workers and a k of 0
  // fall back to 8. "x" parses as 0 and falls back too.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, false, 8, false, 8, false},
      {"", "32", "0", "0", "", true, 8, true, 8, true},
      {"1", "0", nullptr, "3", nullptr, true, 8, false, 3, false},
      {nullptr, "16", nullptr, "-1", nullptr, false, 16, false, 8, false},
      {nullptr, "1", nullptr, "x", nullptr, false, 1, false, 8, false},
  };
  for (const auto& c : cases) {
    const MoeAsyncConfig g = parse_moe_async_config(c.pipe, c.workers, c.pilot, c.pilot_k, c.looka);
    EXPECT_EQ(g.pipe, c.want_pipe);
    EXPECT_EQ(g.pipe_workers, c.want_workers);
    EXPECT_EQ(g.pilot, c.want_pilot);
    EXPECT_EQ(g.pilot_k, c.want_k);
    EXPECT_EQ(g.lookahead, c.want_looka);
  }
}

TEST(PipePool, RunsEachItemOnceAcrossDispatches) {
  struct Case {
    int workers, want_workers, n_ids, want_items;
  };
  const Case cases[] = {{0, 1, 5, 5}, {100, 16, 70, 64}, {3, 3, 0, 0}, {4, 4, 64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    std::mutex m;
    // A multiset keeps duplicates, so an item that ran twice would show in the size and in the
    // count.
    std::multiset<std::tuple<int, int, int>> ran;
    PipePool pool(c.workers, [&](int layer, int expert, int index) {
      std::lock_guard lk(m);
      ran.emplace(layer, expert, index);
    });
    EXPECT_EQ(pool.workers(), c.want_workers);
    for (int round = 0; round < 20; ++round) {
      std::vector<int> ids;
      for (int i = 0; i < c.n_ids; ++i) ids.push_back(1000 + i);
      pool.dispatch(round, ids);
      EXPECT_EQ(pool.items(), c.want_items);
      for (int i = 0; i < pool.items(); ++i) pool.wait(i);
      // Each wait returns only after its job has finished, so the record is complete here and can
      // be cleared for the next round.
      std::lock_guard lk(m);
      ASSERT_EQ(ran.size(), static_cast<size_t>(c.want_items));
      for (int i = 0; i < c.want_items; ++i) EXPECT_EQ(ran.count({round, 1000 + i, i}), 1u);
      ran.clear();
    }
    // The index equal to the item count is the first invalid one; with no ids, that is already
    // index 0.
    EXPECT_THROW(pool.wait(c.want_items), std::out_of_range);
  }
}

TEST(PipePool, JobExceptionsReachTheWaiter) {
  PipePool pool(3, [](int, int expert, int) {
    if (expert % 2 == 1) throw std::runtime_error("load failed");
  });
  // Repeated rounds show that the threads survive a throw and that a new dispatch clears the old
  // exceptions.
  for (int round = 0; round < 5; ++round) {
    pool.dispatch(0, {0, 1, 2, 3});
    EXPECT_NO_THROW(pool.wait(0));
    EXPECT_THROW(pool.wait(1), std::runtime_error);
    EXPECT_NO_THROW(pool.wait(2));
    EXPECT_THROW(pool.wait(3), std::runtime_error);
  }
}

// A dispatch right after another, without waiting, never hands the old
// items' slots to the new ones while old jobs still run.
TEST(PipePool, BackToBackDispatchesDoNotMixItems) {
  std::atomic<int> wrong{0};
  std::atomic<int> count{0};
  PipePool pool(4, [&](int layer, int expert, int) {
    // The expert number carries its layer in the hundreds: 702 belongs to layer 7. An item paired
    // with another dispatch's layer would therefore be counted as wrong.
    if (expert / 100 != layer) ++wrong;
    ++count;
  });
  for (int round = 0; round < 200; ++round) pool.dispatch(round, {round * 100, round * 100 + 1, round * 100 + 2});
  for (int i = 0; i < 3; ++i) pool.wait(i);
  EXPECT_EQ(wrong.load(), 0);
  // Only the last dispatch is waited for, so only its three jobs are certain to have run by now.
  EXPECT_GE(count.load(), 3);
}

TEST(PilotRing, RefusesWhenFullAndDrainsOnDestruction) {
  std::atomic<bool> hold{true};
  std::vector<std::pair<int, int>> seen;
  {
    PilotRing ring([&](int a, int b) {
      while (hold.load()) std::this_thread::yield();
      seen.emplace_back(a, b);
    });
    // The consumer takes the first pair and blocks on it; 4096 more fill the ring.
    int offered = 0;
    while (ring.offer(offered, -offered)) ++offered;
    EXPECT_GE(offered, 4096);
    EXPECT_LE(offered, 4097);
    // The one drop so far is the refused offer that ended the loop.
    EXPECT_EQ(ring.dropped(), 1u);
    EXPECT_FALSE(ring.offer(1, 1));
    EXPECT_EQ(ring.dropped(), 2u);
    hold.store(false);
    while (ring.consumed() == 0) std::this_thread::yield();
    // A consumed pair has already given up its slot, so this offer fits and becomes at least the
    // 4097th pair.
    EXPECT_TRUE(ring.offer(offered, -offered));
    // Destruction waits for every pending pair.
  }
  ASSERT_GE(seen.size(), 4097u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::make_pair(static_cast<int>(i), -static_cast<int>(i)));
}

TEST(PilotRing, ConsumerExceptionsAreCountedNotFatal) {
  std::atomic<int> ok{0};
  uint64_t failed = 0;
  {
    PilotRing ring([&](int a, int) {
      if (a % 3 == 0) throw std::runtime_error("bad pair");
      ++ok;
    });
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(ring.offer(i, 0));
    while (ring.consumed() < 9) std::this_thread::yield();
    // The ring counts a failure before it counts the pair as consumed, so after nine consumed
    // pairs this figure is final: 0, 3 and 6 threw.
    failed = ring.failed();
  }
  EXPECT_EQ(failed, 3u);
  EXPECT_EQ(ok.load(), 6);
}

TEST(LookaheadTopk, PicksHighestScoresLowestIdFirst) {
  const std::vector<float> hidden = {1, 2}, norm = {1, 1};
  // Router rows of 4 experts; biases lift expert 3.
  const std::vector<float> router = {1, 0, 0, 1, -1, 0, 0, 0};
  const std::vector<float> bias = {0, 0, 0, 1};
  struct Case {
    int k;
    std::vector<int> want;
  };
  // The mean square of {1, 2} is 2.5, so the scale is about 0.632. The scores come to about 0.653,
  // 0.780, 0.347 and 1.5, giving the order 3, 1, 0, 2. A k of 9 is cut to the four experts.
  const Case cases[] = {{2, {3, 1}}, {9, {3, 1, 0, 2}}, {0, {}}};
  for (const auto& c : cases)
    EXPECT_EQ(lookahead_topk(hidden.data(), norm.data(), router.data(), bias.data(), 2, 4, c.k, 1e-6f), c.want);
  const std::vector<float> zero(8, 0.f), nob(4, 0.f);
  EXPECT_EQ(lookahead_topk(hidden.data(), norm.data(), zero.data(), nob.data(), 2, 4, 3, 1e-6f),
            (std::vector<int>{0, 1, 2}));
  // With no dimensions each expert scores 0.5, so the lowest ids win.
  EXPECT_EQ(lookahead_topk(hidden.data(), norm.data(), router.data(), nob.data(), 0, 4, 2, 1e-6f),
            (std::vector<int>{0, 1}));
  EXPECT_THROW(lookahead_topk(hidden.data(), norm.data(), router.data(), nob.data(), 2, 4, -1, 1e-6f),
               std::length_error);
}

TEST(LookaheadStats, CountsPredictorAndBaselineHits) {
  LookaheadStats s;
  EXPECT_EQ(s.predictor_recall(), 0.0);
  EXPECT_EQ(s.baseline_recall(), 0.0);
  s.observe(0, {1, 2}, {2, 3});
  EXPECT_EQ(s.predictor_hits, 1u);
  EXPECT_EQ(s.baseline_hits, 0u);
  // Both predictions hit, but of 3 and 4 only 3 was in the layer's previous set {2, 3}.
  s.observe(0, {3, 4}, {3, 4});
  EXPECT_EQ(s.predictor_hits, 3u);
  EXPECT_EQ(s.baseline_hits, 1u);
  s.observe(1, {}, {3});
  EXPECT_EQ(s.baseline_hits, 1u);
  EXPECT_EQ(s.observed, 5u);
  EXPECT_DOUBLE_EQ(s.predictor_recall(), 3.0 / 5);
  EXPECT_DOUBLE_EQ(s.baseline_recall(), 1.0 / 5);
}

}  // namespace
}  // namespace vnxp
