#include "server/arch/qwen35.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>

#include "server/arch/gdn_segment.h"
#include "server/arch/profiler.h"
#include "server/arch/qwen35_paging.h"
#include "server/kv/kv_keys.h"
#include "server/array/ops.hpp"
#include "server/array/random.hpp"
#include "server/json/json.h"
#include "server/testing/model_fixtures.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

bool same_bits(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && std::memcmp(a.data<char>(), b.data<char>(), a.nbytes()) == 0;
}

using Fixture = ModelFixture;

class HybridFixtures : public GeneratedModels<HybridFixtures> {
 public:
  static constexpr const char* kGenerator = "make_hybrid.py";
  static constexpr const char* kTag = "hybrid";

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    if (set_up_ended()) return;
    *arch_active_seq() = 0;
    *arch_reset_flag() = true;
  }
};

// The logits after the prompt and after each greedy token equal the torch
// reference, whether the prompt goes in as one prefill or a token at a time.
TEST_F(HybridFixtures, PrefillAndTokenByTokenMatchReference) {
  const std::vector<Fixture> fxs = fixtures();
  ASSERT_EQ(fxs.size(), 2u);
  for (const Fixture& fx : fxs) {
    for (const bool one_by_one : {false, true}) {
      SCOPED_TRACE(fx.cfg.num_hidden_layers);
      SCOPED_TRACE(one_by_one ? "prompt token by token" : "prompt in one prefill");
      const double tol = fx.ref["tolerance"].number;
      *arch_reset_flag() = true;
      mx::array logits;
      if (one_by_one) {
        for (int32_t id : fx.prompt) logits = qwen35::forward(tokens({id}), fx.w, fx.cfg);
      } else {
        logits = qwen35::forward(tokens(fx.prompt), fx.w, fx.cfg);
      }
      for (size_t step = 0; step < fx.greedy.size(); ++step) {
        if (step > 0) logits = qwen35::forward(tokens({fx.greedy[step - 1]}), fx.w, fx.cfg);
        ASSERT_EQ(logits.shape(), (mx::Shape{fx.cfg.vocab_size}));
        const std::vector<float> row = floats(logits);
        EXPECT_LE(rel_error(row, fx.ref["logits"][step]), tol) << "step " << step;
        EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), fx.greedy[step]) << "step " << step;
      }
      EXPECT_EQ(qwen35::active_state().position,
                static_cast<int32_t>(fx.prompt.size() + fx.greedy.size() - 1));
    }
  }
}

// Sequences keep their own caches; a snapshot restored later continues as
// if nothing had run since; the all-logits flag gives every position once.
TEST_F(HybridFixtures, SequencesSnapshotsAndAllLogits) {
  const Fixture fx = fixtures()[0];
  const std::vector<int32_t> head(fx.prompt.begin(), fx.prompt.end() - 3);
  const std::vector<int32_t> tail(fx.prompt.end() - 3, fx.prompt.end());

  *arch_reset_flag() = true;
  const mx::array cold = qwen35::forward(tokens(fx.prompt), fx.w, fx.cfg);

  *arch_reset_flag() = true;
  qwen35::forward(tokens(head), fx.w, fx.cfg);
  const std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  ASSERT_TRUE(snap);
  qwen35::forward(tokens({7, 8, 9, 10}), fx.w, fx.cfg);  // wander off

  // Another sequence, reset and run, leaves sequence 0 alone.
  *arch_active_seq() = -1;
  *arch_reset_flag() = true;
  qwen35::forward(tokens({1, 2}), fx.w, fx.cfg);
  EXPECT_EQ(qwen35::active_state().position, 2);
  *arch_active_seq() = 0;
  EXPECT_EQ(qwen35::active_state().position, static_cast<int32_t>(head.size() + 4));

  arch_restore(snap);
  EXPECT_EQ(qwen35::active_state().position, static_cast<int32_t>(head.size()));
  const mx::array warm = qwen35::forward(tokens(tail), fx.w, fx.cfg);
  const std::vector<float> a = floats(cold), b = floats(warm);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5 * (1 + std::abs(a[i]))) << i;

  *arch_reset_flag() = true;
  *arch_all_logits_flag() = true;
  const mx::array all = qwen35::forward(tokens(fx.prompt), fx.w, fx.cfg);
  EXPECT_FALSE(*arch_all_logits_flag());
  ASSERT_EQ(all.shape(), (mx::Shape{static_cast<int>(fx.prompt.size()), fx.cfg.vocab_size}));
  const std::vector<float> last = floats(mx::slice(all, {static_cast<int>(fx.prompt.size()) - 1, 0},
                                                   {static_cast<int>(fx.prompt.size()), fx.cfg.vocab_size}));
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], last[i], 1e-5 * (1 + std::abs(a[i]))) << i;
}

