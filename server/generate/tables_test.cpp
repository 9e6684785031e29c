// The toggle catalogue and the oracle comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/array/ops.hpp"
#include "server/generate/memory_estimate.h"
#include "server/generate/oracle.h"
#include "server/generate/session_store.h"
#include "server/generate/toggles.h"

namespace vnxp {
namespace {

// The exact list holds while the registry has just the ten entries registered before main. The
// registry is one object per process and the next test adds an eleventh name to it, so this test
// has to run first, which is the order of definition.
TEST(ToggleRegistry, ListsTheCatalogueInByteOrder) {
  const ToggleRegistry& r = ToggleRegistry::instance();
  EXPECT_EQ(r.names(), (std::vector<std::string>{"cross_request_prefix_reuse", "draft_self_disable",
                                                 "gdn_blocked_staging", "grammar_forced_drafts", "idot_i4i8",
                                                 "kv_storage_quant", "moe_async_io_pipeline", "moe_expert_streaming",
                                                 "moe_router_prefetch", "tiered_kv_storage"}));
  struct Case {
    const char* name;
    int kind;
    double bound;
  } cases[] = {
      {"draft_self_disable", 0, 0}, {"kv_storage_quant", 1, 0.01}, {"idot_i4i8", 1, 0.003}, {"tiered_kv_storage", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.has(c.name));
    EXPECT_EQ(r.get(c.name).kind, c.kind);
    // Exact comparison of doubles is right here: the bound is stored and read back with no
    // arithmetic in between.
    EXPECT_EQ(r.get(c.name).bound, c.bound);
    EXPECT_FALSE(r.get(c.name).note.empty());
  }
  EXPECT_EQ(r.get("tiered_kv_storage").note, "11.xx tier demote/promote is relocation only; read-back byte-identical");
}

// Names match byte for byte, so a change of case is a miss. A miss in get throws with the name in
// the message, and a second registration under a known name overwrites all its fields.
TEST(ToggleRegistry, UnknownNamesAndReplacement) {
  ToggleRegistry& r = ToggleRegistry::instance();
  EXPECT_FALSE(r.has("Draft_Self_Disable"));
  try {
    r.get("no_such");
    FAIL() << "expected an error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "ToggleRegistry: no toggle 'no_such'");
  }
  r.reg({"test_toggle", 0, 0, "first"});
  r.reg({"test_toggle", 1, 0.5, "second"});
  EXPECT_EQ(r.get("test_toggle").kind, 1);
  EXPECT_EQ(r.get("test_toggle").bound, 0.5);
  EXPECT_EQ(r.get("test_toggle").note, "second");
  // Ten catalogue names plus one: the two registrations of test_toggle share a single entry.
  EXPECT_EQ(r.names().size(), 11u);
}

// The tokens are compared before the lengths. {9, 5} against {1} is reported as a difference at
// token 0, while {1, 2, 3} against {1, 2} agrees over the common part and so reports the length,
// with the shorter length, 2, as the index.
TEST(Oracle, CompareTokens) {
  struct Case {
    std::vector<int32_t> candidate, oracle;
    bool ok;
    int32_t index;
    std::string detail;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true, -1, ""},
      {{}, {}, true, -1, ""},
      {{1, 2, 3}, {1, 2}, false, 2, "length mismatch: candidate=3 oracle=2"},
      {{1, 5}, {1, 2}, false, 1, "token[1] candidate=5 oracle=2"},
      {{9, 5}, {1}, false, 0, "token[0] candidate=9 oracle=1"},
  };
  for (const auto& c : cases) {
    OracleReport r = compare_tokens(c.candidate, c.oracle);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.max_diff, 0.0f);
  }
}

// The index and max_diff answer different questions. In the first case the differences are 0.05,
// 0.2 and 0.3 with a tolerance of 0.1: the index is the first one over it, 1, while max_diff is
// the largest of them all, 0.3. A passing comparison still reports its largest difference, with
// index -1.
TEST(Oracle, CompareLogits) {
  struct Case {
    std::vector<float> candidate, oracle;
    float tol;
    bool ok;
    int32_t index;
    float max_diff;
    std::string detail;
  } cases[] = {
      {{1.05f, 2.2f, 3.3f}, {1, 2, 3}, 0.1f, false, 1, 0.3f, "logit[1] diff=0.200000 > tol"},
      {{1, 2}, {1, 2.05f}, 0.1f, true, -1, 0.05f, ""},
      {{1, 2}, {1}, 0.1f, false, 0, 0, "logit count mismatch"},
  };
  for (const auto& c : cases) {
    OracleReport r = compare_logits(c.candidate, c.oracle, c.tol);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.index, c.index);
    // The expected values are decimal fractions that float subtraction does not hit exactly, hence
    // the margin.
    EXPECT_NEAR(r.max_diff, c.max_diff, 1e-5);
    EXPECT_EQ(r.detail, c.detail);
  }
  EXPECT_TRUE(oracle_fixture_ok(true));
  EXPECT_FALSE(oracle_fixture_ok(false));
}

