#include "server/arch/deepseek2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "server/arch/mla_reference.h"
#include "server/arch/registry.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/json/json.h"
#include "server/testing/model_fixtures.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Sets or removes VNXM_MLA_ABSORB for one scope.
class AbsorbSwitch {
 public:
  explicit AbsorbSwitch(const char* value) {
    if (const char* old = std::getenv("VNXM_MLA_ABSORB")) old_ = old;
    if (value) {
      ::setenv("VNXM_MLA_ABSORB", value, 1);
    } else {
      ::unsetenv("VNXM_MLA_ABSORB");
    }
  }
  ~AbsorbSwitch() {
    if (old_) {
      ::setenv("VNXM_MLA_ABSORB", old_->c_str(), 1);
    } else {
      ::unsetenv("VNXM_MLA_ABSORB");
    }
  }

 private:
  std::optional<std::string> old_;
};

using Fixture = ModelFixture;

class DeepseekFixtures : public GeneratedModels<DeepseekFixtures> {
 public:
  static constexpr const char* kGenerator = "make_deepseek_v2.py";
  static constexpr const char* kTag = "deepseek";

 protected:
  void SetUp() override {
    GeneratedModels::SetUp();
    if (set_up_ended()) return;
    *arch_reset_flag() = true;
  }
};

// The logits after the prompt and after each greedy token equal the torch
// reference in every folder, with the attention form chosen automatically,
// forced absorbed and forced unabsorbed, and with the prompt given whole or
// a token at a time (which takes the absorbed form for every position).
TEST_F(DeepseekFixtures, PrefillAndDecodeMatchReference) {
  const std::vector<Fixture> fxs = fixtures();
  ASSERT_EQ(fxs.size(), 2u);
  struct Case {
    const char* absorb;
    bool one_by_one;
  };
  const Case cases[] = {{nullptr, false}, {nullptr, true}, {"1", false}, {"0", false}, {"off", true}};
  const ForwardFn& fwd = ArchRegistry::instance().get("DeepseekV2ForCausalLM");
  for (const Fixture& fx : fxs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fx.name + (c.absorb ? std::string(" VNXM_MLA_ABSORB=") + c.absorb : " automatic") +
                   (c.one_by_one ? ", prompt token by token" : ", prompt whole"));
      AbsorbSwitch sw(c.absorb);
      const double tol = fx.ref["tolerance"].number;
      *arch_reset_flag() = true;
      mx::array logits;
      if (c.one_by_one) {
        for (int32_t id : fx.prompt) logits = fwd(tokens({id}), fx.w, fx.cfg);
      } else {
        logits = fwd(tokens(fx.prompt), fx.w, fx.cfg);
      }
      for (size_t step = 0; step < fx.greedy.size(); ++step) {
        if (step > 0) logits = fwd(tokens({fx.greedy[step - 1]}), fx.w, fx.cfg);
        ASSERT_EQ(logits.shape(), (mx::Shape{1, fx.cfg.vocab_size}));
        const std::vector<float> row = floats(logits);
        EXPECT_LE(rel_error(row, numbers(fx.ref["logits"][step])), tol) << "step " << step;
        EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), fx.greedy[step]) << "step " << step;
      }
      EXPECT_EQ(deepseek2::cache_len, static_cast<int32_t>(fx.prompt.size() + fx.greedy.size() - 1));
      EXPECT_EQ(deepseek2::latent_cache[0].shape(),
                (mx::Shape{deepseek2::cache_len, deepseek2::cached_values_per_token(*fx.cfg.mla) -
                                                     fx.cfg.mla->qk_rope_head_dim}));
    }
  }
}

// A forward that fails part-way (a layer's tensor is missing) names the
// tensor and raises the reset flag, so the next request starts from an
// empty cache and again gives the reference's logits.
TEST_F(DeepseekFixtures, FailedForwardRaisesTheResetFlag) {
  const Fixture fx = fixtures()[0];
  WeightMap broken = fx.w;
  const std::string gone = "model.layers.2.post_attention_layernorm.weight";
  ASSERT_EQ(broken.erase(gone), 1u);
  const ForwardFn& fwd = ArchRegistry::instance().get("DeepseekV2ForCausalLM");
  *arch_reset_flag() = true;
  (void)fwd(tokens({fx.prompt[0], fx.prompt[1]}), fx.w, fx.cfg);
  ASSERT_FALSE(*arch_reset_flag());
  try {
    (void)fwd(tokens(fx.prompt), broken, fx.cfg);
    FAIL() << "a missing tensor was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "deepseek2: missing weight '" + gone + "'");
  }
  EXPECT_TRUE(*arch_reset_flag());
  const mx::array logits = fwd(tokens(fx.prompt), fx.w, fx.cfg);
  EXPECT_LE(rel_error(floats(logits), numbers(fx.ref["logits"][0])), fx.ref["tolerance"].number);
  EXPECT_EQ(deepseek2::cache_len, static_cast<int32_t>(fx.prompt.size()));
}

