#include "server/arch/qwen35.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "server/arch/gdn_segment.h"
#include "server/arch/profiler.h"
#include "server/arch/row_groups.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::qwen35 {

namespace {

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

// The 4-bit layer named prefix + part.
QLinear qweights(const WeightMap& weights, std::string_view prefix, std::string_view part = {}) {
  return QLinear{&need_weight(weights, prefix, part, ".weight"), &need_weight(weights, prefix, part, ".scales"),
                 find_weight(weights, prefix, part, ".biases")};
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

namespace {

// Convolution taps laid out tap by tap, made once per weight array: laying
// them out at every call cost a decode step more than the convolution
// itself. Each entry keeps its weight array alive, so the identity it is
// found by cannot pass to another array; every model load drops them all.
struct TapsEntry {
  mx::array weight;
  mx::array taps;
};

std::unordered_map<std::uintptr_t, TapsEntry>& taps_cache() {
  static std::unordered_map<std::uintptr_t, TapsEntry> cache;
  return cache;
}

// At most this many layers' taps are kept (weight maps built by hand in
// tests come and go without a model load).
constexpr size_t kTapsCacheEntries = 1024;

}  // namespace

void check_config(const ModelConfig& cfg) {
  taps_cache().clear();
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
  const QLinear gate = qweights(weights, prefix, ".gate_proj");
  const QLinear up = qweights(weights, prefix, ".up_proj");
  const QLinear down = qweights(weights, prefix, ".down_proj");
  const std::vector<mx::array> gu = apply_many(x, {gate, up}, cfg);
  return apply(mx::fast::silu_mul(gu[0], gu[1]), down, cfg);
}

int32_t reuse_publish_boundary(int32_t n, int32_t block) {
  if (block < 1 || n <= block) return 0;
  return (n - 1) / block * block;
}

void project_full_rows(const std::vector<mx::array>& xs, const WeightMap& weights,
                       const std::string& prefix, const ModelConfig& cfg, const std::vector<const LayerCache*>& caches,
                       const std::vector<int32_t>& positions, std::vector<RowQKV>& out) {
  const std::string A = prefix + ".self_attn";
  const QLinear qp = qweights(weights, A, ".q_proj");
  const QLinear kp = qweights(weights, A, ".k_proj");
  const QLinear vp = qweights(weights, A, ".v_proj");
  need_weight(weights, A, ".q_norm.weight");
  need_weight(weights, A, ".k_norm.weight");
  for (const mx::array& x : xs)
    if (x.ndim() != 2 || x.shape(0) < 1) throw std::runtime_error(prefix + ": input must hold at least one token");
  // Every row's tokens through each projection together.
  const std::vector<mx::array> proj =
      by_row_groups(mx::concatenate(xs, 0), xs[0].shape(0),
                    [&](const mx::array& part) { return apply_many(part, {qp, kp, vp}, cfg); });
  out.clear();
  int r0 = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const int T = xs[i].shape(0);
    std::vector<mx::array> own;
    for (const mx::array& p : proj) own.push_back(xs.size() == 1 ? p : mx::slice(p, {r0, 0}, {r0 + T, p.shape(1)}));
    out.push_back(project_full_row(own, weights, prefix, cfg, *caches[i], positions[i]));
    r0 += T;
  }
}

RowQKV project_full_row(const std::vector<mx::array>& proj, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& cfg, const LayerCache& cache, int32_t position) {
  const std::string A = prefix + ".self_attn";
  const int Hq = cfg.num_attention_heads, Hkv = cfg.num_key_value_heads, D = cfg.head_dim;
  const int R = static_cast<int>(cfg.partial_rotary_factor * static_cast<float>(D));
  const mx::array& qn = need_weight(weights, A, ".q_norm.weight");
  const mx::array& kn = need_weight(weights, A, ".k_norm.weight");
  const int T = proj[0].shape(0);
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
  // The cache's own buffer when the cache is its newest view, else a new
  // one (a restored snapshot or a copied cache list must not take over the
  // buffer of the sequence it came from).
  auto grow = [](const std::optional<mx::array>& cached, const std::shared_ptr<CacheBuffer>& buffer,
                 const mx::array& add, std::shared_ptr<CacheBuffer>& into) {
    into = buffer && cached && cached->id() == buffer->view.id() ? buffer : std::make_shared<CacheBuffer>();
    return cached ? append_cache(*into, *cached, add) : append_cache(*into, mx::array(), add);
  };
  RowQKV r{q, k, v, gate, nullptr, nullptr};
  r.k = grow(cache.keys, cache.key_buffer, k, r.key_buffer);
  r.v = grow(cache.values, cache.value_buffer, v, r.value_buffer);
  return r;
}

mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg,
                    const LayerCache& cache, int32_t position, LayerCache& next) {
  const QLinear op = qweights(weights, prefix, ".self_attn.o_proj");
  std::vector<RowQKV> rows;
  project_full_rows({x}, weights, prefix, cfg, {&cache}, {position}, rows);
  const RowQKV& r = rows[0];
  const int T = x.shape(0), Hq = cfg.num_attention_heads, D = cfg.head_dim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  mx::array o = mx::fast::scaled_dot_product_attention(r.q, r.k, r.v, scale, T >= 2 ? "causal" : "");
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {T, Hq * D});
  o = mx::multiply(o, mx::sigmoid(r.gate));
  mx::array out = apply(o, op, cfg);
  next.keys = r.k;
  next.values = r.v;
  next.key_buffer = r.key_buffer;
  next.value_buffer = r.value_buffer;
  return out;
}