// A forward that fails part-way (a weight of a late layer missing, or a
// cache that does not fit) leaves the sequence's caches and position as
// they were: the next forward continues correctly.
TEST_F(HybridFixtures, FailedForwardLeavesTheSequenceUntouched) {
  const Fixture fx = fixtures()[0];
  const int last = fx.cfg.num_hidden_layers - 1;
  struct Break {
    const char* label;
    std::string weight;  // removed for the failing call
    const char* needle;
  };
  const std::string P = "language_model.model.layers.";
  const Break breaks[] = {
      {"late layer's weight", P + std::to_string(last) + ".mlp.down_proj.scales", "weight missing: "},
      {"linear layer's decay bias", P + "2.linear_attn.dt_bias", "weight missing: "},
      {"linear layer's output projection", P + "1.linear_attn.out_proj.weight", "weight missing: "},
  };
  for (const Break& br : breaks) {
    SCOPED_TRACE(br.label);
    *arch_reset_flag() = true;
    qwen35::forward(tokens(std::vector<int32_t>(fx.prompt.begin(), fx.prompt.end() - 1)), fx.w, fx.cfg);
    const qwen35::SeqState before = qwen35::active_state();
    WeightMap broken = fx.w;
    ASSERT_EQ(broken.erase(br.weight), 1u);
    try {
      qwen35::forward(tokens({fx.prompt.back(), 5, 6}), broken, fx.cfg);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), br.needle + br.weight);
    }
    const qwen35::SeqState& after = qwen35::active_state();
    EXPECT_EQ(after.position, before.position);
    for (size_t i = 0; i < after.caches.size(); ++i) {
      for (auto f : {&qwen35::LayerCache::conv, &qwen35::LayerCache::state, &qwen35::LayerCache::keys,
                     &qwen35::LayerCache::values}) {
        ASSERT_EQ((after.caches[i].*f).has_value(), (before.caches[i].*f).has_value()) << "layer " << i;
        if ((after.caches[i].*f)) { EXPECT_TRUE(same_bits(*(after.caches[i].*f), *(before.caches[i].*f))) << i; }
      }
    }
    const std::vector<float> got = floats(qwen35::forward(tokens({fx.prompt.back()}), fx.w, fx.cfg));
    EXPECT_LE(rel_error(got, fx.ref["logits"][0]), 1e-4);
  }
}

