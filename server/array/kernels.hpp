// Matrix-vector kernels of decoding, chosen at run time for the CPU
// (AVX-512, AVX2 or portable code) and spread over the thread pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vnxp::mx::detail {

// The owners of the memory a product reads. Given, they let a chunk held up
// on a paused thread run again on another (the paused one may then finish
// after the call returned, reading the weights).
using KeepAlive = std::vector<std::shared_ptr<const void>>;

// y[m, n] = sum_k x[m, k] * w[n, k] for m < M, with w bfloat16 rows of
// stride ldw; y is [M, N] float32. `x_bf16` says every x is exactly
// representable in bfloat16 (the input was bfloat16).
void gemv_bf16(const float* x, bool x_bf16, int64_t M, const uint16_t* w, int64_t N, int64_t K, int64_t ldw,
               float* y);

// y[m, n] = sum_k x[m, k] * w[n, k] for float32 x [M, K] (rows K apart)
// and float32 w rows of stride ldw; y is [M, N]. Each y[m, n] is summed in
// one order that depends only on K, never on M, m or the threads, so a row
// computed among many equals the same row computed alone, bit for bit.
void gemm_f32_rows(const float* x, int64_t M, int64_t K, const float* w, int64_t ldw, int64_t N, float* y);

// Several bfloat16 products of the same x in one pass over the worker pool.
struct Bf16Matrix {
  const uint16_t* w;
  int64_t N;
  int64_t ldw;
  float* y;                    // [M, N]
  uint16_t* y_bf16 = nullptr;  // when set, results go here rounded to bfloat16 instead of to y
};
void gemv_bf16_many(const float* x, bool x_bf16, int64_t M, const Bf16Matrix* mats, size_t count, int64_t K,
                    KeepAlive keep = {});

// Element type of quantization scales and biases, read in place.
enum class ScaleType { f32, bf16, f16 };

// Affine-quantized rows: w packed [N, K * bits / 32] words, scales and
// biases [N, K / gs] of `st` (biases may be null). y[m, n] = sum_k x[m, k]
// * (scale * q + bias). Accumulates in float32. `x_bf16` says every x is
// exactly representable in bfloat16 (the input was bfloat16).
void qgemv(const float* x, bool x_bf16, int64_t M, const uint32_t* w, const void* scales, const void* biases, ScaleType st,
           int64_t N, int64_t K, int bits, int group_size, float* y);

// Several products of the same x in one pass over the worker pool: each
// matrix's rows, as for qgemv, go to its own y [M, N].
struct QMatrix {
  const uint32_t* w;
  const void* scales;
  const void* biases;  // may be null
  int64_t N;
  float* y;
  uint16_t* y_bf16 = nullptr;  // when set, results go here rounded to bfloat16 instead of to y
  // With y_bf16: bfloat16 values ([M, N]) each result is added to once
  // rounded, the sum rounded again (a residual connection, as a separate
  // bfloat16 addition would give it).
  const uint16_t* residual = nullptr;
  // At 0 or above: the matrix multiplies only this row of x, and y (or
  // y_bf16) holds its one result row [1, N] (experts of a mixture-of-experts
  // layer, each with its own input, in one pass).
  int64_t x_row = -1;
};
void qgemv_many(const float* x, bool x_bf16, int64_t M, const QMatrix* mats, size_t count, ScaleType st, int64_t K,
                int bits, int group_size, KeepAlive keep = {});
// The same with x given as bfloat16 bits (M rows of K), without a float32
// copy of x where the kernels take bfloat16 directly.
void qgemv_many_bf16(const uint16_t* x, int64_t M, const QMatrix* mats, size_t count, ScaleType st, int64_t K,
                     int bits, int group_size, KeepAlive keep = {});

// Unpacks the little-endian bit streams of [rows, K] codes into floats:
// out[r, k] = scale * q + bias of its group.
void dequantize_rows(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t rows, int64_t K,
                     int bits, int group_size, float* out);

// y [M, N] = x [M, K] * W^T for affine-quantized rows laid out as for
// qgemv, for products of more than a few rows of x (prompts): each thread
// dequantizes a small panel of rows into its cache and multiplies every row
// of x with it, in float32. Returns false, computing nothing, when the
// selected kernel family has no such product (the caller then dequantizes
// and multiplies itself).
bool qgemm(const float* x, int64_t M, const uint32_t* w, const void* scales, const void* biases, ScaleType st,
           int64_t N, int64_t K, int bits, int group_size, float* y);

// One product of gemm_panels: y [M, N] = x W^T for weight rows W [N, K],
// bfloat16 (`bf16`, rows `ldw` apart) or affine-quantized as for qgemv (`q`).
struct PanelProduct {
  int64_t N = 0;
  float* y = nullptr;          // [M, N]
  uint16_t* y_bf16 = nullptr;  // when set, results go here rounded to bfloat16 instead of to y
  const uint16_t* bf16 = nullptr;
  int64_t ldw = 0;
  const uint32_t* q = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;  // may be null
  ScaleType st = ScaleType::f32;
  int bits = 0;
  int group_size = 0;

