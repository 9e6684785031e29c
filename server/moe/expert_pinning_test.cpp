/*
 * Tests the pinning policy from its settings to whole runtime passes. The small pure functions are
 * driven by tables of cases, the history file by a fixture with its own temporary directory, and
 * MoePinRuntime by a loader that returns a constant, since only the choice of experts matters
 * there. Several tests write straight into the public maps to reach states that bump can't produce
 * or would take too long to reach.
 */
#include "server/moe/expert_pinning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// The parser takes a plain function pointer, which can't capture anything, so the fake environment
// is passed through this global. It must be set before fake_get runs.
std::map<std::string, const char*>* g_env = nullptr;
const char* fake_get(const char* name) {
  auto it = g_env->find(name);
  // Null stands for an unset variable, as with getenv, while a variable set to "" is found and
  // returned.
  return it == g_env->end() ? nullptr : it->second;
}

TEST(MoePinConfig, ParsesTheVariables) {
  struct Case {
    std::map<std::string, const char*> env;
    MoePinConfig want;
  };
  MoePinConfig d;
  // Builds an expected config by changing a copy of the defaults, so each case names only the
  // fields that differ.
  auto with = [&](auto f) {
    MoePinConfig c = d;
    f(c);
    return c;
  };
  // Where `d` is expected with variables set, the value is out of range or not the exact "0" that
  // turns autopin off: "00", "false" and "" leave it on.
  const Case cases[] = {
      {{}, d},
      {{{"VNXM_MOE_AUTOPIN", "0"}}, with([](MoePinConfig& c) { c.autopin_on = false; })},
      {{{"VNXM_MOE_AUTOPIN", "00"}}, d},
      {{{"VNXM_MOE_AUTOPIN", "false"}}, d},
      {{{"VNXM_MOE_AUTOPIN", ""}}, d},
      {{{"VNXM_MOE_PIN_BUDGET", "0"}, {"VNXM_MOE_REPIN", "-1"}, {"VNXM_MOE_MIN_HISTORY", "0"}}, d},
      {{{"VNXM_MOE_PIN_BUDGET", "6"}, {"VNXM_MOE_REPIN", "3"}, {"VNXM_MOE_REPIN_MAX", "2"},
        {"VNXM_MOE_MIN_HISTORY", "10"}, {"VNXM_MOE_FULL_CONF", "100"}, {"VNXM_MOE_USAGE", "/tmp/u"}},
       with([](MoePinConfig& c) {
         c.pin_budget = 6;
         c.repin = 3;
         c.repin_max = 2;
         c.min_history = 10;
         c.full_conf = 100;
         c.usage_path = "/tmp/u";
       })},
      {{{"VNXM_MOE_REPIN_MAX", "0"}, {"VNXM_MOE_FULL_CONF", "-5"}}, d},
  };
  for (const auto& c : cases) {
    // A copy, because `cases` is const and g_env points to a non-const map.
    auto env = c.env;
    g_env = &env;
    const MoePinConfig got = parse_moe_pin_config(fake_get);
    EXPECT_EQ(got.autopin_on, c.want.autopin_on);
    EXPECT_EQ(got.pin_budget, c.want.pin_budget);
    EXPECT_EQ(got.repin, c.want.repin);
    EXPECT_EQ(got.repin_max, c.want.repin_max);
    EXPECT_EQ(got.min_history, c.want.min_history);
    EXPECT_EQ(got.full_conf, c.want.full_conf);
    EXPECT_EQ(got.usage_path, c.want.usage_path);
  }
  // The map it pointed to died with the last loop pass.
  g_env = nullptr;
}

TEST(AutopinBudget, GrowsWithHistory) {
  struct Case {
    int64_t total;
    int budget;
    int want;
  };
  // With a full_conf of 200000, 5000 uses meet the minimum but give 8 * 0.025 = 0.2, cut to 0.
  // 100000 uses give half of 8, and beyond 200000 the ratio stays at 1. Budgets 1 and 17 show the
  // integer halving, to 0 and 8.
  const Case cases[] = {{4999, 16, 0}, {5000, 16, 0}, {100000, 16, 4}, {10000000, 16, 8}, {10000000, 1, 0},
                        {10000000, 0, 0}, {200000, 17, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(autopin_budget(c.total, c.budget, 5000, 200000), c.want) << c.total << " " << c.budget;
}

TEST(ExpertUsage, RanksByUsesThenLayerThenExpert) {
  ExpertUsage u;
  auto add = [&](int layer, int expert, int n) {
    for (int i = 0; i < n; ++i) u.bump(layer, expert);
  };
  // Four experts tie at 10 uses and are added out of order, so the result can only come from the
  // tie rules: layer -1 goes first, and within layer 0 expert 1 precedes 3.
  add(0, 3, 10);
  add(1, 0, 10);
  add(0, 1, 10);
  add(2, 5, 11);
  add(-1, 2, 10);
  const auto r = u.ranked();
  std::vector<std::pair<int, int>> got;
  for (const auto& x : r) got.emplace_back(x.layer, x.expert);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{2, 5}, {-1, 2}, {0, 1}, {0, 3}, {1, 0}}));
  EXPECT_EQ(u.total(), 51u);
  EXPECT_EQ(autopin_targets(u, 2), (std::vector<std::pair<int, int>>{{2, 5}, {-1, 2}}));
  // Asking for more than there is returns the five records without padding.
  EXPECT_EQ(autopin_targets(u, 99).size(), 5u);
  EXPECT_TRUE(autopin_targets(u, 0).empty());
}