// A prompt whose head was stored (full-attention pages and the recurrent
// layers' snapshot) continues from the restored head to the logits a cold
// prefill gives; a missing or misfitting snapshot falls back to a shorter
// head or to nothing, and a prompt no longer than a head restores nothing.
TEST_F(HybridFixtures, RestoredPrefixEqualsColdPrefill) {
  const Fixture fx = fixtures()[0];
  std::vector<int32_t> prompt = fx.prompt;
  for (int32_t t : {111, 114, 108, 100, 33}) prompt.push_back(t);  // 14 tokens
  const fs::path root = fs::temp_directory_path() / ("vnxp_hybrid_home_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);

  auto head = [&](size_t n) { return std::vector<int32_t>(prompt.begin(), prompt.begin() + n); };
  auto store_head = [&](qwen35::PagingHome& home, size_t n) {
    *arch_reset_flag() = true;
    qwen35::forward(tokens(head(n)), fx.w, fx.cfg);
    qwen35::store_prefill(home, 1, qwen35::active_state().caches, head(n), fx.cfg);
  };
  auto key_of = [&](size_t n) { return chunk_hash_keys(head(n), 4, 0).back().key; };
  auto id_of = [&](size_t n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(key_of(n)));
    return std::string(buf);
  };

  *arch_reset_flag() = true;
  const std::vector<float> cold = floats(qwen35::forward(tokens(prompt), fx.w, fx.cfg));

  struct Case {
    const char* label;
    std::vector<size_t> stored;     // heads stored (token counts)
    std::function<void(qwen35::PagingHome&)> spoil;
    size_t prompt_len;
    int32_t want;
  };
  const Case cases[] = {
      {"longest of two heads", {4, 8}, nullptr, 14, 8},
      {"longest head's snapshot gone", {4, 8},
       [&](qwen35::PagingHome& h) { fs::remove(h.snapshots.path_for(id_of(8), 8)); }, 14, 4},
      {"longest head's snapshot of another model", {4, 8},
       [&](qwen35::PagingHome& h) {
         NamedArrays bad = {{"L0.state", mx::zeros({1, 3, 16, 32})}};
         ASSERT_TRUE(h.snapshots.save(id_of(8), 8, bad));
       },
       14, 4},
      {"prompt as long as the head", {4, 8}, nullptr, 8, 4},
      {"head not a whole number of blocks", {6}, nullptr, 14, 0},
      {"oldest head dropped past the limit, file and all", {8, 4},
       [&](qwen35::PagingHome& h) {
         h.max_heads = 1;
         store_head(h, 12);  // a third head pushes out the 8-token one
         EXPECT_FALSE(fs::exists(h.snapshots.path_for(id_of(8), 8)));
         EXPECT_TRUE(fs::exists(h.snapshots.path_for(id_of(12), 12)));
       },
       10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qwen35::PagingHome home(fx.cfg, 4096, root.string(), 4, "model");
    for (size_t n : c.stored) store_head(home, n);
    if (c.spoil) c.spoil(home);
    std::vector<qwen35::LayerCache> caches;
    int32_t position = -1;
    const int32_t got = qwen35::try_prefix_skip(home, caches, position, head(c.prompt_len), fx.cfg);
    EXPECT_EQ(got, c.want);
    if (got == 0) {
      EXPECT_EQ(position, -1);
      EXPECT_TRUE(caches.empty());
      continue;
    }
    EXPECT_EQ(position, got);
    if (c.prompt_len != prompt.size()) continue;
    qwen35::SeqState& st = qwen35::active_state();
    st.caches = caches;
    st.position = position;
    *arch_reset_flag() = false;
    const std::vector<float> warm = floats(
        qwen35::forward(tokens(std::vector<int32_t>(prompt.begin() + got, prompt.end())), fx.w, fx.cfg));
    for (size_t i = 0; i < cold.size(); ++i) ASSERT_NEAR(warm[i], cold[i], 1e-5 * (1 + std::abs(cold[i]))) << i;
  }
  fs::remove_all(root);
}

mx::array random_rows(int T, int H, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(T) * H);
  for (float& x : v) x = d(rng);
  return mx::array(v, {T, H});
}

// Rows of different histories (fresh, resumed after 1 and after 5 tokens)
// through the batched layer give each row what three serial calls give it,
// bit for bit, and replace each row's window and state; rows of unequal
// token counts or a missing weight are refused before any cache changes.
TEST_F(HybridFixtures, BatchedDeltaLayerEqualsSerialRows) {
  const Fixture fx = fixtures()[0];
  const int H = fx.cfg.hidden_size;
  const std::string P = "language_model.model.layers.0";
  const std::vector<int> history = {0, 1, 5};
  std::vector<std::vector<qwen35::LayerCache>> caches(history.size(),
                                                      std::vector<qwen35::LayerCache>(fx.cfg.num_hidden_layers));
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i] == 0) continue;
    qwen35::LayerCache next;
    qwen35::linear_attn(random_rows(history[i], H, 100 + i), fx.w, P + ".linear_attn", fx.cfg, caches[i][0], next);
    caches[i][0] = next;
  }
  std::vector<mx::array> xs;
  for (size_t i = 0; i < history.size(); ++i) xs.push_back(random_rows(3, H, 200 + i));

  // Refusals first: nothing may change.
  const auto before = caches;
  auto unchanged = [&] {
    for (size_t i = 0; i < caches.size(); ++i) {
      EXPECT_EQ(caches[i][0].conv.has_value(), before[i][0].conv.has_value());
      if (caches[i][0].conv) { EXPECT_TRUE(same_bits(*caches[i][0].conv, *before[i][0].conv)) << i; }
      if (caches[i][0].state) { EXPECT_TRUE(same_bits(*caches[i][0].state, *before[i][0].state)) << i; }
    }
  };
  std::vector<mx::array> uneven = xs;
  uneven[2] = random_rows(2, H, 300);
  EXPECT_THROW(qwen35::linear_attn_batch(uneven, caches, 0, fx.w, P, fx.cfg), std::runtime_error);
  unchanged();
  WeightMap broken = fx.w;
  broken.erase(P + ".linear_attn.norm.weight");
  EXPECT_THROW(qwen35::linear_attn_batch(xs, caches, 0, broken, P, fx.cfg), std::runtime_error);
  unchanged();

  const mx::array out = qwen35::linear_attn_batch(xs, caches, 0, fx.w, P, fx.cfg);
  ASSERT_EQ(out.shape(), (mx::Shape{3, 3, H}));
  for (size_t i = 0; i < history.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "row with " << history[i] << " tokens of history");
    qwen35::LayerCache serial_next;
    const mx::array want = qwen35::linear_attn(xs[i], fx.w, P + ".linear_attn", fx.cfg, before[i][0], serial_next);
    const int r = static_cast<int>(i);
    EXPECT_TRUE(same_bits(mx::reshape(mx::slice(out, {r, 0, 0}, {r + 1, 3, H}), {3, H}), want));
    EXPECT_TRUE(same_bits(*caches[i][0].conv, *serial_next.conv));
    EXPECT_TRUE(same_bits(*caches[i][0].state, *serial_next.state));
  }
}

