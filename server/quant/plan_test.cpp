/*
 * Checks the planner that gives each weight tensor a bit width from its name, its size and a
 * target for average bits per weight. The tests follow the planner's own path: a name yields a
 * role and a layer, these yield a sensitivity tier, tiers yield widths, and the widths yield an
 * estimate that is compared with the target. Most planner tests share one small model whose sizes
 * and names make each demotion step predictable. The finished plan is then checked as TOML text.
 * Tests that depend on the planner switch set the environment through a scoped guard, so no
 * setting leaks into the next test.
 */
#include "server/quant/plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vnxp {
namespace {

// Sets or clears an environment variable for one test, restoring it after.
class EnvVar {
 public:
  // A null value means the variable is unset for the scope. The old value is copied into a string
  // first, because the pointer from getenv may be invalidated by the setenv that follows.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the guard;
  // the callers pass string literals.
  const char* name_;
  // Empty when the variable did not exist. This differs from holding an empty string, which is put
  // back as a set but empty variable.
  std::optional<std::string> old_;
};

// Many of these names match more than one pattern, so the table fixes which one wins: a bias
// inside a norm is Bias, and an MLP layer under a vision prefix is Vision. The tier then depends
// on more than the role: the same q_proj is sensitive in layers 0 and 27 of 28 but standard in
// layer 12, and a down_proj is sensitive even inside an expert.
TEST(QuantPlanRoles, NamesClassifyInOrder) {
  struct Case {
    const char* name;
    TensorRole role;
    const char* tier;  // with num_layers 28
  };
  const Case cases[] = {
      {"model.norm.bias", TensorRole::Bias, "critical"},
      {"model.norm.weight", TensorRole::Norm, "critical"},
      {"model.layers.3.input_layernorm.weight", TensorRole::Norm, "critical"},
      {"model.embed_tokens.weight", TensorRole::Embedding, "sensitive"},
      {"lm_head.weight", TensorRole::LmHead, "sensitive"},
      {"visual.blocks.0.attn.qkv.weight", TensorRole::Vision, "sensitive"},
      {"model.vision_tower.proj", TensorRole::Vision, "sensitive"},
      {"model.vision.layers.5.mlp.fc1", TensorRole::Vision, "sensitive"},
      {"model.layers.12.mlp.switch_mlp.up_proj.weight", TensorRole::RoutedExpert, "standard"},
      {"model.layers.12.mlp.experts.3.up_proj.weight", TensorRole::RoutedExpert, "standard"},
      {"model.layers.12.mlp.experts.3.down_proj.weight", TensorRole::RoutedExpert, "sensitive"},
      {"model.layers.7.mlp.gate.weight", TensorRole::RouterGate, "critical"},
      {"model.layers.7.mlp.gate", TensorRole::RouterGate, "critical"},
      {"model.layers.7.mlp.gate_proj.weight", TensorRole::DenseMlp, "standard"},
      {"model.layers.0.self_attn.q_proj.weight", TensorRole::Attention, "sensitive"},
      {"model.layers.27.self_attn.q_proj.weight", TensorRole::Attention, "sensitive"},
      {"model.layers.12.self_attn.q_proj.weight", TensorRole::Attention, "standard"},
      {"model.layers.12.mlp.down_proj.weight", TensorRole::DenseMlp, "sensitive"},
      {"model.layers.x.mlp.up_proj.weight", TensorRole::DenseMlp, "sensitive"},  // no digits: layer 0
      {"rotary.inv_freq", TensorRole::Other, "standard"},
      {"Model.Norm.Weight", TensorRole::Other, "standard"},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorRole role = classify_role(c.name);
    EXPECT_EQ(role, c.role);
    EXPECT_STREQ(tier_name(sensitivity_tier(QTensorInfo{c.name, 8, 8}, role, 28)), c.tier);
  }
}

// The last layer is num_layers - 1, so a count of 0 would give -1, the same value that stands for
// a name without a layer. The rows with layer -1 and count 0 make sure these two are not taken for
// a match.
TEST(QuantPlanRoles, LayerIndexAndPositionRules) {
  struct Case {
    const char* name;
    int layer;
    int num_layers;
    const char* tier;
  };
  const Case cases[] = {
      {"model.layers.27.mlp.up_proj", 27, 28, "sensitive"},
      {"model.layers.27.mlp.up_proj", 27, 0, "standard"},  // no last-layer rule without a count
      {"model.layers.0.mlp.up_proj", 0, 0, "sensitive"},
      {"model.layers.5.mlp.down_proj", 5, -1, "sensitive"},
      {"model.layers. 9.mlp.up_proj", 9, 28, "standard"},  // strtol skips white space
      {"model.layers.-1.mlp.up_proj", -1, 0, "standard"},
      {"model.mlp.up_proj", -1, 0, "standard"},  // no "layers.": never first or last
      {"blocks.layers.3.layers.7.mlp.x", 3, 8, "standard"},  // the first occurrence decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.num_layers));
    EXPECT_EQ(layer_of(c.name), c.layer);
    const QTensorInfo t{c.name, 1, 1};
    EXPECT_STREQ(tier_name(sensitivity_tier(t, classify_role(c.name), c.num_layers)), c.tier);
  }
  EXPECT_TRUE(has("abc", ""));
  // A suffix longer than the text must give false; subtracting the sizes without checking them
  // first would wrap around.
  EXPECT_FALSE(ends("ab", "xab"));
  EXPECT_TRUE(ends("ab", ""));
}

// Below 16 bits each row also pays 32 bits for its scale, so a 4096-column row at 4 bits costs 4 +
// 32/4096 bits per weight.
TEST(QuantPlanEstimate, CountsRowScalesBelowSixteenBits) {
  struct Case {
    std::vector<QTensorInfo> tensors;
    std::vector<int> bits;
    double expected;
  };
  // In the last row, a has 16 weights at 2 bits plus two scales, 96 bits, and b has 16 weights at
  // 16 bits, 256 bits; 352 bits over 32 weights is 11. Models without any weights must give 0
  // rather than divide by zero.
  const Case cases[] = {
      {{{"w", 4096, 4096}}, {4}, 4.0 + 32.0 / 4096.0},
      {{{"w", 4096, 4096}}, {16}, 16.0},
      {{{"w", 4096, 4096}}, {32}, 16.0},  // above 16 counts as half precision
      {{{"w", 10, 0}, {"v", 0, 10}}, {4, 4}, 0.0},
      {{}, {}, 0.0},
      {{{"a", 2, 8}, {"b", 4, 4}}, {2, 16}, (16.0 * 2 + 2 * 32 + 16.0 * 16) / 32.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(estimate_effective_bpw(c.tensors, c.bits), c.expected);
}

// A small model: the names cover every tier, the sizes make the order of
// demotion visible.
std::vector<QTensorInfo> small_model() {
  return {
      {"model.embed_tokens.weight", 64, 32},               // sensitive, 2048
      {"model.layers.0.self_attn.q_proj.weight", 32, 32},  // sensitive (first layer), 1024
      {"model.layers.1.mlp.up_proj.weight", 64, 32},       // standard, 2048
      {"model.layers.1.mlp.gate_proj.weight", 64, 32},     // standard, 2048 (before up_proj by name)
      {"model.layers.1.self_attn.k_proj.weight", 16, 32},  // standard, 512
      {"model.layers.1.mlp.experts.0.up_proj.weight", 128, 32},  // routed expert, standard, 4096
      {"model.layers.2.mlp.up_proj.weight", 8, 8},         // last layer: sensitive, 64
      {"model.layers.1.input_layernorm.weight", 1, 32},    // critical
  };
}

// Lists the widths in the order of the tensors, since a plan orders its rules by name. A tensor
// without a rule is skipped, which shortens the result and makes the comparison fail.
std::vector<int> bits_of(const QuantPlan& plan, const std::vector<QTensorInfo>& tensors) {
  std::vector<int> out;
  for (const QTensorInfo& t : tensors) {
    for (const QuantRule& r : plan.rules) {
      if (r.tensor == t.name) out.push_back(r.bits);
    }
  }
  return out;
}

TEST(QuantPlanMixed, DemotesLargestStandardThenSensitiveUntilTheTargetHolds) {
  const std::vector<QTensorInfo> model = small_model();
  struct Case {
    double target;
    std::vector<int> bits;  // in small_model() order
    bool fits;
  };
  // Starting estimate: sensitive 8, standard 4, critical 16.
  std::vector<int> start = {8, 8, 4, 4, 4, 4, 8, 16};
  // Comes to 72448 bits over 11872 weights, about 6.10 bits per weight, row scales included.
  const double start_bpw = estimate_effective_bpw(model, start);
  const Case cases[] = {
      {start_bpw, start, true},  // at the start estimate nothing moves
      {100.0, start, true},
      // Just below the start: the first standard non-expert tensor by size,
      // then name (gate_proj before up_proj), goes to 2 bits.
      {start_bpw - 1e-9, {8, 8, 4, 2, 4, 4, 8, 16}, true},
      // Unreachable: every standard non-expert at 2, every sensitive at 4,
      // experts stay at 4, critical at 16.
      {0.5, {4, 4, 2, 2, 2, 4, 4, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // With 3 layers, layers.2 is the last one, which is what makes its small up_proj sensitive.
    const QuantPlan plan = author_mixed_plan(model, 3, c.target);
    EXPECT_EQ(bits_of(plan, model), c.bits);
    EXPECT_EQ(plan.fits, c.fits);
    EXPECT_DOUBLE_EQ(plan.target_bpw, c.target);
    EXPECT_DOUBLE_EQ(plan.effective_bpw, estimate_effective_bpw(model, c.bits));
  }
}

TEST(QuantPlanMixed, SecondPassTakesSensitiveByOrderAfterStandardsAreDown) {
  const std::vector<QTensorInfo> model = small_model();
  // All standards down (except the expert): then the embedding (largest
  // sensitive) is the first to drop to 4.
  const std::vector<int> after_first = {8, 8, 2, 2, 2, 4, 8, 16};
  // Just under what the first pass can reach, so exactly one more step is needed. Dropping the
  // embedding from 8 to 4 bits saves 8192 of 11872 bits, about 0.69 per weight, so the plan stops
  // there.
  const double t = estimate_effective_bpw(model, after_first) - 1e-9;
  const QuantPlan plan = author_mixed_plan(model, 3, t);
  EXPECT_EQ(bits_of(plan, model), (std::vector<int>{4, 8, 2, 2, 2, 4, 8, 16}));
  EXPECT_TRUE(plan.fits);
}

TEST(QuantPlanUniform, CriticalStaysAtSixteenAndSelectionFollowsTheTarget) {
  const std::vector<QTensorInfo> model = small_model();
  // Unset for the whole test, so that author_plan_select takes the uniform planner whatever the
  // caller's environment holds.
  EnvVar mixed("VNXM_QUANT_AUTHOR_MIXED", nullptr);
  struct Case {
    double target;
    int bits;
  };
  // Each pair of neighbours straddles a switching point: 4 bits start at exactly 3.0 and 8 bits at
  // exactly 6.0. The choice is by threshold and does not promise a fit: 4 bits cost about 5.05 on
  // this model once scales are counted, which meets 5.99 but not 3.0.
  const Case cases[] = {{2.99, 2}, {3.0, 4}, {5.99, 4}, {6.0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const QuantPlan plan = author_plan_select(model, 3, c.target);
    for (const QuantRule& r : plan.rules) EXPECT_EQ(r.bits, r.tier == "critical" ? 16 : c.bits) << r.tensor;
    // The selected plan reports the requested target and whether it is met.
    EXPECT_DOUBLE_EQ(plan.target_bpw, c.target);
    EXPECT_EQ(plan.fits, plan.effective_bpw <= c.target);
  }
  // Called without a target, the planner reports its own estimate as the target, so such a plan
  // fits by definition.
  const QuantPlan direct = author_uniform_plan(model, 3, 4);
  EXPECT_DOUBLE_EQ(direct.target_bpw, direct.effective_bpw);
  EXPECT_TRUE(direct.fits);
}

TEST(QuantPlanUniform, WidthsWithoutACodecAreRefused) {
  for (int bits : {3, 5, 6, 7, 0, -4, 1, 12}) {
    EXPECT_THROW(author_uniform_plan(small_model(), 3, bits), std::invalid_argument) << bits;
  }
  for (int bits : {2, 4, 8, 16}) EXPECT_NO_THROW(author_uniform_plan(small_model(), 3, bits)) << bits;
}

TEST(QuantPlanSelect, EnvironmentChoosesThePlanner) {
  const std::vector<QTensorInfo> model = small_model();
  struct Case {
    const char* value;
    bool mixed;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"off", true}, {"00", true}, {"false", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Built inside the loop so that each case restores the variable before the next one sets it.
    EnvVar v("VNXM_QUANT_AUTHOR_MIXED", c.value);
    EXPECT_EQ(quant_author_mixed_enabled(), c.mixed);
    // At target 5.9 the uniform planner writes 4 bits on the embedding, the
    // mixed one leaves it at 8.
    const QuantPlan plan = author_plan_select(model, 3, 5.9);
    // Stays 0, a width neither case expects, if the plan has no rule for the embedding.
    int embed_bits = 0;
    for (const QuantRule& r : plan.rules) {
      if (r.tensor == "model.embed_tokens.weight") embed_bits = r.bits;
    }
    EXPECT_EQ(embed_bits, c.mixed ? 8 : 4);
  }
}

TEST(QuantPlanToml, HeaderRulesAndEscapes) {
  // With no tensors the estimate is 0, which meets a target of 0, so an empty plan fits.
  QuantPlan empty = qauthor::build_plan({}, {}, {}, {}, 0.0);
  EXPECT_TRUE(empty.fits);
  EXPECT_EQ(plan_to_toml(empty),
            "# varnix quant plan \xE2\x80\x94 authored by quant-author (PLAN12 12.12)\n"
            "target_bpw = 0.0000\neffective_bpw = 0.0000\nfits = true\n");

  // The names carry a quote, a backslash, a newline, a control byte and a byte that is not valid
  // UTF-8, which must come out as U+FFFD. They are given out of order to show that rules are
  // sorted by name, with 0xff after the letters.
  const std::vector<QTensorInfo> tensors = {{"b\"q\\x\n\x01", 2, 2}, {"a", 1, 4}, {"\xff", 1, 1}};
  const std::vector<TensorRole> roles = {TensorRole::Other, TensorRole::Norm, TensorRole::Other};
  const std::vector<SensitivityTier> tiers = {SensitivityTier::Standard, SensitivityTier::Critical,
                                              SensitivityTier::Standard};
  // The bits are 2×2 weights at 3 plus two scales, 4 weights at 16, and one at 2 plus a scale: 76
  // + 64 + 34 = 174 over 9 weights, about 19.33. That is above 8, hence fits = false below.
  const QuantPlan plan = qauthor::build_plan(tensors, roles, tiers, {3, 16, 2}, 8.0);
  EXPECT_EQ(plan_to_toml(plan),
            "# varnix quant plan \xE2\x80\x94 authored by quant-author (PLAN12 12.12)\n"
            "target_bpw = 8.0000\neffective_bpw = " +
                [&] {
                  char b[64];
                  std::snprintf(b, sizeof b, "%.4f", plan.effective_bpw);
                  return std::string(b);
                }() +
                "\nfits = false\n"
                "\n[[rule]]\ntensor = \"a\"\nbits = 16\ncodec = \"f16\"\nrole = \"norm\"\ntier = \"critical\"\n"
                "\n[[rule]]\ntensor = \"b\\\"q\\\\x\\n\\u0001\"\nbits = 3\ncodec = \"f16\"\nrole = \"other\"\n"
                "tier = \"standard\"\n"
                "\n[[rule]]\ntensor = \"\xEF\xBF\xBD\"\nbits = 2\ncodec = \"int2\"\nrole = \"other\"\n"
                "tier = \"standard\"\n");
}

}  // namespace
}  // namespace vnxp
