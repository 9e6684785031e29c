#include "server/arch/llama.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"
#include "server/json/json.h"
#include "server/testing/child.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

mx::array tokens(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

std::vector<float> row_of(const mx::array& logits) {
  mx::array f = mx::astype(mx::reshape(logits, {-1}), mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// max |a - b| over the logits, relative to the largest reference logit.
double rel_error(const std::vector<float>& got, const json::Value& want) {
  double diff = 0, scale = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i].number));
    scale = std::max(scale, std::abs(want[i].number));
  }
  return diff / std::max(scale, 1e-30);
}

int argmax_of(const std::vector<float>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// One generated model folder: its configuration, weights, torch reference
// and prompt.
struct Fixture {
  ModelConfig cfg;
  WeightMap w;
  json::Value ref;
  std::vector<int32_t> prompt;
};

Fixture load_fixture(const std::string& folder) {
  Fixture fx{load_config(folder), load_weights(folder), json::parse_file(folder + "/reference.json"), {}};
  for (const auto& v : fx.ref["prompt"].array) fx.prompt.push_back(static_cast<int32_t>(v.number));
  return fx;
}

class LlamaFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vnxp_llama_fx_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto made = testing_support::make_fixture(VNXP_SOURCE_DIR, "make_llama.py", dir_.string());
    skip_reason_ = std::move(made.skip_reason);
    failure_ = std::move(made.failure);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(failure_.empty()) << "fixture generator " << failure_;
  }
  static std::vector<std::string> folders() {
    std::vector<std::string> out;
    const json::Value index = json::parse_file((dir_ / "index.json").string());
    for (const auto& f : index["folders"].array)
      out.push_back((dir_ / f.string).string());
    return out;
  }
  static inline fs::path dir_;
  static inline std::string skip_reason_;
  static inline std::string failure_;
};

// Prefill, then token-by-token decode fed with the reference's greedy ids:
// the last-position logits of every step and the greedy ids match.
TEST_F(LlamaFixtures, PrefillAndDecodeMatchReference) {
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const auto [cfg, w, ref, prompt] = load_fixture(folder);
    const double tol = ref["tolerance"].number;
    const auto& greedy = ref["greedy"].array;
    const ForwardFn& fwd = ArchRegistry::instance().get(cfg.architecture);

    *arch_reset_flag() = true;
    double worst = 0;
    std::vector<int32_t> got_ids;
    for (size_t step = 0; step < greedy.size(); ++step) {
      const mx::array in = step == 0 ? tokens(prompt) : tokens({static_cast<int32_t>(greedy[step - 1].number)});
      const mx::array logits = fwd(in, w, cfg);
      EXPECT_FALSE(*arch_reset_flag());
      ASSERT_EQ(logits.shape(), (mx::Shape{1, cfg.vocab_size}));
      const auto row = row_of(logits);
      const double err = rel_error(row, ref["logits"][step]);
      worst = std::max(worst, err);
      EXPECT_LE(err, tol) << "step " << step;
      got_ids.push_back(argmax_of(row));
      EXPECT_EQ(got_ids.back(), static_cast<int>(greedy[step].number)) << "step " << step;
    }
    EXPECT_EQ(llama::cache_len, static_cast<int32_t>(prompt.size() + greedy.size() - 1));
    std::printf("[ logits  ] %s: max relative error %.3g (tolerance %.0g)\n", fs::path(folder).filename().c_str(),
                worst, tol);
  }
}

// A prompt given in two chunks continues the cache: the second chunk attends
// to the first and causally within itself (and, for Mistral, inside the
// window), giving the same last-position logits as one prefill. Under the
// all-logits flag every position's row comes back, the last one unchanged.
TEST_F(LlamaFixtures, ChunkedPrefillContinuesCache) {
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const auto [cfg, w, ref, prompt] = load_fixture(folder);
    const std::vector<int32_t> head(prompt.begin(), prompt.begin() + 3), tail(prompt.begin() + 3, prompt.end());
    *arch_reset_flag() = true;
    llama::forward(tokens(head), w, cfg);
    EXPECT_EQ(llama::cache_len, 3);
    *arch_all_logits_flag() = true;
    const mx::array logits = llama::forward(tokens(tail), w, cfg);
    *arch_all_logits_flag() = false;
    ASSERT_EQ(logits.shape(), (mx::Shape{static_cast<int32_t>(tail.size()), cfg.vocab_size}));
    const int32_t last = static_cast<int32_t>(tail.size()) - 1;
    EXPECT_LE(rel_error(row_of(mx::slice(logits, {last, 0}, {last + 1, cfg.vocab_size})), ref["logits"][0]),
              ref["tolerance"].number);
    EXPECT_EQ(llama::k_caches.at(0).shape(2), static_cast<int32_t>(prompt.size()));
  }
}