// Folders the family cannot serve are refused: by its configuration check
// at load, or (a router wider than the expert stacks) at the first routed
// layer, naming both widths.
TEST_F(DeepseekFixtures, RefusesWhatItCannotServe) {
  const Fixture fx = fixtures()[0];
  ModelConfig no_mla = fx.cfg;
  no_mla.mla.reset();
  EXPECT_THROW(arch_check_config(no_mla), std::runtime_error);
  // Loading a model empties what an earlier one left in the cache.
  *arch_reset_flag() = true;
  (void)deepseek2::forward(tokens(fx.prompt), fx.w, fx.cfg);
  ASSERT_EQ(deepseek2::cache_len, static_cast<int32_t>(fx.prompt.size()));
  EXPECT_NO_THROW(arch_check_config(fx.cfg));
  EXPECT_EQ(deepseek2::cache_len, 0);
  ASSERT_EQ(deepseek2::latent_cache.size(), static_cast<size_t>(fx.cfg.num_hidden_layers));
  for (const mx::array& a : deepseek2::latent_cache) EXPECT_EQ(a.size(), 0u);

  WeightMap wide = fx.w;
  const std::string gate = "model.layers.1.mlp.gate.weight";
  wide[gate] = mx::concatenate({wide.at(gate), mx::slice(wide.at(gate), {0, 0}, {1, fx.cfg.hidden_size})}, 0);
  *arch_reset_flag() = true;
  try {
    (void)deepseek2::forward(tokens(fx.prompt), wide, fx.cfg);
    FAIL() << "a router wider than the expert stacks was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("routes over 9 experts but its expert stacks hold 8"), std::string::npos)
        << e.what();
  }

  // n_routed_experts must agree with every router at load.
  ASSERT_EQ(fx.cfg.n_routed_experts, 8);
  EXPECT_NO_THROW(arch_check_weights(fx.cfg, fx.w));
  for (int experts : {4, 9, 0}) {
    ModelConfig other = fx.cfg;
    other.n_routed_experts = experts;
    try {
      arch_check_weights(other, fx.w);
      ADD_FAILURE() << "n_routed_experts " << experts << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("config.json has n_routed_experts " + std::to_string(experts) +
                                           " but the router of layer "),
                std::string::npos)
          << e.what();
    }
  }
  try {
    arch_check_weights(fx.cfg, wide);
    ADD_FAILURE() << "a router of 9 experts was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the router of layer 1 scores 9 experts"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------- one layer

// A random float layer with low-rank queries and the same tensors as MLA
// weights of the CPU reference.
struct Layer {
  MLAConfig mc;
  ModelConfig cfg;
  MLAWeights w;
  WeightMap map;
};

Layer random_layer(int hidden, int heads, int q_lora, int R, int N, int P, int V) {
  Layer l;
  l.mc.hidden = hidden;
  l.mc.n_heads = heads;
  l.mc.q_lora_rank = q_lora;
  l.mc.kv_lora_rank = R;
  l.mc.qk_nope_head_dim = N;
  l.mc.qk_rope_head_dim = P;
  l.mc.v_head_dim = V;
  l.mc.rope_theta = 10000.0f;
  l.mc.norm_eps = 1e-6f;
  l.mc.softmax_scale = 1.0f / std::sqrt(static_cast<float>(N + P));
  l.cfg.architecture = "DeepseekV2ForCausalLM";
  l.cfg.hidden_size = hidden;
  l.cfg.num_hidden_layers = 1;
  l.cfg.num_attention_heads = heads;
  l.cfg.rms_norm_eps = 1e-6f;
  l.cfg.rope_theta = 10000.0f;
  MlaConfig m;
  m.kv_lora_rank = R;
  m.q_lora_rank = q_lora;
  m.qk_nope_head_dim = N;
  m.qk_rope_head_dim = P;
  m.v_head_dim = V;
  l.cfg.mla = m;
  std::mt19937 gen(61);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  auto fill = [&](std::vector<float>& v, int rows, int cols, const std::string& name, bool norm) {
    v.resize(static_cast<size_t>(rows) * cols);
    for (float& x : v) x = norm ? 1.0f + 0.1f * nd(gen) : nd(gen) / std::sqrt(static_cast<float>(cols));
    const mx::Shape shape = norm ? mx::Shape{cols} : mx::Shape{rows, cols};
    l.map.emplace("model.layers.0.self_attn." + name, mx::array(v, shape));
  };
  fill(l.w.q_a_proj, q_lora, hidden, "q_a_proj.weight", false);
  fill(l.w.q_a_norm, 1, q_lora, "q_a_layernorm.weight", true);
  fill(l.w.q_b_proj, heads * (N + P), q_lora, "q_b_proj.weight", false);
  fill(l.w.kv_a_proj, R + P, hidden, "kv_a_proj_with_mqa.weight", false);
  fill(l.w.kv_a_norm, 1, R, "kv_a_layernorm.weight", true);
  fill(l.w.kv_b_proj, heads * (N + V), R, "kv_b_proj.weight", false);
  fill(l.w.o_proj, hidden, heads * V, "o_proj.weight", false);
  return l;
}

std::vector<float> random_rows(int n, int hidden, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n) * hidden);
  for (float& v : x) v = nd(gen);
  return x;
}

