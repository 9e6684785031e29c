#include "server/arch/llama.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "server/arch/cache_buffer.h"
#include "server/arch/registry.h"
#include "server/arch/row_groups.h"
#include "server/array/fast.hpp"
#include "server/array/internal.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"

namespace vnxp::llama {

std::vector<mx::array> k_caches;
std::vector<mx::array> v_caches;
int32_t cache_len = 0;

namespace {

std::optional<mx::array> opt_of(const mx::array* a) { return a ? std::optional<mx::array>(*a) : std::nullopt; }

std::string prefix(int layer) { return "model.layers." + std::to_string(layer) + "."; }

struct Dims {
  int H, KVH, D, R;
};

Dims dims_of(const ModelConfig& c) {
  Dims d{};
  d.H = c.num_attention_heads;
  d.KVH = c.num_key_value_heads;
  d.D = c.head_dim >= 1 ? c.head_dim : (d.H == 0 ? 0 : c.hidden_size / d.H);
  d.R = static_cast<int>(c.partial_rotary_factor * static_cast<float>(d.D));
  return d;
}

// Embedding rows of the token ids. A quantized table is dequantized only
// for the rows asked for, which gives the same values as dequantizing the
// whole table first.
mx::array embed(const mx::array& tokens, const WeightMap& weights, const ModelConfig& c) {
  const mx::array* scales = find_weight(weights, "model.embed_tokens.scales");
  const mx::array& table = need_weight(weights, "model.embed_tokens.weight");
  if (scales == nullptr) return mx::take(table, tokens, 0);
  auto biases = optional_weight(weights, "model.embed_tokens.biases");
  std::optional<mx::array> rows_b;
  if (biases) rows_b = mx::take(*biases, tokens, 0);
  return mx::dequantize(mx::take(table, tokens, 0), mx::take(*scales, tokens, 0), rows_b, c.group_size, c.bits,
                        c.quant_mode);
}

std::vector<CacheBuffer> k_buffers;
std::vector<CacheBuffer> v_buffers;

// Whether `a` is the first n positions of the buffer's filled part, read
// in place from it.
bool prefix_of_buffer(const mx::array& a, const CacheBuffer& cb, int32_t n) {
  if (cb.cap <= 0 || n < 1 || n > cb.len || a.ndim() != 4 || a.shape(2) != n || a.dtype() != cb.buf.dtype() ||
      a.shape(0) != cb.buf.shape(0) || a.shape(1) != cb.buf.shape(1) || a.shape(3) != cb.buf.shape(3))
    return false;
  const mx::detail::View va = mx::detail::view_of(a);
  const mx::detail::View vb = mx::detail::view_of(cb.buf);
  return va.ptr == vb.ptr && va.strides == vb.strides;
}

}  // namespace

void reset_cache(int n_layers) {
  k_caches.assign(static_cast<size_t>(std::max(n_layers, 0)), mx::array());
  v_caches.assign(static_cast<size_t>(std::max(n_layers, 0)), mx::array());
  k_buffers.assign(static_cast<size_t>(std::max(n_layers, 0)), CacheBuffer{});
  v_buffers.assign(static_cast<size_t>(std::max(n_layers, 0)), CacheBuffer{});
  cache_len = 0;
  *arch_reset_flag() = false;
}

mx::array rms_norm(const mx::array& x, const mx::array& weight, float eps) { return mx::fast::rms_norm(x, weight, eps); }

namespace {

// The tensors of one linear layer, each looked up once (a decode step makes
// a few dozen of these lookups per layer, between products that have just
// pushed the map out of the caches).
struct LinearWeights {
  const mx::array* weight = nullptr;
  const mx::array* scales = nullptr;  // quantized weights only
  const mx::array* biases = nullptr;  // quantization biases
  const mx::array* bias = nullptr;    // the layer's own bias
};

LinearWeights linear_weights(const WeightMap& weights, const std::string& name) {
  LinearWeights lw;
  lw.weight = &need_weight(weights, name, ".weight");
  lw.scales = find_weight(weights, name, ".scales");
  if (lw.scales != nullptr) lw.biases = find_weight(weights, name, ".biases");
  lw.bias = find_weight(weights, name, ".bias");
  return lw;
}

// x · Wᵀ (+ bias), plus `residual` when given: for quantized weights
// without a bias the addition is made as the product writes its results.
mx::array product(const mx::array& x, const LinearWeights& lw, const ModelConfig& config,
                  const mx::array* residual = nullptr) {
  if (residual) {
    if (lw.scales && !lw.bias)
      return mx::quantized_matmul_add(*residual, x, *lw.weight, *lw.scales, opt_of(lw.biases), config.group_size,
                                      config.bits, config.quant_mode);
    return mx::add(*residual, product(x, lw, config));
  }
  mx::array y = lw.scales ? mx::quantized_matmul(x, *lw.weight, *lw.scales, opt_of(lw.biases), true,
                                                 config.group_size, config.bits, config.quant_mode)
                          : mx::matmul(x, mx::transpose(*lw.weight, {1, 0}));
  return lw.bias ? mx::add(y, *lw.bias) : y;
}

}  // namespace

mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name, const ModelConfig& config) {
  return product(x, linear_weights(weights, name), config);
}

