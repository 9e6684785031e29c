/*
 * Runs the family's forward on generated model folders and compares its logits with the reference
 * stored beside each model. A shared helper feeds the prompt and then the reference ids one at a
 * time, so resident, streamed and pinned runs can be compared step by step. The streaming and
 * pinning settings, the reset flag and the expert cache are process-wide. A test that changes the
 * streaming setting therefore releases the model before its next forward, and that forward builds
 * its state under the new setting.
 */
#include "server/arch/qwen3_moe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/json/json.h"
#include "server/moe/expert_pinning.h"
#include "server/testing/model_fixtures.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

using Fixture = ModelFixture;

// Prefill, then decode fed with the reference's greedy ids: every step's
// last-position logits.
std::vector<std::vector<float>> run_steps(const Fixture& fx) {
  // The lookup goes through the registry by the configuration's architecture name, so the family's
  // registration is exercised along with its forward.
  const ForwardFn& fwd = ArchRegistry::instance().get(fx.cfg.architecture);
  const auto& greedy = fx.ref["greedy"].array;
  *arch_reset_flag() = true;
  // The reset flag is raised once, ahead of the loop: step 0 starts from an empty cache and the
  // later steps extend it.
  std::vector<std::vector<float>> rows;
  for (size_t step = 0; step < greedy.size(); ++step) {
    // Feeding the reference's ids instead of the model's own choices keeps one wrong step from
    // changing the input of the next. With three greedy ids, step 0 feeds the prompt, step 1
    // greedy[0] and step 2 greedy[1]; the last id is compared but never fed.
    const mx::array in =
        step == 0 ? tokens(fx.prompt) : tokens({static_cast<int32_t>(greedy[step - 1].number)});
    const mx::array logits = fwd(in, fx.w, fx.cfg);
    EXPECT_EQ(logits.shape(), (mx::Shape{1, fx.cfg.vocab_size}));
    rows.push_back(floats(logits));
  }
  return rows;
}

// Starts each test with resident experts and drops the streaming override afterwards. The model's
// state is released both times, so an expert cache built under one test's setting is not reused by
// the next.
class Qwen3MoeFixtures : public GeneratedModels<Qwen3MoeFixtures> {
 public:
  static constexpr const char* kGenerator = "make_qwen3_moe.py";
  static constexpr const char* kTag = "qwen3moe";

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so this one
    // has to ask before going on.
    if (set_up_ended()) return;
    // The first field switches streaming on; the second is the number of experts the cache may
    // hold per layer.
    override_moe_stream_config(MoeStreamConfig{false, 8});
    qwen3moe::release_model();
  }
  void TearDown() override {
    override_moe_stream_config(std::nullopt);
    qwen3moe::release_model();
  }
};

TEST_F(Qwen3MoeFixtures, PrefillAndDecodeMatchReference) {
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const Fixture fx = load_model_fixture(folder);
    const auto rows = run_steps(fx);
    const auto& greedy = fx.ref["greedy"].array;
    double worst = 0;
    for (size_t step = 0; step < rows.size(); ++step) {
      const double err = rel_error(rows[step], fx.ref["logits"][step]);
      worst = std::max(worst, err);
      EXPECT_LE(err, fx.ref["tolerance"].number) << "step " << step;
      // max_element returns the first of equal maxima, so a tie goes to the lowest token id.
      const int argmax = static_cast<int>(std::max_element(rows[step].begin(), rows[step].end()) - rows[step].begin());
      EXPECT_EQ(argmax, static_cast<int>(greedy[step].number)) << "step " << step;
    }
    // run_steps raised the flag, so finding it lowered shows that the forward consumed it.
    EXPECT_FALSE(*arch_reset_flag());
    // The last greedy id is never fed, hence the minus one: a prompt of 5 tokens with 4 greedy ids
    // leaves 5 + 3 = 8 tokens cached.
    EXPECT_EQ(qwen3moe::cache_len, static_cast<int>(fx.prompt.size() + greedy.size() - 1));
    // Axis 2 of the key array is the token axis; it must hold exactly the cached tokens, with no
    // spare room.
    EXPECT_EQ(qwen3moe::k_caches.at(0).shape(2), qwen3moe::cache_len);
    std::printf("[ logits  ] %s: max relative error %.3g\n", fs::path(folder).filename().c_str(), worst);
  }
}