// One row of a batched schedule: its prompt, the step at which it is
// admitted (a prefill of its own), and how many next-token outputs it
// takes before it leaves.
struct RowPlan {
  std::vector<int32_t> prompt;
  int admit;
  int outputs;
};

// A row's greedy continuation run alone through the serial forward: the
// logits of each output and the token picked from it.
struct SerialRun {
  std::vector<std::vector<float>> logits;
  std::vector<int32_t> picked;
};

SerialRun serial_run(const RowPlan& plan, const Fixture& fx) {
  SerialRun out;
  *arch_reset_flag() = true;
  mx::array logits = qwen35::forward(tokens(plan.prompt), fx.w, fx.cfg);
  for (int k = 0; k < plan.outputs; ++k) {
    if (k > 0) logits = qwen35::forward(tokens({out.picked.back()}), fx.w, fx.cfg);
    out.logits.push_back(floats(logits));
    out.picked.push_back(argmax_of(out.logits.back()));
  }
  return out;
}

std::vector<float> batch_row(const mx::array& logits, int i) {
  const int V = logits.shape(1);
  return floats(mx::slice(logits, {i, 0}, {i + 1, V}));
}

const char* const kHybridArch = "Qwen3_5ForConditionalGeneration";

std::vector<std::vector<int32_t>> plan_prompts(const Fixture& fx) {
  const std::vector<int32_t>& p = fx.prompt;
  return {p, std::vector<int32_t>(p.begin(), p.begin() + 4), std::vector<int32_t>(p.rbegin(), p.rbegin() + 6)};
}

// Rows admitted at different steps with prompts of different lengths, some
// leaving early, decode together in shared steps to the same logits
// (within 1e-4) and tokens as each row run alone.
TEST_F(HybridFixtures, BatchedRowsEqualSerialRuns) {
  ASSERT_TRUE(arch_supports_batch(kHybridArch));
  for (const Fixture& fx : fixtures()) {
    SCOPED_TRACE(::testing::Message() << fx.cfg.num_hidden_layers << " layers");
    const std::vector<std::vector<int32_t>> prompts = plan_prompts(fx);
    const std::vector<RowPlan> plans = {{prompts[0], 0, 7}, {prompts[1], 0, 3}, {prompts[2], 2, 5}};
    std::vector<SerialRun> want;
    for (const RowPlan& plan : plans) want.push_back(serial_run(plan, fx));

    std::vector<std::shared_ptr<ArchRowState>> states(plans.size());
    std::vector<std::vector<std::vector<float>>> got(plans.size());
    int shared_steps = 0;
    for (int step = 0; step < 12; ++step) {
      // Rows already running take one shared step, carrying the token
      // each picked last.
      std::vector<mx::array> inputs;
      std::vector<ArchRowState*> rows;
      std::vector<size_t> which;
      for (size_t r = 0; r < plans.size(); ++r) {
        if (!states[r] || got[r].size() >= static_cast<size_t>(plans[r].outputs)) continue;
        inputs.push_back(tokens({want[r].picked[got[r].size() - 1]}));
        rows.push_back(states[r].get());
        which.push_back(r);
      }
      if (!rows.empty()) {
        const mx::array logits = qwen35::batch_forward(inputs, rows, fx.w, fx.cfg);
        ASSERT_EQ(logits.shape(), (mx::Shape{static_cast<int>(rows.size()), fx.cfg.vocab_size}));
        for (size_t i = 0; i < which.size(); ++i) got[which[i]].push_back(batch_row(logits, static_cast<int>(i)));
        if (rows.size() >= 2) ++shared_steps;
      }
      // Rows admitted now: a prefill of their own.
      for (size_t r = 0; r < plans.size(); ++r) {
        if (plans[r].admit != step) continue;
        states[r] = arch_new_row_state(kHybridArch);
        const mx::array logits = qwen35::batch_forward({tokens(plans[r].prompt)}, {states[r].get()}, fx.w, fx.cfg);
        got[r].push_back(batch_row(logits, 0));
      }
    }
    EXPECT_GE(shared_steps, 3);
    for (size_t r = 0; r < plans.size(); ++r) {
      SCOPED_TRACE(::testing::Message() << "row " << r);
      ASSERT_EQ(got[r].size(), want[r].logits.size());
      for (size_t k = 0; k < got[r].size(); ++k) {
        EXPECT_LE(rel_error(got[r][k], want[r].logits[k]), 1e-4) << "output " << k;
        EXPECT_EQ(argmax_of(got[r][k]), want[r].picked[k]) << "output " << k;
      }
      const auto& st = dynamic_cast<const qwen35::Qwen35RowState&>(*states[r]);
      const int32_t fed = static_cast<int32_t>(plans[r].prompt.size()) + plans[r].outputs - 1;
      EXPECT_EQ(st.position, fed);
      EXPECT_EQ(st.tokens.size(), static_cast<size_t>(fed));
    }
  }
}