namespace {

// The products of several layers that read the same x (q/k/v, gate/up):
// one pass over the worker pool when they are all quantized or all plain.
std::vector<mx::array> linears(const mx::array& x, const WeightMap& weights, const std::vector<std::string>& names,
                               const ModelConfig& config) {
  std::vector<LinearWeights> lws;
  bool all_quantized = true, all_plain = true;
  for (const auto& n : names) {
    lws.push_back(linear_weights(weights, n));
    if (lws.back().scales != nullptr) {
      all_plain = false;
    } else {
      all_quantized = false;
    }
  }
  std::vector<mx::array> out;
  if (all_quantized) {
    std::vector<mx::QuantizedMatrix> mats;
    for (const auto& lw : lws) mats.push_back({*lw.weight, *lw.scales, opt_of(lw.biases)});
    out = mx::quantized_matmul_many(x, mats, config.group_size, config.bits, config.quant_mode);
  } else if (all_plain) {
    std::vector<mx::array> bs;
    for (const auto& lw : lws) bs.push_back(mx::transpose(*lw.weight, {1, 0}));
    out = mx::matmul_many(x, bs);
  } else {
    for (const auto& lw : lws) out.push_back(product(x, lw, config));
    return out;
  }
  for (size_t i = 0; i < lws.size(); ++i)
    if (lws[i].bias) out[i] = mx::add(out[i], *lws[i].bias);
  return out;
}

}  // namespace

std::vector<float> llama3_rope_periods(int dims, float base, const Llama3RopeScaling& s) {
  const double low_wavelen = s.original_max_position_embeddings / s.low_freq_factor;
  const double high_wavelen = s.original_max_position_embeddings / s.high_freq_factor;
  std::vector<float> periods(static_cast<size_t>(dims / 2));
  for (size_t j = 0; j < periods.size(); ++j) {
    const double inv = std::pow(static_cast<double>(base), -2.0 * static_cast<double>(j) / dims);
    const double wavelen = 2.0 * M_PI / inv;
    double scaled = inv;
    if (wavelen > low_wavelen) {
      scaled = inv / s.factor;
    } else if (wavelen >= high_wavelen) {
      const double smooth =
          (s.original_max_position_embeddings / wavelen - s.low_freq_factor) / (s.high_freq_factor - s.low_freq_factor);
      scaled = (1.0 - smooth) * inv / s.factor + smooth * inv;
    }
    periods[j] = static_cast<float>(1.0 / scaled);
  }
  return periods;
}

mx::array output_projection(const mx::array& x, const WeightMap& weights, const std::string& name,
                            const ModelConfig& config) {
  return linear(x, weights, name, config);
}

