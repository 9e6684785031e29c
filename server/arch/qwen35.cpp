#include "server/arch/qwen35.h"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "server/arch/gdn_segment.h"
#include "server/arch/profiler.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::qwen35 {

namespace {

const mx::array& W(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

const mx::array* find(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

std::string layer_prefix(int i) { return "language_model.model.layers." + std::to_string(i); }

const char* const kEmbed = "language_model.model.embed_tokens";

bool is_linear_layer(const ModelConfig& cfg, int i) {
  return cfg.layer_type(static_cast<size_t>(i)) == "linear_attention";
}

// The tensors of one quantized linear layer, looked up (weight first) before
// anything is computed.
struct QLinear {
  const mx::array* weight;
  const mx::array* scales;
  const mx::array* biases;
};

QLinear qweights(const WeightMap& weights, const std::string& name) {
  QLinear q{&W(weights, name + ".weight"), &W(weights, name + ".scales"), find(weights, name + ".biases")};
  return q;
}

std::optional<mx::array> opt_of(const mx::array* a) { return a ? std::optional<mx::array>(*a) : std::nullopt; }

mx::array apply(const mx::array& x, const QLinear& q, const ModelConfig& cfg) {
  return mx::quantized_matmul(x, *q.weight, *q.scales, opt_of(q.biases), true, cfg.group_size, cfg.bits,
                              cfg.quant_mode);
}

// Several layers reading the same x: one pass over the worker pool for
// decode-size x.
std::vector<mx::array> apply_many(const mx::array& x, const std::vector<QLinear>& qs, const ModelConfig& cfg) {
  std::vector<mx::QuantizedMatrix> mats;
  mats.reserve(qs.size());
  for (const QLinear& q : qs) mats.push_back({*q.weight, *q.scales, opt_of(q.biases)});
  return mx::quantized_matmul_many(x, mats, cfg.group_size, cfg.bits, cfg.quant_mode);
}

[[noreturn]] void cache_mismatch(const std::string& prefix, const std::string& what) {
  throw std::runtime_error("cache of " + prefix + " does not fit the model: " + what);
}

std::unordered_map<uint64_t, SeqState>& seq_states() {
  static std::unordered_map<uint64_t, SeqState> states;
  return states;
}

void register_snapshots_once() {
  static bool done = false;
  if (done) return;
  done = true;
  arch_register_snapshot_fns(
      [] {
        const SeqState& st = active_state();
        auto snap = std::make_shared<LayerCacheSnap>();
        snap->caches = st.caches;
        snap->position = st.position;
        return std::static_pointer_cast<ArchCacheSnapshot>(snap);
      },
      [](const std::shared_ptr<ArchCacheSnapshot>& s) {
        // Snapshots of another family are not ours to apply.
        const auto* snap = dynamic_cast<const LayerCacheSnap*>(s.get());
        if (snap == nullptr) return;
        SeqState& st = active_state();
        st.caches = snap->caches;
        st.position = snap->position;
      });
}

}  // namespace

SeqState& active_state() { return seq_states()[static_cast<uint64_t>(*arch_active_seq())]; }

void check_config(const ModelConfig& cfg) {
  bool linear = false;
  for (int i = 0; i < cfg.num_hidden_layers; ++i) linear = linear || is_linear_layer(cfg, i);
  if (!linear) return;
  const int Dk = cfg.linear_key_head_dim, Hk = cfg.linear_num_key_heads, Hv = cfg.linear_num_value_heads;
  std::string why;
  if (Dk < 32 || Dk % 32 != 0)
    why = "linear_key_head_dim " + std::to_string(Dk) + " is not a positive multiple of 32";
  else if (Hk < 1 || Hv < 1 || Hv % Hk != 0)
    why = "linear_num_value_heads " + std::to_string(Hv) + " is not a multiple of linear_num_key_heads " +
          std::to_string(Hk);
  else if (cfg.linear_value_head_dim < 1)
    why = "linear_value_head_dim " + std::to_string(cfg.linear_value_head_dim) + " is below 1";
  else if (cfg.linear_conv_kernel_dim < 1)
    why = "linear_conv_kernel_dim " + std::to_string(cfg.linear_conv_kernel_dim) + " is below 1";
  if (!why.empty()) throw std::runtime_error("config.json: " + why + " (the linear-attention kernels need it)");
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& cfg) {
  return apply(x, qweights(weights, name), cfg);
}

mx::array mlp_block(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg) {
  const QLinear gate = qweights(weights, prefix + ".gate_proj");
  const QLinear up = qweights(weights, prefix + ".up_proj");
  const QLinear down = qweights(weights, prefix + ".down_proj");
  const std::vector<mx::array> gu = apply_many(x, {gate, up}, cfg);
  const mx::array a = mx::multiply(mx::multiply(gu[0], mx::sigmoid(gu[0])), gu[1]);
  return apply(a, down, cfg);
}

int32_t reuse_publish_boundary(int32_t n, int32_t block) {
  if (block < 1 || n <= block) return 0;
  return (n - 1) / block * block;
}

RowQKV project_full_row(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& cfg, const LayerCache& cache, int32_t position) {
  const std::string A = prefix + ".self_attn";
  const int Hq = cfg.num_attention_heads, Hkv = cfg.num_key_value_heads, D = cfg.head_dim;
  const int R = static_cast<int>(cfg.partial_rotary_factor * static_cast<float>(D));
  const QLinear qp = qweights(weights, A + ".q_proj");
  const QLinear kp = qweights(weights, A + ".k_proj");
  const QLinear vp = qweights(weights, A + ".v_proj");
  const mx::array& qn = W(weights, A + ".q_norm.weight");
  const mx::array& kn = W(weights, A + ".k_norm.weight");
  if (x.ndim() != 2 || x.shape(0) < 1) throw std::runtime_error(prefix + ": input must hold at least one token");
  const int T = x.shape(0);
  if (cache.keys.has_value() != cache.values.has_value()) cache_mismatch(prefix, "keys without values");
  if (cache.keys) {
    const mx::Shape& ks = cache.keys->shape();
    if (ks.size() != 4 || ks[0] != 1 || ks[1] != Hkv || ks[3] != D || cache.values->shape() != ks)
      cache_mismatch(prefix, "key/value layout");
    if (ks[2] != position)
      cache_mismatch(prefix, "holds " + std::to_string(ks[2]) + " tokens at position " + std::to_string(position));
  } else if (position != 0) {
    cache_mismatch(prefix, "empty at position " + std::to_string(position));
  }

  const std::vector<mx::array> proj = apply_many(x, {qp, kp, vp}, cfg);
  const std::vector<mx::array> qg = mx::split(mx::reshape(proj[0], {T, Hq, 2 * D}), 2, 2);
  mx::array q = qg[0];
  const mx::array gate = mx::reshape(qg[1], {T, Hq * D});
  mx::array k = mx::reshape(proj[1], {T, Hkv, D});
  mx::array v = mx::reshape(proj[2], {T, Hkv, D});
  q = mx::fast::rms_norm(q, qn, cfg.rms_norm_eps);
  k = mx::fast::rms_norm(k, kn, cfg.rms_norm_eps);
  auto heads_first = [&](const mx::array& a, int heads) {
    return mx::transpose(mx::reshape(a, {1, T, heads, D}), {0, 2, 1, 3});
  };
  q = heads_first(q, Hq);
  k = heads_first(k, Hkv);
  v = heads_first(v, Hkv);
  if (R > 0) {
    q = mx::fast::rope(q, R, false, cfg.rope_theta, 1.0f, position);
    k = mx::fast::rope(k, R, false, cfg.rope_theta, 1.0f, position);
  }
  const mx::array keys = cache.keys ? mx::concatenate({*cache.keys, k}, 2) : k;
  const mx::array values = cache.values ? mx::concatenate({*cache.values, v}, 2) : v;
  return RowQKV{q, keys, values, gate};
}

mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg,
                    const LayerCache& cache, int32_t position, LayerCache& next) {
  const QLinear op = qweights(weights, prefix + ".self_attn.o_proj");
  const RowQKV r = project_full_row(x, weights, prefix, cfg, cache, position);
  const int T = x.shape(0), Hq = cfg.num_attention_heads, D = cfg.head_dim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  mx::array o = mx::fast::scaled_dot_product_attention(r.q, r.k, r.v, scale, T >= 2 ? "causal" : "");
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {T, Hq * D});
  o = mx::multiply(o, mx::sigmoid(r.gate));
  mx::array out = apply(o, op, cfg);
  next.keys = r.k;
  next.values = r.v;
  return out;
}

mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& cfg, const LayerCache& cache, LayerCache& next) {
  const int Dk = cfg.linear_key_head_dim, Hk = cfg.linear_num_key_heads;
  const int Dv = cfg.linear_value_head_dim, Hv = cfg.linear_num_value_heads;
  const int K = cfg.linear_conv_kernel_dim;
  const int key_dim = Hk * Dk, value_dim = Hv * Dv, conv_dim = 2 * key_dim + value_dim;

  // Every weight first, then the input and the cache: nothing is computed
  // for a layer that cannot finish.
  const QLinear qkv_p = qweights(weights, prefix + ".in_proj_qkv");
  const QLinear z_p = qweights(weights, prefix + ".in_proj_z");
  const QLinear b_p = qweights(weights, prefix + ".in_proj_b");
  const QLinear a_p = qweights(weights, prefix + ".in_proj_a");
  const mx::array& conv_w = W(weights, prefix + ".conv1d.weight");
  const mx::array& A_log = W(weights, prefix + ".A_log");
  const mx::array& dt_bias = W(weights, prefix + ".dt_bias");
  const mx::array& norm_w = W(weights, prefix + ".norm.weight");
  const QLinear out_p = qweights(weights, prefix + ".out_proj");
  if (x.ndim() != 2 || x.shape(0) < 1) throw std::runtime_error(prefix + ": input must hold at least one token");
  if (conv_w.size() != static_cast<size_t>(conv_dim) * K)
    throw std::runtime_error(prefix + ".conv1d.weight does not hold " + std::to_string(conv_dim) + " filters of " +
                             std::to_string(K) + " taps");
  if (cache.conv && cache.conv->shape() != mx::Shape{1, K - 1, conv_dim}) cache_mismatch(prefix, "convolution window");
  if (cache.state && (cache.state->shape() != mx::Shape{1, Hv, Dv, Dk} || cache.state->dtype() != mx::float32))
    cache_mismatch(prefix, "recurrent state");
  const int T = x.shape(0);

  // 1. Projections.
  const std::vector<mx::array> p = apply_many(x, {qkv_p, z_p, b_p, a_p}, cfg);
  const mx::array &qkv = p[0], &z = p[1], &b = p[2], &a = p[3];
  prof::mark("gdn.in_proj", {qkv, z, b, a});

  // 2-3. Depthwise causal convolution over the window and the new rows.
  const mx::array window = cache.conv ? *cache.conv : mx::zeros({1, K - 1, conv_dim}, qkv.dtype());
  const mx::array xpad = mx::concatenate({window, mx::reshape(qkv, {1, T, conv_dim})}, 1);
  const mx::array new_conv = mx::slice(xpad, {0, T, 0}, {1, K - 1 + T, conv_dim});
  const mx::array taps = mx::reshape(conv_w, {conv_dim, K});
  std::optional<mx::array> acc;
  for (int j = 0; j < K; ++j) {
    const mx::array term = mx::multiply(mx::slice(xpad, {0, j, 0}, {1, j + T, conv_dim}),
                                        mx::reshape(mx::slice(taps, {0, j}, {conv_dim, j + 1}), {conv_dim}));
    acc = acc ? mx::add(*acc, term) : term;
  }
  mx::array c = *acc;
  c = mx::multiply(c, mx::sigmoid(c));
  prof::mark("gdn.conv1d", {c, new_conv});

  // 4-5. Heads and their normalisation.
  const std::vector<mx::array> parts = mx::split(mx::reshape(c, {T, conv_dim}), mx::Shape{key_dim, 2 * key_dim}, 1);
  const mx::array s(1.0f / std::sqrt(static_cast<float>(Dk)));
  const std::vector<mx::array> qk =
      qk_norm()({mx::reshape(parts[0], {T, Hk, Dk}), mx::reshape(parts[1], {T, Hk, Dk}), s});
  const mx::array v = mx::reshape(parts[2], {T, Hv, Dv});
  prof::mark("gdn.qk_norm", {qk[0], qk[1]});

  // 6. Write strength and decay.
  const mx::array beta = mx::sigmoid(b);
  const mx::array g = compute_g()({mx::astype(A_log, mx::float32), mx::astype(a, mx::float32),
                                   mx::astype(dt_bias, mx::float32)})[0];
  prof::mark("gdn.gating", {beta, g});

  // 7-9. The recurrence, in time segments for long prompts.
  const mx::array S0 = cache.state ? *cache.state : mx::zeros({1, Hv, Dv, Dk}, mx::float32);
  const mx::Dtype in_t = x.dtype();
  const GatedDeltaStep step = [&](const mx::array& q_, const mx::array& k_, const mx::array& v_, const mx::array& g_,
                                  const mx::array& b_, const mx::array& st, int n) {
    std::vector<mx::array> r = gated_delta_step(q_, k_, v_, g_, b_, st, n, in_t, Dk, Dv, Hk, Hv);
    return std::pair<mx::array, mx::array>(r[0], r[1]);
  };
  auto [y, S1] = gated_delta_segmented(step, mx::reshape(qk[0], {1, T, Hk, Dk}), mx::reshape(qk[1], {1, T, Hk, Dk}),
                                       mx::reshape(v, {1, T, Hv, Dv}), mx::reshape(g, {1, T, Hv}),
                                       mx::reshape(beta, {1, T, Hv}), S0, gdn_segment_len());
  const mx::array y2 = mx::reshape(y, {T, Hv, Dv});
  prof::mark("gdn.kernel", {y2, S1});

  // 10-11. Gated norm and the output projection.
  const mx::array o = rmsnorm_gated()({y2, mx::reshape(z, {T, Hv, Dv}), norm_w})[0];
  prof::mark("gdn.rmsnorm_gated", {o});
  mx::array out = apply(mx::reshape(o, {T, value_dim}), out_p, cfg);
  prof::mark("gdn.out_proj", {out});

  // Both pieces of the layer's memory move together.
  next.conv = new_conv;
  next.state = S1;
  return out;
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& cfg) {
  SeqState& st = active_state();
  register_snapshots_once();
  if (*arch_reset_flag()) {
    st.caches.clear();
    st.position = 0;
    *arch_reset_flag() = false;
  }
  const int L = cfg.num_hidden_layers;
  if (st.caches.size() != static_cast<size_t>(L)) st.caches.assign(static_cast<size_t>(L), LayerCache{});

  const mx::array flat = tokens.ndim() == 1 ? tokens : mx::reshape(tokens, {-1});
  const mx::array ids = flat.dtype() == mx::int32 ? flat : mx::astype(flat, mx::int32);
  const int T = ids.shape(0);
  if (T < 1) throw std::runtime_error("forward: no tokens");
  const int H = cfg.hidden_size;

  // Only the gathered rows of the quantized table are dequantized.
  const std::string E = kEmbed;
  const mx::array& table = W(weights, E + ".weight");
  const mx::array& table_s = W(weights, E + ".scales");
  const mx::array* table_b = find(weights, E + ".biases");
  std::optional<mx::array> rows_b;
  if (table_b) rows_b = mx::take(*table_b, ids, 0);
  mx::array h = mx::dequantize(mx::take(table, ids, 0), mx::take(table_s, ids, 0), rows_b, cfg.group_size, cfg.bits,
                               cfg.quant_mode);
  if (g_vision_fwd != nullptr && g_vision_fwd->has_value()) {
    const VisionForwardData& d = **g_vision_fwd;
    const int n = static_cast<int>(d.positions.size());
    const mx::array idx(d.positions, {n}, mx::int32);
    h = mx::scatter(h, idx, mx::reshape(d.embeddings, {n, 1, H}), 0);
  }
  prof::mark("embed", {h});

  int32_t& exit_slot = *arch_draft_exit_layer();
  const int32_t e = exit_slot;
  if (e >= 0) exit_slot = -1;
  const int run = e >= 0 ? std::min<int>(e, L) : L;

  // The layers write their new caches here; the sequence takes them only
  // when the whole pass succeeded.
  std::vector<LayerCache> next = st.caches;
  for (int i = 0; i < run; ++i) {
    const std::string P = layer_prefix(i);
    const mx::array x = mx::fast::rms_norm(h, W(weights, P + ".input_layernorm.weight"), cfg.rms_norm_eps);
    const mx::array& post_w = W(weights, P + ".post_attention_layernorm.weight");
    mx::array a;
    if (is_linear_layer(cfg, i)) {
      a = linear_attn(x, weights, P + ".linear_attn", cfg, st.caches[static_cast<size_t>(i)],
                      next[static_cast<size_t>(i)]);
    } else {
      a = full_attn(x, weights, P, cfg, st.caches[static_cast<size_t>(i)], st.position, next[static_cast<size_t>(i)]);
      prof::mark("layer.full_attn", {a});
    }
    h = mx::add(h, a);
    const mx::array y = mx::fast::rms_norm(h, post_w, cfg.rms_norm_eps);
    h = mx::add(h, mlp_block(y, weights, P + ".mlp", cfg));
    prof::mark("layer.mlp", {h});
  }

  h = mx::fast::rms_norm(h, W(weights, "language_model.model.norm.weight"), cfg.rms_norm_eps);
  const mx::array last = mx::slice(h, {T - 1, 0}, {T, H});
  const QLinear head{&table, &table_s, table_b};
  mx::array logits;
  const bool all = *arch_all_logits_flag();
  if (all) {
    *arch_all_logits_flag() = false;
    logits = apply(h, head, cfg);
  } else {
    logits = mx::reshape(apply(last, head, cfg), {cfg.vocab_size});
    prof::mark("lm_head", {logits});
  }
  st.caches = std::move(next);
  st.position += T;
  arch_set_last_hidden(last);
  return logits;
}

namespace {

const ArchRegistrar kQwen35("Qwen3_5ForConditionalGeneration", forward,
                            ArchTraits{.honours_all_logits = true, .check_config = check_config});

}  // namespace

}  // namespace vnxp::qwen35
