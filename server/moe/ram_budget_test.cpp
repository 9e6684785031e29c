/*
 * Checks how a memory budget is shared between expert slots and a host tier for KV data, from
 * gathering the inputs to the logged line. One helper builds inputs with a known remainder, and
 * table cases compare the resulting plan with fixed figures. Further cases cover deriving the
 * inputs from a model configuration and parsing the memory readings. The last one changes
 * environment variables and a plan kept for the whole process, so its steps depend on their order.
 */
#include "server/moe/ram_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vnxp {
namespace {

// The slack added here is 64 * 10 MB + 3.7 GB = 4.34 GB, the same reserve the plan is expected to
// subtract. With `fraction` at 1.0, exactly `free_target` is then left for experts, so 2 GB holds
// 4 units.
RamBudgetInputs moe_inputs(uint64_t free_target, int ecap, bool raise, int num_experts = 128) {
  // A unit (one expert slot over all layers) of 0.5 GB and `free_target`
  // left after the weights and reserves.
  RamBudgetInputs in;
  in.expert_bytes = 10'000'000;
  in.moe_layers = 50;
  in.num_experts = num_experts;
  in.ecap = ecap;
  in.cap_raise = raise;
  in.fraction = 1.0;
  in.resident_bytes = 1'000'000'000;
  const uint64_t slack = 64 * in.expert_bytes + 3'700'000'000ull;
  in.available_bytes = in.resident_bytes + slack + free_target;
  return in;
}

TEST(AutotuneRamBudget, SizesTheExpertCap) {
  struct Case {
    const char* what;
    RamBudgetInputs in;
    uint32_t ecap;
    bool lowered, raised;
    uint64_t kv_host;
  };
  // What the experts leave goes to the KV tier: keeping cap 2 uses 1 of 2 GB and leaves 1 GB,
  // while 8 experts use 4 of 10 GB and leave 6 GB. With nothing free the cap still stays at 1.
  const Case cases[] = {
      {"cap 8 lowered to the 4 that fit", moe_inputs(2'000'000'000, 8, true), 4, true, false, 0},
      {"cap 2 raised to 4", moe_inputs(2'000'000'000, 2, true), 4, false, true, 0},
      {"cap 2 kept without raising", moe_inputs(2'000'000'000, 2, false), 2, false, false, 1'000'000'000},
      {"every expert fits", moe_inputs(10'000'000'000, 2, true, 8), 8, false, true, 6'000'000'000},
      {"nothing free", moe_inputs(0, 8, true), 1, true, false, 0},
      {"cap 0 counts as 1", moe_inputs(0, 0, true), 1, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RamBudgetPlan p = autotune_ram_budget(c.in);
    EXPECT_EQ(p.ecap, c.ecap);
    EXPECT_EQ(p.lowered, c.lowered);
    EXPECT_EQ(p.raised, c.raised);
    EXPECT_EQ(p.kv_host_tier_bytes, c.kv_host);
    // The peak counts the chosen cap even where it does not fit: with nothing free it is 1 + 4.34
    // + 0.5 = 5.84 GB, against 5.34 GB available.
    EXPECT_EQ(p.projected_peak_bytes, c.in.resident_bytes + p.slack_bytes + 500'000'000ull * p.ecap);
  }
}

TEST(AutotuneRamBudget, DenseModelGivesTheFreeBudgetToTheKvTier) {
  RamBudgetInputs in;
  in.available_bytes = 32'000'000'000;
  in.fraction = 1.0;
  in.resident_bytes = 4'000'000'000;
  in.ecap = 8;
  const RamBudgetPlan p = autotune_ram_budget(in);
  // No expert size is set, so the part of the slack that scales with it is 0 and only 3.7 GB
  // remains, leaving 32 - 4 - 3.7 = 24.3 GB free.
  EXPECT_EQ(p.slack_bytes, 3'700'000'000u);
  EXPECT_EQ(p.free_bytes, 32'000'000'000u - 7'700'000'000u);
  EXPECT_EQ(p.ecap, 1u);
  EXPECT_TRUE(p.lowered);
  EXPECT_EQ(p.kv_host_tier_bytes, p.free_bytes);
  const std::string line = ram_budget_log(in, p);
  EXPECT_NE(line.find("ecap 8->1 LOWERED"), std::string::npos) << line;
}

TEST(RamBudgetLog, FormatsTheLine) {
  RamBudgetInputs in;
  in.available_bytes = 20'000'000'000;
  in.fraction = 0.88;
  in.ecap = 8;
  const RamBudgetPlan p = autotune_ram_budget(in);
  // 88% of 20 GB is 17.6 GB; taking off the 3.7 GB slack leaves the 13.9 GB shown as the KV tier.
  EXPECT_EQ(p.budget_bytes, 17'600'000'000u);
  EXPECT_EQ(ram_budget_log(in, p),
            "[RAM 12.06] budget 17.6 GB (88% of 20.0 GB avail) | resident 0.0 GB | slack 3.7 GB = overhead 1.2 + "
            "page-cache 2.5 + working-set 0.0 + kv-pool 0.0 + attn-scratch 0.0 | experts 0.0 GB x 0 layers -> ecap "
            "8->1 LOWERED | kv-host-tier 13.9 GB | projected peak 3.7 GB");
  in.measurement_failed = true;
  EXPECT_NE(ram_budget_log(in, p).find("not measured"), std::string::npos);
}

TEST(RamBudgetInputs, DerivesFromTheConfig) {
  ModelConfig c;
  c.hidden_size = 64;
  c.num_attention_heads = 4;
  c.max_position_embeddings = 100;
  c.num_hidden_layers = 3;
  c.num_experts = 8;
  c.moe_intermediate_size = 32;
  c.bits = 4;
  c.group_size = 32;
  struct Case {
    int slots;
    uint64_t kv_pool;
  };
  // Slot counts 0 and 32 give the same pool as 1, while 4 multiplies it by four. The other figures
  // must not change with the slot count.
  for (const Case k : {Case{1, 1000}, Case{4, 4000}, Case{32, 1000}, Case{0, 1000}}) {
    const RamBudgetInputs in = ram_budget_inputs(c, RamEstimate{5000, 1000}, 77, k.slots, 3, false);
    EXPECT_EQ(in.kv_pool_bytes, k.kv_pool) << k.slots;
    EXPECT_EQ(in.resident_bytes, 5000u);
    EXPECT_EQ(in.attn_scratch_bytes, 4u * 4 * 100 * 2 * 16);
    // 3 * 32 * 64 parameters at 0.5 + 2/32 bytes each.
    EXPECT_EQ(in.expert_bytes, 3456u);
    EXPECT_EQ(in.moe_layers, 3);
    EXPECT_EQ(in.num_experts, 8);
    EXPECT_EQ(in.ecap, 3);
    EXPECT_FALSE(in.cap_raise);
    EXPECT_EQ(in.available_bytes, 77u);
  }
  // Without experts the expert size must be 0, although the intermediate size is still set.
  c.num_experts = 0;
  EXPECT_EQ(ram_budget_inputs(c, {}, 0, 1, 8, true).expert_bytes, 0u);
}

TEST(MeasuredAvailable, ReadsMemAvailableCappedByTheCgroup) {
  const std::string meminfo = "MemTotal:       32000000 kB\nMemAvailable:   20000000 kB\n";
  struct Case {
    const char* what;
    std::string meminfo, max, current;
    uint64_t want;
  };
  // The kB figure is multiplied by 1024, so 20000000 kB is 20.48e9 bytes. A cgroup limit leaves
  // max - current, and usage above the limit gives 0 instead of wrapping around.
  const Case cases[] = {
      {"no cgroup limit", meminfo, "max\n", "123\n", 20'480'000'000},
      {"limit left over", meminfo, "8000000000\n", "1000000000\n", 7'000'000'000},
      {"limit used up", meminfo, "8000000000\n", "9000000000\n", 0},
      {"no MemAvailable", "MemTotal: 5 kB\n", "", "", 0},
      {"small figure kept", "MemAvailable: 1000 kB\n", "", "", 1'024'000},
  };
  for (const auto& c : cases) EXPECT_EQ(available_from(c.meminfo, c.max, c.current), c.want) << c.what;
  EXPECT_GT(measured_available_bytes(), 0u);
}

TEST(ApplyRamBudget, OnlyWithTheOptIn) {
  ::unsetenv("VNXM_RAM_AUTOTUNE");
  ModelConfig c;
  EXPECT_EQ(apply_ram_budget(c, {}), nullptr);
  // Holds only while nothing else in this process has applied a plan before.
  EXPECT_EQ(applied_ram_budget(), nullptr);
  ::setenv("VNXM_RAM_AUTOTUNE", "0", 1);
  struct Case {
    const char* gb;
    bool given;
  };
  // The opt-in variable holds "0" by now and a plan still comes back, so being set is enough. A
  // budget of 32 means 32 * 10^9 bytes; for the other three values only the returned pointer is
  // checked.
  for (const Case k : {Case{"32", true}, Case{"0", false}, Case{"-4", false}, Case{"abc", false}}) {
    ::setenv("VNXM_RAM_BUDGET_GB", k.gb, 1);
    const RamBudgetPlan* p = apply_ram_budget(c, {});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(applied_ram_budget(), p);
    if (k.given) {
      EXPECT_EQ(p->budget_bytes, 32'000'000'000u);
    }
  }
  ::unsetenv("VNXM_RAM_BUDGET_GB");
  ::unsetenv("VNXM_RAM_AUTOTUNE");
  EXPECT_EQ(apply_ram_budget(c, {}), nullptr);
  EXPECT_NE(applied_ram_budget(), nullptr);  // the earlier plan stays
}

}  // namespace
}  // namespace vnxp