namespace {

// Where one sequence's keys and values of one layer live: the serial
// cache's globals, or a batched row's own.
struct LayerCache {
  mx::array& keys;
  mx::array& values;
  CacheBuffer& kbuf;
  CacheBuffer& vbuf;
  int32_t offset;  // tokens already cached: the rotary offset of x
};

// Self-attention of x (L, hidden) against one sequence's cache, which it
// extends by x's keys and values: (L, H·D) before o_proj.
mx::array attend(const mx::array& q_in, const mx::array& k_in, const mx::array& v_in, int L, LayerCache cache,
                 const ModelConfig& config);

}  // namespace

mx::array attention(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config,
                    const mx::array* residual) {
  const std::string A = prefix(layer) + "self_attn.";
  const int L = x.shape(0);
  const std::vector<mx::array> qkv = linears(x, weights, {A + "q_proj", A + "k_proj", A + "v_proj"}, config);
  auto& kc = k_caches.at(static_cast<size_t>(layer));
  auto& vc = v_caches.at(static_cast<size_t>(layer));
  if (k_buffers.size() != k_caches.size()) {
    k_buffers.assign(k_caches.size(), CacheBuffer{});
    v_buffers.assign(v_caches.size(), CacheBuffer{});
  }
  const mx::array o = attend(qkv[0], qkv[1], qkv[2], L,
                             LayerCache{kc, vc, k_buffers[static_cast<size_t>(layer)],
                                        v_buffers[static_cast<size_t>(layer)], cache_len},
                             config);
  return product(o, linear_weights(weights, A + "o_proj"), config, residual);
}

namespace {

// Queries and keys [1, heads, L, D] rotated for positions offset ..
// offset + L - 1.
void rotate(mx::array& q, mx::array& k, int32_t offset, const ModelConfig& config) {
  const Dims d = dims_of(config);
  if (d.R > 0 && config.llama3_rope) {
    const std::vector<float> periods = llama3_rope_periods(d.R, config.rope_theta, *config.llama3_rope);
    const mx::array f(periods, {static_cast<int32_t>(periods.size())});
    q = mx::fast::rope(q, d.R, config.rope_traditional, std::nullopt, 1.0f, offset, f);
    k = mx::fast::rope(k, d.R, config.rope_traditional, std::nullopt, 1.0f, offset, f);
  } else if (d.R > 0) {
    q = mx::fast::rope(q, d.R, config.rope_traditional, config.rope_theta, 1.0f, offset);
    k = mx::fast::rope(k, d.R, config.rope_traditional, config.rope_theta, 1.0f, offset);
  }
}

// One sequence's keys and values [1, KVH, T, D] cut to their last `window`
// positions, which a sliding-window layer's one new query sees (views, no
// copy); left as they are when they hold no more.
void last_window(mx::array& keys, mx::array& values, int window) {
  const int T = keys.shape(2);
  if (T <= window) return;
  keys = mx::slice(keys, {0, 0, T - window, 0}, {1, keys.shape(1), T, keys.shape(3)});
  values = mx::slice(values, {0, 0, T - window, 0}, {1, values.shape(1), T, values.shape(3)});
}

mx::array attend(const mx::array& q_in, const mx::array& k_in, const mx::array& v_in, int L, LayerCache cache,
                 const ModelConfig& config) {
  const Dims d = dims_of(config);
  // [L, heads * D] -> [1, heads, L, D]; one position needs no transpose.
  auto heads_first = [&](const mx::array& a, int heads) {
    if (L == 1) return mx::reshape(a, {1, heads, 1, d.D});
    return mx::reshape(mx::transpose(mx::reshape(a, {L, heads, d.D}), {1, 0, 2}), {1, heads, L, d.D});
  };
  mx::array q = heads_first(q_in, d.H), k = heads_first(k_in, d.KVH), v = heads_first(v_in, d.KVH);
  rotate(q, k, cache.offset, config);
  cache.keys = append_cache(cache.kbuf, cache.keys, k);
  cache.values = append_cache(cache.vbuf, cache.values, v);

  // Grouped-query attention reads key/value head h / G for query head h
  // directly, which equals repeating each key/value head G times.
  mx::array keys = cache.keys, values = cache.values;
  const int T = keys.shape(2);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d.D));
  mx::array o;
  const int window = config.sliding_window;
  if (window > 0 && T > window && L == 1) {
    last_window(keys, values, window);
    o = mx::fast::scaled_dot_product_attention(q, keys, values, scale, "");
  } else if (window > 0 && T > window) {
    // The window is built into the attention: no L x T mask is held.
    o = mx::fast::scaled_dot_product_attention(q, keys, values, scale, "causal", std::nullopt, std::nullopt, window);
  } else {
    o = mx::fast::scaled_dot_product_attention(q, keys, values, scale, L >= 2 ? "causal" : "");
  }
  return L == 1 ? mx::reshape(o, {1, d.H * d.D})
                : mx::reshape(mx::transpose(mx::reshape(o, {d.H, L, d.D}), {1, 0, 2}), {L, d.H * d.D});
}

}  // namespace