// Streaming the routed experts through caches of 1, 2 and all 8 experts per
// layer gives the resident logits; the cache keeps at most its capacity.
TEST_F(Qwen3MoeFixtures, StreamedEqualsResident) {
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const Fixture fx = load_model_fixture(folder);
    // The baseline is taken first, with streaming off, and serves all three capacities below.
    override_moe_stream_config(MoeStreamConfig{false, 8});
    qwen3moe::release_model();
    const auto resident = run_steps(fx);
    for (int cap : {1, 2, 8}) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      override_moe_stream_config(MoeStreamConfig{true, cap});
      qwen3moe::release_model();
      const auto streamed = run_steps(fx);
      // This has to be an ASSERT, because the loop indexes resident by streamed's step numbers.
      ASSERT_EQ(streamed.size(), resident.size());
      for (size_t s = 0; s < streamed.size(); ++s) {
        double diff = 0;
        for (size_t i = 0; i < streamed[s].size(); ++i)
          diff = std::max(diff, static_cast<double>(std::abs(streamed[s][i] - resident[s][i])));
        EXPECT_LE(diff, 1e-5) << "step " << s;
      }
      ExpertCache& cache = qwen3moe::expert_cache(fx.w);
      EXPECT_EQ(cache.capacity(), cap);
      // The release above emptied the cache, so the first use of an expert has to miss.
      EXPECT_GT(cache.misses, 0u);
      for (int layer = 0; layer < fx.cfg.num_hidden_layers; ++layer) {
        // At least one resident expert per layer shows that every layer went through the cache.
        EXPECT_GE(cache.resident(layer), 1u);
        EXPECT_LE(cache.resident(layer), static_cast<uint64_t>(cap));
      }
      // Hits are required only when all 8 experts fit and nothing needs evicting; a smaller cache
      // may drop an expert before it is wanted again.
      if (cap == 8) {
        EXPECT_GT(cache.hits, 0u);
      }
    }
  }
}

// Checks how routed ids become slots: the distinct ids in ascending order are the slots, and remap
// replaces each id by its slot. For {5, 7, 7, 2, 5, 2} the slots are 2, 5, 7, so 5 becomes 1, 7
// becomes 2 and 2 becomes 0, giving {1, 2, 2, 0, 1, 0}.
TEST_F(Qwen3MoeFixtures, StreamedStacksHoldTheRoutedUnion) {
  struct Case {
    std::vector<int32_t> routed;  // (3, 2) ids
    std::vector<int32_t> remap;
    int slots;
  };
  const Case cases[] = {
      {{5, 7, 7, 2, 5, 2}, {1, 2, 2, 0, 1, 0}, 3},
      {{3, 3, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}, 1},
      {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, 6},
  };
  for (const auto& folder : folders()) {
    SCOPED_TRACE(folder);
    const Fixture fx = load_model_fixture(folder);
    const bool biases = fx.w.count("model.layers.0.mlp.switch_mlp.gate_proj.biases") != 0;
    for (const auto& c : cases) {
      // This calls the streaming step directly, while SetUp's non-streaming setting is still in
      // force.
      const auto s = qwen3moe::stream_experts(fx.w, 0, mx::array(c.routed, {3, 2}, mx::int32), fx.cfg);
      EXPECT_EQ(s.remap.shape(), (mx::Shape{3, 2}));
      EXPECT_EQ(std::vector<int32_t>(s.remap.data<int32_t>(), s.remap.data<int32_t>() + 6), c.remap);
      // Three projections (gate, up, down) each bring weight and scales, which makes 6 tensors;
      // biases, where the model has them, make it 9.
      EXPECT_EQ(s.tensors.size(), biases ? 9u : 6u);
      // Each slot's tensor is the cache's own array for that expert: read
      // in place, never copied into a stack of its own.
      std::vector<int32_t> ids(c.routed);
      // unique drops only neighbouring duplicates, so the sort must come first. Afterwards ids[i]
      // is the expert expected in slot i.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      // The layer is looked up after stream_experts has run, since that call is what brings the
      // routed experts in.
      ExpertCache::Layer& cached = qwen3moe::expert_cache(fx.w).layer_of(0);
      for (const auto& [name, slots] : s.tensors) {
        ASSERT_EQ(slots.size(), static_cast<size_t>(c.slots)) << name;
        for (size_t i = 0; i < slots.size(); ++i)
          EXPECT_EQ(slots[i].raw_data(), cached.experts.at(ids[i]).at(name).raw_data()) << name << " slot " << i;
      }
    }
    // An id outside the router's experts never reaches the tables.
    for (int32_t bad : {8, -1, 1000})
      EXPECT_THROW(qwen3moe::stream_experts(fx.w, 0, mx::array({0, bad}, {1, 2}, mx::int32), fx.cfg),
                   std::runtime_error);
  }
}