// Rows of several tokens (a row's prompt, whole or its rest after a restored
// head) through the batched full-attention layer give each row what its
// serial call gives it, bit for bit, on bfloat16 caches: a fresh row, one
// resumed after a few tokens and one whose new tokens see more than a
// thousand cached keys, for a short rest and a prompt-size one.
TEST_F(HybridFixtures, BatchedFullAttentionRowsOfSeveralTokensEqualSerial) {
  Fixture fx = fixtures()[0];
  // Every floating-point weight in bfloat16, as published checkpoints hold
  // them: the caches are then bfloat16 and read in place by the attention.
  for (auto& [name, a] : fx.w)
    if (a.dtype() == mx::float32) a = mx::astype(a, mx::bfloat16);
  const int H = fx.cfg.hidden_size;
  int layer = 0;
  while (fx.cfg.layer_type(static_cast<size_t>(layer)) != "full_attention") ++layer;
  const std::string P = "language_model.model.layers." + std::to_string(layer);
  const std::vector<int> history = {0, 3, 1100};
  for (const int T : {5, 40}) {
    SCOPED_TRACE(::testing::Message() << T << " new tokens a row");
    std::vector<std::vector<qwen35::LayerCache>> caches(history.size(), std::vector<qwen35::LayerCache>(layer + 1));
    std::vector<int32_t> positions;
    for (size_t i = 0; i < history.size(); ++i) {
      positions.push_back(history[i]);
      if (history[i] == 0) continue;
      qwen35::LayerCache next;
      qwen35::full_attn(mx::astype(random_rows(history[i], H, 400 + i), mx::bfloat16), fx.w, P, fx.cfg,
                        caches[i][layer], 0, next);
      caches[i][layer] = next;
    }
    const auto before = caches;
    std::vector<mx::array> xs;
    for (size_t i = 0; i < history.size(); ++i) xs.push_back(mx::astype(random_rows(T, H, 500 + i), mx::bfloat16));
    const mx::array out = qwen35::full_attn_batch(xs, caches, positions, layer, fx.w, P, fx.cfg);
    ASSERT_EQ(out.shape(), (mx::Shape{3, T, H}));
    for (size_t i = 0; i < history.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "row with " << history[i] << " tokens of history");
      ASSERT_EQ(caches[i][layer].keys->dtype(), mx::bfloat16);
      qwen35::LayerCache serial_next;
      const mx::array want = qwen35::full_attn(xs[i], fx.w, P, fx.cfg, before[i][layer], history[i], serial_next);
      const int r = static_cast<int>(i);
      EXPECT_TRUE(same_bits(mx::reshape(mx::slice(out, {r, 0, 0}, {r + 1, T, H}), {T, H}), want));
      EXPECT_TRUE(same_bits(*caches[i][layer].keys, *serial_next.keys));
    }
  }
}