// Decoding appends to the cache in place: a cache view taken earlier keeps
// its values, and putting the earlier views back (as a restored snapshot
// would) and decoding the same token again gives the same logits.
TEST_F(LlamaFixtures, DecodeLeavesEarlierCacheViewsAlone) {
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const auto [cfg, w, ref, prompt] = load_fixture(folder);
    const int32_t next = static_cast<int32_t>(ref["greedy"].array.at(0).number);
    *arch_reset_flag() = true;
    llama::forward(tokens(prompt), w, cfg);
    const std::vector<mx::array> k_held = llama::k_caches, v_held = llama::v_caches;
    const std::vector<float> k_before = row_of(k_held.at(0)), v_before = row_of(v_held.back());
    const std::vector<float> first = row_of(llama::forward(tokens({next}), w, cfg));
    EXPECT_EQ(llama::k_caches.at(0).shape(2), static_cast<int32_t>(prompt.size() + 1));
    EXPECT_EQ(row_of(k_held.at(0)), k_before);
    EXPECT_EQ(row_of(v_held.back()), v_before);
    llama::k_caches = k_held;
    llama::v_caches = v_held;
    llama::cache_len = static_cast<int32_t>(prompt.size());
    EXPECT_EQ(row_of(llama::forward(tokens({next}), w, cfg)), first);
    // Decoding on from the restored cache keeps matching the reference.
    const std::vector<float> second =
        row_of(llama::forward(tokens({static_cast<int32_t>(ref["greedy"].array.at(1).number)}), w, cfg));
    EXPECT_LE(rel_error(second, ref["logits"][2]), ref["tolerance"].number);
  }
}

// The 4-bit packing the fixtures and the array layer share, pinned by hand:
// codes 0..15 are the words 0x76543210 and 0xFEDCBA98.
TEST(LlamaQuantization, FourBitPackingHandCase) {
  // Group size 32 needs rows of 32 codes: the pair of words twice.
  const mx::array w2 = mx::array(std::vector<uint32_t>{0x76543210u, 0xFEDCBA98u, 0x76543210u, 0xFEDCBA98u},
                                 {1, 4}, mx::uint32);
  const mx::array deq = mx::dequantize(w2, mx::full({1, 1}, 0.5f), mx::full({1, 1}, -1.0f), 32, 4);
  ASSERT_EQ(deq.shape(), (mx::Shape{1, 32}));
  for (int k = 0; k < 32; ++k) EXPECT_FLOAT_EQ(deq.data<float>()[k], 0.5f * static_cast<float>(k % 16) - 1.0f) << k;
}

TEST(LlamaForward, MissingWeightIsNamed) {
  ModelConfig c;
  c.architecture = "LlamaForCausalLM";
  c.hidden_size = 4;
  c.num_hidden_layers = 1;
  c.num_attention_heads = 1;
  c.num_key_value_heads = 1;
  c.head_dim = 4;
  c.vocab_size = 8;
  struct Case {
    std::vector<std::string> present;
    const char* message;
  };
  const Case cases[] = {
      {{}, "weight missing: model.embed_tokens.weight"},
      {{"model.embed_tokens.weight"}, "weight missing: model.layers.0.input_layernorm.weight"},
      {{"model.embed_tokens.scales"}, "weight missing: model.embed_tokens.weight"},
      {{"model.embed_tokens.weight", "model.layers.0.input_layernorm.weight"},
       "weight missing: model.layers.0.self_attn.q_proj.weight"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    WeightMap w;
    for (const auto& name : tc.present) {
      if (name.ends_with(".scales")) {
        w.emplace(name, mx::ones({8, 1}));
      } else {
        w.emplace(name, name.find("layernorm") != std::string::npos ? mx::ones({4}) : mx::ones({8, 4}));
      }
    }
    *arch_reset_flag() = true;
    try {
      ArchRegistry::instance().get("LlamaForCausalLM")(tokens({1, 2}), w, c);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

}  // namespace
}  // namespace vnxp