TEST_F(Qwen3MoeFixtures, RefusesConfigurationsItCannotRun) {
  const Fixture fx = load_model_fixture(folders().at(0));
  struct Case {
    const char* what;
    void (*edit)(ModelConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"unquantized", [](ModelConfig& c) { c.bits = 0; }, "only quantized"},
      {"no experts", [](ModelConfig& c) { c.num_experts = 0; }, "num_experts must be at least 1"},
      {"k above E", [](ModelConfig& c) { c.num_experts_per_tok = 9; }, "num_experts_per_tok 9"},
      {"k zero", [](ModelConfig& c) { c.num_experts_per_tok = 0; }, "num_experts_per_tok 0"},
      {"uneven heads", [](ModelConfig& c) { c.num_key_value_heads = 3; }, "multiple of num_key_value_heads"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of a working configuration, so it carries that one fault alone.
    ModelConfig cfg = fx.cfg;
    c.edit(cfg);
    try {
      arch_check_config(cfg);
      // ADD_FAILURE records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // The unedited configuration has to pass, which ties the refusals above to the edits.
  EXPECT_NO_THROW(arch_check_config(fx.cfg));
  // A configuration whose expert count disagrees with the routers is
  // refused at the first forward, naming both counts.
  ModelConfig six = fx.cfg;
  six.num_experts = 6;
  *arch_reset_flag() = true;
  try {
    // forward is called directly, without arch_check_config, so the refusal has to come from
    // comparing the configuration with the weights.
    qwen3moe::forward(tokens({1, 2}), fx.w, six);
    ADD_FAILURE() << "accepted 6 experts for routers of 8";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("num_experts 6"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("scores 8 experts"), std::string::npos) << e.what();
  }
}

TEST_F(Qwen3MoeFixtures, FailedForwardRaisesTheResetFlag) {
  const Fixture fx = load_model_fixture(folders().at(0));
  struct Case {
    const char* missing;
    bool streamed;
  };
  const Case cases[] = {
      {"model.layers.1.self_attn.q_norm.weight", false},
      {"model.layers.0.self_attn.k_proj.scales", false},
      {"model.layers.1.mlp.switch_mlp.down_proj.scales", false},
      {"model.layers.1.mlp.switch_mlp.up_proj.weight", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    override_moe_stream_config(MoeStreamConfig{c.streamed, 8});
    // Releasing first keeps experts cached by the previous case from hiding the missing tensor.
    qwen3moe::release_model();
    // Erasing from a copy leaves fx.w complete for the recovery run below.
    WeightMap w = fx.w;
    w.erase(c.missing);
    *arch_reset_flag() = true;
    try {
      qwen3moe::forward(tokens(fx.prompt), w, fx.cfg);
      ADD_FAILURE() << "forward ran without " << c.missing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("weight missing: ") + c.missing);
    }
    // run_steps raises the flag itself, so only this line checks the state in which the failed
    // forward left it.
    EXPECT_TRUE(*arch_reset_flag());
    // The next forward starts afresh and matches the reference again.
    const auto rows = run_steps(fx);
    // The prefill alone is compared: its logits would already show cache entries left behind by
    // the failed run.
    EXPECT_LE(rel_error(rows.at(0), fx.ref["logits"][0]), fx.ref["tolerance"].number);
  }
}

// With streaming, routed experts are counted into the usage history, which
// is saved when the model is released; a history loaded at the next load
// pins the most used experts, which are then served from the pins.
TEST_F(Qwen3MoeFixtures, UsageHistoryIsSavedAndPinsTheMostUsed) {
  const fs::path usage = dir_ / "usage.txt";
  // A file left by an earlier run would add to the counts and could pin experts in the first
  // streamed run.
  fs::remove(usage);
  MoePinConfig pins;
  pins.usage_path = usage.string();
  pins.min_history = 1;
  pins.full_conf = 1;
  pins.pin_budget = 4;
  override_moe_pin_config(pins);
  const Fixture fx = load_model_fixture(folders().at(0));
  const auto resident = run_steps(fx);
  // With room for one cached expert per layer, later runs depend on the pins far more than on
  // ordinary cache hits.
  override_moe_stream_config(MoeStreamConfig{true, 1});
  qwen3moe::release_model();
  (void)run_steps(fx);
  // There was no history file when this run loaded, so nothing can have been served from a pin.
  EXPECT_EQ(qwen3moe::expert_cache(fx.w).pinned_hits, 0u);
  // The release writes the history, so it must come before the file is looked for. It also makes
  // the next run load that history.
  qwen3moe::release_model();
  ASSERT_TRUE(fs::exists(usage));
  uint64_t total = 0;
  {
    std::ifstream in(usage);
    // Each record is layer, expert and count; only the counts are summed.
    int l = 0, e = 0;
    unsigned n = 0;
    while (in >> l >> e >> n) total += n;
  }
  const uint64_t tokens_run = fx.prompt.size() + fx.ref["greedy"].array.size() - 1;
  // Every token fed is routed to num_experts_per_tok experts in each layer: 8 tokens, 2 layers and
  // 2 experts per token would give 32. The total matches one run although two took place, so the
  // resident run adds nothing.
  EXPECT_EQ(total, tokens_run * static_cast<uint64_t>(fx.cfg.num_hidden_layers * fx.cfg.num_experts_per_tok));

  const auto streamed = run_steps(fx);
  ExpertCache& cache = qwen3moe::expert_cache(fx.w);
  EXPECT_GT(cache.pinned_hits, 0u);
  for (size_t s = 0; s < streamed.size(); ++s)
    for (size_t i = 0; i < streamed[s].size(); ++i) ASSERT_NEAR(streamed[s][i], resident[s][i], 1e-5);
  // TearDown resets only the streaming override, so the pinning override is dropped here.
  override_moe_pin_config(std::nullopt);
}

}  // namespace
}  // namespace vnxp