// The nine values are three rows of three: {0, 3, 1} peaks at column 1, {9, 2, 2} at 0 and {-1,
// -2, -0.5} at 2. All of them are exact in bfloat16, so the cast cannot change the answer. An
// array of one dimension is refused.
TEST(Oracle, ArgmaxRows) {
  const mx::array logits(std::vector<float>{0, 3, 1, 9, 2, 2, -1, -2, -0.5f}, {3, 3});
  EXPECT_EQ(argmax_rows(logits), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(argmax_rows(mx::astype(logits, mx::bfloat16)), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_THROW(argmax_rows(mx::array(std::vector<float>{1, 2}, {2})), std::invalid_argument);
}

// A snapshot that carries just a number, so a test can tell which one the store handed back.
struct Snap : ArchCacheSnapshot {
  explicit Snap(int v) : value(v) {}
  int value;
};

// Gives -1 for a null snapshot. The unchecked cast relies on these tests putting nothing but Snap
// objects into the store.
int value_of(const std::shared_ptr<ArchCacheSnapshot>& s) { return s ? static_cast<Snap&>(*s).value : -1; }

// The store is shared by the whole process, so the test empties it first. The output arguments
// start with marker values to show whether a lookup wrote to them.
TEST(SessionStore, GetPutReplaceAndCase) {
  SessionStore& store = SessionStore::instance();
  store.clear();
  int32_t tokens = -7;
  std::vector<int32_t> ids = {42};
  EXPECT_EQ(store.get("nope", &tokens, &ids), nullptr);
  EXPECT_EQ(tokens, -7);  // untouched on a miss
  EXPECT_EQ(ids, std::vector<int32_t>{42});

  // The weak pointer watches the first snapshot without owning it. The inner block ends the life
  // of s1, which leaves the store as the owner, so the replacement below must destroy the
  // snapshot.
  std::weak_ptr<ArchCacheSnapshot> first;
  {
    auto s1 = std::make_shared<Snap>(1);
    first = s1;
    store.put("chat", s1, 3, {1, 2, 3});
  }
  store.put("chat", std::make_shared<Snap>(2), 5, {1, 2, 3, 4, 5});
  EXPECT_TRUE(first.expired());  // the replaced snapshot is released
  EXPECT_EQ(value_of(store.get("chat", &tokens, &ids)), 2);
  EXPECT_EQ(tokens, 5);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(store.get("Chat"), nullptr);  // byte-for-byte ids

  // A snapshot being restored outlives its entry.
  auto held = store.get("chat");
  store.evict("chat");
  // Evicting an id that is already gone has no effect.
  store.evict("chat");
  EXPECT_EQ(store.get("chat"), nullptr);
  EXPECT_EQ(value_of(held), 2);
  EXPECT_EQ(store.size(), 0u);
}

// Plays puts and gets against a capacity of three. After a, b, c and a hit on a, the order from
// oldest is b, c, a, so d pushes out b. Putting c again leaves a, d, c, so e pushes out a.
TEST(SessionStore, BoundedLeastRecentlyUsed) {
  SessionStore& store = SessionStore::instance();
  store.clear();
  EXPECT_EQ(store.capacity(), SessionStore::kDefaultCapacity);
  store.set_capacity(3);
  struct Step {
    char op;  // 'p' put, 'g' get
    const char* id;
    std::vector<std::string> present;  // after the step
  } steps[] = {
      {'p', "a", {"a"}},
      {'p', "b", {"a", "b"}},
      {'p', "c", {"a", "b", "c"}},
      {'g', "a", {"a", "b", "c"}},  // a becomes the most recent
      {'p', "d", {"a", "c", "d"}},  // b was the least recently used
      {'p', "c", {"a", "c", "d"}},  // replacing refreshes c
      {'p', "e", {"c", "d", "e"}},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + s.id);
    if (s.op == 'p') {
      store.put(s.id, std::make_shared<Snap>(++n), 1);
    } else {
      store.get(s.id);
    }
    EXPECT_EQ(store.size(), s.present.size());
    // Only misses are probed: a hit would change the order under test.
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      if (std::find(s.present.begin(), s.present.end(), id) == s.present.end()) {
        EXPECT_EQ(store.get(id), nullptr) << id;
      }
    }
  }
  // These hits also set the order: e is touched last, which makes it the survivor when the
  // capacity drops to one.
  for (const char* id : {"c", "d", "e"}) EXPECT_NE(store.get(id), nullptr) << id;
  store.set_capacity(1);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_NE(store.get("e"), nullptr);  // the most recently used stays
  store.set_capacity(0);  // at least one
  EXPECT_EQ(store.capacity(), 1u);
  // Other users of this process-wide store expect the default capacity, so it is put back.
  store.set_capacity(SessionStore::kDefaultCapacity);
  store.clear();
}

