#include "server/arch/qwen3_moe.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "server/arch/cache_buffer.h"
#include "server/arch/registry.h"
#include "server/array/fast.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"
#include "server/kv/exit_cleanup.h"
#include "server/moe/expert_pinning.h"
#include "server/moe/expert_pipeline.h"
#include "server/moe/ram_budget.h"

namespace vnxp::qwen3moe {

std::vector<mx::array> k_caches;
std::vector<mx::array> v_caches;
int cache_len = 0;

namespace {

// The caches' buffers with room to grow, one per layer.
std::vector<CacheBuffer> k_buffers;
std::vector<CacheBuffer> v_buffers;

constexpr float kEps = 1e-6f;

std::string prefix(int layer) { return "model.layers." + std::to_string(layer) + "."; }

// Everything streaming keeps between calls for the loaded model. Never
// destroyed: the exit-time save of the usage history may still read it.
struct Streaming {
  std::unique_ptr<ExpertCache> cache;
  // Usage counts and pins; the mutex guards it against the save that runs
  // on the exit thread.
  std::mutex usage_mutex;
  std::unique_ptr<MoePinRuntime> pins;
  const WeightMap* weights = nullptr;  // the map the loader reads
  const void* identity = nullptr;       // model_identity of the cached experts' weights
  bool autopinned = false;
  int forwards = 0;
  std::vector<std::string> names;  // expert tensor names of the latest call
  uint64_t exit_cleanup = 0;
  // The routers were checked against num_experts for the loaded model.
  bool routers_checked = false;
};

Streaming& streaming() {
  static Streaming* s = new Streaming;
  return *s;
}

void drop_streaming();

// The data of layer 0's router: the same for a map and its moved copy, a
// different one for another model's weights.
const void* model_identity(const WeightMap& weights) {
  auto it = weights.find("model.layers.0.mlp.gate.weight");
  return it == weights.end() ? nullptr : it->second.raw_data();
}

void save_usage() {
  Streaming& s = streaming();
  std::lock_guard lk(s.usage_mutex);
  if (s.pins && !s.pins->config.usage_path.empty() && !s.pins->save_history())
    std::fprintf(stderr, "[varnix] expert usage history could not be saved\n");
}

// One expert's slice of a stacked expert tensor, copied out so that it no
// longer depends on the stack's pages. Safe on several threads at once.
mx::array load_expert_tensor(int layer, const std::string& name, int expert) {
  const WeightMap* weights = streaming().weights;
  const std::string key = prefix(layer) + "mlp.switch_mlp." + name;
  if (weights == nullptr) throw std::runtime_error("weight missing: " + key);
  const mx::array& stack = need_weight(*weights, key);
  if (stack.ndim() < 1 || expert < 0 || expert >= stack.shape(0))
    throw std::runtime_error("expert " + std::to_string(expert) + " is outside " + key);
  const mx::Shape shape(stack.shape().begin() + 1, stack.shape().end());
  const size_t row = stack.nbytes() / static_cast<size_t>(stack.shape(0));
  return mx::array::from_bytes(stack.data<char>() + row * static_cast<size_t>(expert), shape, stack.dtype());
}

// Every layer's router must score exactly num_experts experts, so that no
// routed id falls outside the configured experts.
void check_routers(const ModelConfig& cfg, const WeightMap& weights) {
  for (int i = 0; i < cfg.num_hidden_layers; ++i) {
    const mx::array& gate = need_weight(weights, prefix(i), "mlp.gate.weight");
    const int rows = gate.ndim() >= 1 ? gate.shape(0) : 0;
    if (rows != cfg.num_experts)
      throw std::runtime_error("Qwen3-MoE: config.json has num_experts " + std::to_string(cfg.num_experts) +
                               " but the router of layer " + std::to_string(i) + " scores " + std::to_string(rows) +
                               " experts");
  }
}

void check_config(const ModelConfig& cfg) {
  auto refuse = [](const std::string& why) { throw std::runtime_error("Qwen3-MoE: " + why); };
  if (cfg.bits < 1) refuse("only quantized checkpoints are supported");
  if (cfg.num_experts < 1) refuse("num_experts must be at least 1");
  if (cfg.num_experts_per_tok < 1 || cfg.num_experts_per_tok > cfg.num_experts)
    refuse("num_experts_per_tok " + std::to_string(cfg.num_experts_per_tok) + " must be between 1 and num_experts " +
           std::to_string(cfg.num_experts));
  if (cfg.num_attention_heads < 1 || cfg.num_key_value_heads < 1 ||
      cfg.num_attention_heads % cfg.num_key_value_heads != 0)
    refuse("num_attention_heads must be a multiple of num_key_value_heads");
  if (cfg.head_dim < 1) refuse("head_dim must be given");
  // The model is being loaded: nothing of the previous one may carry over.
  release_model();
}

mx::array embed(const mx::array& ids, const WeightMap& weights, const ModelConfig& cfg) {
  // Only the rows asked for are dequantized: the same values as
  // dequantizing the whole table first.
  const mx::array& table = need_weight(weights, "model.embed_tokens.weight");
  const mx::array& scales = need_weight(weights, "model.embed_tokens.scales");
  std::optional<mx::array> biases = optional_weight(weights, "model.embed_tokens.biases");
  if (biases) biases = mx::take(*biases, ids, 0);
  return mx::dequantize(mx::take(table, ids, 0), mx::take(scales, ids, 0), biases, cfg.group_size, cfg.bits,
                        cfg.quant_mode);
}

}  // namespace

void reset_cache(int n) {
  k_caches.assign(static_cast<size_t>(std::max(n, 0)), mx::array());
  v_caches.assign(static_cast<size_t>(std::max(n, 0)), mx::array());
  k_buffers.assign(k_caches.size(), CacheBuffer{});
  v_buffers.assign(v_caches.size(), CacheBuffer{});
  cache_len = 0;
  *arch_reset_flag() = false;
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg) {
  std::optional<mx::array> biases = optional_weight(weights, name, ".biases");
  const mx::array& w = need_weight(weights, name, ".weight");
  const mx::array& s = need_weight(weights, name, ".scales");
  return mx::quantized_matmul(x, w, s, biases, true, cfg.group_size, cfg.bits, cfg.quant_mode);
}

mx::array rms_norm(const mx::array& x, const mx::array& w) { return mx::fast::rms_norm(x, w, kEps); }

mx::array attention(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg) {
  const std::string A = prefix(layer) + "self_attn.";
  const int T = x.shape(0);
  const int nh = cfg.num_attention_heads, nkv = cfg.num_key_value_heads, hd = cfg.head_dim;
  // q, k and v read the same x: one pass over the worker pool.
  std::vector<mx::QuantizedMatrix> mats;
  for (const char* n : {"q_proj", "k_proj", "v_proj"})
    mats.push_back({need_weight(weights, A, n, ".weight"), need_weight(weights, A, n, ".scales"),
                    optional_weight(weights, A, n, ".biases")});
  const std::vector<mx::array> qkv = mx::quantized_matmul_many(x, mats, cfg.group_size, cfg.bits, cfg.quant_mode);
  mx::array q = mx::reshape(qkv[0], {T, nh, hd});
  mx::array k = mx::reshape(qkv[1], {T, nkv, hd});
  mx::array v = mx::reshape(qkv[2], {T, nkv, hd});
  // Per-head norms over the head dimension (the same before or after
  // moving the head axis first).
  q = mx::fast::rms_norm(q, need_weight(weights, A, "q_norm.weight"), kEps);
  k = mx::fast::rms_norm(k, need_weight(weights, A, "k_norm.weight"), kEps);
  auto heads_first = [&](const mx::array& a, int heads) {
    return mx::reshape(mx::transpose(a, {1, 0, 2}), {1, heads, T, hd});
  };
  q = mx::fast::rope(heads_first(q, nh), hd, false, cfg.rope_theta, 1.0f, cache_len);
  k = mx::fast::rope(heads_first(k, nkv), hd, false, cfg.rope_theta, 1.0f, cache_len);
  v = heads_first(v, nkv);
  auto& kc = k_caches.at(static_cast<size_t>(layer));
  auto& vc = v_caches.at(static_cast<size_t>(layer));
  kc = append_cache(k_buffers.at(static_cast<size_t>(layer)), kc, k);
  vc = append_cache(v_buffers.at(static_cast<size_t>(layer)), vc, v);
  // The attention reads key/value head h / (nh / nkv) for query head h,
  // which equals repeating each cached head nh / nkv times.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const mx::array o = mx::fast::scaled_dot_product_attention(q, kc, vc, scale, T >= 2 ? "causal" : "");
  const mx::array flat = mx::reshape(mx::transpose(mx::reshape(o, {nh, T, hd}), {1, 0, 2}), {T, nh * hd});
  return qlinear(flat, weights, A + "o_proj", cfg);
}

StreamedExperts stream_experts(const WeightMap& weights, int layer, const mx::array& indices, const ModelConfig& cfg) {
  const std::string S = prefix(layer) + "mlp.switch_mlp.";
  const mx::array idx = mx::astype(indices, mx::int32);
  if (idx.ndim() != 2) throw std::runtime_error("Qwen3-MoE: routed expert ids must be (tokens, k)");
  const int T = idx.shape(0), k = idx.shape(1);
  const int32_t* p = idx.data<int32_t>();
  const std::vector<int> ids(p, p + static_cast<size_t>(T) * static_cast<size_t>(k));
  const int width = need_weight(weights, prefix(layer), "mlp.gate.weight").shape(0);
  for (int id : ids)
    if (id < 0 || id >= width || id >= cfg.num_experts)
      throw std::runtime_error("Qwen3-MoE: routed expert " + std::to_string(id) + " of layer " +
                               std::to_string(layer) + " is outside its " + std::to_string(width) + " experts");
  const ExpertBatchUnion u = expert_batch_union(ids);

  std::vector<std::string> names;
  for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
    names.push_back(std::string(proj) + ".weight");
    names.push_back(std::string(proj) + ".scales");
    if (weights.count(S + proj + ".biases") != 0) names.push_back(std::string(proj) + ".biases");
  }
  ExpertCache& cache = expert_cache(weights);
  Streaming& st = streaming();
  st.names = names;
  if (!st.autopinned) {
    // Pins come from the usage history once, at the model's first streamed layer.
    st.autopinned = true;
    std::lock_guard lk(st.usage_mutex);
    if (const size_t dropped = st.pins->usage.keep_within(cfg.num_hidden_layers, cfg.num_experts); dropped > 0)
      std::fprintf(stderr,
                   "[varnix] usage history: dropped %zu records of layers or experts this model lacks (%d layers, "
                   "%d experts)\n",
                   dropped, cfg.num_hidden_layers, cfg.num_experts);
    const int pinned = st.pins->autopin(names, cache.loader());
    if (pinned > 0) std::fprintf(stderr, "[varnix] pinned %d experts from the usage history\n", pinned);
  }
  const std::vector<std::vector<mx::array>> got = cache.resolve(layer, u.experts, names);