mx::array mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config,
              const mx::array* residual) {
  const std::string M = prefix(layer) + "mlp.";
  const std::vector<mx::array> gu = linears(x, weights, {M + "gate_proj", M + "up_proj"}, config);
  mx::array g = gu[0];
  const mx::array& u = gu[1];
  if (g.dtype() == mx::bfloat16 && u.dtype() == mx::bfloat16 && g.shape() == u.shape()) {
    // g is a fresh product result held only here: the gate is applied in
    // its buffer, with the same roundings as the three separate operations.
    mx::detail::silu_mul_bf16(g.data<uint16_t>(), u.data<uint16_t>(), static_cast<int64_t>(g.size()));
    return product(g, linear_weights(weights, M + "down_proj"), config, residual);
  }
  return product(mx::multiply(mx::multiply(g, mx::sigmoid(g)), u), linear_weights(weights, M + "down_proj"), config,
                 residual);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  if (*arch_reset_flag()) reset_cache(config.num_hidden_layers);
  const mx::array ids = tokens.ndim() == 1 ? tokens : mx::reshape(tokens, {-1});
  const int L = ids.shape(0);
  mx::array h = embed(ids, weights, config);
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    const std::string P = prefix(i);
    mx::array n = rms_norm(h, need_weight(weights, P, "input_layernorm.weight"), config.rms_norm_eps);
    h = attention(n, weights, i, config, &h);
    n = rms_norm(h, need_weight(weights, P, "post_attention_layernorm.weight"), config.rms_norm_eps);
    h = mlp(n, weights, i, config, &h);
    mx::async_eval(h);
  }
  cache_len += L;
  // Speculative verification raises the all-logits flag and reads every
  // position's logits (on bfloat16 and quantized weights, whose products of
  // a few rows run row by row, each row is what a one-token step computes).
  const bool all_rows = *arch_all_logits_flag() && L > 1;
  if (!all_rows) h = mx::take(h, mx::array({L - 1}, {1}, mx::int32), 0);
  h = rms_norm(h, need_weight(weights, "model.norm.weight"), config.rms_norm_eps);
  // The final hidden state at the last position is what embeddings are made of.
  arch_set_last_hidden(all_rows ? mx::take(h, mx::array({L - 1}, {1}, mx::int32), 0) : h);
  const std::string head = find_weight(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  return output_projection(h, weights, head, config);
}

namespace {

// One batched row's own keys and values, per layer.
struct RowCache final : ArchRowState {
  std::vector<mx::array> keys, values;
  std::vector<CacheBuffer> kbuf, vbuf;
  int32_t len = 0;

  void ensure(int n_layers) {
    const auto n = static_cast<size_t>(std::max(n_layers, 0));
    if (keys.size() == n) return;
    keys.assign(n, mx::array());
    values.assign(n, mx::array());
    kbuf.assign(n, CacheBuffer{});
    vbuf.assign(n, CacheBuffer{});
    len = 0;
  }
};

RowCache& row_cache(ArchRowState* s) {
  auto* r = dynamic_cast<RowCache*>(s);
  if (r == nullptr) throw std::runtime_error("llama batched forward: a row's state is not this family's");
  return *r;
}

}  // namespace