// A shared step that fails part-way through the layers (a late weight
// missing, or rows carrying different token counts) leaves every row's
// caches, position and history exactly as they were; the rows then go on
// to the logits of runs that never failed.
TEST_F(HybridFixtures, FailedBatchedStepLeavesEveryRowUntouched) {
  const Fixture fx = fixtures()[0];
  const int last = fx.cfg.num_hidden_layers - 1;
  const std::string P = "language_model.model.layers.";
  struct Break {
    const char* label;
    std::string weight;  // removed for the failing step; empty: none
    bool uneven;         // row 1 carries two tokens
    const char* needle;
  };
  const Break breaks[] = {
      {"last layer's MLP", P + std::to_string(last) + ".mlp.down_proj.scales", false, "weight missing: "},
      {"linear layer's output projection", P + "1.linear_attn.out_proj.weight", false, "weight missing: "},
      {"full layer's output projection", P + "3.self_attn.o_proj.weight", false, "weight missing: "},
      {"rows of unequal token counts", "", true, "tokens, row 0 holds"},
  };
  const std::vector<std::vector<int32_t>> prompts = plan_prompts(fx);
  std::vector<SerialRun> want;
  for (const auto& p : prompts) want.push_back(serial_run({p, 0, 3}, fx));

  for (const Break& br : breaks) {
    SCOPED_TRACE(br.label);
    std::vector<std::shared_ptr<ArchRowState>> states;
    std::vector<ArchRowState*> rows;
    for (const auto& p : prompts) {
      states.push_back(arch_new_row_state(kHybridArch));
      rows.push_back(states.back().get());
      qwen35::batch_forward({tokens(p)}, {rows.back()}, fx.w, fx.cfg);
    }
    auto step_inputs = [&](int k) {
      std::vector<mx::array> in;
      for (size_t r = 0; r < prompts.size(); ++r) in.push_back(tokens({want[r].picked[static_cast<size_t>(k)]}));
      return in;
    };
    qwen35::batch_forward(step_inputs(0), rows, fx.w, fx.cfg);

    std::vector<qwen35::Qwen35RowState> before;
    for (ArchRowState* s : rows) before.push_back(dynamic_cast<qwen35::Qwen35RowState&>(*s));
    WeightMap broken = fx.w;
    if (!br.weight.empty()) { ASSERT_EQ(broken.erase(br.weight), 1u); }
    std::vector<mx::array> in = step_inputs(1);
    if (br.uneven) in[1] = tokens({want[1].picked[1], 7});
    try {
      qwen35::batch_forward(in, rows, broken, fx.cfg);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(br.needle), std::string::npos) << e.what();
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(::testing::Message() << "row " << r);
      const auto& after = dynamic_cast<const qwen35::Qwen35RowState&>(*rows[r]);
      EXPECT_EQ(after.position, before[r].position);
      EXPECT_EQ(after.tokens, before[r].tokens);
      ASSERT_EQ(after.caches.size(), before[r].caches.size());
      for (size_t i = 0; i < after.caches.size(); ++i) {
        for (auto f : {&qwen35::LayerCache::conv, &qwen35::LayerCache::state, &qwen35::LayerCache::keys,
                       &qwen35::LayerCache::values}) {
          ASSERT_EQ((after.caches[i].*f).has_value(), (before[r].caches[i].*f).has_value()) << "layer " << i;
          if ((after.caches[i].*f)) {
            EXPECT_TRUE(same_bits(*(after.caches[i].*f), *(before[r].caches[i].*f))) << "layer " << i;
          }
        }
      }
    }
    const mx::array logits = qwen35::batch_forward(step_inputs(1), rows, fx.w, fx.cfg);
    for (size_t r = 0; r < rows.size(); ++r)
      EXPECT_LE(rel_error(batch_row(logits, static_cast<int>(r)), want[r].logits[2]), 1e-4) << "row " << r;
  }
}