// The array path and the CPU reference agree on one layer over a prefill of
// five rows and two decode steps, in both attention forms each, and keep
// the same latents and rotated keys in their caches.
TEST(DeepseekLayer, ArrayPathEqualsCpuReference) {
  const Layer l = random_layer(32, 3, 16, 24, 8, 6, 10);
  const int H = l.cfg.hidden_size;
  const std::vector<int> calls = {5, 1, 2};
  for (const char* absorb : {"1", "0"}) {
    SCOPED_TRACE(std::string("VNXM_MLA_ABSORB=") + absorb);
    AbsorbSwitch sw(absorb);
    deepseek2::reset_cache(1);
    MLAKvCache cache(l.mc, 1);
    int p0 = 0;
    for (size_t k = 0; k < calls.size(); ++k) {
      const int n = calls[k];
      const std::vector<float> x = random_rows(n, H, 100 + static_cast<unsigned>(k));
      const mx::array got = deepseek2::attention(mx::array(x, {n, H}), l.map, 0, l.cfg);
      deepseek2::cache_len += n;
      std::vector<float> q(static_cast<size_t>(n) * 3 * (8 + 6));
      mla_project(l.mc, l.w, cache, 0, x.data(), n, p0, q.data());
      std::vector<float> full(static_cast<size_t>(n) * H), absorbed(full.size());
      mla_attention_full(l.mc, l.w, cache, 0, q.data(), n, p0, full.data());
      mla_attention_absorbed(l.mc, l.w, cache, 0, q.data(), n, p0, absorbed.data());
      EXPECT_LE(rel_error(floats(got), full), 2e-5) << "call " << k;
      EXPECT_LE(rel_error(absorbed, full), 2e-5) << "call " << k;
      p0 += n;
    }
    ASSERT_EQ(cache.tokens(0), p0);
    const std::vector<float> lat = floats(deepseek2::latent_cache[0]);
    const std::vector<float> rot = floats(deepseek2::rope_cache[0]);
    EXPECT_LE(rel_error(lat, cache.latents[0]), 1e-5);
    EXPECT_LE(rel_error(rot, cache.rots[0]), 1e-5);
  }
}

// The reference's form rule: never absorbed above a latent width of 512,
// otherwise by the switch (automatic: fewer than five rows), whose texts
// mean automatic, off or on.
TEST(MlaReference, FormChoice) {
  struct Text {
    const char* value;
    int mode;
  };
  for (const Text t : {Text{nullptr, -1}, Text{"", -1}, Text{"auto", -1}, Text{"0", 0}, Text{"off", 0},
                       Text{"1", 1}, Text{"on", 1}, Text{"Auto", 1}})
    EXPECT_EQ(mla_absorb_mode_of(t.value), t.mode) << (t.value ? t.value : "(unset)");
  struct Case {
    int mode, n, rank;
    bool absorbed;
  };
  const Case cases[] = {{-1, 1, 512, true},  {-1, 4, 512, true},   {-1, 5, 512, false}, {-1, 1, 513, false},
                        {1, 100, 512, true}, {1, 1, 513, false},   {0, 1, 512, false},  {0, 4, 16, false}};
  for (const Case& c : cases) {
    MLAConfig mc;
    mc.kv_lora_rank = c.rank;
    EXPECT_EQ(mla_absorb_decide_for(c.mode, c.n, mc), c.absorbed) << c.mode << " " << c.n << " " << c.rank;
  }
}

