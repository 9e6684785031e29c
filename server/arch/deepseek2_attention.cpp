// Multi-head latent attention of the DeepSeek-V2 family over its serial
// compressed cache, with YaRN rotary scaling.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "server/arch/deepseek2.h"
#include "server/arch/registry.h"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::deepseek2 {

std::vector<mx::array> latent_cache;
std::vector<mx::array> rope_cache;
int32_t cache_len = 0;

namespace {

// A layer's rows live in one buffer [capacity, c + r], each row the
// token's latent followed by its rope key, with room to grow: a decode step
// writes its one new row instead of copying the whole cache, and the
// absorbed form reads latents and rope keys together as one key row. The
// cache entries are views of the filled rows; views handed out earlier
// never see a change, because appends only write past their end.
struct RowBuffer {
  mx::array buf;
  int32_t len = 0;
  int32_t cap = 0;
  // The entries last handed out for this buffer: the absorbed form reads
  // the buffer only while the layer's entries are still these.
  mx::array latent_view, rope_view;
};

std::vector<RowBuffer> layer_rows;

// Appends the rows [latent | rope] and updates the layer's entries.
void append_rows(size_t layer, const mx::array& latent, const mx::array& rope) {
  RowBuffer& rb = layer_rows[layer];
  const int32_t T = latent.shape(0), c = latent.shape(1), r = rope.shape(1), C = c + r;
  const mx::array add = mx::concatenate({latent, mx::astype(rope, latent.dtype())}, 1);
  if (rb.cap == 0 || rb.len + T > rb.cap || rb.buf.dtype() != add.dtype() || rb.buf.shape(1) != C) {
    // Room for a quarter more, so decoding after a prefill appends in place.
    const int32_t need = rb.len + T;
    const int32_t cap = (need + need / 4 + 64 + 63) / 64 * 64;
    RowBuffer fresh;
    fresh.buf = mx::zeros({cap, C}, add.dtype());
    fresh.cap = cap;
    if (rb.len > 0) {
      if (rb.buf.shape(1) != C) throw std::runtime_error("deepseek2: cached rows change width");
      const mx::array old = mx::astype(mx::slice(rb.buf, {0, 0}, {rb.len, C}), add.dtype());
      std::memcpy(fresh.buf.data<char>(), old.data<char>(), old.nbytes());
    }
    fresh.len = rb.len;
    rb = std::move(fresh);
  }
  const size_t row_bytes = static_cast<size_t>(C) * add.itemsize();
  std::memcpy(rb.buf.data<char>() + static_cast<size_t>(rb.len) * row_bytes, add.data<char>(),
              static_cast<size_t>(T) * row_bytes);
  rb.len += T;
  rb.latent_view = mx::slice(rb.buf, {0, 0}, {rb.len, c});
  rb.rope_view = mx::slice(rb.buf, {0, c}, {rb.len, C});
  latent_cache.at(layer) = rb.latent_view;
  rope_cache.at(layer) = rb.rope_view;
}

// The layer's cached [latent | rope] rows as one [S, c + r] array: the
// buffer itself while the entries are the ones it handed out, else joined.
mx::array joined_rows(size_t layer) {
  const mx::array& L = latent_cache.at(layer);
  const mx::array& R = rope_cache.at(layer);
  if (layer < layer_rows.size()) {
    const RowBuffer& rb = layer_rows[layer];
    if (rb.cap > 0 && L.desc() == rb.latent_view.desc() && R.desc() == rb.rope_view.desc())
      return mx::slice(rb.buf, {0, 0}, {rb.len, rb.buf.shape(1)});
  }
  return mx::concatenate({L, mx::astype(R, L.dtype())}, 1);
}

// The YaRN periods and magnitude of the loaded model, remembered with the
// parameters they were made from: a model with other rope parameters gets
// its own, and a model load forgets them.
struct YarnTable {
  int dims = 0;
  float theta = 0, factor = 0, original = 0, beta_fast = 0, beta_slow = 0, mscale = 0, mscale_all_dim = 0;
  std::optional<mx::array> freqs;
  float magnitude = 1.0f;
};

YarnTable& yarn_memo() {
  static YarnTable t;
  return t;
}

const YarnTable& yarn_table(int dims, const ModelConfig& cfg) {
  const MlaConfig& m = *cfg.mla;
  YarnTable& t = yarn_memo();
  const bool same = t.freqs && t.dims == dims && t.theta == cfg.rope_theta && t.factor == m.factor &&
                    t.original == m.original_max_position_embeddings && t.beta_fast == m.beta_fast &&
                    t.beta_slow == m.beta_slow && t.mscale == m.mscale && t.mscale_all_dim == m.mscale_all_dim;
  if (!same) {
    YarnTable fresh{dims,        cfg.rope_theta, m.factor, m.original_max_position_embeddings,
                    m.beta_fast, m.beta_slow,    m.mscale, m.mscale_all_dim,
                    std::nullopt, 1.0f};
    const std::vector<float> f = yarn_freqs(dims, cfg.rope_theta, m.factor, m.original_max_position_embeddings,
                                            m.beta_fast, m.beta_slow);
    fresh.freqs = mx::array(f, {static_cast<int32_t>(f.size())});
    fresh.magnitude = yarn_mscale(m.factor, m.mscale) / yarn_mscale(m.factor, m.mscale_all_dim);
    t = std::move(fresh);
  }
  return t;
}

std::string attn_prefix(int layer) { return "model.layers." + std::to_string(layer) + ".self_attn."; }

struct Dims {
  int H, n, r, v, c;
};

Dims dims_of(const ModelConfig& cfg) {
  const MlaConfig& m = *cfg.mla;
  return {cfg.num_attention_heads, m.qk_nope_head_dim, m.qk_rope_head_dim, m.v_head_dim, m.kv_lora_rank};
}

// [H, T, v] → [T, H·v].
mx::array merge_heads(const mx::array& o, int T, const Dims& d) {
  return mx::reshape(mx::transpose(o, {1, 0, 2}), {T, d.H * d.v});
}

}  // namespace

