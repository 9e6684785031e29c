// The hybrid family's draft head: its logits along a chain of calls equal
// the torch reference written from the family's equations; its cache and
// rotary position grow by one per call and start over after a reset; the
// optional and required tensors.
#include "server/arch/qwen35_mtp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "server/arch/qwen35.h"
#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/json/json.h"
#include "server/testing/model_fixtures.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

using Folder = ModelFixture;

class DraftHead : public GeneratedModels<DraftHead> {
 public:
  static constexpr const char* kGenerator = "make_hybrid.py";
  static constexpr const char* kTag = "mtp_head";
  static std::vector<std::string> generator_args() { return {"--mtp"}; }

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    if (set_up_ended()) return;
    *arch_active_seq() = 0;
    *arch_reset_flag() = true;
    qwen35_mtp::reset();
  }
  // The main model's final hidden state after the prompt.
  static mx::array prompt_hidden(const Folder& fx) {
    std::vector<int32_t> prompt;
    for (const auto& v : fx.ref["prompt"].array) prompt.push_back(static_cast<int32_t>(v.number));
    *arch_reset_flag() = true;
    mx::eval(qwen35::forward(tokens(prompt), fx.w, fx.cfg));
    return *arch_last_hidden();
  }
};

// Each call of a chain started at the prompt's last position gives the
// reference logits; the cache holds one more position per call and the
// returned hidden state keeps the input row's shape. A reset starts the
// chain over with the same results.
TEST_F(DraftHead, ChainMatchesReference) {
  const std::vector<Folder> fxs = fixtures();
  ASSERT_EQ(fxs.size(), 2u);
  for (const Folder& fx : fxs) {
    SCOPED_TRACE(fx.cfg.hidden_size);
    const double tol = fx.ref["tolerance"].number;
    const json::Value& m = fx.ref["mtp"];
    const mx::array start = prompt_hidden(fx);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first chain" : "after a reset");
      arch_reset_mtp_draft();
      EXPECT_TRUE(qwen35_mtp::caches().empty());
      EXPECT_EQ(qwen35_mtp::pos(), 0);
      mx::array h = start;
      for (size_t i = 0; i < m["tokens"].array.size(); ++i) {
        const auto t = static_cast<int32_t>(m["tokens"][i].number);
        const std::vector<mx::array> out = arch_mtp_draft(tokens({t}), h, fx.w, fx.cfg);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].shape(), (mx::Shape{fx.cfg.vocab_size}));
        EXPECT_EQ(out[1].shape(), start.shape());
        EXPECT_LE(rel_error(floats(out[0]), m["logits"][i]), tol) << "call " << i;
        ASSERT_EQ(qwen35_mtp::caches().size(), 1u);
        const auto n = static_cast<int32_t>(i + 1);
        EXPECT_EQ(qwen35_mtp::caches()[0].keys->shape(),
                  (mx::Shape{1, fx.cfg.num_key_value_heads, n, fx.cfg.head_dim}));
        EXPECT_EQ(qwen35_mtp::pos(), n);
        h = out[1];
      }
    }
  }
}

// Biases are optional; a missing scale tensor is named; two rows in one call
// fail in the final reshape.
TEST_F(DraftHead, TensorsAndRows) {
  const Folder fx = fixtures()[0];
  const mx::array h = prompt_hidden(fx);
  const auto t = static_cast<int32_t>(fx.ref["mtp"]["tokens"][0].number);
  const std::vector<float> want = floats(qwen35_mtp::draft(tokens({t}), h, fx.w, fx.cfg)[0]);

  struct Case {
    const char* name;
    std::vector<std::string> drop;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      {"complete", {}, ""},
      {"fc without biases", {"mtp.fc.biases"}, ""},
      {"fc without scales", {"mtp.fc.scales"}, "weight missing: mtp.fc.scales"},
      {"no final norm", {"mtp.norm.weight"}, "weight missing: mtp.norm.weight"},
      {"no down projection", {"mtp.layers.0.mlp.down_proj.weight"}, "weight missing: mtp.layers.0.mlp.down_proj.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMap w = fx.w;
    for (const std::string& name : c.drop) ASSERT_EQ(w.erase(name), 1u) << name;
    for (const std::string& name : c.drop) EXPECT_FALSE(qwen35_mtp::has_weight(w, name));
    qwen35_mtp::reset();
    try {
      const std::vector<float> got = floats(qwen35_mtp::draft(tokens({t}), h, w, fx.cfg)[0]);
      EXPECT_TRUE(c.error.empty()) << "no error";
      if (c.drop.empty()) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_NE(got, want) << "the biases were not used";
      }
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }

  qwen35_mtp::reset();
  const mx::array two = mx::concatenate({h, h}, 0);
  EXPECT_ANY_THROW(mx::eval(qwen35_mtp::draft(tokens({t, t}), two, fx.w, fx.cfg)[0]));
  EXPECT_EQ(qwen35_mtp::pos(), 1) << "the layer ran over both rows once";
}

// The head's cache and position are process-wide and dropped by a reset.
TEST(DraftHeadState, ResetEmptiesCacheAndPosition) {
  qwen35_mtp::caches().assign(1, qwen35_mtp::Cache{mx::zeros({1, 1, 3, 4}), mx::zeros({1, 1, 3, 4})});
  qwen35_mtp::pos() = 3;
  ASSERT_TRUE(arch_has_mtp_draft()) << "the head registers itself before main";
  arch_reset_mtp_draft();
  EXPECT_TRUE(qwen35_mtp::caches().empty());
  EXPECT_EQ(qwen35_mtp::pos(), 0);
}

}  // namespace
}  // namespace vnxp