// Records of layers or experts a model lacks leave the history with their
// uses; the rest stay.
TEST(ExpertUsage, KeepsOnlyTheModelsLayersAndExperts) {
  const struct {
    int layer, expert;
    bool kept;
  } rows[] = {
      {0, 0, true},    {1, 7, true},   {2, 0, false},          {1, 8, false}, {-1, 2, false},
      {7, 200, false}, {0, 5, true},   {2147483647, 1, false},
  };
  ExpertUsage u;
  uint64_t kept_uses = 0;
  size_t dropped = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Row i gets i + 1 uses, so the rows weigh differently and a wrong row dropped would change
    // the total. Rows 0, 1 and 6 stay, with 1 + 2 + 7 = 10 uses.
    for (size_t n = 0; n <= i; ++n) u.bump(rows[i].layer, rows[i].expert);
    if (rows[i].kept) kept_uses += i + 1;
    else ++dropped;
  }
  EXPECT_EQ(u.keep_within(2, 8), dropped);
  EXPECT_EQ(u.total(), kept_uses);
  for (const auto& r : rows) EXPECT_EQ(u.count(r.layer, r.expert) != 0, r.kept) << r.layer << " " << r.expert;
  for (const UsageRec& r : u.ranked()) EXPECT_TRUE(r.layer >= 0 && r.layer < 2 && r.expert >= 0 && r.expert < 8);
  // A second pass with the same limits finds nothing more to drop. Zero layers then removes the
  // three remaining records and brings the total to 0.
  EXPECT_EQ(u.keep_within(2, 8), 0u);
  EXPECT_EQ(u.keep_within(0, 8), 3u);
  EXPECT_EQ(u.total(), 0u);
}

class UsageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. The directory is emptied
    // first because an id can come round again after a run that left files behind.
    dir_ = fs::temp_directory_path() / ("vnxp_usage_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    const std::string p = (dir_ / "usage.txt").string();
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // load opens it.
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(UsageFile, LoadSkipsBadRecordsAndStopsAtMalformedOnes) {
  struct Case {
    const char* text;
    uint64_t read;
    std::vector<std::tuple<int, int, uint32_t>> counts;
  };
  // In the second case the 40 uses of expert -1 are left out of the sum, but layer -1 is accepted.
  // In the third, "x" ends the reading, so the valid 4 4 4 after it is never reached. The fourth
  // splits a record over two lines and names the same expert twice, giving 5 + 6 = 11.
  const Case cases[] = {
      {"0 1 5\n2 3 7\n", 12, {{0, 1, 5}, {2, 3, 7}}},
      {"3 -1 40\n-1 2 7\n", 7, {{-1, 2, 7}, {3, -1, 0}}},
      {"0 1 5\nx 2 3\n4 4 4\n", 5, {{0, 1, 5}, {4, 4, 0}}},
      {"0\t1\n5 0 1 6", 11, {{0, 1, 11}}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpertUsage u;
    EXPECT_EQ(u.load(write(c.text)), c.read);
    EXPECT_EQ(u.total(), c.read);
    for (const auto& [l, e, n] : c.counts) EXPECT_EQ(u.count(l, e), n) << l << " " << e;
  }
  ExpertUsage none;
  EXPECT_EQ(none.load((dir_ / "absent").string()), 0u);
}

TEST_F(UsageFile, SaveRoundTripsAndLoadingTwiceDoubles) {
  ExpertUsage u;
  for (int i = 0; i < 3; ++i) u.bump(1, 4);
  u.bump(-2, 0);
  // Set directly, since bump can't leave an entry at 0.
  u.counts[expert_key(5, 5)] = 0;  // not written
  const std::string p = (dir_ / "hist").string();
  ASSERT_TRUE(u.save(p));
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Three entries are held but two lines written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  ExpertUsage back;
  EXPECT_EQ(back.load(p), 4u);
  // load returns what this call read, not what is held, so it gives 4 again while the counts
  // double to 6 and 2.
  EXPECT_EQ(back.load(p), 4u);
  EXPECT_EQ(back.count(1, 4), 6u);
  EXPECT_EQ(back.count(-2, 0), 2u);
  EXPECT_EQ(back.total(), 8u);
  // A link planted at the temporary name is not followed.
  fs::create_symlink(dir_ / "elsewhere", p + ".tmp");
  // The link's target does not exist. Following it would create `elsewhere`, which the next check
  // rules out.
  EXPECT_FALSE(u.save(p));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(ExpertUsage().save((dir_ / "no" / "dir").string()));
}

TEST(HeatMap, DecaysAndSaturates) {
  HeatMap h;
  h.bump(0, 1);
  for (int i = 0; i < 2; ++i) h.bump(0, 2);
  for (int i = 0; i < 3; ++i) h.bump(0, 3);
  // Heats 1, 2 and 3 become 0, 1 and 1, and the entry at 0 is removed, which leaves two.
  h.decay();
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.heat(0, 1), 0u);
  EXPECT_EQ(h.heat(0, 2), 1u);
  EXPECT_EQ(h.heat(0, 3), 1u);
  h.values[expert_key(1, 1)] = UINT32_MAX;
  h.bump(1, 1);
  EXPECT_EQ(h.heat(1, 1), UINT32_MAX);
}

TEST(PickSwap, NeedsAClearlyHotterCandidate) {
  struct Case {
    const char* what;
    std::map<int, uint32_t> heats;
    std::vector<int> pinned;
    int num_experts;
    SwapPick want;
  };
  // In the fourth case pin 1 is colder than pin 0, and experts 4 and 5 tie at 30, so the lower id
  // goes in with a gain of 30 - 2 = 28. In the last, a 32-bit threshold would wrap to 1073741825
  // and wrongly allow the swap.
  const Case cases[] = {
      {"16 is within 10 + 2 + 4", {{0, 10}, {3, 16}}, {0}, 8, {}},
      {"17 beats it", {{0, 10}, {3, 17}}, {0}, 8, {true, 0, 3, 7}},
      {"no heat outside the pins", {{0, 10}}, {0}, 8, {}},
      {"coldest pin, lowest hot id", {{0, 9}, {1, 2}, {4, 30}, {5, 30}}, {0, 1}, 8, {true, 1, 4, 28}},
      {"no pins", {{4, 30}}, {}, 8, {}},
      {"no experts", {{4, 30}}, {0}, 0, {}},
      {"huge pinned heat does not wrap", {{0, UINT32_MAX - 1}, {3, UINT32_MAX}}, {0}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeatMap h;
    // Heat is filed under layer 2 and asked for under the same layer, as pick_swap looks at one
    // layer only.
    for (const auto& [e, v] : c.heats) h.values[expert_key(2, e)] = v;
    const SwapPick got = pick_swap(h, 2, c.pinned, c.num_experts);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.in, c.want.in);
    EXPECT_EQ(got.gain, c.want.gain);
  }
}

TEST(MoePinRuntime, AutopinAndRepinPasses) {
  std::vector<std::pair<int, int>> loads;
  ExpertLoader loader = [&](int layer, const std::string&, int expert) {
    loads.emplace_back(layer, expert);
    return mx::array(1.0f);
  };
  MoePinRuntime rt;
  rt.config.pin_budget = 4;
  rt.config.min_history = 10;
  rt.config.full_conf = 10;
  for (int i = 0; i < 5; ++i) rt.usage.bump(0, 1);
  for (int i = 0; i < 4; ++i) rt.usage.bump(1, 2);
  for (int i = 0; i < 3; ++i) rt.usage.bump(2, 3);
  // The 12 recorded uses exceed full_conf, so the ratio is 1 and the budget 4 / 2 = 2. That leaves
  // out the third-ranked expert.
  EXPECT_EQ(rt.autopin({"w"}, loader), 2);
  EXPECT_TRUE(rt.pin_store.is_pinned(0, 1));
  EXPECT_TRUE(rt.pin_store.is_pinned(1, 2));
  EXPECT_FALSE(rt.pin_store.is_pinned(2, 3));
  rt.config.autopin_on = false;
  EXPECT_EQ(rt.autopin({"w"}, loader), 0);

  // Repin off: the heat is left alone.
  rt.heat_map.values[expert_key(0, 5)] = 100;
  EXPECT_EQ(rt.repin_pass(8, {"w"}, loader), 0);
  EXPECT_EQ(rt.heat_map.heat(0, 5), 100u);
  // Both layers have a good swap; repin_max 1 lets only the lowest swap.
  rt.heat_map.values[expert_key(1, 6)] = 100;
  rt.config.repin = 1;
  rt.config.repin_max = 1;
  EXPECT_EQ(rt.repin_pass(8, {"w"}, loader), 1);
  EXPECT_TRUE(rt.pin_store.is_pinned(0, 5));
  EXPECT_FALSE(rt.pin_store.is_pinned(0, 1));
  EXPECT_TRUE(rt.pin_store.is_pinned(1, 2));
  // 50 shows that the heat was halved once, by the pass that ran, and not by the earlier one with
  // repin off.
  EXPECT_EQ(rt.heat_map.heat(0, 5), 50u);
  rt.config.repin_max = 4;
  // Layer 0 now pins its only warm expert and has no candidate, so the one swap is the one layer 1
  // was denied before. Its expert 6 is down to 25, still well above the bar of 4 set by a pin
  // without heat.
  EXPECT_EQ(rt.repin_pass(8, {"w"}, loader), 1);
  EXPECT_TRUE(rt.pin_store.is_pinned(1, 6));
  // usage_path is empty by default, so there is no history to read or write, and neither call
  // touches a file.
  EXPECT_EQ(rt.load_history(), 0u);
  EXPECT_FALSE(rt.save_history());
}

}  // namespace
}  // namespace vnxp