  // Quantized weight rows [N, K] (layout as in qgemm); the output is set by
  // the caller.
  static PanelProduct quantized(int64_t N, const uint32_t* q, const void* scales, const void* biases, ScaleType st,
                                int bits, int group_size) {
    PanelProduct p;
    p.N = N;
    p.q = q;
    p.scales = scales;
    p.biases = biases;
    p.st = st;
    p.bits = bits;
    p.group_size = group_size;
    return p;
  }
};
// qgemm for several products of the same x [M, K], given as float32 (`x`)
// or as bfloat16 bits (`x_bf16`, the other null), with bfloat16 or
// quantized weights: x is packed once for all of them and every weight
// panel goes through the same float32 kernels. Returns false, computing
// nothing, where qgemm would.
bool gemm_panels(const float* x, const uint16_t* x_bf16, int64_t M, int64_t K, const PanelProduct* products,
                 size_t count);
// For benchmarks: runs gemm_panels' float32 tile kernel `reps` times over
// one packed tile of x and one weight panel of `k` columns each (resident
// in the caches) on the calling thread. Returns the multiply-adds done, 0
// where the selected kernel family has no such kernel.
int64_t panel_kernel_bench(int64_t k, int64_t reps);

float dot_f32(const float* a, const float* b, int64_t n);
// sum_k e^(x[k] - m), for m at least every x[k] (a row's largest).
float exp_sum_f32(const float* x, int64_t n, float m);
// The largest x[k]: NaN when any is NaN, -inf when n is 0.
float max_f32(const float* x, int64_t n);
// sum_k x[k] * w[k] for bfloat16 w.
float dot_bf16(const float* x, const uint16_t* w, int64_t n);
// y += a * w for bfloat16 w.
void axpy_bf16(float a, const uint16_t* w, float* y, int64_t n);
// y += a * x
void axpy_f32(float a, const float* x, float* y, int64_t n);

// Attention of one query row against the first T keys and values of one
// key/value head: out[0, Dv) = softmax(scale * q . k_j) weighted sum of v_j,
// with q float32 [D], keys bfloat16 rows [T, D] and values [T, Dv] (rows
// contiguous). `scores` is scratch of at least T floats. T == 0 gives zeros.
// `stats`, when given, gets the largest score and the softmax sum (for
// joining results over parts of a cache).
void attend_row_bf16(const float* q, const uint16_t* k, const uint16_t* v, int64_t T, int64_t D, int64_t Dv,
                     float scale, float* scores, float* out, float* stats = nullptr);
// The same for `rows` queries (q rows D apart, out rows Dv apart) of one
// key/value head: each value row is read once for up to four of them.
// Gives each query the bits attend_row_bf16 gives it. `scores` is scratch
// of at least 4 * T floats; `stats` (when given) two floats per query.
void attend_rows_bf16(const float* q, int64_t rows, const uint16_t* k, const uint16_t* v, int64_t T, int64_t D,
                      int64_t Dv, float scale, float* scores, float* out, float* stats = nullptr);

// The gated activation of a feed-forward block on bfloat16 vectors, in
// place: g[i] = silu(g[i]) * u[i], rounded to bfloat16 after each step as
// the separate sigmoid and multiplications would round it.
void silu_mul_bf16(uint16_t* g, const uint16_t* u, int64_t n);

// The gate of a gated norm on bfloat16 vectors: out[i] = z * sigmoid(z) *
// r[i] in float32 (z = z[i]; the sigmoid 1 / (1 + e^-z) in float32, as the
// element-wise sigmoid computes it), rounded to bfloat16 once, as the
// separate float32 operations and the cast round it; false, having done
// nothing, when the kernels have no vector loop for it.
bool silu_gate_bf16(const uint16_t* z, const uint16_t* r, uint16_t* out, int64_t n);

// The causal depthwise convolution of K taps over rows of C bfloat16
// channels, followed by SiLU, for S sequences one after the other: out row
// t (of T) of a sequence is silu(sum_j x[t + j] * taps[j]) over that
// sequence's K - 1 + T rows of x, with the roundings of the separate
// bfloat16 operations (each product, then each partial sum in tap order,
// then the sigmoid and the product).
void conv_silu_bf16(const uint16_t* x, const uint16_t* taps, int64_t S, int64_t K, int64_t T, int64_t C,
                    uint16_t* out);

// bfloat16 bits widened to float32, and float32 rounded to bfloat16 bits as
// float_to_bf16_bits rounds them (nearest even, NaN kept quiet); false,
// having done nothing, when the kernels have no vector loop for them.
bool widen_bf16(const uint16_t* src, float* dst, size_t n);
bool narrow_to_bf16(const float* src, uint16_t* dst, size_t n);

// The element-wise sigmoid of bfloat16 bits, each result as the scalar
// loop rounds it; false, having done nothing, when the kernels have no
// vector loop for it.
bool sigmoid_bf16(const uint16_t* x, uint16_t* out, int64_t n);

// Name of the instruction set the kernels use ("avx512", "avx2", "generic").
const char* kernel_isa();
// Selects a kernel family no newer than the CPU supports ("avx512bf16",
// "avx512", "avx2", "generic"); used by tests to cover every path. Returns false
// when the CPU lacks it. Not thread-safe: call before running kernels.
bool set_kernel_isa(const std::string& name);

// The 4-bit decode kernel of the "avx512bf16" family: "bf16" (bfloat16 dot
// products of the codes unpacked once per pass for up to eight rows of x)
// or "digits" (byte dot products on x split into three 8-bit digits, exact
// integer sums). By default "bf16" on AMD processors, whose bfloat16 dot
// products run at the rate of their byte dot products, and "digits"
// elsewhere; VNXM_Q4_KERNEL chooses. Not thread-safe, like set_kernel_isa.
const char* q4_decode_kernel();
bool set_q4_decode_kernel(const std::string& name);

}  // namespace vnxp::mx::detail