// Configurations whose linear-attention head sizes the kernels cannot
// serve are refused at load, naming the sizes.
TEST(HybridConfig, RefusesHeadSizesTheKernelsCannotServe) {
  struct Case {
    const char* label;
    int Dk, Hk, Hv, Dv, K;
    const char* needle;  // empty: accepted
  };
  const Case cases[] = {
      {"usual sizes", 128, 16, 32, 128, 4, ""},
      {"key head size 48", 48, 2, 2, 64, 4, "linear_key_head_dim 48"},
      {"key head size 0", 0, 2, 2, 64, 4, "linear_key_head_dim 0"},
      {"three value heads over two key heads", 64, 2, 3, 64, 4, "linear_num_value_heads 3"},
      {"no value head size", 64, 2, 2, 0, 4, "linear_value_head_dim 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModelConfig cfg;
    cfg.architecture = "Qwen3_5ForConditionalGeneration";
    cfg.num_hidden_layers = 2;
    cfg.layer_types = {"linear_attention", "full_attention"};
    cfg.linear_key_head_dim = c.Dk;
    cfg.linear_num_key_heads = c.Hk;
    cfg.linear_num_value_heads = c.Hv;
    cfg.linear_value_head_dim = c.Dv;
    cfg.linear_conv_kernel_dim = c.K;
    if (std::string(c.needle).empty()) {
      EXPECT_NO_THROW(arch_check_config(cfg));
      continue;
    }
    try {
      arch_check_config(cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
    cfg.layer_types = {"full_attention"};  // no linear layer: nothing to check
    EXPECT_NO_THROW(arch_check_config(cfg));
  }
}

// Random inputs of one gated delta launch with small heads.
struct Recurrence {
  mx::array q, k, v, g, beta, state;
};

Recurrence random_recurrence(int T, uint32_t seed) {
  std::mt19937 rng(seed);
  auto rnd = [&](const mx::Shape& s, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    size_t n = 1;
    for (int x : s) n *= static_cast<size_t>(x);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return mx::array(v, s);
  };
  return {rnd({1, T, 1, 32}, -0.2f, 0.2f), rnd({1, T, 1, 32}, -0.2f, 0.2f), rnd({1, T, 2, 16}, -1, 1),
          rnd({1, T, 2}, 0.8f, 1.0f),      rnd({1, T, 2}, 0, 1),              rnd({1, 2, 16, 32}, -0.5f, 0.5f)};
}

// Cutting the time axis into segments gives the bits of one launch over
// all steps, with one kernel call per segment.
TEST(HybridRecurrence, SegmentedRunEqualsOneLaunch) {
  struct Case {
    int T, segment, calls;
  };
  const Case cases[] = {{10, 3, 4}, {4096, 4096, 1}, {4097, 4096, 2}, {4097, 3, 1366}, {5, 0, 1}, {5, -2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "T " << c.T << " segment " << c.segment);
    const Recurrence r = random_recurrence(c.T, static_cast<uint32_t>(c.T));
    int calls = 0;
    std::vector<int> lengths;
    const GatedDeltaStep step = [&](const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                                    const mx::array& b, const mx::array& s, int n) {
      ++calls;
      lengths.push_back(n);
      auto out = qwen35::gated_delta_step(q, k, v, g, b, s, n, mx::float32, 32, 16, 1, 2);
      return std::pair<mx::array, mx::array>(out[0], out[1]);
    };
    const auto [y, s] = gated_delta_segmented(step, r.q, r.k, r.v, r.g, r.beta, r.state, c.segment);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), 0), c.T);
    const std::vector<mx::array> one =
        qwen35::gated_delta_step(r.q, r.k, r.v, r.g, r.beta, r.state, c.T, mx::float32, 32, 16, 1, 2);
    EXPECT_TRUE(same_bits(y, one[0]));
    EXPECT_TRUE(same_bits(s, one[1]));
  }
}

// The one-loop decay equals compute_g's operations bit for bit, for every
// float type of its inputs, steps of one and of several tokens, and values
// whose exponentials overflow or vanish.
TEST(HybridRecurrence, DecayLoopEqualsTheSeparateOperations) {
  struct Case {
    const char* why;
    mx::Shape a_shape;
    mx::Dtype a_type, w_type;
    float lo, hi;
  };
  const Case cases[] = {
      {"one token, bfloat16 a", {1, 32}, mx::bfloat16, mx::float32, -8, 8},
      {"five tokens, float32 a", {5, 32}, mx::float32, mx::float32, -8, 8},
      {"bfloat16 weights too", {3, 16}, mx::bfloat16, mx::bfloat16, -8, 8},
      {"overflowing exponentials", {2, 8}, mx::float32, mx::float32, 60, 120},
      {"vanishing exponentials", {2, 8}, mx::float32, mx::float32, -120, -60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    mx::random::seed(11);
    const int H = c.a_shape.back();
    const mx::array A_log = mx::astype(mx::random::uniform(-3, 3, {H}, mx::float32), c.w_type);
    const mx::array dt = mx::astype(mx::random::uniform(-1, 1, {H}, mx::float32), c.w_type);
    const mx::array a = mx::astype(mx::random::uniform(c.lo, c.hi, c.a_shape, mx::float32), c.a_type);
    const mx::array want = qwen35::compute_g()(
        {mx::astype(A_log, mx::float32), mx::astype(a, mx::float32), mx::astype(dt, mx::float32)})[0];
    const mx::array got = qwen35::gdn_decay(A_log, a, dt);
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.dtype(), mx::float32);
    EXPECT_TRUE(same_bits(got, want));
  }
  EXPECT_THROW(qwen35::gdn_decay(mx::zeros({4}, mx::float32), mx::zeros({2, 3}, mx::float32),
                                 mx::zeros({3}, mx::float32)),
               std::runtime_error)
      << "a head count that A_log does not match";
}