void reset_cache(int n_layers) {
  const auto n = static_cast<size_t>(n_layers < 0 ? 0 : n_layers);
  latent_cache.assign(n, mx::array());
  rope_cache.assign(n, mx::array());
  layer_rows.assign(n, RowBuffer{});
  cache_len = 0;
  *arch_reset_flag() = false;
}

void on_model_load(const ModelConfig& cfg) {
  yarn_memo() = YarnTable{};
  reset_cache(cfg.num_hidden_layers);
}

float yarn_mscale(float scale, float mscale) {
  if (scale <= 1.0f) return 1.0f;
  return 0.1f * mscale * std::log(scale) + 1.0f;
}

std::vector<float> yarn_freqs(int dim, float base, float factor, float original_max_pos, float beta_fast,
                              float beta_slow) {
  const int half = dim / 2;
  constexpr float kPi = 3.1415927f;
  const float log_base = std::log(base);
  float low = std::floor(static_cast<float>(dim) * std::log(original_max_pos / (beta_fast * 2.0f * kPi)) /
                         (2.0f * log_base));
  float high = std::ceil(static_cast<float>(dim) * std::log(original_max_pos / (beta_slow * 2.0f * kPi)) /
                         (2.0f * log_base));
  low = std::max(low, 0.0f);
  high = std::min(high, static_cast<float>(dim - 1));
  const float upper = low == high ? high + 0.001f : high;
  std::vector<float> out(static_cast<size_t>(half < 0 ? 0 : half));
  for (int j = 0; j < half; ++j) {
    const float period = std::pow(base, static_cast<float>(2 * j) / static_cast<float>(dim));
    const float ramp = std::clamp((static_cast<float>(j) - low) / (upper - low), 0.0f, 1.0f);
    const float mask = 1.0f - ramp;
    out[static_cast<size_t>(j)] = (factor * period * period) / (factor * period * mask + period * (1.0f - mask));
  }
  return out;
}

