/*
 * Checks the vision encoder against reference rows written by a Python generator, and also its
 * refusal messages, its registry and its GELU formula. The fixture runs the generator once for the
 * suite and loads weights and cases into static maps that the tower tests share. Its suite setup
 * only records a skip reason or a failure; the per-test setup turns that into a skip or a fatal
 * failure, so test bodies can use the maps without null checks.
 */
#include "server/vision/vision_encoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"
#include "server/testing/child.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// A tiny tower and torch reference rows, written once per test program.
class VisionTower : public ::testing::Test {
 protected:
  // The process id in the folder name keeps concurrent runs apart. An early return leaves both
  // maps null, with the reason kept for SetUp to report.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vnxp_vision_tower_" + std::to_string(::getpid()));
    auto made = testing_support::make_fixture(VNXP_SOURCE_DIR, "make_vision_tower.py", dir_.string());
    skip_ = std::move(made.skip_reason);
    failure_ = std::move(made.failure);
    if (!skip_.empty() || !failure_.empty()) return;
    tower_ = new WeightMap(mx::load_safetensors((dir_ / "tower.safetensors").string()).first);
    cases_ = new WeightMap(mx::load_safetensors((dir_ / "cases.safetensors").string()).first);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    // The skip comes first: a skipped generator also leaves tower_ null, and the assertion below
    // would report that as a failure.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(tower_, nullptr) << "fixture generator " << failure_;
  }
  // A shape mismatch returns INFINITY, so the caller's bound fails too and the loop never indexes
  // past `want`. Only `got` is converted, so the reference rows must be stored as float32.
  static double max_error(const mx::array& got, const mx::array& want) {
    EXPECT_EQ(got.shape(), want.shape());
    if (got.shape() != want.shape()) return INFINITY;
    const mx::array g = mx::astype(got, mx::float32);
    double err = 0;
    for (size_t i = 0; i < g.size(); ++i)
      err = std::max(err, std::abs(static_cast<double>(g.data<float>()[i]) - want.data<float>()[i]));
    return err;
  }
  static inline std::string skip_;
  static inline std::string failure_;
  static inline fs::path dir_;
  static inline WeightMap* tower_ = nullptr;
  static inline WeightMap* cases_ = nullptr;
};

TEST_F(VisionTower, RowsMatchTorchReference) {
  // The same spec run on weights without blocks must give the depth0 rows, which tests the stages
  // around the blocks apart from the blocks themselves.
  WeightMap no_blocks;
  for (const auto& [name, a] : *tower_)
    if (!name.starts_with("vision_tower.blocks.")) no_blocks.emplace(name, a);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    const mx::array& pixels = cases_->at("pixels." + std::to_string(k));
    // The default spec has patch size 14, yet the expected count divides each side by 8, so the
    // patch side cannot be coming from the spec here.
    const VisionEncoderResult r = qwen35_vit::forward(pixels, VisionSpec{}, *tower_);
    // Tokens: (H / 4 / 2) x (W / 4 / 2).
    EXPECT_EQ(r.num_tokens, (pixels.shape(2) / 8) * (pixels.shape(3) / 8));
    EXPECT_LT(max_error(r.embeddings, cases_->at("rows." + std::to_string(k))), 1e-4);
    const VisionEncoderResult r0 = qwen35_vit::forward(pixels, VisionSpec{}, no_blocks);
    EXPECT_LT(max_error(r0.embeddings, cases_->at("rows_depth0." + std::to_string(k))), 1e-4);
  }
}

TEST_F(VisionTower, RefusalsNameTheCause) {
  // Erasing from a copy keeps the shared tower whole for the other tests.
  WeightMap no_fc2 = *tower_;
  no_fc2.erase("vision_tower.merger.linear_fc2.weight");
  const mx::array ok = cases_->at("pixels.0");
  struct Case {
    const char* name;
    const WeightMap* w;
    mx::array pixels;
    const char* expect;
  } cases[] = {
      {"missing merger weight", &no_fc2, ok, "qwen3.5-vit: weight missing: vision_tower.merger.linear_fc2.weight"},
      {"grid wider than the table", tower_, mx::zeros({1, 1, 8, 40, 3}, mx::float32), "exceeds the position table"},
      {"grid not a multiple of the merge size", tower_, mx::zeros({1, 1, 12, 8, 3}, mx::float32),
       "not a multiple of the merge size"},
  };
  // With 4-pixel patches, 40 pixels make 10 patches against a table side of 8, and 12 pixels make
  // 3 patches, which a merge size of 2 does not divide.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)qwen35_vit::forward(c.pixels, VisionSpec{}, *c.w);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(qwen35_vit::position_table_side(*tower_), 8);
}

TEST(VisionEncoderRegistry, BothTypesShareTheTower) {
  const auto& reg = VisionEncoderRegistry::instance();
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"qwen2_5_vl", "qwen3_5"}));
  // target() is non-null only when the stored std::function wraps a plain function of exactly this
  // signature; a lambda would give null.
  EXPECT_EQ(reg.get("qwen3_5").target<VisionEncoderResult (*)(const mx::array&, const VisionSpec&, const WeightMap&)>() != nullptr,
            true);
  try {
    (void)reg.get("llava");
    ADD_FAILURE() << "unknown type accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VisionEncoderRegistry: unknown vision model_type 'llava'; registered: qwen2_5_vl, qwen3_5");
  }
}

TEST(GeluTanh, MatchesTheFormula) {
  const std::vector<float> xs = {-3.0f, -1.0f, -0.1f, 0.0f, 0.5f, 2.0f};
  const mx::array y = qwen35_vit::gelu_tanh(mx::array(xs, {6}, mx::float32));
  for (size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    // Computed in double, so the 1e-6 tolerance measures the float32 result. For x = -1 the
    // formula gives about -0.1588.
    const double want = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
    EXPECT_NEAR(y.data<float>()[i], want, 1e-6) << x;
  }
}

}  // namespace
}  // namespace vnxp
