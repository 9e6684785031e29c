// bfloat16 matrix products on Intel AMX tiles (prefill of bfloat16 and
// quantized models).
#pragma once

#include <cstdint>
#include <functional>

#include "server/array/kernels.hpp"

namespace vnxp::mx::detail {

// True when the CPU has AMX-BF16 and the kernel granted this process the
// tile state (asked once), unless VNXM_ARRAY_AMX=0 or set_amx_enabled(false)
// turned the path off.
bool amx_available();
// Turns the AMX path off or back on (tests use it to cover the fallback).
void set_amx_enabled(bool on);

// Where a product's result goes: float32, or bfloat16 bits rounded to
// nearest even (exactly one of the two), row stride ld elements.
struct AmxOut {
  float* f32 = nullptr;
  uint16_t* bf16 = nullptr;
  int64_t ld = 0;
};

// C[M, N] = A[M, K] * W[N, K]^T with A and W bfloat16 bits (row strides lda,
// ldw in elements). Products accumulate in float32. Requires
// amx_available().
void gemm_bf16_amx(const uint16_t* A, int64_t lda, const uint16_t* W, int64_t ldw, AmxOut C, int64_t M, int64_t N,
                   int64_t K);

// Writes rows [n0, n0 + rows), columns [k0, k0 + len) of a weight matrix
// as bfloat16 bits into hi (row stride ld, column k0 first); when lo is not
// null, also what rounding to bfloat16 left over (so hi + lo carries about
// 16 significant bits). k0 is a multiple of 256 and len a multiple of 32,
// or the rest of the row. Called from worker threads with disjoint rows.
using WeightRows =
    std::function<void(int64_t n0, int64_t rows, int64_t k0, int64_t len, uint16_t* hi, uint16_t* lo, int64_t ld)>;

// The same product with the weight rows produced on demand (for example
// dequantized), a few rows at a time, so the whole matrix never exists in
// bfloat16 at once. With `split`, weights are taken as hi + lo, which costs
// twice the tile products and keeps the weights' precision close to
// float32. Requires amx_available().
void gemm_bf16_amx(const uint16_t* A, int64_t lda, const WeightRows& W, bool split, AmxOut C, int64_t M, int64_t N,
                   int64_t K);

// Affine-quantized weights [N, K] (layout as in kernels.hpp).
struct QuantWeights {
  const uint32_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;  // may be null
  ScaleType st = ScaleType::f32;
  int bits = 4;
  int group_size = 64;
};

// Whether gemm_q_amx takes weights of this width and group size.
bool quant_amx_fits(int bits, int group_size);

// The product with quantized weights: each panel of weight rows is
// dequantized (scale * q + bias in float32) and rounded to bfloat16 as it
// is packed for the tiles, so the result equals gemm_bf16_amx's with the
// matrix dequantized to bfloat16 (dequantize_rows_bf16's hi), bit for bit.
// The weights then carry the activations' precision. Requires
// amx_available() and quant_amx_fits().
void gemm_q_amx(const uint16_t* A, int64_t lda, const QuantWeights& W, AmxOut C, int64_t M, int64_t N, int64_t K);

// One product of gemm_amx_many: bfloat16 weights W [N, K] (row stride ldw)
// or quantized ones (quant, which must fit quant_amx_fits), and where its
// result [M, N] goes.
struct AmxProduct {
  const uint16_t* W = nullptr;
  int64_t ldw = 0;
  const QuantWeights* quant = nullptr;
  AmxOut out;
  int64_t N = 0;
};

// Several products of the same activations A [M, K] (q/k/v, gate/up) in one
// pass over the worker pool: A is packed once and the products' weight
// panels are shared out together. Quantized products of one call must have
// one group size. Results equal those of separate calls. Requires
// amx_available().
void gemm_amx_many(const uint16_t* A, int64_t lda, const AmxProduct* products, size_t count, int64_t M, int64_t K);

// Columns [k0, k0 + len) of affine-quantized rows of length K (layout as in
// kernels.hpp; k0 and len multiples of the group size) dequantized to
// bfloat16: hi[r, k - k0] = bf16(scale * q + bias) (biases may be null),
// and lo (when not null) the bfloat16 of the remainder; row stride ld.
// Requires amx_available().
void dequantize_rows_bf16(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t rows,
                          int64_t K, int64_t k0, int64_t len, int bits, int group_size, uint16_t* hi, uint16_t* lo,
                          int64_t ld);

// Whether attention_bf16_amx takes heads of these sizes.
bool attention_amx_fits(int64_t D, int64_t Dv);

// Where attention writes: float32, or bfloat16 bits rounded to nearest
// even (exactly one of the two); element (b, h, i, d) of the result sits at
// b * batch + h * head + i * row + d.
struct AttnOut {
  float* f32 = nullptr;
  uint16_t* bf16 = nullptr;
  int64_t batch = 0, head = 0, row = 0;
};

// Keys [B, Hkv, Tk, D] and values [B, Hkv, Tk, Dv] as bfloat16: the rows of
// one (batch, head) contiguous, heads and batches the given numbers of
// elements apart (a view of a longer cache buffer is read in place).
struct AttnKv {
  const uint16_t* k = nullptr;
  const uint16_t* v = nullptr;
  int64_t k_batch = 0, k_head = 0, v_batch = 0, v_head = 0;
  const uint16_t* k_rows(int64_t b, int64_t h) const { return k + b * k_batch + h * k_head; }
  const uint16_t* v_rows(int64_t b, int64_t h) const { return v + b * v_batch + h * v_head; }
};

// Attention of bfloat16 queries q [B, Hq, Tq, D] (contiguous) against kv
// (query head h reads key/value head h / (Hq / Hkv)), softmax in float32,
// result [B, Hq, Tq, Dv] laid out as `out` says. `causal` lets query i see
// keys j <= i + Tk - Tq; a row that sees no key gives zeros. Requires
// amx_available() and attention_amx_fits().
void attention_bf16_amx(const uint16_t* q, const AttnKv& kv, int64_t B, int64_t Hq, int64_t Hkv, int64_t Tq,
                        int64_t Tk, int64_t D, int64_t Dv, float scale, bool causal, const AttnOut& out);

}  // namespace vnxp::mx::detail