// The family's switch is read at every call: unset chooses by the call's
// rows, a value starting with "1" absorbs always, anything else never.
TEST(DeepseekAttention, FormSwitch) {
  struct Case {
    const char* value;
    int T;
    bool absorbed;
  };
  const Case cases[] = {{nullptr, 1, true}, {nullptr, 4, true},  {nullptr, 5, false}, {"1", 64, true},
                        {"1yes", 9, true},  {"auto", 1, false},  {"0", 1, false},     {"", 1, false}};
  for (const Case& c : cases) {
    AbsorbSwitch sw(c.value);
    EXPECT_EQ(deepseek2::absorb_for(c.T), c.absorbed) << (c.value ? c.value : "(unset)") << " T=" << c.T;
  }
}

// Query t of a call of T rows over S cached keys sees keys 0 .. t + S - T;
// a single row sees them all.
TEST(DeepseekAttention, CausalMask) {
  struct Case {
    int T, S;
  };
  for (const Case c : {Case{3, 13}, Case{4, 4}, Case{1, 7}}) {
    const mx::array s = deepseek2::causal_mask(mx::zeros({2, c.T, c.S}), c.T, c.S);
    const std::vector<float> v = floats(s);
    for (int h = 0; h < 2; ++h)
      for (int t = 0; t < c.T; ++t)
        for (int k = 0; k < c.S; ++k) {
          const bool seen = c.T <= 1 || k <= t + c.S - c.T;
          EXPECT_EQ(v[static_cast<size_t>((h * c.T + t) * c.S + k)], seen ? 0.0f : -1e9f)
              << "T=" << c.T << " S=" << c.S << " t=" << t << " key " << k;
        }
  }
}

// YaRN tables: the corrected range's ends, the degenerate range, the
// magnitude and the softmax scale.
TEST(DeepseekAttention, YarnTables) {
  // dims 8, base 10000, trained 4096: low 1, high 3. Pair 0 keeps its
  // period, pair 3 is stretched by the factor, pair 2 blends half-way.
  const std::vector<float> f = deepseek2::yarn_freqs(8, 10000.0f, 4.0f, 4096.0f, 32.0f, 1.0f);
  ASSERT_EQ(f.size(), 4u);
  auto period = [](int j) { return std::pow(10000.0f, static_cast<float>(2 * j) / 8.0f); };
  EXPECT_NEAR(f[0], period(0), 1e-6f * period(0));
  EXPECT_NEAR(f[1], period(1), 1e-6f * period(1));
  EXPECT_NEAR(1.0f / f[2], 0.5f / period(2) + 0.5f / (4.0f * period(2)), 1e-6f / period(2));
  EXPECT_NEAR(f[3], 4.0f * period(3), 1e-5f * period(3));
  // low = high (floor 3 and ceil 3.5 clamped to dims - 1 = 3): the upper
  // end moves by 0.001, the ramp stays finite and both pairs keep their
  // periods.
  const std::vector<float> g = deepseek2::yarn_freqs(4, 10000.0f, 2.0f, 2.0f * 3.1415927f * 1e7f, 1.0f, 1.0f);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_FLOAT_EQ(g[0], 1.0f);
  EXPECT_FLOAT_EQ(g[1], 100.0f);

  EXPECT_FLOAT_EQ(deepseek2::yarn_mscale(1.0f, 0.7f), 1.0f);
  EXPECT_FLOAT_EQ(deepseek2::yarn_mscale(4.0f, 0.7f), 0.1f * 0.7f * std::log(4.0f) + 1.0f);

  ModelConfig cfg;
  MlaConfig m;
  m.qk_nope_head_dim = 12;
  m.qk_rope_head_dim = 4;
  struct Case {
    float factor, mscale_all_dim, want;
  };
  const float k = 0.1f * 0.5f * std::log(8.0f) + 1.0f;
  for (const Case c : {Case{1.0f, 0.5f, 0.25f}, Case{8.0f, 0.0f, 0.25f}, Case{8.0f, 0.5f, 0.25f * k * k}}) {
    m.factor = c.factor;
    m.mscale_all_dim = c.mscale_all_dim;
    cfg.mla = m;
    EXPECT_FLOAT_EQ(deepseek2::attn_scale(cfg), c.want) << c.factor << " " << c.mscale_all_dim;
  }
}