namespace {

// One decoded token per row (q, k and v: one row each): each row's query
// and key rotated at its own position and its key and value appended to
// its own cache, then every row's attention in one call, each row as its
// own call would give it. (rows, H·D) before o_proj.
mx::array attend_decode_rows(const std::vector<mx::array>& qkv, const std::vector<RowCache*>& rows, size_t layer,
                             const ModelConfig& config) {
  const Dims d = dims_of(config);
  const auto B = static_cast<int32_t>(rows.size());
  std::vector<mx::array> qs, ks, vs;
  for (int32_t r = 0; r < B; ++r) {
    RowCache& rc = *rows[static_cast<size_t>(r)];
    auto one = [&](const mx::array& a, int heads) {
      return mx::reshape(mx::slice(a, {r, 0}, {r + 1, a.shape(1)}), {1, heads, 1, d.D});
    };
    mx::array q = one(qkv[0], d.H), k = one(qkv[1], d.KVH), v = one(qkv[2], d.KVH);
    rotate(q, k, rc.len, config);
    mx::array& keys = rc.keys[layer];
    mx::array& values = rc.values[layer];
    keys = append_cache(rc.kbuf[layer], keys, k);
    values = append_cache(rc.vbuf[layer], values, v);
    mx::array kw = keys, vw = values;
    if (config.sliding_window > 0) last_window(kw, vw, config.sliding_window);
    ks.push_back(kw);
    vs.push_back(vw);
    qs.push_back(q);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(d.D));
  return mx::reshape(mx::fast::decode_attention_rows(mx::concatenate(qs, 0), ks, vs, scale), {B, d.H * d.D});
}

}  // namespace

