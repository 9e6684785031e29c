// Pieces the architecture and generation tests share: token arrays, logits
// as floats, the relative error against a torch reference, and the tiny
// model folders a generator of tests/fixtures writes once per test suite.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "server/array/ops.hpp"
#include "server/json/json.h"
#include "server/testing/child.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace vnxp::testing_support {

// The ids as a one-dimensional int32 array, as a forward pass takes them.
inline mx::array tokens(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

// Every element of the array, flattened, as float32.
inline std::vector<float> floats(const mx::array& a) {
  const mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// The numbers of a JSON list.
inline std::vector<float> numbers(const json::Value& list) {
  std::vector<float> out;
  for (const auto& x : list.array) out.push_back(static_cast<float>(x.number));
  return out;
}

inline std::vector<int32_t> ids_of(const json::Value& list) {
  std::vector<int32_t> out;
  for (const auto& x : list.array) out.push_back(static_cast<int32_t>(x.number));
  return out;
}

// max |got - want| relative to the largest |want|; 1e30 when the two
// differ in length, so a short or long row never passes.
inline double rel_error(const std::vector<float>& got, const std::vector<float>& want) {
  double diff = 0, scale = 0;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(static_cast<double>(want[i])));
  }
  return got.size() == want.size() ? diff / std::max(scale, 1e-30) : 1e30;
}
inline double rel_error(const std::vector<float>& got, const json::Value& want) {
  return rel_error(got, numbers(want));
}

// max |got - want| relative to the largest |want| or 1, whichever is
// larger; 1e9 when the two differ in length.
inline double max_rel_diff(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return 1e9;
  double d = 0, scale = 1;
  for (size_t i = 0; i < got.size(); ++i) {
    d = std::max(d, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(static_cast<double>(want[i])));
  }
  return d / scale;
}

// The index of the largest value (the first of equal ones).
inline int32_t argmax_of(const std::vector<float>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// One generated model folder: its name, configuration, weights, torch
// reference ("reference.json"), and the reference's prompt and greedy ids.
struct ModelFixture {
  std::string name;
  ModelConfig cfg;
  WeightMap w;
  json::Value ref;
  std::vector<int32_t> prompt;
  std::vector<int32_t> greedy;
};

inline ModelFixture load_model_fixture(const std::string& folder) {
  ModelFixture fx{std::filesystem::path(folder).filename().string(), load_config(folder), load_weights(folder),
                  json::parse_file(folder + "/reference.json"), {}, {}};
  fx.prompt = ids_of(fx.ref["prompt"]);
  fx.greedy = ids_of(fx.ref["greedy"]);
  return fx;
}

// A suite over the folders one generator writes, in a temporary folder of
// its own made before the suite's first test and removed after its last.
// `Suite` names the generator (static constexpr const char* kGenerator, a
// script of tests/fixtures), a word for the folder's name (kTag) and may
// give the generator's arguments (static std::vector<std::string>
// generator_args()). A suite whose SetUp does more calls this SetUp first
// and returns when the test is skipped or has failed.
template <class Suite>
class GeneratedModels : public ::testing::Test {
 protected:
  static std::vector<std::string> generator_args() { return {}; }
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vnxp_" + std::string(Suite::kTag) + "_fx_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    auto made = make_fixture(VNXP_SOURCE_DIR, Suite::kGenerator, dir_.string(), Suite::generator_args());
    skip_reason_ = std::move(made.skip_reason);
    failure_ = std::move(made.failure);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(failure_.empty()) << "fixture generator " << failure_;
  }
  // True when SetUp ended the test: skipped, or the generator failed.
  bool set_up_ended() const { return IsSkipped() || HasFatalFailure(); }
  // The folders the generator lists in its index.json, in its order.
  static std::vector<std::string> folders() {
    std::vector<std::string> out;
    const json::Value index = json::parse_file((dir_ / "index.json").string());
    for (const auto& f : index["folders"].array) out.push_back((dir_ / f.string).string());
    return out;
  }
  static std::vector<ModelFixture> fixtures() {
    std::vector<ModelFixture> out;
    for (const std::string& folder : folders()) out.push_back(load_model_fixture(folder));
    return out;
  }
  static inline std::filesystem::path dir_;
  static inline std::string skip_reason_;
  static inline std::string failure_;
};

}  // namespace vnxp::testing_support