// The segment length read from the environment's text and from a file.
TEST(HybridRecurrence, SegmentLengthSettings) {
  struct Text {
    const char* text;
    int want;
  };
  for (const Text& t : std::initializer_list<Text>{
           {"512abc", 512}, {"  -7", -7}, {"0", 0}, {"abc", 4096}, {"", 4096}, {"+12", 12}}) {
    EXPECT_EQ(parse_leading_int(t.text, 4096), t.want) << t.text;
  }
  const fs::path dir = fs::temp_directory_path() / ("vnxp_gdn_seg_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct File {
    const char* label;
    const char* body;
    int want;
  };
  const File files[] = {
      {"table, comment, trailing comment", "[gdn]\n# a comment\nsegment = 2048  # tokens\n", 2048},
      {"first segment line without digits wins", "segment = \"x\"\nsegment = 64\n", 4096},
      {"no segment key", "other = 5\n", 4096},
      {"no equals sign skipped", "segment\nsegment=33\n", 33},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.label);
    const fs::path p = dir / "seg.toml";
    std::ofstream(p) << f.body;
    EXPECT_EQ(gdn_segment_len_from_toml(p.string(), 4096), f.want);
  }
  EXPECT_EQ(gdn_segment_len_from_toml((dir / "missing.toml").string(), 4096), 4096);
  fs::remove_all(dir);
}

// Which kernel and time tile a launch takes for a head geometry and the
// switches' texts.
TEST(HybridRecurrence, KernelChoice) {
  struct Case {
    int Dk, Dv;
    bool blocked;
    const char* tile;
    int want;  // 0: plain kernel
  };
  const Case cases[] = {
      {128, 128, false, "8", 0},     {128, 128, true, nullptr, 16}, {128, 128, true, "8", 8},
      {128, 128, true, "32", 16},    {128, 128, true, "12", 16},    {128, 128, true, "abc", 16},
      {128, 128, true, "", 16},      {128, 128, true, "64", 16},    {256, 128, true, nullptr, 8},
      {64, 128, true, "32", 32},     {512, 128, true, nullptr, 0},  {96, 24, true, nullptr, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qwen35::gated_delta_tile_for(c.Dk, c.Dv, c.blocked, c.tile), c.want)
        << c.Dk << "x" << c.Dv << " blocked " << c.blocked << " tile " << (c.tile ? c.tile : "unset");
}

// The tiled kernel's source text carries its tile and row block as the
// one declaration of each; the stored values leave the text unchanged.
TEST(HybridRecurrence, TiledSourceTemplating) {
  const std::string base = qwen35::gdn_blocked_source(32, 16);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(base, "constexpr int TB = 32;"), 1u);
  EXPECT_EQ(count(base, "constexpr int DB = 16;"), 1u);
  struct Case {
    int TB, DB;
    const char* tb_line;
    const char* db_line;
  };
  for (const Case& c : {Case{8, 16, "constexpr int TB = 8;", "constexpr int DB = 16;"},
                        Case{16, 8, "constexpr int TB = 16;", "constexpr int DB = 8;"}}) {
    const std::string text = qwen35::gdn_blocked_source(c.TB, c.DB);
    EXPECT_EQ(count(text, c.tb_line), 1u);
    EXPECT_EQ(count(text, c.db_line), 1u);
    EXPECT_EQ(count(text, "constexpr int TB ="), 1u);
    EXPECT_EQ(text.size() + (c.TB == 8 ? 1 : 0) + (c.DB == 8 ? 1 : 0), base.size());
  }
  EXPECT_NE(qwen35::gdn_plain_source().find("simd_sum"), std::string::npos);
}

// The stage profiler books marks only when on, in order of first
// appearance, and its report divides by the token count (1 below 1).
TEST(StageProfiler, BooksMarksWhenOn) {
  prof::set_enabled(false);
  prof::reset();
  prof::mark("embed", {mx::ones({4})});
  EXPECT_TRUE(prof::rows().empty());
  prof::set_enabled(true);
  prof::mark("embed", {mx::ones({4})});
  prof::mark("layer.mlp", {});
  prof::mark("embed", {});
  const std::vector<prof::StageRow> rows = prof::rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "embed");
  EXPECT_EQ(rows[0].calls, 2);
  EXPECT_EQ(rows[1].name, "layer.mlp");
  char buf[4096] = {};
  std::FILE* f = fmemopen(buf, sizeof buf - 1, "w");
  prof::report(f, 0);
  std::fclose(f);
  const std::string text = buf;
  EXPECT_NE(text.find("TOTAL (instrumented)"), std::string::npos);
  EXPECT_NE(text.find("%tot"), std::string::npos);
  prof::reset();
  prof::set_enabled(false);
  f = fmemopen(buf, sizeof buf - 1, "w");
  prof::report(f, 5);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "[stage-profile] no samples (profile OFF?)\n");
}

}  // namespace
}  // namespace vnxp