namespace {

struct GdnDims {
  int Dk, Hk, Dv, Hv, K, key_dim, value_dim, conv_dim;
};

GdnDims gdn_dims(const ModelConfig& cfg) {
  GdnDims d{cfg.linear_key_head_dim, cfg.linear_num_key_heads, cfg.linear_value_head_dim,
            cfg.linear_num_value_heads, cfg.linear_conv_kernel_dim, 0, 0, 0};
  d.key_dim = d.Hk * d.Dk;
  d.value_dim = d.Hv * d.Dv;
  d.conv_dim = 2 * d.key_dim + d.value_dim;
  return d;
}

// The tensors of one delta-rule layer, all looked up before anything is
// computed.
struct GdnWeights {
  QLinear qkv, z, b, a;
  const mx::array* conv_w;
  const mx::array* A_log;
  const mx::array* dt_bias;
  const mx::array* norm_w;
  QLinear out;
  // The convolution's taps [K, conv_dim], each tap's filters in a row of
  // their own, so that a token's product with a tap pairs contiguous rows
  // (from taps_cache).
  mx::array taps;
};

GdnWeights gdn_weights(const WeightMap& weights, const std::string& prefix, const GdnDims& d) {
  GdnWeights w{qweights(weights, prefix, ".in_proj_qkv"),
               qweights(weights, prefix, ".in_proj_z"),
               qweights(weights, prefix, ".in_proj_b"),
               qweights(weights, prefix, ".in_proj_a"),
               &need_weight(weights, prefix, ".conv1d.weight"),
               &need_weight(weights, prefix, ".A_log"),
               &need_weight(weights, prefix, ".dt_bias"),
               &need_weight(weights, prefix, ".norm.weight"),
               qweights(weights, prefix, ".out_proj"),
               mx::array()};
  if (w.conv_w->size() != static_cast<size_t>(d.conv_dim) * d.K)
    throw std::runtime_error(prefix + ".conv1d.weight does not hold " + std::to_string(d.conv_dim) +
                             " filters of " + std::to_string(d.K) + " taps");
  auto& cache = taps_cache();
  const auto hit = cache.find(w.conv_w->id());
  if (hit != cache.end()) {
    w.taps = hit->second.taps;
    return w;
  }
  w.taps = mx::transpose(mx::reshape(*w.conv_w, {d.conv_dim, d.K}));
  w.taps.data<char>();  // reading it lays the transposed taps out row by row
  if (cache.size() >= kTapsCacheEntries) cache.clear();
  cache.emplace(w.conv_w->id(), TapsEntry{*w.conv_w, w.taps});
  return w;
}

// A row's input and cache checked against the layer's sizes.
void check_gdn_row(const mx::array& x, const LayerCache& cache, const std::string& prefix, const GdnDims& d) {
  if (x.ndim() != 2 || x.shape(0) < 1) throw std::runtime_error(prefix + ": input must hold at least one token");
  if (cache.conv && cache.conv->shape() != mx::Shape{1, d.K - 1, d.conv_dim})
    cache_mismatch(prefix, "convolution window");
  if (cache.state && (cache.state->shape() != mx::Shape{1, d.Hv, d.Dv, d.Dk} || cache.state->dtype() != mx::float32))
    cache_mismatch(prefix, "recurrent state");
}

// The input projections (qkv, z, b, a) of every row's tokens, in one
// product each.
std::vector<mx::array> gdn_in_proj(const mx::array& x, const GdnWeights& w, const ModelConfig& cfg) {
  return apply_many(x, {w.qkv, w.z, w.b, w.a}, cfg);
}

// Steps before the recurrence for n rows of T tokens each, from their input
// projections p (row by row, n * T tokens): the causal convolution over each
// row's own window, head norms and gates, each over all rows at once. Row
// i's new window goes to next_convs[i]; the caches are not changed. Profiler
// marks only when `marks` (the serial layer).
GdnRows prepare_gdn_rows(const std::vector<mx::array>& p, const GdnWeights& w, const GdnDims& d,
                         const std::vector<const LayerCache*>& caches, std::vector<mx::array>& next_convs,
                         bool marks) {
  const int n = static_cast<int>(caches.size());
  const int T = p[0].shape(0) / n;
  auto mark = [&](const char* name, const std::vector<mx::array>& arrays) {
    if (marks) prof::mark(name, arrays);
  };
  const mx::array &qkv = p[0], &z = p[1], &b = p[2], &a = p[3];
  mark("gdn.in_proj", {qkv, z, b, a});

  std::vector<mx::array> windows, states;
  for (const LayerCache* cache : caches) {
    windows.push_back(cache->conv ? *cache->conv : mx::zeros({1, d.K - 1, d.conv_dim}, qkv.dtype()));
    states.push_back(cache->state ? *cache->state : mx::zeros({1, d.Hv, d.Dv, d.Dk}, mx::float32));
  }
  const mx::array xpad =
      mx::concatenate({mx::concatenate(windows, 0), mx::reshape(qkv, {n, T, d.conv_dim})}, 1);
  // Each row's new window is a copy of its last K - 1 rows: a view would
  // keep the whole padded input alive in the cache (after a prompt of 2,000
  // tokens, 24 MB a layer for a 36 KB window), and a fresh buffer of the
  // input's size at every step.
  next_convs.clear();
  for (int i = 0; i < n; ++i)
    next_convs.push_back(mx::copy(mx::slice(xpad, {i, T, 0}, {i + 1, d.K - 1 + T, d.conv_dim})));
  const mx::array c = mx::fast::conv_silu(xpad, w.taps);
  mark("gdn.conv1d", {c, next_convs[0]});

  const std::vector<mx::array> parts =
      mx::split(mx::reshape(c, {n * T, d.conv_dim}), mx::Shape{d.key_dim, 2 * d.key_dim}, 1);
  // qk_norm's operations, each head norm read where it lies in c.
  const float s = 1.0f / std::sqrt(static_cast<float>(d.Dk));
  const std::vector<mx::array> qk = {
      mx::fast::rms_norm_scaled(mx::reshape(parts[0], {n * T, d.Hk, d.Dk}), 1e-6f, s * s),
      mx::fast::rms_norm_scaled(mx::reshape(parts[1], {n * T, d.Hk, d.Dk}), 1e-6f, s)};
  mark("gdn.qk_norm", {qk[0], qk[1]});

  const mx::array beta = mx::sigmoid(b);
  const mx::array g = gdn_decay(*w.A_log, a, *w.dt_bias);
  mark("gdn.gating", {beta, g});

  return GdnRows{mx::reshape(qk[0], {n, T, d.Hk, d.Dk}),
                 mx::reshape(qk[1], {n, T, d.Hk, d.Dk}),
                 mx::reshape(parts[2], {n, T, d.Hv, d.Dv}),
                 mx::reshape(g, {n, T, d.Hv}),
                 mx::reshape(beta, {n, T, d.Hv}),
                 mx::concatenate(states, 0),
                 mx::reshape(z, {n * T, d.Hv, d.Dv})};
}

// The gated norm of the recurrence output of the rows' tokens, [tokens,
// value_dim].
mx::array gated_norm_gdn_rows(const mx::array& y, const mx::array& z, const GdnWeights& w, const GdnDims& d,
                              bool marks) {
  const int T = y.shape(0);
  const mx::array o = rmsnorm_gated()({y, z, *w.norm_w})[0];
  if (marks) prof::mark("gdn.rmsnorm_gated", {o});
  return mx::reshape(o, {T, d.value_dim});
}

// The gated norm and the output projection of one row's recurrence output.
mx::array finish_gdn_row(const mx::array& y, const mx::array& z, const GdnWeights& w, const GdnDims& d,
                         const ModelConfig& cfg, bool marks) {
  mx::array out = apply(gated_norm_gdn_rows(y, z, w, d, marks), w.out, cfg);
  if (marks) prof::mark("gdn.out_proj", {out});
  return out;
}

}  // namespace

mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& cfg, const LayerCache& cache, LayerCache& next) {
  // Every weight first, then the input and the cache: nothing is computed
  // for a layer that cannot finish.
  const GdnDims d = gdn_dims(cfg);
  const GdnWeights w = gdn_weights(weights, prefix, d);
  check_gdn_row(x, cache, prefix, d);
  const int T = x.shape(0);

  std::vector<mx::array> new_conv;
  const GdnRows r = prepare_gdn_rows(gdn_in_proj(x, w, cfg), w, d, {&cache}, new_conv, true);
  // The recurrence, in time segments for long prompts.
  const mx::Dtype in_t = x.dtype();
  const GatedDeltaStep step = [&](const mx::array& q_, const mx::array& k_, const mx::array& v_, const mx::array& g_,
                                  const mx::array& b_, const mx::array& st, int n) {
    std::vector<mx::array> out = gated_delta_step(q_, k_, v_, g_, b_, st, n, in_t, d.Dk, d.Dv, d.Hk, d.Hv);
    return std::pair<mx::array, mx::array>(out[0], out[1]);
  };
  auto [y, S1] = gated_delta_segmented(step, r.q, r.k, r.v, r.g, r.beta, r.state, gdn_segment_len());
  const mx::array y2 = mx::reshape(y, {T, d.Hv, d.Dv});
  prof::mark("gdn.kernel", {y2, S1});
  mx::array out = finish_gdn_row(y2, r.z, w, d, cfg, true);

  // Both pieces of the layer's memory move together.
  next.conv = new_conv[0];
  next.state = S1;
  return out;
}