  StreamedExperts out;
  out.tensors.max_load_factor(1.0f);
  for (size_t n = 0; n < names.size(); ++n) out.tensors.emplace(names[n], got[n]);
  std::vector<int32_t> remap(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) remap[i] = u.slot_of.at(ids[i]);
  out.remap = mx::array(remap, {T, k}, mx::int32);
  {
    std::lock_guard lk(st.usage_mutex);
    for (int id : ids) {
      st.pins->usage.bump(layer, id);
      st.pins->heat_map.bump(layer, id);
    }
  }
  return out;
}

mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg) {
  const std::string M = prefix(layer) + "mlp.";
  const int T = x.shape(0), k = cfg.num_experts_per_tok, P = T * k;
  const mx::array probs = mx::softmax(qlinear(x, weights, M + "gate", cfg), -1);
  const mx::array order = mx::argsort(mx::negative(probs), -1);
  const mx::array indices = mx::astype(mx::slice(order, {0, 0}, {T, k}), mx::int32);
  mx::array sel = mx::take_along_axis(probs, indices, -1);
  sel = mx::divide(sel, mx::sum(sel, -1, true));

  const bool streamed = moe_stream_config().stream;
  StreamedExperts s;
  if (streamed) s = stream_experts(weights, layer, indices, cfg);
  // Each (token, choice) pair's expert: its id in the stacks, or its slot
  // among the streamed experts.
  const mx::array experts = streamed ? s.remap : indices;
  const int32_t* pick = experts.data<int32_t>();
  const std::string S = M + "switch_mlp.";
  // Each pair's matrix is read where it lies: matrix e of the resident
  // stack, or the expert cache's own tensors of slot e (a stack of one).
  std::vector<mx::QuantizedMatrix> stacks;
  std::vector<mx::StackedRow> picks;
  auto add = [&](const std::string& p, auto row_of) {
    if (!streamed) {
      const auto stack = static_cast<int32_t>(stacks.size());
      stacks.push_back(mx::QuantizedMatrix{need_weight(weights, S, p, ".weight"), need_weight(weights, S, p, ".scales"),
                                           optional_weight(weights, S, p, ".biases")});
      for (int i = 0; i < P; ++i) picks.push_back(mx::StackedRow{stack, pick[i], row_of(i)});
      return;
    }
    auto tensor = [&](const std::string& n) -> const std::vector<mx::array>* {
      auto t = s.tensors.find(n);
      return t == s.tensors.end() ? nullptr : &t->second;
    };
    const auto* w = tensor(p + ".weight");
    const auto* sc = tensor(p + ".scales");
    const auto* b = tensor(p + ".biases");
    if (w == nullptr || sc == nullptr) throw std::runtime_error("weight missing: " + S + p);
    // One stack per slot, made once per call.
    std::unordered_map<int32_t, int32_t> stack_of;
    for (int i = 0; i < P; ++i) {
      const int32_t e = pick[i];
      auto it = stack_of.find(e);
      if (it == stack_of.end()) {
        const auto slot = static_cast<size_t>(e);
        std::optional<mx::array> bias;
        if (b != nullptr) bias = b->at(slot);
        stacks.push_back(mx::QuantizedMatrix{w->at(slot), sc->at(slot), std::move(bias)});
        it = stack_of.emplace(e, static_cast<int32_t>(stacks.size() - 1)).first;
      }
      picks.push_back(mx::StackedRow{it->second, 0, row_of(i)});
    }
  };
  // The gate and up products of every pair share one pass (they read the
  // same token rows); the down products, each on its own row, a second.
  add("gate_proj", [&](int i) { return i / k; });
  add("up_proj", [&](int i) { return i / k; });
  mx::array gu = mx::quantized_matmul_stacked_rows(x, stacks, picks, cfg.group_size, cfg.bits, cfg.quant_mode);
  const int inter = gu.shape(1);
  mx::array act;
  if (gu.dtype() == mx::bfloat16) {
    // gu is a fresh product result held only here: the gate is applied in
    // its first half, with the same roundings as the three separate
    // operations.
    uint16_t* p = gu.data<uint16_t>();
    mx::detail::silu_mul_bf16(p, p + static_cast<size_t>(P) * inter, static_cast<int64_t>(P) * inter);
    act = mx::slice(gu, {0, 0}, {P, inter});
  } else {
    const mx::array g = mx::slice(gu, {0, 0}, {P, inter});
    const mx::array up = mx::slice(gu, {P, 0}, {2 * P, inter});
    act = mx::multiply(mx::multiply(g, mx::sigmoid(g)), up);
  }
  stacks.clear();
  picks.clear();
  add("down_proj", [](int i) { return i; });
  const mx::array y = mx::quantized_matmul_stacked_rows(act, stacks, picks, cfg.group_size, cfg.bits, cfg.quant_mode);
  return mx::sum(mx::multiply(mx::reshape(y, {T, k, y.shape(1)}), mx::reshape(sel, {T, k, 1})), 1);
}

