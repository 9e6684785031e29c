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
#include "server/testing/child.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

mx::array ids(const std::vector<int32_t>& v) { return mx::array(v, {static_cast<int32_t>(v.size())}, mx::int32); }

std::vector<float> floats(const mx::array& a) {
  const mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

double rel_error(const std::vector<float>& got, const json::Value& want) {
  double diff = 0, scale = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i].number));
    scale = std::max(scale, std::abs(want[i].number));
  }
  return diff / std::max(scale, 1e-30);
}

struct Folder {
  ModelConfig cfg;
  WeightMap w;
  json::Value ref;
};

class DraftHead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vnxp_mtp_head_fx_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto made = testing_support::make_fixture(VNXP_SOURCE_DIR, "make_hybrid.py", dir_.string(), {"--mtp"});
    skip_reason_ = std::move(made.skip_reason);
    failure_ = std::move(made.failure);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(failure_.empty()) << "fixture generator " << failure_;
    *arch_active_seq() = 0;
    *arch_reset_flag() = true;
    qwen35_mtp::reset();
  }
  static std::vector<Folder> folders() {
    std::vector<Folder> out;
    const json::Value index = json::parse_file((dir_ / "index.json").string());
    for (const auto& f : index["folders"].array) {
      const std::string folder = (dir_ / f.string).string();
      out.push_back({load_config(folder), load_weights(folder), json::parse_file(folder + "/reference.json")});
    }
    return out;
  }
  // The main model's final hidden state after the prompt.
  static mx::array prompt_hidden(const Folder& fx) {
    std::vector<int32_t> prompt;
    for (const auto& v : fx.ref["prompt"].array) prompt.push_back(static_cast<int32_t>(v.number));
    *arch_reset_flag() = true;
    mx::eval(qwen35::forward(ids(prompt), fx.w, fx.cfg));
    return *arch_last_hidden();
  }
  static inline fs::path dir_;
  static inline std::string skip_reason_;
  static inline std::string failure_;
};

// Each call of a chain started at the prompt's last position gives the
// reference logits; the cache holds one more position per call and the
// returned hidden state keeps the input row's shape. A reset starts the
// chain over with the same results.
TEST_F(DraftHead, ChainMatchesReference) {
  const std::vector<Folder> fxs = folders();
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
        const std::vector<mx::array> out = arch_mtp_draft(ids({t}), h, fx.w, fx.cfg);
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
  const Folder fx = folders()[0];
  const mx::array h = prompt_hidden(fx);
  const auto t = static_cast<int32_t>(fx.ref["mtp"]["tokens"][0].number);
  const std::vector<float> want = floats(qwen35_mtp::draft(ids({t}), h, fx.w, fx.cfg)[0]);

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
      const std::vector<float> got = floats(qwen35_mtp::draft(ids({t}), h, w, fx.cfg)[0]);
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
  EXPECT_ANY_THROW(mx::eval(qwen35_mtp::draft(ids({t, t}), two, fx.w, fx.cfg)[0]));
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