std::vector<mx::array> batched_gdn_kernel(const GdnRows& rows, int T, const ModelConfig& cfg) {
  const GdnDims d = gdn_dims(cfg);
  const int n = rows.state.shape(0);
  const mx::Dtype in_t = rows.v.dtype();
  return gated_delta_kernel_fn()(
      {rows.q, rows.k, rows.v, rows.g, rows.beta, rows.state, mx::array(static_cast<int32_t>(T))},
      {{n, T, d.Hv, d.Dv}, {n, d.Hv, d.Dv, d.Dk}}, {in_t, mx::float32}, {32, d.Dv, d.Hv * n}, {32, 4, 1},
      {{"InT", in_t}, {"StT", mx::float32}, {"Dk", d.Dk}, {"Dv", d.Dv}, {"Hk", d.Hk}, {"Hv", d.Hv}}, 0.0f, false);
}

mx::array linear_attn_batch(const std::vector<mx::array>& xs, std::vector<std::vector<LayerCache>>& caches,
                            int layer, const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg) {
  const std::string block = prefix + ".linear_attn";
  const GdnDims d = gdn_dims(cfg);
  const GdnWeights w = gdn_weights(weights, block, d);
  if (xs.empty()) throw std::runtime_error(block + ": no rows");
  if (caches.size() != xs.size()) throw std::runtime_error(block + ": one cache list per row is needed");
  const int T = xs[0].ndim() == 2 ? xs[0].shape(0) : 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (layer < 0 || static_cast<size_t>(layer) >= caches[i].size())
      throw std::runtime_error(block + ": row " + std::to_string(i) + " has no cache for the layer");
    check_gdn_row(xs[i], caches[i][static_cast<size_t>(layer)], block, d);
    if (xs[i].shape(0) != T)
      throw std::runtime_error(block + ": row " + std::to_string(i) + " holds " + std::to_string(xs[i].shape(0)) +
                               " tokens, row 0 holds " + std::to_string(T));
  }
  std::vector<const LayerCache*> row_caches;
  for (auto& list : caches) row_caches.push_back(&list[static_cast<size_t>(layer)]);
  std::vector<mx::array> convs;
  // The projections read their weights once for every group of rows; the
  // steps around the recurrence run over all rows at once.
  const std::vector<mx::array> proj = by_row_groups(mx::concatenate(xs, 0), T,
                                                    [&](const mx::array& part) { return gdn_in_proj(part, w, cfg); });
  const GdnRows rows = prepare_gdn_rows(proj, w, d, row_caches, convs, false);
  const std::vector<mx::array> YS = batched_gdn_kernel(rows, T, cfg);
  const int B = static_cast<int>(xs.size());
  const mx::array normed =
      gated_norm_gdn_rows(mx::reshape(YS[0], {B * T, d.Hv, d.Dv}), rows.z, w, d, false);
  const mx::array projected = by_row_groups(normed, T, [&](const mx::array& part) {
                                return std::vector<mx::array>{apply(part, w.out, cfg)};
                              })[0];
  mx::array out = mx::reshape(projected, {B, T, cfg.hidden_size});
  // Every row's window and state move together, once all rows are done.
  for (size_t i = 0; i < xs.size(); ++i) {
    LayerCache& c = caches[i][static_cast<size_t>(layer)];
    const int r = static_cast<int>(i);
    c.conv = convs[i];
    c.state = mx::slice(YS[1], {r, 0, 0, 0}, {r + 1, d.Hv, d.Dv, d.Dk});
  }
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
  const mx::array& table = need_weight(weights, E, ".weight");
  const mx::array& table_s = need_weight(weights, E, ".scales");
  const mx::array* table_b = find_weight(weights, E, ".biases");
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
    const mx::array x = mx::fast::rms_norm(h, need_weight(weights, P, ".input_layernorm.weight"), cfg.rms_norm_eps);
    const mx::array& post_w = need_weight(weights, P, ".post_attention_layernorm.weight");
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

  h = mx::fast::rms_norm(h, need_weight(weights, "language_model.model.norm.weight"), cfg.rms_norm_eps);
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

// Rows of several requests decode together through batch_forward.
struct BatchReg {
  BatchReg() { arch_register_batch("Qwen3_5ForConditionalGeneration", batch_forward, new_row_state); }
};
const BatchReg kQwen35Batch;

}  // namespace

}  // namespace vnxp::qwen35
