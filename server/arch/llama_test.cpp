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
#include "server/testing/model_fixtures.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class LlamaFixtures : public GeneratedModels<LlamaFixtures> {
 public:
  static constexpr const char* kGenerator = "make_llama.py";
  static constexpr const char* kTag = "llama";
};

// Prefill, then token-by-token decode fed with the reference's greedy ids:
// the last-position logits of every step and the greedy ids match.
TEST_F(LlamaFixtures, PrefillAndDecodeMatchReference) {
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const auto [name, cfg, w, ref, prompt, greedy_ids] = load_model_fixture(folder);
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
      const auto row = floats(logits);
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
    const auto [name, cfg, w, ref, prompt, greedy_ids] = load_model_fixture(folder);
    const std::vector<int32_t> head(prompt.begin(), prompt.begin() + 3), tail(prompt.begin() + 3, prompt.end());
    *arch_reset_flag() = true;
    llama::forward(tokens(head), w, cfg);
    EXPECT_EQ(llama::cache_len, 3);
    *arch_all_logits_flag() = true;
    const mx::array logits = llama::forward(tokens(tail), w, cfg);
    *arch_all_logits_flag() = false;
    ASSERT_EQ(logits.shape(), (mx::Shape{static_cast<int32_t>(tail.size()), cfg.vocab_size}));
    const int32_t last = static_cast<int32_t>(tail.size()) - 1;
    EXPECT_LE(rel_error(floats(mx::slice(logits, {last, 0}, {last + 1, cfg.vocab_size})), ref["logits"][0]),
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
    const auto [name, cfg, w, ref, prompt, greedy_ids] = load_model_fixture(folder);
    const int32_t next = static_cast<int32_t>(ref["greedy"].array.at(0).number);
    *arch_reset_flag() = true;
    llama::forward(tokens(prompt), w, cfg);
    const std::vector<mx::array> k_held = llama::k_caches, v_held = llama::v_caches;
    const std::vector<float> k_before = floats(k_held.at(0)), v_before = floats(v_held.back());
    const std::vector<float> first = floats(llama::forward(tokens({next}), w, cfg));
    EXPECT_EQ(llama::k_caches.at(0).shape(2), static_cast<int32_t>(prompt.size() + 1));
    EXPECT_EQ(floats(k_held.at(0)), k_before);
    EXPECT_EQ(floats(v_held.back()), v_before);
    llama::k_caches = k_held;
    llama::v_caches = v_held;
    llama::cache_len = static_cast<int32_t>(prompt.size());
    EXPECT_EQ(floats(llama::forward(tokens({next}), w, cfg)), first);
    // Decoding on from the restored cache keeps matching the reference.
    const std::vector<float> second =
        floats(llama::forward(tokens({static_cast<int32_t>(ref["greedy"].array.at(1).number)}), w, cfg));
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