ExpertCache& expert_cache(const WeightMap& weights) {
  Streaming& s = streaming();
  // The loader reads the latest map (a model's map may move, as from the
  // load into the server's state); experts cached from another model's
  // weights are dropped.
  const void* identity = model_identity(weights);
  if (s.cache && s.identity != identity) drop_streaming();
  s.weights = &weights;
  s.identity = identity;
  if (!s.cache) {
    const RamBudgetPlan* plan = applied_ram_budget();
    const int cap = plan ? static_cast<int>(plan->ecap) : moe_stream_config().ecap;
    s.cache = std::make_unique<ExpertCache>(cap, load_expert_tensor);
    if (moe_async_config().pipe) s.cache->start_pipeline(moe_async_config().pipe_workers);
    {
      std::lock_guard lk(s.usage_mutex);
      s.pins = std::make_unique<MoePinRuntime>();
      s.pins->config = moe_pin_config();
      s.pins->load_history();
    }
    s.cache->attach_pins(&s.pins->pin_store);
    s.autopinned = false;
    s.forwards = 0;
    if (s.exit_cleanup == 0) s.exit_cleanup = add_exit_cleanup(save_usage);
  }
  return *s.cache;
}

void release_model() {
  drop_streaming();
  k_caches.clear();
  v_caches.clear();
  k_buffers.clear();
  v_buffers.clear();
  cache_len = 0;
}