float attn_scale(const ModelConfig& cfg) {
  const MlaConfig& m = *cfg.mla;
  float scale = 1.0f / std::sqrt(static_cast<float>(m.qk_nope_head_dim + m.qk_rope_head_dim));
  if (m.mscale_all_dim != 0.0f && m.factor > 1.0f) {
    const float k = 0.1f * m.mscale_all_dim * std::log(m.factor) + 1.0f;
    scale *= k * k;
  }
  return scale;
}

mx::array apply_rope(const mx::array& x, int offset, const ModelConfig& cfg) {
  const int dims = x.shape(-1);
  const bool flat = x.ndim() == 2;
  mx::array y = flat ? mx::reshape(x, {1, x.shape(0), dims}) : x;
  if (cfg.mla && cfg.mla->factor > 1.0f) {
    const YarnTable& t = yarn_table(dims, cfg);
    if (t.magnitude != 1.0f) y = mx::multiply(y, mx::astype(mx::array(t.magnitude), y.dtype()));
    y = mx::fast::rope(y, dims, true, std::nullopt, 1.0f, offset, *t.freqs);
  } else {
    y = mx::fast::rope(y, dims, true, cfg.rope_theta, 1.0f, offset);
  }
  return flat ? mx::reshape(y, {x.shape(0), dims}) : y;
}

bool absorb_for(int T) {
  const char* v = std::getenv("VNXM_MLA_ABSORB");
  if (v == nullptr) return T <= 4;
  return v[0] == '1';
}

void write_latent(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg) {
  const std::string A = attn_prefix(layer);
  const Dims d = dims_of(cfg);
  const int T = x.shape(0);
  const mx::array kv = linear(x, weights, A + "kv_a_proj_with_mqa", cfg);
  const mx::array latent =
      mx::fast::rms_norm(mx::slice(kv, {0, 0}, {T, d.c}), W(weights, A + "kv_a_layernorm.weight"), cfg.rms_norm_eps);
  const mx::array k_pe = apply_rope(mx::slice(kv, {0, d.c}, {T, d.c + d.r}), cache_len, cfg);
  if (layer_rows.size() != latent_cache.size()) layer_rows.assign(latent_cache.size(), RowBuffer{});
  append_rows(static_cast<size_t>(layer), latent, k_pe);
}

mx::array kv_b_matrix(const WeightMap& weights, const std::string& prefix, const ModelConfig& cfg) {
  const std::string name = prefix + "kv_b_proj";
  const mx::array& w = W(weights, name + ".weight");
  const mx::array* s = find_weight(weights, name, ".scales");
  if (s == nullptr) return w;
  return mx::dequantize(w, *s, optional_weight(weights, name, ".biases"), cfg.group_size, cfg.bits, cfg.quant_mode);
}

mx::array causal_mask(const mx::array& scores, int T, int S) {
  if (T <= 1) return scores;
  const mx::array rows = mx::reshape(mx::arange(0, T), {T, 1});
  const mx::array cols = mx::reshape(mx::arange(0, S), {1, S});
  const mx::array allowed = mx::less_equal(cols, mx::add(rows, mx::array(S - T)));
  return mx::where(allowed, scores, mx::full({T, S}, -1e9f, scores.dtype()));
}

mx::array attend_absorbed(const mx::array& q, int layer, const WeightMap& weights, const ModelConfig& cfg) {
  const Dims d = dims_of(cfg);
  const int T = q.shape(0);
  const mx::array kv = joined_rows(static_cast<size_t>(layer));
  const int S = kv.shape(0);
  const mx::array wkv = mx::reshape(kv_b_matrix(weights, attn_prefix(layer), cfg), {d.H, d.n + d.v, d.c});
  const mx::array w_uk = mx::slice(wkv, {0, 0, 0}, {d.H, d.n, d.c});
  const mx::array w_uv = mx::slice(wkv, {0, d.n, 0}, {d.H, d.n + d.v, d.c});
  const mx::array q_nope = mx::transpose(mx::slice(q, {0, 0, 0}, {T, d.H, d.n}), {1, 0, 2});
  const mx::array q_pe = mx::transpose(mx::slice(q, {0, 0, d.n}, {T, d.H, d.n + d.r}), {1, 0, 2});
  // With the query folded into latent space, every head attends to the
  // same keys [latent | rope] and values (the latents): one key/value head
  // shared by all query heads. The values are the whole key rows, whose
  // rope part of the result is dropped, so the cache is read in place.
  const mx::array q_lat = mx::matmul(q_nope, w_uk);  // [H, T, c]
  const mx::array queries = mx::reshape(mx::concatenate({q_lat, mx::astype(q_pe, q_lat.dtype())}, 2),
                                        {1, d.H, T, d.c + d.r});
  const mx::array keys = mx::reshape(kv, {1, 1, S, d.c + d.r});
  const mx::array o = mx::fast::scaled_dot_product_attention(mx::astype(queries, keys.dtype()), keys, keys,
                                                             attn_scale(cfg), T > 1 ? "causal" : "");
  const mx::array ctx = mx::reshape(mx::slice(o, {0, 0, 0, 0}, {1, d.H, T, d.c}), {d.H, T, d.c});
  return merge_heads(mx::matmul(ctx, mx::transpose(w_uv, {0, 2, 1})), T, d);
}