// The YaRN table belongs to the model it was made for: a second model with
// other rope parameters in the same process rotates with its own.
TEST(DeepseekAttention, YarnTableFollowsTheModel) {
  const mx::array x = mx::array(random_rows(5, 8, 7), {5, 8});
  auto cfg_of = [](float factor) {
    ModelConfig cfg;
    MlaConfig m;
    m.kv_lora_rank = 8;
    m.qk_nope_head_dim = 8;
    m.qk_rope_head_dim = 8;
    m.v_head_dim = 8;
    m.factor = factor;
    m.mscale = 1.0f;
    m.mscale_all_dim = 1.0f;
    cfg.mla = m;
    cfg.rope_theta = 10000.0f;
    return cfg;
  };
  for (float factor : {4.0f, 16.0f}) {
    const ModelConfig cfg = cfg_of(factor);
    const std::vector<float> f = deepseek2::yarn_freqs(8, 10000.0f, factor, 4096.0f, 32.0f, 1.0f);
    const mx::array want = mx::fast::rope(mx::reshape(x, {1, 5, 8}), 8, true, std::nullopt, 1.0f, 3,
                                          mx::array(f, {4}));
    EXPECT_LE(rel_error(floats(deepseek2::apply_rope(x, 3, cfg)), floats(want)), 1e-6) << "factor " << factor;
  }
}

// ---------------------------------------------------------------- latent cache blobs

std::vector<uint8_t> header(int32_t L, int32_t R, int32_t P, const std::vector<int32_t>& counts) {
  std::vector<uint8_t> b = {'V', 'N', 'X', 'M', 'L', 'A', '1', 0};
  auto put = [&](int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  };
  put(L);
  put(R);
  put(P);
  for (int32_t c : counts) put(c);
  return b;
}

TEST(LatentCache, PackUnpackAndAccounting) {
  MLAConfig mc;
  mc.kv_lora_rank = 4;
  mc.qk_rope_head_dim = 2;
  mc.n_heads = 3;
  mc.qk_nope_head_dim = 5;
  mc.v_head_dim = 7;
  MLAKvCache cache(mc, 2);
  for (int t = 0; t < 3; ++t) {
    const float lat[4] = {1.0f * t, 2.0f, 3.0f, -4.5f * t};
    const float rot[2] = {0.25f * t, -1.0f};
    cache.append(0, lat, rot);
  }
  EXPECT_EQ(cache.bytes_compressed(), 4u * 3 * 6);
  EXPECT_EQ(cache.bytes_full_equivalent(), 4u * 3 * 3 * (5 + 2 + 7));
  const std::vector<uint8_t> blob = cache.pack();
  ASSERT_EQ(blob.size(), 100u);
  const MLAKvCache back = MLAKvCache::unpack(blob);
  EXPECT_EQ(back.tokens(0), 3);
  EXPECT_EQ(back.tokens(1), 0);
  EXPECT_EQ(back.latents, cache.latents);
  EXPECT_EQ(back.rots, cache.rots);
  EXPECT_EQ(back.bytes_full_equivalent(), 0u);
  EXPECT_EQ(back.rot(0, 2)[0], 0.5f);
  cache.reset();
  EXPECT_EQ(cache.tokens(0), 0);
  EXPECT_EQ(cache.tokens(1), 0);
  EXPECT_EQ(cache.bytes_compressed(), 0u);
  EXPECT_EQ(cache.layers(), 2);
}

