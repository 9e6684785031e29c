// Fused operations of transformer layers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp::mx::fast {

// x / sqrt(mean(x^2) + eps) over the last axis, computed in float32 and
// cast to the output dtype, then multiplied by `weight` (shape [last]).
array rms_norm(const array& x, const std::optional<array>& weight, float eps);
// multiply(array(scale), rms_norm(x, std::nullopt, eps)), bit for bit: for
// bfloat16 x each row's norm rounded to bfloat16 and multiplied by scale in
// float32, in one pass over rows that may lie apart in a wider array (a
// slice of a projection's output is read where it lies, not copied first),
// as long as each row's last-axis elements are contiguous.
array rms_norm_scaled(const array& x, float eps, float scale);

// (x - mean) / sqrt(var + eps) over the last axis in float32, cast, then
// scaled by `weight` and shifted by `bias` when given.
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps);

// Rotary position embedding. Position of row t along axis -2 is
// (offset + t) * scale; the first `dims` features rotate, in pairs
// (2j, 2j+1) when `traditional`, else (j, j + dims/2). The angle is
// position * base^(-2j/dims), or position / freqs[j] when `freqs` is given
// (then `base` must be empty).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt);
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt);

// softmax(q k^T * scale + mask) v for q [B, Hq, Tq, D], k [B, Hkv, Tk, D],
// v [B, Hkv, Tk, Dv]; Hq must be a multiple of Hkv (query head h reads
// key/value head h / (Hq / Hkv)). mask_mode: "" (none), "causal" (query i
// sees keys j <= i + Tk - Tq) or "array" (mask_arr: bool keeps, float adds;
// broadcastable to [B, Hq, Tq, Tk]). `sinks` [Hq] adds one extra logit per
// head to the softmax denominator. Scores and softmax are float32.
// With "causal", a `window` above 0 lets query i see only the `window`
// keys ending at its diagonal (a sliding window), with no mask in memory.
array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, float scale,
                                   const std::string& mask_mode = "",
                                   const std::optional<array>& mask_arr = std::nullopt,
                                   const std::optional<array>& sinks = std::nullopt, int64_t window = 0);

// One decoded position of each of B sequences against its own cache:
// queries [B, Hq, 1, D], keys[b] [1, Hkv, T_b, D] and values[b]
// [1, Hkv, T_b, Dv] (T_b may differ). Each row gives what
// scaled_dot_product_attention on that row alone gives, bit for bit; with
// bfloat16 queries and caches and grouped heads all rows share one pass
// over the worker pool. Returns [B, Hq, 1, Dv].
array decode_attention_rows(const array& queries, const std::vector<array>& keys, const std::vector<array>& values,
                            float scale);

// The gated activation of a feed-forward block, silu(g) * u, with the
// roundings of multiply(multiply(g, sigmoid(g)), u); bfloat16 g and u of
// one shape take one fused vector loop.
array silu_mul(const array& g, const array& u);

// The gate of a gated norm: z * sigmoid(z) * r in float32 (z the gate, r
// the normed values), cast to r's type, with the roundings of
// astype(multiply(multiply(zf, sigmoid(zf)), astype(r, float32)), r.dtype())
// for zf = astype(z, float32); bfloat16 z and r of one shape take one fused
// vector loop.
array silu_gate(const array& z, const array& r);

// The causal depthwise convolution of a gated delta-rule layer and its SiLU:
// x [..., K - 1 + T, C] (for each sequence, its window then its new rows;
// the leading axes number the sequences), taps [K, C]; row t of a
// sequence's result [..., T, C] is silu(sum_j x[t + j] * taps[j]) over its
// own rows, with the roundings of the separate multiply, add (in tap
// order), sigmoid and multiply; bfloat16 x and taps take one fused vector
// loop.
array conv_silu(const array& x, const array& taps);

}  // namespace vnxp::mx::fast