// Each row changes a few fields of one small model. Zero bits means two bytes a parameter. The KV
// figure is context * head_dim * KV heads * layers * 4, so the first row gives 10 * 16 * 2 * 2 * 4
// = 2560. A budget of 0 sets no limit; otherwise a total equal to the budget still fits.
TEST(MemoryEstimate, WeightsKvOverheadAndBudget) {
  ModelConfig base;
  base.hidden_size = 64;
  base.num_hidden_layers = 2;
  base.num_attention_heads = 4;
  base.num_key_value_heads = 2;
  base.intermediate_size = 128;
  base.vocab_size = 100;
  // D = 16; per layer 3*128 + (16*2 + 4*16)*2 = 576; P = (576*2 + 200) * 64 = 86528.
  const uint64_t p = 86528;
  struct Case {
    const char* name;
    int32_t bits, group_size, head_dim;
    std::vector<std::string> layer_types;
    int32_t context;
    uint64_t budget;
    bool vision;
    uint64_t weight, kv, overhead;
    bool fits;
  } cases[] = {
      {"float weights", 0, 64, 0, {}, 10, 0, false, 2 * p, 10 * 16 * 2 * 2 * 4, 536870912, true},
      {"4-bit, group 64", 4, 64, 0, {}, 0, 0, false, static_cast<uint64_t>(0.53125 * p), 0, 536870912, true},
      {"4-bit without group size", 4, 0, 0, {}, 0, 0, false, static_cast<uint64_t>(0.53125 * p), 0, 536870912, true},
      {"explicit head_dim", 0, 64, 8, {}, 1, 0, false, 2 * ((3 * 128 + (8 * 2 + 4 * 8) * 2) * 2 + 200) * 64,
       8 * 2 * 2 * 4, 536870912, true},
      {"only full-attention layers hold KV", 0, 64, 0,
       {"linear_attention", "full_attention", "linear_attention", "full_attention", "linear_attention"}, 4, 0, false,
       2 * p, 4 * 16 * 2 * 2 * 4, 536870912, true},
      {"vision overhead", 0, 64, 0, {}, 0, 0, true, 2 * p, 0, 671088640, true},
      {"exactly the budget fits", 0, 64, 0, {}, 0, 2 * p + 536870912, false, 2 * p, 0, 536870912, true},
      {"one byte short", 0, 64, 0, {}, 0, 2 * p + 536870911, false, 2 * p, 0, 536870912, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelConfig cfg = base;
    cfg.bits = c.bits;
    cfg.group_size = c.group_size;
    cfg.head_dim = c.head_dim;
    cfg.layer_types = c.layer_types;
    MemoryEstimate m = estimate_memory(cfg, c.context, c.budget, c.vision);
    EXPECT_EQ(m.weight_bytes, c.weight);
    EXPECT_EQ(m.kv_bytes, c.kv);
    EXPECT_EQ(m.overhead_bytes, c.overhead);
    EXPECT_EQ(m.total_bytes, c.weight + c.kv + c.overhead);
    EXPECT_EQ(m.budget_bytes, c.budget);
    EXPECT_EQ(m.fits, c.fits);
  }
  // 48 layers listed, 12 of them full attention.
  ModelConfig hybrid = base;
  hybrid.num_hidden_layers = 48;
  // Indices 3, 7, ... 47 are the full-attention ones, 48 / 4 = 12, so one position costs 16 * 2 *
  // 12 * 4 = 1536 bytes.
  for (int i = 0; i < 48; ++i) hybrid.layer_types.push_back(i % 4 == 3 ? "full_attention" : "linear_attention");
  EXPECT_EQ(estimate_memory(hybrid, 1, 0, false).kv_bytes, 16u * 2 * 12 * 4);
}

}  // namespace
}  // namespace vnxp