namespace {

void drop_streaming() {
  save_usage();
  Streaming& s = streaming();
  s.cache.reset();
  {
    std::lock_guard lk(s.usage_mutex);
    s.pins.reset();
  }
  s.weights = nullptr;
  s.identity = nullptr;
  s.autopinned = false;
  s.forwards = 0;
  s.names.clear();
  s.routers_checked = false;
}

}  // namespace

mx::array forward(const mx::array& ids_in, const WeightMap& weights, const ModelConfig& cfg) {
  const int L = cfg.num_hidden_layers;
  if (*arch_reset_flag() || k_caches.size() != static_cast<size_t>(L)) reset_cache(L);
  try {
    Streaming& st = streaming();
    if (!st.routers_checked) {
      check_routers(cfg, weights);
      st.routers_checked = true;
    }
    const mx::array ids = ids_in.ndim() == 1 ? ids_in : mx::reshape(ids_in, {-1});
    const int T = ids.shape(0);
    if (T < 1) throw std::runtime_error("Qwen3-MoE: a forward needs at least one token");
    mx::array h = embed(ids, weights, cfg);
    for (int i = 0; i < L; ++i) {
      const std::string P = prefix(i);
      h = mx::add(h, attention(rms_norm(h, need_weight(weights, P, "input_layernorm.weight")), weights, i, cfg));
      h = mx::add(h, moe_mlp(rms_norm(h, need_weight(weights, P, "post_attention_layernorm.weight")), weights, i, cfg));
      mx::async_eval(h);
    }
    cache_len += T;
    const mx::array last =
        rms_norm(mx::take(h, mx::array({T - 1}, {1}, mx::int32), 0), need_weight(weights, "model.norm.weight"));
    arch_set_last_hidden(last);
    mx::array logits = qlinear(last, weights, "lm_head", cfg);
    // Pinned experts follow the heat of recent routing every `repin` forwards.
    if (st.cache && st.pins && st.pins->config.repin >= 1 && ++st.forwards % st.pins->config.repin == 0) {
      std::lock_guard lk(st.usage_mutex);
      st.pins->repin_pass(cfg.num_experts, st.names, st.cache->loader());
    }
    return logits;
  } catch (...) {
    // Layers already run have grown their caches: the next forward starts afresh.
    *arch_reset_flag() = true;
    throw;
  }
}

namespace {

const ArchRegistrar kQwen3Moe("Qwen3MoeForCausalLM", forward,
                               ArchTraits{.check_config = check_config, .check_weights = check_routers});

struct ReleaseRegistrar {
  ReleaseRegistrar() { arch_register_release_fn(release_model); }
};
const ReleaseRegistrar kRelease;

}  // namespace

}  // namespace vnxp::qwen3moe