mx::array forward_rows(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& states,
                       const WeightMap& weights, const ModelConfig& config) {
  if (tokens.empty() || tokens.size() != states.size())
    throw std::runtime_error("llama batched forward: " + std::to_string(tokens.size()) + " token arrays for " +
                             std::to_string(states.size()) + " row states");
  const int n_layers = config.num_hidden_layers;
  const size_t B = tokens.size();
  // Every check comes before the first cache is touched.
  std::vector<RowCache*> rows;
  std::vector<mx::array> ids;
  std::vector<int32_t> starts, lens;
  int32_t total = 0;
  for (size_t r = 0; r < B; ++r) {
    RowCache& rc = row_cache(states[r]);
    for (size_t q = 0; q < r; ++q)
      if (rows[q] == &rc) throw std::runtime_error("llama batched forward: one row state given twice");
    rows.push_back(&rc);
    ids.push_back(tokens[r].ndim() == 1 ? tokens[r] : mx::reshape(tokens[r], {-1}));
    const int32_t L = ids.back().shape(0);
    if (L < 1) throw std::runtime_error("llama batched forward: row " + std::to_string(r) + " has no tokens");
    starts.push_back(total);
    lens.push_back(L);
    total += L;
  }
  const std::string head = find_weight(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  (void)need_weight(weights, "model.norm.weight");
  for (RowCache* rc : rows) rc->ensure(n_layers);

  // A forward that fails half-way leaves every row as it was: appends only
  // write past the views handed out, so the old views and buffer lengths
  // are all it takes to undo them.
  struct Saved {
    std::vector<mx::array> keys, values;
    std::vector<CacheBuffer> kbuf, vbuf;
    int32_t len;
  };
  std::vector<Saved> saved;
  saved.reserve(B);
  for (RowCache* rc : rows) saved.push_back({rc->keys, rc->values, rc->kbuf, rc->vbuf, rc->len});
  try {
    mx::array h = embed(B == 1 ? ids[0] : mx::concatenate(ids, 0), weights, config);
    for (int i = 0; i < n_layers; ++i) {
      const std::string P = prefix(i);
      const std::string A = P + "self_attn.";
      mx::array n = rms_norm(h, need_weight(weights, P, "input_layernorm.weight"), config.rms_norm_eps);
      // The products run once over every row's tokens; attention runs per
      // row against that row's own cache.
      if (B > 1 && total == static_cast<int32_t>(B)) {
        // A decode step: the products in groups of rows small enough for
        // the decode kernels, so that each row gets the bits of its own call.
        std::vector<mx::array> hs;
        const auto per = static_cast<size_t>(tokens_per_group(1));
        for (size_t g0 = 0; g0 < B; g0 += per) {
          const size_t g1 = std::min(B, g0 + per);
          auto rows_of = [&](const mx::array& a) {
            return g0 == 0 && g1 == B ? a
                                      : mx::slice(a, {static_cast<int32_t>(g0), 0},
                                                  {static_cast<int32_t>(g1), a.shape(1)});
          };
          const std::vector<RowCache*> group(rows.begin() + static_cast<std::ptrdiff_t>(g0),
                                             rows.begin() + static_cast<std::ptrdiff_t>(g1));
          const std::vector<mx::array> qkv =
              linears(rows_of(n), weights, {A + "q_proj", A + "k_proj", A + "v_proj"}, config);
          mx::array hg = rows_of(h);
          hg = product(attend_decode_rows(qkv, group, static_cast<size_t>(i), config),
                       linear_weights(weights, A + "o_proj"), config, &hg);
          const mx::array ng =
              rms_norm(hg, need_weight(weights, P, "post_attention_layernorm.weight"), config.rms_norm_eps);
          hs.push_back(mlp(ng, weights, i, config, &hg));
        }
        h = mx::concatenate(hs, 0);
        mx::async_eval(h);
        continue;
      }
      const std::vector<mx::array> qkv = linears(n, weights, {A + "q_proj", A + "k_proj", A + "v_proj"}, config);
      std::vector<mx::array> outs;
      outs.reserve(B);
      for (size_t r = 0; r < B; ++r) {
        RowCache& rc = *rows[r];
        const int32_t s = starts[r], L = lens[r];
        auto part = [&](const mx::array& a) {
          return B == 1 ? a : mx::slice(a, {s, 0}, {s + L, a.shape(1)});
        };
        const auto li = static_cast<size_t>(i);
        outs.push_back(attend(part(qkv[0]), part(qkv[1]), part(qkv[2]), L,
                              LayerCache{rc.keys[li], rc.values[li], rc.kbuf[li], rc.vbuf[li], rc.len}, config));
      }
      const mx::array o = B == 1 ? outs[0] : mx::concatenate(outs, 0);
      h = product(o, linear_weights(weights, A + "o_proj"), config, &h);
      n = rms_norm(h, need_weight(weights, P, "post_attention_layernorm.weight"), config.rms_norm_eps);
      h = mlp(n, weights, i, config, &h);
      mx::async_eval(h);
    }
    std::vector<int32_t> last;
    for (size_t r = 0; r < B; ++r) last.push_back(starts[r] + lens[r] - 1);
    h = mx::take(h, mx::array(last, {static_cast<int32_t>(B)}, mx::int32), 0);
    h = rms_norm(h, need_weight(weights, "model.norm.weight"), config.rms_norm_eps);
    // The last positions' logits, in groups the decode kernels take.
    mx::array logits = by_row_groups(h, 1, [&](const mx::array& part) {
      return std::vector<mx::array>{output_projection(part, weights, head, config)};
    })[0];
    mx::eval(logits);
    for (size_t r = 0; r < B; ++r) rows[r]->len += lens[r];
    return logits;
  } catch (...) {
    for (size_t r = 0; r < B; ++r) {
      rows[r]->keys = std::move(saved[r].keys);
      rows[r]->values = std::move(saved[r].values);
      rows[r]->kbuf = std::move(saved[r].kbuf);
      rows[r]->vbuf = std::move(saved[r].vbuf);
      rows[r]->len = saved[r].len;
    }
    throw;
  }
}

std::shared_ptr<ArchRowState> new_row_state() { return std::make_shared<RowCache>(); }

namespace {

// The row cache seen as the engine pages caches: the batched prefill
// restores a shared prompt head into it and pages it for later rows.
ArchKvAccess row_kv_access(ArchRowState& state) {
  RowCache* rc = &row_cache(&state);
  ArchKvAccess a;
  a.length = [rc] { return rc->len; };
  a.layers = [rc] {
    KvLayers out;
    for (size_t i = 0; i < rc->keys.size() && i < rc->values.size(); ++i) out.emplace_back(rc->keys[i], rc->values[i]);
    return out;
  };
  a.assign = [rc](const KvLayers& layers, int32_t n) {
    // Arrays handed in (pages) are never written: appends after them start
    // buffers of their own.
    rc->keys.clear();
    rc->values.clear();
    for (const auto& [k, v] : layers) {
      rc->keys.push_back(k);
      rc->values.push_back(v);
    }
    rc->kbuf.assign(rc->keys.size(), CacheBuffer{});
    rc->vbuf.assign(rc->values.size(), CacheBuffer{});
    rc->len = n;
  };
  return a;
}

struct BatchRegistrar {
  BatchRegistrar() {
    for (const char* name : {"LlamaForCausalLM", "MistralForCausalLM"}) {
      arch_register_batch(name, forward_rows, new_row_state);
      arch_register_row_kv_access(name, row_kv_access);
    }
  }
};
const BatchRegistrar kBatch;

}  // namespace

namespace {

// Every position's logits under the all-logits flag, and a cache that its
// key/value access cuts back: speculative verification runs on this family.
const ArchRegistrar kLlama("LlamaForCausalLM", forward, ArchTraits{.honours_all_logits = true});
const ArchRegistrar kMistral("MistralForCausalLM", forward, ArchTraits{.honours_all_logits = true});

ArchKvAccess kv_access() {
  ArchKvAccess a;
  a.length = [] { return cache_len; };
  a.layers = [] {
    KvLayers out;
    for (size_t i = 0; i < k_caches.size() && i < v_caches.size(); ++i) out.emplace_back(k_caches[i], v_caches[i]);
    return out;
  };
  a.assign = [](const KvLayers& layers, int32_t n) {
    // The cache cut back to a prefix of itself (a new prompt that shares
    // only its first n tokens) keeps its buffers: the next positions are
    // written over the dropped ones instead of copying the whole prefix
    // into new buffers. No one else reads those positions: pages hold
    // copies, and this family takes no snapshots of its cache.
    bool prefix = !layers.empty() && layers.size() == k_buffers.size() && layers.size() == v_buffers.size();
    for (size_t i = 0; prefix && i < layers.size(); ++i)
      prefix = prefix_of_buffer(layers[i].first, k_buffers[i], n) && prefix_of_buffer(layers[i].second, v_buffers[i], n);
    k_caches.clear();
    v_caches.clear();
    for (const auto& [k, v] : layers) {
      k_caches.push_back(k);
      v_caches.push_back(v);
    }
    if (prefix) {
      for (size_t i = 0; i < layers.size(); ++i) {
        k_buffers[i].len = n;
        k_buffers[i].view = k_caches[i];
        v_buffers[i].len = n;
        v_buffers[i].view = v_caches[i];
      }
    } else {
      // Other arrays handed in (pages, views of an earlier cache) are never
      // written: appends after them start buffers of their own.
      k_buffers.assign(k_caches.size(), CacheBuffer{});
      v_buffers.assign(v_caches.size(), CacheBuffer{});
    }
    cache_len = n;
    *arch_reset_flag() = false;
  };
  return a;
}

struct KvAccessRegistrar {
  KvAccessRegistrar() {
    arch_register_kv_access("LlamaForCausalLM", kv_access());
    arch_register_kv_access("MistralForCausalLM", kv_access());
  }
};
const KvAccessRegistrar kKvAccess;

}  // namespace

}  // namespace vnxp::llama
