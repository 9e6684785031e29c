/*
 * Checks the expert cache and its parts: config parsing, LRU order, sorting a batch's ids into
 * slots, resolving tensors through the cache, and the store of pinned experts. A fake loader
 * stands in for the disk and builds each value from the expert id and the name's length, so a
 * tensor in the wrong slot shows up as a wrong number. The loader's call log is compared with the
 * cache's hit, miss and eviction counters, which separates what was counted from what was really
 * loaded. Failure cases make the loader throw and then check which experts are still held.
 */
#include "server/moe/expert_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <stdexcept>

#include "server/array/ops.hpp"

namespace vnxp {
namespace {

// A loader that records its calls and returns expert * 100 + the name's
// length as a one-element array; it throws for experts in `broken`.
struct FakeLoader {
  std::vector<std::tuple<int, std::string, int>> calls;
  std::set<int> broken;
  // The returned function holds `this`, so the FakeLoader must outlive each cache given it and
  // stay at the same address. In return, a test can change `broken` after the cache is built and
  // the next load sees it.
  ExpertLoader fn() {
    return [this](int layer, const std::string& name, int expert) {
      // Recorded before the throw, so a failed load counts as a call too.
      calls.emplace_back(layer, name, expert);
      if (broken.count(expert) != 0) throw std::runtime_error("disk gone");
      return mx::array(static_cast<float>(expert * 100 + static_cast<int>(name.size())));
    };
  }
};

float value(const mx::array& a) { return a.item<float>(); }

TEST(MoeStreamConfig, ParsesTheVariables) {
  struct Case {
    const char* stream;
    const char* ecap;
    bool want_stream;
    int want_ecap;
  };
  // For `stream` only presence matters: "0" and "" both turn it on. For `ecap`, text that is not a
  // number and values below 1 give the default 8, while 1 is the smallest value taken as it
  // stands.
  const Case cases[] = {
      {nullptr, nullptr, false, 8}, {"0", "0", true, 8},  {"", "-2", true, 8},
      {"1", "abc", true, 8},        {nullptr, "16", false, 16}, {"yes", "1", true, 1},
  };
  for (const auto& c : cases) {
    const MoeStreamConfig got = parse_moe_stream_config(c.stream, c.ecap);
    EXPECT_EQ(got.stream, c.want_stream) << (c.stream ? c.stream : "(unset)");
    EXPECT_EQ(got.ecap, c.want_ecap) << (c.ecap ? c.ecap : "(unset)");
  }
}

TEST(ExpertLru, TouchesEvictTheLeastRecentlyUsed) {
  struct Step {
    int id;
    bool hit;
    int evicted;
  };
  struct Case {
    int capacity;
    std::vector<Step> steps;
  };
  // `evicted` is -1 when nothing had to leave. Capacities 0 and -3 behave as 1. In the last case
  // the hit on 1 leaves the order 1, 3, 2, so 4 pushes out 2 and 5 then pushes out 3.
  const Case cases[] = {
      // 1 is used again before 3 arrives, so 2 goes; 2 then evicts 1.
      {2, {{1, false, -1}, {2, false, -1}, {1, true, -1}, {3, false, 2}, {2, false, 1}}},
      {0, {{4, false, -1}, {4, true, -1}, {5, false, 4}}},
      {-3, {{7, false, -1}, {8, false, 7}}},
      {3, {{1, false, -1}, {2, false, -1}, {3, false, -1}, {1, true, -1}, {4, false, 2}, {5, false, 3}}},
  };
  for (const auto& c : cases) {
    ExpertLru lru(c.capacity);
    for (const auto& s : c.steps) {
      const auto t = lru.touch(s.id);
      EXPECT_EQ(t.hit, s.hit) << "capacity " << c.capacity << " id " << s.id;
      EXPECT_EQ(t.evicted, s.evicted) << "capacity " << c.capacity << " id " << s.id;
      // The id just touched must be held afterwards even at capacity 0, since it can't be its own
      // victim.
      EXPECT_TRUE(lru.contains(s.id));
    }
    EXPECT_LE(lru.size(), static_cast<size_t>(std::max(c.capacity, 1)));
  }
}

// A slot is the id's index in the sorted list without duplicates: 5, 3, 5, 9, 3 becomes 3, 5, 9,
// so id 5 gets slot 1 however often it occurs.
TEST(ExpertBatchUnion, SortsDistinctIdsIntoSlots) {
  const auto u = expert_batch_union({5, 3, 5, 9, 3});
  EXPECT_EQ(u.experts, (std::vector<int>{3, 5, 9}));
  EXPECT_EQ(u.slot_of.at(3), 0);
  EXPECT_EQ(u.slot_of.at(5), 1);
  EXPECT_EQ(u.slot_of.at(9), 2);
  EXPECT_TRUE(expert_batch_union({}).experts.empty());
}

TEST(ExpertCache, ResolveCountsLoadsAndEvicts) {
  struct Case {
    const char* what;
    int capacity;
    std::vector<std::vector<int>> calls;  // ids of successive resolves
    // Hits and misses count positions in `ids`, while loads count loader calls, one per name. With
    // two names a miss normally costs two loads. The case {1, 2, 1} at capacity 1 has 3 misses but
    // 4 loads, because the second 1 reuses the tensors read earlier in the same call although the
    // LRU had already evicted it.
    uint64_t hits, misses, evictions, loads;
    std::vector<int> resident_after;      // the LRU, most recent first
  };
  const Case cases[] = {
      {"repeat within a call is a hit", 4, {{2, 2}}, 1, 1, 0, 2, {2}},
      {"second call hits", 4, {{1, 2}, {2, 1}}, 2, 2, 0, 4, {1, 2}},
      {"capacity 0 holds one", 0, {{1}, {2}}, 0, 2, 1, 4, {2}},
      // More distinct experts than the capacity in one call: all are
      // served, only the capacity stays afterwards.
      {"union above the capacity", 2, {{1, 2, 3, 4}}, 0, 4, 2, 8, {4, 3}},
      {"evicted then reused in one call", 1, {{1, 2, 1}}, 0, 3, 2, 4, {1}},
      {"empty ids", 2, {{}}, 0, 0, 0, 0, {}},
  };
  const std::vector<std::string> names = {"gate_proj.weight", "up_proj.scales"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoader fl;
    ExpertCache cache(c.capacity, fl.fn());
    for (const auto& ids : c.calls) {
      // The result is indexed first by name and then by position in `ids`, so repeated ids get an
      // entry at each position. Expert 2 gives 216 for the 16-letter first name and 214 for the
      // 14-letter second.
      const auto got = cache.resolve(3, ids, names);
      ASSERT_EQ(got.size(), names.size());
      for (size_t n = 0; n < names.size(); ++n) {
        ASSERT_EQ(got[n].size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
          EXPECT_EQ(value(got[n][i]), static_cast<float>(ids[i] * 100 + static_cast<int>(names[n].size())));
      }
    }
    EXPECT_EQ(cache.hits, c.hits);
    EXPECT_EQ(cache.misses, c.misses);
    EXPECT_EQ(cache.evictions, c.evictions);
    EXPECT_EQ(fl.calls.size(), c.loads);
    // The LRU order and the map of held tensors must agree. An entry left in the map after its
    // eviction would keep memory beyond the capacity.
    EXPECT_EQ(cache.layer_of(3).lru.ids(), c.resident_after);
    EXPECT_EQ(cache.resident(3), c.resident_after.size());
    EXPECT_EQ(cache.layer_of(3).experts.size(), c.resident_after.size());
    // Asking about a layer that was never resolved gives 0.
    EXPECT_EQ(cache.resident(99), 0u);
  }
}

// With no names there is nothing to load or return, yet both experts count as misses and take
// their places in the LRU.
TEST(ExpertCache, EmptyNamesStillTouchExperts) {
  FakeLoader fl;
  ExpertCache cache(2, fl.fn());
  EXPECT_TRUE(cache.resolve(0, {1, 2}, {}).empty());
  EXPECT_EQ(cache.resident(0), 2u);
  EXPECT_EQ(cache.misses, 2u);
}

TEST(ExpertCache, FailedLoadLeavesTheLayer) {
  FakeLoader fl;
  fl.broken = {7};
  ExpertCache cache(4, fl.fn());
  // Expert 2 comes after the broken 7 and is still kept, so one failure does not throw away the
  // rest of the batch.
  EXPECT_THROW(cache.resolve(0, {1, 7, 2}, {"w"}), std::runtime_error);
  // The experts that loaded stay usable; the failed one is not recorded.
  EXPECT_FALSE(cache.layer_of(0).lru.contains(7));
  EXPECT_EQ(cache.layer_of(0).experts.count(7), 0u);
  EXPECT_EQ(cache.resident(0), 2u);
  fl.broken.clear();
  // A retry loads 7 afresh and finds 1 already held, which is the single hit expected below. The
  // call that threw added none.
  const auto got = cache.resolve(0, {7, 1}, {"w"});
  EXPECT_EQ(value(got[0][0]), 701.f);
  EXPECT_EQ(value(got[0][1]), 101.f);
  EXPECT_EQ(cache.hits, 1u);
}

TEST(ExpertCache, PinnedExpertsComeFromThePinStore) {
  FakeLoader fl;
  PinStore pins;
  pins.pin(0, 5, {"w", "s"}, fl.fn());
  ASSERT_EQ(fl.calls.size(), 2u);
  // `pins` is declared before `cache`, so it is destroyed after it and the pointer given to
  // attach_pins stays valid.
  ExpertCache cache(1, fl.fn());
  cache.attach_pins(&pins);
  const auto got = cache.resolve(0, {5, 6, 5}, {"w"});
  EXPECT_EQ(value(got[0][0]), 501.f);
  EXPECT_EQ(value(got[0][1]), 601.f);
  EXPECT_EQ(value(got[0][2]), 501.f);
  // Pinned hits count positions, so the two 5s give 2. The pinned expert takes no LRU place, which
  // leaves the single slot to 6, and the third loader call is the one for 6.
  EXPECT_EQ(cache.pinned_hits, 2u);
  EXPECT_EQ(cache.layer_of(0).lru.ids(), (std::vector<int>{6}));
  EXPECT_EQ(fl.calls.size(), 3u);
  // A pinned expert lacking a requested name is an out-of-range error.
  EXPECT_THROW(cache.resolve(0, {5}, {"other"}), std::out_of_range);
}

TEST(ExpertCache, PipelinedLoadsGiveTheSameResult) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    FakeLoader plain_fl;
    ExpertCache plain(3, plain_fl.fn());
    // Declared before `piped`, so the mutex and the list outlive the cache whose loader refers to
    // them.
    std::mutex m;
    std::vector<int> loaded;
    ExpertCache piped(3, [&](int, const std::string& name, int expert) {
      // With the pipeline running, loads may come from several threads at once, so the shared list
      // needs the lock.
      std::lock_guard lk(m);
      loaded.push_back(expert);
      if (expert == 13) throw std::runtime_error("bad expert");
      return mx::array(static_cast<float>(expert * 100 + static_cast<int>(name.size())));
    });
    piped.start_pipeline(workers);
    // The first batch exceeds the capacity of 3, the second mixes the held 5 with new ids, and the
    // third repeats an id within one call. Both caches should end with 8, 9, 1, most recent first,
    // after 9 misses.
    for (const auto& ids : std::vector<std::vector<int>>{{1, 2, 3, 4, 5}, {5, 6, 1}, {9, 9, 8}}) {
      const auto a = plain.resolve(0, ids, {"w", "ss"});
      const auto b = piped.resolve(0, ids, {"w", "ss"});
      for (size_t n = 0; n < 2; ++n)
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(value(a[n][i]), value(b[n][i]));
    }
    EXPECT_EQ(plain.layer_of(0).lru.ids(), piped.layer_of(0).lru.ids());
    EXPECT_EQ(plain.misses, piped.misses);
    // The loader's exception must reach the caller of resolve, and 14, which follows the failing
    // 13, is still kept.
    EXPECT_THROW(piped.resolve(0, {12, 13, 14}, {"w"}), std::runtime_error);
    EXPECT_FALSE(piped.layer_of(0).lru.contains(13));
    EXPECT_TRUE(piped.layer_of(0).lru.contains(14));
  }
}

TEST(PinStore, PinSwapAndLookups) {
  FakeLoader fl;
  PinStore pins;
  const std::vector<std::string> names = {"a", "bb"};
  pins.pin(2, 4, names, fl.fn());
  pins.pin(2, 4, names, fl.fn());  // already pinned: no loader call
  EXPECT_EQ(fl.calls.size(), 2u);
  pins.pin(0, 1, names, fl.fn());
  pins.pin(-1, 3, names, fl.fn());
  // The layers come back in ascending order, not in the order of pinning, and a negative layer is
  // valid.
  EXPECT_EQ(pins.pinned_layers(), (std::vector<int>{-1, 0, 2}));
  EXPECT_EQ(value(pins.slot(2, 4, "bb")), 402.f);
  // An expert that isn't pinned and a name it was not pinned with are reported by the same
  // exception.
  EXPECT_THROW(pins.slot(2, 5, "a"), std::out_of_range);
  EXPECT_THROW(pins.slot(2, 4, "c"), std::out_of_range);

  pins.swap(2, 9, 6, names, fl.fn());  // 9 not pinned: just pins 6
  EXPECT_TRUE(pins.is_pinned(2, 4));
  EXPECT_TRUE(pins.is_pinned(2, 6));
  pins.swap(2, 4, 7, names, fl.fn());
  EXPECT_FALSE(pins.is_pinned(2, 4));
  EXPECT_TRUE(pins.is_pinned(2, 7));
  // A swap whose load fails keeps the old pin and adds nothing.
  fl.broken = {8};
  EXPECT_THROW(pins.swap(2, 7, 8, names, fl.fn()), std::runtime_error);
  EXPECT_TRUE(pins.is_pinned(2, 7));
  EXPECT_FALSE(pins.is_pinned(2, 8));
  // A failed pin leaves nothing half-pinned.
  EXPECT_THROW(pins.pin(1, 8, names, fl.fn()), std::runtime_error);
  EXPECT_FALSE(pins.is_pinned(1, 8));
}

// Each half is the 32-bit pattern of its number. Expert -1 must fill only the low half: if its
// sign spread upwards it would overwrite the layer, and keys of different layers would collide.
TEST(ExpertKey, PacksLayerHighAndExpertLow) {
  EXPECT_EQ(expert_key(1, 2), (uint64_t{1} << 32) | 2);
  EXPECT_EQ(expert_key(0, -1), uint64_t{0xFFFFFFFFu});
  EXPECT_EQ(expert_key(-1, 0), uint64_t{0xFFFFFFFF00000000ull});
}

}  // namespace
}  // namespace vnxp