mx::array attend_unabsorbed(const mx::array& q, int layer, const WeightMap& weights, const ModelConfig& cfg) {
  const Dims d = dims_of(cfg);
  const int T = q.shape(0);
  const mx::array& L = latent_cache.at(static_cast<size_t>(layer));
  const mx::array& R = rope_cache.at(static_cast<size_t>(layer));
  const int S = L.shape(0);
  const mx::array kv = mx::reshape(linear(L, weights, attn_prefix(layer) + "kv_b_proj", cfg), {S, d.H, d.n + d.v});
  const mx::array k_nope = mx::slice(kv, {0, 0, 0}, {S, d.H, d.n});
  const mx::array val = mx::slice(kv, {0, 0, d.n}, {S, d.H, d.n + d.v});
  // Each head's keys are its expanded no-rope part followed by the shared
  // rope key; the fused attention kernel keeps no T x S score matrix, so a
  // long prompt costs no quadratic memory.
  const mx::array r_all = mx::broadcast_to(mx::reshape(mx::astype(R, k_nope.dtype()), {S, 1, d.r}), {S, d.H, d.r});
  const mx::array keys = mx::expand_dims(mx::transpose(mx::concatenate({k_nope, r_all}, 2), {1, 0, 2}), 0);
  const mx::array values = mx::expand_dims(mx::transpose(val, {1, 0, 2}), 0);
  const mx::array queries = mx::expand_dims(mx::transpose(mx::astype(q, keys.dtype()), {1, 0, 2}), 0);
  const mx::array o = mx::fast::scaled_dot_product_attention(queries, keys, values, attn_scale(cfg),
                                                             T > 1 ? "causal" : "");
  return merge_heads(mx::reshape(o, {d.H, T, d.v}), T, d);
}

mx::array attention(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& cfg) {
  const std::string A = attn_prefix(layer);
  const Dims d = dims_of(cfg);
  const int T = x.shape(0);
  mx::array q = cfg.mla->q_lora_rank >= 1
                    ? linear(mx::fast::rms_norm(linear(x, weights, A + "q_a_proj", cfg),
                                                W(weights, A + "q_a_layernorm.weight"), cfg.rms_norm_eps),
                             weights, A + "q_b_proj", cfg)
                    : linear(x, weights, A + "q_proj", cfg);
  q = mx::reshape(q, {T, d.H, d.n + d.r});
  const mx::array q_nope = mx::slice(q, {0, 0, 0}, {T, d.H, d.n});
  mx::array q_pe = mx::transpose(mx::slice(q, {0, 0, d.n}, {T, d.H, d.n + d.r}), {1, 0, 2});
  q_pe = mx::transpose(apply_rope(q_pe, cache_len, cfg), {1, 0, 2});
  q = mx::concatenate({q_nope, q_pe}, 2);
  write_latent(x, weights, layer, cfg);
  const mx::array out =
      absorb_for(T) ? attend_absorbed(q, layer, weights, cfg) : attend_unabsorbed(q, layer, weights, cfg);
  return linear(out, weights, A + "o_proj", cfg);
}

}  // namespace vnxp::deepseek2