// Malformed blobs are refused with their reason and never read past the end.
TEST(LatentCache, MalformedBlobs) {
  std::vector<uint8_t> one_token = header(1, 2, 2, {1});
  one_token.resize(one_token.size() + 16);
  std::vector<uint8_t> short_float = one_token;
  short_float.pop_back();
  std::vector<uint8_t> other_version = one_token;
  other_version[6] = '2';
  // 4·T·(R + P) is 2^64 + 4: a product taken modulo 2^64 would claim
  // that the layer fits in the four bytes that follow.
  std::vector<uint8_t> wrapping = header(1, 2147483647, 1192730766, {1380655685});
  wrapping.resize(wrapping.size() + 4);
  std::vector<uint8_t> trailing = one_token;
  trailing.push_back(9);
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"empty", {}, "mla blob: bad magic"},
      {"other version", other_version, "mla blob: bad magic"},
      {"magic only", std::vector<uint8_t>(one_token.begin(), one_token.begin() + 8), "mla blob truncated"},
      {"no token count", header(1, 2, 2, {}), "mla blob truncated"},
      {"zero layers", header(0, 2, 2, {}), "mla blob: bad dims"},
      {"negative rank", header(1, -2, 2, {0}), "mla blob: bad dims"},
      {"zero rope width", header(1, 2, 0, {0}), "mla blob: bad dims"},
      {"negative token count", header(1, 2, 2, {-1}), "mla blob: bad token count"},
      {"count past the blob", header(1, 2, 2, {1}), "mla blob truncated"},
      {"overflowing count", header(1, 0x7fffffff, 0x7fffffff, {0x7fffffff}), "mla blob truncated"},
      {"extent wrapping past 64 bits", wrapping, "mla blob truncated"},
      {"layer count beyond the table", header(0x7fffffff, 1, 1, {0, 0}), "mla blob truncated"},
      {"last float short", short_float, "mla blob truncated"},
      {"one token", one_token, nullptr},
      {"bytes after the last layer", trailing, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == nullptr) {
      const MLAKvCache back = MLAKvCache::unpack(c.blob);
      EXPECT_EQ(back.tokens(0), 1);
      continue;
    }
    try {
      (void)MLAKvCache::unpack(c.blob);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Rows past the previous view are written in place: a view handed out
// before an append keeps its rows; entries replaced from outside are read
// as given; cached_values_per_token counts what each token costs against a
// full cache.
TEST(DeepseekCache, AppendsLeaveEarlierViewsAndCountValues) {
  const Layer l = random_layer(32, 2, 16, 16, 8, 4, 8);
  deepseek2::reset_cache(1);
  EXPECT_EQ(deepseek2::latent_cache.size(), 1u);
  EXPECT_EQ(deepseek2::latent_cache[0].size(), 0u);
  EXPECT_FALSE(*arch_reset_flag());
  deepseek2::write_latent(mx::array(random_rows(3, 32, 1), {3, 32}), l.map, 0, l.cfg);
  deepseek2::cache_len += 3;
  const mx::array before = deepseek2::latent_cache[0];
  const std::vector<float> rows_before = floats(before);
  deepseek2::write_latent(mx::array(random_rows(1, 32, 2), {1, 32}), l.map, 0, l.cfg);
  EXPECT_EQ(before.shape(), (mx::Shape{3, 16}));
  EXPECT_EQ(floats(before), rows_before);
  const std::vector<float> after = floats(deepseek2::latent_cache[0]);
  ASSERT_EQ(after.size(), 4u * 16);
  EXPECT_TRUE(std::equal(rows_before.begin(), rows_before.end(), after.begin()));
  // Entries put in place of the ones handed out (a shorter cache here) are
  // what both forms attend to.
  deepseek2::latent_cache[0] = mx::array(std::vector<float>(after.begin(), after.end() - 16), {3, 16});
  deepseek2::rope_cache[0] = mx::slice(mx::array(floats(deepseek2::rope_cache[0]), {4, 4}), {0, 0}, {3, 4});
  const mx::array q = mx::array(random_rows(1, 2 * 12, 3), {1, 2, 12});
  const std::vector<float> absorbed = floats(deepseek2::attend_absorbed(q, 0, l.map, l.cfg));
  const std::vector<float> expanded = floats(deepseek2::attend_unabsorbed(q, 0, l.map, l.cfg));
  EXPECT_LE(rel_error(absorbed, expanded), 1e-5);
  EXPECT_EQ(deepseek2::cached_values_per_token(*l.cfg.mla), 20);
  EXPECT_EQ(deepseek2::full_kv_values_per_token(*l.cfg.mla, 2), 2 * (8 + 4 + 8));
}

}  // namespace
}  // namespace vnxp
