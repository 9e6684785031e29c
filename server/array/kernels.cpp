#include "server/array/kernels.hpp"

// GCC 12's AVX-512 intrinsic headers trip its own uninitialised-value
// warnings (_mm512_undefined_* placeholders) when inlined into target
// functions; the values are never read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "server/array/bf16_simd.hpp"
#include "server/array/half.hpp"
#include "server/array/scratch.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx::detail {

namespace {

enum class Isa { generic, avx2, avx512 };

Isa detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("fma"))
    return Isa::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
  return Isa::generic;
}

const Isa kDetected = detect();
Isa kIsa = kDetected;
// AVX512_BF16 dot products for bfloat16 weights, keys and values.
const bool kHasBf16Dot = kDetected == Isa::avx512 && __builtin_cpu_supports("avx512bf16");
bool kBf16Dot = kHasBf16Dot;
// AVX512_VNNI byte dot products for 4-bit codes, used with the kernels of
// the AVX512_BF16 family (every CPU with AVX512_BF16 has them).
const bool kHasVnni = kDetected == Isa::avx512 && __builtin_cpu_supports("avx512vnni");

inline uint32_t code_at(const uint32_t* row, int64_t k, int bits) {
  const uint64_t bit = static_cast<uint64_t>(k) * bits;
  const uint64_t word = bit >> 5;
  const unsigned shift = bit & 31;
  uint64_t v = row[word] >> shift;
  if (shift + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << (32 - shift);
  return static_cast<uint32_t>(v & ((1u << bits) - 1));
}

void dequant_row(const uint32_t* row, const float* s, const float* b, int64_t K, int bits, int gs, float* out) {
  if (bits == 4 || bits == 8 || bits == 2) {
    // Codes never cross words: unpack word by word.
    const int per = 32 / bits;
    const uint32_t mask = (1u << bits) - 1;
    for (int64_t w = 0; w < K / per; ++w) {
      uint32_t v = row[w];
      const int64_t k0 = w * per;
      const float sc = s[k0 / gs], bi = b ? b[k0 / gs] : 0.0f;
      for (int i = 0; i < per; ++i, v >>= bits) out[k0 + i] = sc * static_cast<float>(v & mask) + bi;
    }
    return;
  }
  for (int64_t k = 0; k < K; ++k) {
    const int64_t g = k / gs;
    out[k] = s[g] * static_cast<float>(code_at(row, k, bits)) + (b ? b[g] : 0.0f);
  }
}

// Scales and biases of one row as float32.
void load_scales(const void* p, ScaleType st, int64_t offset, int64_t n, float* out) {
  switch (st) {
    case ScaleType::f32: std::memcpy(out, static_cast<const float*>(p) + offset, n * sizeof(float)); return;
    case ScaleType::bf16: {
      const uint16_t* h = static_cast<const uint16_t*>(p) + offset;
      for (int64_t i = 0; i < n; ++i) out[i] = bf16_bits_to_float(h[i]);
      return;
    }
    case ScaleType::f16: {
      const uint16_t* h = static_cast<const uint16_t*>(p) + offset;
      for (int64_t i = 0; i < n; ++i) out[i] = f16_bits_to_float(h[i]);
      return;
    }
  }
}

template <ScaleType ST>
inline float scale_at(const void* p, int64_t i) {
  if constexpr (ST == ScaleType::f32) {
    return static_cast<const float*>(p)[i];
  } else if constexpr (ST == ScaleType::bf16) {
    return bf16_bits_to_float(static_cast<const uint16_t*>(p)[i]);
  } else {
    return f16_bits_to_float(static_cast<const uint16_t*>(p)[i]);
  }
}

// ---------------------------------------------------------------- generic

float dot_generic(const float* a, const float* b, int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float s = 0;
  for (; i < n; ++i) s += a[i] * b[i];
  for (int j = 0; j < 8; ++j) s += acc[j];
  return s;
}

float dot_bf16_generic(const float* x, const uint16_t* w, int64_t K) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t k = 0;
  for (; k + 8 <= K; k += 8)
    for (int j = 0; j < 8; ++j) acc[j] += x[k + j] * bf16_bits_to_float(w[k + j]);
  float s = 0;
  for (; k < K; ++k) s += x[k] * bf16_bits_to_float(w[k]);
  for (int j = 0; j < 8; ++j) s += acc[j];
  return s;
}

// ---------------------------------------------------------------- AVX2

__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
  return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  float s = hsum256(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) void axpy_avx2(float a, const float* x, float* y, int64_t n) {
  const __m256 va = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

__attribute__((target("avx2,fma"))) inline __m256 bf16x8_avx2(const uint16_t* p) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

__attribute__((target("avx2,fma"))) float dot_bf16_avx2(const float* x, const uint16_t* w, int64_t K) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= K; k += 32) {
    s0 = _mm256_fmadd_ps(bf16x8_avx2(w + k), _mm256_loadu_ps(x + k), s0);
    s1 = _mm256_fmadd_ps(bf16x8_avx2(w + k + 8), _mm256_loadu_ps(x + k + 8), s1);
    s2 = _mm256_fmadd_ps(bf16x8_avx2(w + k + 16), _mm256_loadu_ps(x + k + 16), s2);
    s3 = _mm256_fmadd_ps(bf16x8_avx2(w + k + 24), _mm256_loadu_ps(x + k + 24), s3);
  }
  for (; k + 8 <= K; k += 8) s0 = _mm256_fmadd_ps(bf16x8_avx2(w + k), _mm256_loadu_ps(x + k), s0);
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; k < K; ++k) s += x[k] * bf16_bits_to_float(w[k]);
  return s;
}

// 4-bit row: byte j of the row holds elements 2j (low nibble) and 2j+1.
// xe/xo are x's even and odd elements, so each nibble plane meets a
// contiguous slice of x.
template <ScaleType ST>
__attribute__((target("avx2,fma"))) float q4_row_avx2(const uint8_t* row, const void* s, const float* xe,
                                                      const float* xo, int64_t K, int gs) {
  const __m256i mask = _mm256_set1_epi32(0x0f);
  __m256 total = _mm256_setzero_ps();
  const int64_t groups = K / gs;
  const int bytes_per_group = gs / 2;
  for (int64_t g = 0; g < groups; ++g) {
    __m256 part = _mm256_setzero_ps();
    const uint8_t* p = row + g * bytes_per_group;
    const float* e = xe + g * bytes_per_group;
    const float* o = xo + g * bytes_per_group;
    for (int j = 0; j < bytes_per_group; j += 8) {
      const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)));
      const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, mask));
      const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 4));
      part = _mm256_fmadd_ps(lo, _mm256_loadu_ps(e + j), part);
      part = _mm256_fmadd_ps(hi, _mm256_loadu_ps(o + j), part);
    }
    total = _mm256_fmadd_ps(_mm256_set1_ps(scale_at<ST>(s, g)), part, total);
  }
  return hsum256(total);
}

template <ScaleType ST>
__attribute__((target("avx2,fma"))) float q8_row_avx2(const uint8_t* row, const void* s, const float* x, int64_t K,
                                                      int gs) {
  __m256 total = _mm256_setzero_ps();
  const int64_t groups = K / gs;
  for (int64_t g = 0; g < groups; ++g) {
    __m256 p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps();
    const uint8_t* p = row + g * gs;
    const float* xx = x + g * gs;
    for (int j = 0; j < gs; j += 16) {
      const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j))));
      const __m256 b =
          _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j + 8))));
      p0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xx + j), p0);
      p1 = _mm256_fmadd_ps(b, _mm256_loadu_ps(xx + j + 8), p1);
    }
    total = _mm256_fmadd_ps(_mm256_set1_ps(scale_at<ST>(s, g)), _mm256_add_ps(p0, p1), total);
  }
  return hsum256(total);
}

__attribute__((target("avx2,fma"))) void axpy_bf16_avx2(float a, const uint16_t* w, float* y, int64_t n) {
  const __m256 va = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, bf16x8_avx2(w + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * bf16_bits_to_float(w[i]);
}

// ---------------------------------------------------------------- AVX-512

#define VNX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma")))

VNX_AVX512 float dot_avx512(const float* a, const float* b, int64_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  if (i + 16 <= n) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    i += 16;
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

VNX_AVX512 void axpy_avx512(float a, const float* x, float* y, int64_t n) {
  const __m512 va = _mm512_set1_ps(a);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i)));
  }
}

VNX_AVX512 inline __m512 bf16x16(const uint16_t* p) {
  return widen_bf16x16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// bfloat16 lanes selected by `m` as float32; the others are zero.
VNX_AVX512 inline __m512 bf16x16_masked(__mmask16 m, const uint16_t* p) {
  return widen_bf16x16(_mm256_maskz_loadu_epi16(m, p));
}

VNX_AVX512 void axpy_bf16_avx512(float a, const uint16_t* w, float* y, int64_t n) {
  const __m512 va = _mm512_set1_ps(a);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(va, bf16x16(w + i), _mm512_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * bf16_bits_to_float(w[i]);
}

VNX_AVX512 float dot_bf16_avx512(const float* x, const uint16_t* w, int64_t K) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 64 <= K; k += 64) {
    s0 = _mm512_fmadd_ps(bf16x16(w + k), _mm512_loadu_ps(x + k), s0);
    s1 = _mm512_fmadd_ps(bf16x16(w + k + 16), _mm512_loadu_ps(x + k + 16), s1);
    s2 = _mm512_fmadd_ps(bf16x16(w + k + 32), _mm512_loadu_ps(x + k + 32), s2);
    s3 = _mm512_fmadd_ps(bf16x16(w + k + 48), _mm512_loadu_ps(x + k + 48), s3);
  }
  for (; k + 16 <= K; k += 16) s0 = _mm512_fmadd_ps(bf16x16(w + k), _mm512_loadu_ps(x + k), s0);
  float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  for (; k < K; ++k) s += x[k] * bf16_bits_to_float(w[k]);
  return s;
}

template <ScaleType ST>
VNX_AVX512 float q4_row_avx512(const uint8_t* row, const void* s, const float* xe, const float* xo, int64_t K,
                               int gs) {
  const __m512i mask = _mm512_set1_epi32(0x0f);
  __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
  const int64_t groups = K / gs;
  const int bpg = gs / 2;  // bytes per group: 16, 32 or 64
  for (int64_t g = 0; g < groups; ++g) {
    __m512 p0 = _mm512_setzero_ps(), p1 = _mm512_setzero_ps();
    const uint8_t* p = row + g * bpg;
    const float* e = xe + g * bpg;
    const float* o = xo + g * bpg;
    for (int j = 0; j < bpg; j += 16) {
      const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)));
      p0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(v, mask)), _mm512_loadu_ps(e + j), p0);
      p1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(v, 4)), _mm512_loadu_ps(o + j), p1);
    }
    const __m512 sc = _mm512_set1_ps(scale_at<ST>(s, g));
    if (g & 1) {
      total1 = _mm512_fmadd_ps(sc, _mm512_add_ps(p0, p1), total1);
    } else {
      total0 = _mm512_fmadd_ps(sc, _mm512_add_ps(p0, p1), total0);
    }
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(total0, total1));
}

template <ScaleType ST>
VNX_AVX512 float q8_row_avx512(const uint8_t* row, const void* s, const float* x, int64_t K, int gs) {
  __m512 total = _mm512_setzero_ps();
  const int64_t groups = K / gs;
  for (int64_t g = 0; g < groups; ++g) {
    __m512 p0 = _mm512_setzero_ps(), p1 = _mm512_setzero_ps();
    const uint8_t* p = row + g * gs;
    const float* xx = x + g * gs;
    for (int j = 0; j < gs; j += 32) {
      const __m512 a = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j))));
      const __m512 b =
          _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 16))));
      p0 = _mm512_fmadd_ps(a, _mm512_loadu_ps(xx + j), p0);
      p1 = _mm512_fmadd_ps(b, _mm512_loadu_ps(xx + j + 16), p1);
    }
    total = _mm512_fmadd_ps(_mm512_set1_ps(scale_at<ST>(s, g)), _mm512_add_ps(p0, p1), total);
  }
  return _mm512_reduce_add_ps(total);
}

// Target of the 4-bit decode kernel: AVX512_VNNI's byte dot products (every
// CPU with AVX512_BF16 has them).
#define VNX_AVX512VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma")))

// 4-bit rows against x in integer dot products, several rows per pass so each
// slice of x is loaded once for all of them. A 64-byte block of codes holds
// 128 weights: byte j the weights 2j (low nibble) and 2j+1 (high nibble), so
// masking the block gives the even weights as unsigned bytes and a shift and
// a mask the odd ones. x comes as signed 8-bit digits (prepare_q4_digits):
// in each quantization group g, x * 2^s_g rounded to an integer (23 bits for
// the group's largest element) is d0 + 256 d1 + 65536 d2, one plane of
// digits per weight parity. A 32-bit lane of a byte dot product sums
// weights 8i .. 8i+7 of the block (one quantization group) times a digit,
// exactly; the three digits' sums are joined in float32 and one multiply by
// the lanes' group scales (times 2^-s_g) per block applies the scales. The
// biases' share, sum_g bias_g * (the group's sum of x), is added once per
// row. The byte dot products run two per cycle where the bfloat16 ones took
// two cycles each, and the result is closer to the exact sum than float32
// products added up one by one.
//
// Digits of a 128-element block of x: digit plane k of the even elements,
// then of the odd ones, 64 bytes each, for k = 0, 1, 2.
constexpr int64_t kQ4DigitBlockBytes = 6 * 64;

// Blocks of 64 code bytes a row's codes are fetched ahead of their use
// into the first-level cache.
constexpr int64_t kQ4PrefetchBlocks = 16;

// One block of one row: codes v against x's digit planes xd, scaled by the
// lanes' group scales sv, added to tot.
VNX_AVX512VNNI __attribute__((always_inline)) inline void q4_block(__m512i v, const __m512i* xd, __m512 sv,
                                                                   __m512& tot) {
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i even = _mm512_and_si512(v, nibble);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i d0 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, even, xd[0]), odd, xd[1]);
  const __m512i d1 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, even, xd[2]), odd, xd[3]);
  const __m512i d2 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, even, xd[4]), odd, xd[5]);
  __m512 f = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d2), _mm512_set1_ps(65536.0f), _mm512_cvtepi32_ps(d0));
  f = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d1), _mm512_set1_ps(256.0f), f);
  tot = _mm512_fmadd_ps(f, sv, tot);
}

// Up to 16 scales (or biases) starting at p, lanes selected by m, as float32.
template <ScaleType ST>
VNX_AVX512 __attribute__((always_inline)) inline __m512 scales16(const void* p, __mmask16 m) {
  if constexpr (ST == ScaleType::f32) {
    return _mm512_maskz_loadu_ps(m, p);
  } else if constexpr (ST == ScaleType::bf16) {
    return bf16x16_masked(m, static_cast<const uint16_t*>(p));
  } else {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
  }
}

// The group within its block of each 32-bit lane of a 4-bit block's
// products: lane i covers weights 8i .. 8i+7, group 8i / gs.
VNX_AVX512 __attribute__((always_inline)) inline __m512i q4_lane_groups(int gs) {
  return gs == 32   ? _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0)
         : gs == 64 ? _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
                    : _mm512_setzero_si512();
}

// Block b of R rows of 4-bit codes (row_bytes apart) into v, the block past
// the `full` ones read with a mask that keeps it inside the row (x is zero
// there, so those codes add nothing), and the codes ahead fetched.
//
// The hardware prefetcher stops at page boundaries, and a group of rows
// often spans one page, so the codes are fetched here, at two distances:
// the whole group of rows after the next one into the second-level cache
// (enough requests in flight to keep up with the memory; one group ahead
// was about 5 % slower), up to fetch_end, the end of the rows this call's
// chunk computes; and each row's codes a few blocks ahead into the
// first-level cache, running on into the same row of the next group near
// the end. (A whole group into the first-level cache overflows it when rows
// are long and pushes out x.)
template <int R>
VNX_AVX512 __attribute__((always_inline)) inline void q4_load_block(const uint8_t* codes, int64_t row_bytes,
                                                                      int64_t b, int64_t full, int64_t tail_bytes,
                                                                      const uint8_t* fetch_end, __m512i* v) {
  if (b < full) {
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) v[r] = _mm512_loadu_si512(codes + r * row_bytes + b * 64);
  } else {
    const __mmask64 mb = (__mmask64{1} << tail_bytes) - 1;
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) v[r] = _mm512_maskz_loadu_epi8(mb, codes + r * row_bytes + b * 64);
  }
  const uint8_t* next = codes + R * row_bytes;
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const uint8_t* p = next + R * row_bytes + (b * R + r) * 64;
    if (p < fetch_end) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T2);
  }
  const int64_t ahead = (b + kQ4PrefetchBlocks) * 64;
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm_prefetch(reinterpret_cast<const char*>(ahead < row_bytes ? codes + r * row_bytes + ahead
                                                                 : next + r * row_bytes + (ahead - row_bytes)),
                 _MM_HINT_T0);
}

// R rows of codes against x's digits. The rows' scales and biases (biases
// null without them) are read in their own type, `groups` per row; xfac
// holds 2^-s_g of each group and xsum the sum of x over each group. Rows
// from fetch_end on are not fetched ahead.
template <int R, bool Biases, ScaleType ST>
VNX_AVX512VNNI void q4_rows_digits(const uint8_t* codes, int64_t row_bytes, const void* scales, const void* biases,
                                   int64_t groups, const int8_t* xd, const float* xfac, const float* xsum, int64_t K,
                                   int gs, const uint8_t* fetch_end, float* out) {
  constexpr int64_t es = ST == ScaleType::f32 ? 4 : 2;
  const char* sp = static_cast<const char*>(scales);
  const __m512i sidx = q4_lane_groups(gs);
  const int gpb = 128 / gs;  // groups per block
  // Scales are loaded 16 groups at a time, which serve 16 / gpb blocks.
  const int64_t blocks_per_load = 16 / gpb;
  __m512 tot[R];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) tot[r] = _mm512_setzero_ps();
  const int64_t full = K / 128;
  const int64_t tail_bytes = (K % 128) / 2;
  const int64_t blocks = full + (tail_bytes ? 1 : 0);
  for (int64_t b0 = 0; b0 < blocks; b0 += blocks_per_load) {
    // The rows' scales of the next 16 groups times x's group factors.
    __m512 sc[R];
    const __mmask16 m = tail_mask(groups - b0 * gpb);
    const __m512 xf = _mm512_maskz_loadu_ps(m, xfac + b0 * gpb);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) sc[r] = _mm512_mul_ps(scales16<ST>(sp + (r * groups + b0 * gpb) * es, m), xf);
    __m512i idx = sidx;
    const int64_t b1 = std::min(blocks, b0 + blocks_per_load);
    for (int64_t b = b0; b < b1; ++b, idx = _mm512_add_epi32(idx, _mm512_set1_epi32(gpb))) {
      __m512i x[6];
      #pragma GCC unroll 8
      for (int j = 0; j < 6; ++j) x[j] = _mm512_loadu_si512(xd + b * kQ4DigitBlockBytes + j * 64);
      __m512i v[R];
      q4_load_block<R>(codes, row_bytes, b, full, tail_bytes, fetch_end, v);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) q4_block(v[r], x, _mm512_permutexvar_ps(idx, sc[r]), tot[r]);
    }
  }
  if constexpr (Biases) {
    const char* bp = static_cast<const char*>(biases);
    for (int64_t g = 0; g < groups; g += 16) {
      const __mmask16 m = tail_mask(groups - g);
      const __m512 xs = _mm512_maskz_loadu_ps(m, xsum + g);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) tot[r] = _mm512_fmadd_ps(scales16<ST>(bp + (r * groups + g) * es, m), xs, tot[r]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(tot[r]);
}

// Target of the 4-bit kernel on bfloat16 dot products.
#define VNX_AVX512Q4BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,fma")))

// 4-bit rows against x exact in bfloat16, on bfloat16 dot products. A
// 16-bit word of a 64-byte block of codes holds weights 4j .. 4j+3 of the
// block; shifting the word puts one of its codes q in bits 3..6, and under
// the exponent of 1.0 (0x3f80) that is the bfloat16 number 1 + q/16,
// exact. Four such vectors hold the block's 128 weights (vector t the
// weights 4j + t), and a 32-bit lane i of a dot product sums weights
// 8i .. 8i+7 of the block (one quantization group) against x laid out to
// match (prepare_q4_bf16). Products of bfloat16 numbers are exact in
// float32; the sums are float32. A weight w = s q + b = 16 s (1 + q/16) +
// (b - 16 s), so a row is sum_g 16 s_g S_g + (b_g - 16 s_g) X_g, with S_g
// the group's dot product and X_g its sum of x. The codes of a block are
// unpacked once for all the rows of x a pass takes; every (row, row of x)
// pair is summed in the same order however many rows of x share the pass,
// so a row of a batch equals the row alone bit for bit.
//
// x of a 128-element block: four vectors of 32 bfloat16 numbers, vector t
// holding x[8i + t] and x[8i + 4 + t] in lane i; rows of x xw_len apart, or
// in an interleaved pass the pass's own layout (q4_pass_layout).
constexpr int64_t kQ4Bf16BlockElements = 128;

// Whether q4_rows_bf16 takes its x vectors once for every row of codes
// (one or two rows, three to five rows of x) instead of row by row. It then reads
// x laid out for the pass (q4_pass_layout): block by block, vector t of
// every row of x after vector t - 1 of every row, and runs the sums of all
// rows of x and codes side by side, one vector of x at a time, so that the
// processor always has independent dot products to start (summing one row
// of x at a time, each sum waited on its previous dot product and the
// passes ran at about half the dot products' rate). The sums and their
// order are the same either way.
template <int R, int MX>
constexpr bool kQ4RowsInterleaved = R <= 2 && MX >= 3;

// Most rows of x one interleaved pass takes: the sums of two rows of codes
// against five rows of x and their running totals fill the registers.
constexpr int64_t kQ4MaxPassRows = 5;

// The rows of x of the next pass over the codes when `left` rows remain:
// all of them up to kQ4MaxPassRows, else about half (six to eight rows in
// two passes of three or four), else four.
constexpr int64_t q4_pass_rows(int64_t left) {
  return left <= kQ4MaxPassRows ? left : left <= 2 * 4 ? (left + 1) / 2 : 4;
}

// x of `count` rows (each laid out by prepare_q4_bf16, xw_len apart) laid
// out for one interleaved pass: block by block, vector t of every row after
// vector t - 1 of every row.
inline void q4_pass_layout(const uint16_t* xw, int64_t xw_len, int64_t count, uint16_t* out) {
  constexpr int64_t kVector = kQ4Bf16BlockElements / 4;
  const int64_t blocks = xw_len / kQ4Bf16BlockElements;
  for (int64_t b = 0; b < blocks; ++b)
    for (int64_t t = 0; t < 4; ++t)
      for (int64_t m = 0; m < count; ++m)
        std::memcpy(out + ((b * 4 + t) * count + m) * kVector, xw + m * xw_len + b * kQ4Bf16BlockElements + t * kVector,
                    kVector * sizeof(uint16_t));
}

// The four bfloat16 vectors 1 + q/16 of a 64-byte block of codes v (vector
// t the weights 4j + t, see q4_rows_bf16).
VNX_AVX512Q4BF16 __attribute__((always_inline)) inline void q4_bf16_weights(__m512i v, __m512bh w[4]) {
  const __m512i m78 = _mm512_set1_epi16(0x78), one = _mm512_set1_epi16(0x3f80);
  w[0] = (__m512bh)_mm512_ternarylogic_epi32(_mm512_slli_epi16(v, 3), m78, one, 0xea);
  w[1] = (__m512bh)_mm512_ternarylogic_epi32(_mm512_srli_epi16(v, 1), m78, one, 0xea);
  w[2] = (__m512bh)_mm512_ternarylogic_epi32(_mm512_srli_epi16(v, 5), m78, one, 0xea);
  w[3] = (__m512bh)_mm512_ternarylogic_epi32(_mm512_srli_epi16(v, 9), m78, one, 0xea);
}

template <int R, int MX, bool Biases, ScaleType ST>
VNX_AVX512Q4BF16 void q4_rows_bf16(const uint8_t* codes, int64_t row_bytes, const void* scales, const void* biases,
                                   int64_t groups, const uint16_t* xw, int64_t xw_len, const float* xsum, int64_t K,
                                   int gs, const uint8_t* fetch_end, float* out, int64_t out_stride) {
  constexpr int64_t es = ST == ScaleType::f32 ? 4 : 2;
  const char* sp = static_cast<const char*>(scales);
  const __m512i sidx = q4_lane_groups(gs);
  const int gpb = 128 / gs;
  const int64_t blocks_per_load = 16 / gpb;
  const __m512 sixteen = _mm512_set1_ps(16.0f);
  __m512 tot[R][MX];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    for (int m = 0; m < MX; ++m) tot[r][m] = _mm512_setzero_ps();
  const int64_t full = K / 128;
  const int64_t tail_bytes = (K % 128) / 2;
  const int64_t blocks = full + (tail_bytes ? 1 : 0);
  for (int64_t b0 = 0; b0 < blocks; b0 += blocks_per_load) {
    __m512 sc[R];
    const __mmask16 m = tail_mask(groups - b0 * gpb);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) sc[r] = _mm512_mul_ps(scales16<ST>(sp + (r * groups + b0 * gpb) * es, m), sixteen);
    __m512i idx = sidx;
    const int64_t b1 = std::min(blocks, b0 + blocks_per_load);
    for (int64_t b = b0; b < b1; ++b, idx = _mm512_add_epi32(idx, _mm512_set1_epi32(gpb))) {
      __m512i v[R];
      q4_load_block<R>(codes, row_bytes, b, full, tail_bytes, fetch_end, v);
      if constexpr (kQ4RowsInterleaved<R, MX>) {
        // Both rows' codes unpacked first; then vector t of x for every row
        // of x, each loaded once for both rows' sums, all MX x R sums side
        // by side.
        const uint16_t* xb = xw + b * kQ4Bf16BlockElements * MX;
        __m512bh w[R][4];
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) q4_bf16_weights(v[r], w[r]);
        __m512 a[R][MX];
        #pragma GCC unroll 8
        for (int mx = 0; mx < MX; ++mx) {
          const __m512bh x0 = (__m512bh)_mm512_load_si512(xb + mx * 32);
          #pragma GCC unroll 8
          for (int r = 0; r < R; ++r) a[r][mx] = _mm512_dpbf16_ps(_mm512_setzero_ps(), w[r][0], x0);
        }
        #pragma GCC unroll 4
        for (int t = 1; t < 4; ++t) {
          #pragma GCC unroll 8
          for (int mx = 0; mx < MX; ++mx) {
            const __m512bh xt = (__m512bh)_mm512_load_si512(xb + (t * MX + mx) * 32);
            #pragma GCC unroll 8
            for (int r = 0; r < R; ++r) a[r][mx] = _mm512_dpbf16_ps(a[r][mx], w[r][t], xt);
          }
        }
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const __m512 sv = _mm512_permutexvar_ps(idx, sc[r]);
          #pragma GCC unroll 8
          for (int mx = 0; mx < MX; ++mx) tot[r][mx] = _mm512_fmadd_ps(a[r][mx], sv, tot[r][mx]);
        }
      } else {
        const uint16_t* xb = xw + b * kQ4Bf16BlockElements;
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          __m512bh w[4];
          q4_bf16_weights(v[r], w);
          const __m512 sv = _mm512_permutexvar_ps(idx, sc[r]);
          #pragma GCC unroll 8
          for (int mx = 0; mx < MX; ++mx) {
            const uint16_t* xm = xb + mx * xw_len;
            __m512 a = _mm512_dpbf16_ps(_mm512_setzero_ps(), w[0], (__m512bh)_mm512_load_si512(xm));
            a = _mm512_dpbf16_ps(a, w[1], (__m512bh)_mm512_load_si512(xm + 32));
            a = _mm512_dpbf16_ps(a, w[2], (__m512bh)_mm512_load_si512(xm + 64));
            a = _mm512_dpbf16_ps(a, w[3], (__m512bh)_mm512_load_si512(xm + 96));
            tot[r][mx] = _mm512_fmadd_ps(a, sv, tot[r][mx]);
          }
        }
      }
    }
  }
  // sum_g (b_g - 16 s_g) X_g.
  const char* bp = static_cast<const char*>(biases);
  for (int64_t g = 0; g < groups; g += 16) {
    const __mmask16 m = tail_mask(groups - g);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 s16 = _mm512_mul_ps(scales16<ST>(sp + (r * groups + g) * es, m), sixteen);
      const __m512 c = Biases ? _mm512_sub_ps(scales16<ST>(bp + (r * groups + g) * es, m), s16)
                              : _mm512_sub_ps(_mm512_setzero_ps(), s16);
      #pragma GCC unroll 8
      for (int mx = 0; mx < MX; ++mx)
        tot[r][mx] = _mm512_fmadd_ps(c, _mm512_maskz_loadu_ps(m, xsum + mx * groups + g), tot[r][mx]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int mx = 0; mx < MX; ++mx) out[mx * out_stride + r] = _mm512_reduce_add_ps(tot[r][mx]);
}

#define VNX_AVX512BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,fma")))

// Bytes ahead of its use a bfloat16 row is fetched into the first-level cache.
constexpr int64_t kBf16PrefetchBytes = 512;

// R bfloat16 rows of w against MX rows of a bfloat16 x (K apart) with
// dot-product instructions; row j of x's results go to out + j * ldo. Each
// row of x gets its sums in the same order whatever MX, so a row in a
// product of several gives the bits it gives alone; the weights are read
// once for all MX rows. With Fetch the next rows are prefetched (the first
// pass over these rows; later passes find them in cache).
template <int R, int MX = 1, bool Fetch = true>
VNX_AVX512BF16 void bf16_rows_dot(const uint16_t* w, int64_t ldw, const uint16_t* x, int64_t K, float* out,
                                  int64_t ldo = 0) {
  __m512 a[MX][R], c[MX][R];
  #pragma GCC unroll 8
  for (int j = 0; j < MX; ++j)
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a[j][r] = c[j][r] = _mm512_setzero_ps();
  // The next rows into the second-level cache and each row's next 128
  // bytes after 512 into the first-level cache while these compute (see
  // q4_rows_planes).
  const char* next = reinterpret_cast<const char*>(w + R * ldw);
  int64_t k = 0;
  for (; k + 64 <= K; k += 64) {
    __m512bh x0[MX], x1[MX];
    #pragma GCC unroll 8
    for (int j = 0; j < MX; ++j) {
      x0[j] = (__m512bh)_mm512_loadu_si512(x + j * K + k);
      x1[j] = (__m512bh)_mm512_loadu_si512(x + j * K + k + 32);
    }
    if constexpr (Fetch) {
      #pragma GCC unroll 8
      for (int i = 0; i < 2 * R; ++i) _mm_prefetch(next + (k / 64 * 2 * R + i) * 64, _MM_HINT_T2);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const char* ahead = reinterpret_cast<const char*>(w + r * ldw + k) + kBf16PrefetchBytes;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
      }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512bh w0 = (__m512bh)_mm512_loadu_si512(w + r * ldw + k);
      const __m512bh w1 = (__m512bh)_mm512_loadu_si512(w + r * ldw + k + 32);
      #pragma GCC unroll 8
      for (int j = 0; j < MX; ++j) {
        a[j][r] = _mm512_dpbf16_ps(a[j][r], w0, x0[j]);
        c[j][r] = _mm512_dpbf16_ps(c[j][r], w1, x1[j]);
      }
    }
  }
  for (; k < K; k += 32) {
    const __mmask32 m = K - k >= 32 ? ~__mmask32{0} : (__mmask32{1} << (K - k)) - 1;
    __m512bh x0[MX];
    #pragma GCC unroll 8
    for (int j = 0; j < MX; ++j) x0[j] = (__m512bh)_mm512_maskz_loadu_epi16(m, x + j * K + k);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512bh w0 = (__m512bh)_mm512_maskz_loadu_epi16(m, w + r * ldw + k);
      #pragma GCC unroll 8
      for (int j = 0; j < MX; ++j) a[j][r] = _mm512_dpbf16_ps(a[j][r], w0, x0[j]);
    }
  }
  #pragma GCC unroll 8
  for (int j = 0; j < MX; ++j)
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) out[j * ldo + r] = _mm512_reduce_add_ps(_mm512_add_ps(a[j][r], c[j][r]));
}

// The sums of four 16-lane vectors, in lanes 0..3.
VNX_AVX512 inline __m128 sum4(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
  // Per 128-bit lane: [a0 + , a1 + , a0 + , a1 + ] pairs, then all four.
  const __m512 s01 = _mm512_add_ps(_mm512_unpacklo_ps(a0, a1), _mm512_unpackhi_ps(a0, a1));
  const __m512 s23 = _mm512_add_ps(_mm512_unpacklo_ps(a2, a3), _mm512_unpackhi_ps(a2, a3));
  const __m512 s = _mm512_add_ps(_mm512_shuffle_ps(s01, s23, 0x44), _mm512_shuffle_ps(s01, s23, 0xEE));
  // The four 128-bit lanes added up.
  const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(s),
                                 _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1)));
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// Longest head a query exact in bfloat16 is handled at.
constexpr int64_t kMaxExactHead = 256;

// Scores q_r . k_j * scale of NQ queries exact in bfloat16 (their bits in
// qb, rows kMaxExactHead apart) with bfloat16 dot products, D a multiple of
// 32; sc rows are T apart, and m[r] gets query r's largest score. The keys
// are read once for all the queries (a cache just out of memory is read at
// the speed of its latency, so the other queries' products come almost for
// free); each query's scores get the operations, in the order, that it
// would get alone.
template <int NQ>
VNX_AVX512BF16 void attend_scores_bf16dot(const uint16_t* qb, const uint16_t* k, int64_t T, int64_t D, float scale,
                                          float* sc, float* m) {
  __m128 top[NQ];
  #pragma GCC unroll 16
  for (int r = 0; r < NQ; ++r) top[r] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  const __m128 sv = _mm_set1_ps(scale);
  int64_t j = 0;
  for (; j + 4 <= T; j += 4) {
    __m512 a[NQ][4];
    #pragma GCC unroll 16
    for (int r = 0; r < NQ; ++r)
      #pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) a[r][i] = _mm512_setzero_ps();
    const uint16_t* kr = k + j * D;
    for (int64_t b = 0; b < 4 * D * 2; b += 64) _mm_prefetch(reinterpret_cast<const char*>(kr + 16 * D) + b, _MM_HINT_T0);
    for (int64_t d = 0; d < D; d += 32) {
      __m512bh kv[4];
      #pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) kv[i] = (__m512bh)_mm512_loadu_si512(kr + i * D + d);
      #pragma GCC unroll 16
      for (int r = 0; r < NQ; ++r) {
        const __m512bh qv = (__m512bh)_mm512_loadu_si512(qb + r * kMaxExactHead + d);
        #pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) a[r][i] = _mm512_dpbf16_ps(a[r][i], qv, kv[i]);
      }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < NQ; ++r) {
      const __m128 v = _mm_mul_ps(sum4(a[r][0], a[r][1], a[r][2], a[r][3]), sv);
      _mm_storeu_ps(sc + r * T + j, v);
      top[r] = _mm_max_ps(top[r], v);
    }
  }
  #pragma GCC unroll 16
  for (int r = 0; r < NQ; ++r) m[r] = std::max(std::max(top[r][0], top[r][1]), std::max(top[r][2], top[r][3]));
  for (; j < T; ++j)
    #pragma GCC unroll 16
    for (int r = 0; r < NQ; ++r) {
      __m512 a = _mm512_setzero_ps();
      for (int64_t d = 0; d < D; d += 32)
        a = _mm512_dpbf16_ps(a, (__m512bh)_mm512_loadu_si512(qb + r * kMaxExactHead + d),
                             (__m512bh)_mm512_loadu_si512(k + j * D + d));
      sc[r * T + j] = _mm512_reduce_add_ps(a) * scale;
      m[r] = std::max(m[r], sc[r * T + j]);
    }
}

// Whether a query can meet the keys in bfloat16 dot products: the CPU has
// them, the head length suits them and every element is exact in bfloat16
// (the usual case: the query comes from a bfloat16 product). Its bits go to
// qb.
VNX_AVX512 bool exact_bf16_query(const float* q, int64_t D, uint16_t* qb) {
  if (!kBf16Dot || D % 32 != 0 || D > kMaxExactHead) return false;
  for (int64_t d = 0; d < D; ++d) {
    const uint32_t bits = float_bits(q[d]);
    if ((bits & 0xffff) != 0) return false;
    qb[d] = static_cast<uint16_t>(bits >> 16);
  }
  return true;
}

// sc[j] = e^(sc[j] - m) for the scores of one query with largest m; returns
// their sum.
VNX_AVX512 float attend_exp_avx512(float* sc, int64_t T, float m) {
  __m512 total = _mm512_setzero_ps();
  const __m512 mv = _mm512_set1_ps(m);
  for (int64_t j = 0; j < T; j += 16) {
    const __mmask16 tm = tail_mask(T - j);
    const __m512 p = _mm512_maskz_mov_ps(tm, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tm, sc + j), mv)));
    _mm512_mask_storeu_ps(sc + j, tm, p);
    total = _mm512_add_ps(total, p);
  }
  return _mm512_reduce_add_ps(total);
}

// sc[j] = the unnormalised softmax weight of key j for query q (scores
// scaled, shifted by their largest, exponentiated); returns 1 / their sum
// (0 when T is 0). stats, when given, gets the largest score and the sum.
VNX_AVX512 float attend_probs_avx512(const float* q, const uint16_t* k, int64_t T, int64_t D, float scale,
                                     float* sc, float* stats = nullptr) {
  float m = -std::numeric_limits<float>::infinity();
  alignas(64) uint16_t qb[kMaxExactHead];
  int64_t j = 0;
  if (exact_bf16_query(q, D, qb)) {
    attend_scores_bf16dot<1>(qb, k, T, D, scale, sc, &m);
    j = T;
  }
  // Scores, four keys at a time.
  const __mmask16 dmask = D % 16 ? static_cast<__mmask16>((1u << (D % 16)) - 1) : 0;
  for (; j + 4 <= T; j += 4) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    const uint16_t* kr = k + j * D;
    int64_t d = 0;
    for (; d + 16 <= D; d += 16) {
      const __m512 qv = _mm512_loadu_ps(q + d);
      a0 = _mm512_fmadd_ps(qv, bf16x16(kr + d), a0);
      a1 = _mm512_fmadd_ps(qv, bf16x16(kr + D + d), a1);
      a2 = _mm512_fmadd_ps(qv, bf16x16(kr + 2 * D + d), a2);
      a3 = _mm512_fmadd_ps(qv, bf16x16(kr + 3 * D + d), a3);
    }
    if (dmask) {
      const __m512 qv = _mm512_maskz_loadu_ps(dmask, q + d);
      a0 = _mm512_fmadd_ps(qv, bf16x16_masked(dmask, kr + d), a0);
      a1 = _mm512_fmadd_ps(qv, bf16x16_masked(dmask, kr + D + d), a1);
      a2 = _mm512_fmadd_ps(qv, bf16x16_masked(dmask, kr + 2 * D + d), a2);
      a3 = _mm512_fmadd_ps(qv, bf16x16_masked(dmask, kr + 3 * D + d), a3);
    }
    const __m128 s4 = _mm_mul_ps(sum4(a0, a1, a2, a3), _mm_set1_ps(scale));
    _mm_storeu_ps(sc + j, s4);
    m = std::max({m, s4[0], s4[1], s4[2], s4[3]});
  }
  for (; j < T; ++j) {
    sc[j] = dot_bf16_avx512(q, k + j * D, D) * scale;
    m = std::max(m, sc[j]);
  }
  // Probabilities (unnormalised) and their sum.
  const float sum = T ? attend_exp_avx512(sc, T, m) : 0.0f;
  if (stats) {
    stats[0] = m;
    stats[1] = sum;
  }
  return T ? 1.0f / sum : 0.0f;
}

// Lanes of the columns [c0, c0 + cols) in 16-column steps.
VNX_AVX512 inline int column_masks(int64_t cols, __mmask16* masks) {
  const int nv = static_cast<int>((cols + 15) / 16);
  for (int i = 0; i < nv; ++i) masks[i] = tail_mask(cols - i * 16);
  return nv;
}

// Columns [c0, c0 + 16 * NV) of attend_values_avx512, the last of them
// masked by `masks` when kMasked. NR and NV are constants so the
// accumulators stay in registers (with a run-time count of column vectors
// they went through the stack on every key, about three times slower).
template <int NR, int NV, bool kMasked>
VNX_AVX512 void attend_values_block(const float* sc, const float* inv, const uint16_t* v, int64_t T, int64_t Dv,
                                    int64_t c0, const __mmask16* masks, float* out) {
  __m512 acc[NR][NV];
  #pragma GCC unroll 16
  for (int r = 0; r < NR; ++r)
    #pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) acc[r][i] = _mm512_setzero_ps();
  for (int64_t j = 0; j < T; ++j) {
    const uint16_t* vr = v + j * Dv + c0;
    _mm_prefetch(reinterpret_cast<const char*>(vr + 8 * Dv), _MM_HINT_T0);
    if (Dv > 32) _mm_prefetch(reinterpret_cast<const char*>(vr + 8 * Dv) + 64, _MM_HINT_T0);
    __m512 vv[NV];
    #pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) vv[i] = kMasked ? bf16x16_masked(masks[i], vr + i * 16) : bf16x16(vr + i * 16);
    #pragma GCC unroll 16
    for (int r = 0; r < NR; ++r) {
      const __m512 p = _mm512_set1_ps(sc[r * T + j]);
      #pragma GCC unroll 16
      for (int i = 0; i < NV; ++i) acc[r][i] = _mm512_fmadd_ps(p, vv[i], acc[r][i]);
    }
  }
  #pragma GCC unroll 16
  for (int r = 0; r < NR; ++r)
    #pragma GCC unroll 16
    for (int i = 0; i < NV; ++i) {
      const __m512 o = _mm512_mul_ps(acc[r][i], _mm512_set1_ps(inv[r]));
      float* at = out + r * Dv + c0 + i * 16;
      if (kMasked) {
        _mm512_mask_storeu_ps(at, masks[i], o);
      } else {
        _mm512_storeu_ps(at, o);
      }
    }
}

// out[r] = inv[r] * sum_j p[r][j] v_j for NR queries sharing the values
// (p[r] = sc + r * T, out rows Dv apart): each value row is widened once
// for all of them; per query the same operations in the same order as one
// query alone.
template <int NR>
VNX_AVX512 void attend_values_avx512(const float* sc, const float* inv, const uint16_t* v, int64_t T, int64_t Dv,
                                     float* out) {
  for (int64_t c0 = 0; c0 < Dv; c0 += 64) {
    if (Dv - c0 >= 64) {
      attend_values_block<NR, 4, false>(sc, inv, v, T, Dv, c0, nullptr, out);
      continue;
    }
    __mmask16 masks[4];
    switch (column_masks(Dv - c0, masks)) {
      case 1: attend_values_block<NR, 1, true>(sc, inv, v, T, Dv, c0, masks, out); break;
      case 2: attend_values_block<NR, 2, true>(sc, inv, v, T, Dv, c0, masks, out); break;
      case 3: attend_values_block<NR, 3, true>(sc, inv, v, T, Dv, c0, masks, out); break;
      default: attend_values_block<NR, 4, true>(sc, inv, v, T, Dv, c0, masks, out); break;
    }
  }
}

VNX_AVX512 void attend_row_avx512(const float* q, const uint16_t* k, const uint16_t* v, int64_t T, int64_t D,
                                  int64_t Dv, float scale, float* sc, float* out) {
  const float inv = attend_probs_avx512(q, k, T, D, scale, sc);
  attend_values_avx512<1>(sc, &inv, v, T, Dv, out);
}

// Queries [0, rows) (rows D apart) against one key/value head.
VNX_AVX512 void attend_rows_avx512(const float* q, int64_t rows, const uint16_t* k, const uint16_t* v, int64_t T,
                                   int64_t D, int64_t Dv, float scale, float* sc, float* out, float* stats) {
  for (int64_t r0 = 0; r0 < rows; r0 += 4) {
    const int nr = static_cast<int>(std::min<int64_t>(4, rows - r0));
    float inv[4];
    // Queries exact in bfloat16 share one pass over the keys.
    alignas(64) uint16_t qb[4 * kMaxExactHead];
    bool exact = T > 0;
    for (int r = 0; exact && r < nr; ++r) exact = exact_bf16_query(q + (r0 + r) * D, D, qb + r * kMaxExactHead);
    if (exact) {
      float m[4];
      switch (nr) {
        case 1: attend_scores_bf16dot<1>(qb, k, T, D, scale, sc, m); break;
        case 2: attend_scores_bf16dot<2>(qb, k, T, D, scale, sc, m); break;
        case 3: attend_scores_bf16dot<3>(qb, k, T, D, scale, sc, m); break;
        default: attend_scores_bf16dot<4>(qb, k, T, D, scale, sc, m); break;
      }
      for (int r = 0; r < nr; ++r) {
        const float sum = attend_exp_avx512(sc + r * T, T, m[r]);
        inv[r] = 1.0f / sum;
        if (stats) {
          stats[2 * (r0 + r)] = m[r];
          stats[2 * (r0 + r) + 1] = sum;
        }
      }
    } else {
      for (int r = 0; r < nr; ++r)
        inv[r] = attend_probs_avx512(q + (r0 + r) * D, k, T, D, scale, sc + r * T,
                                     stats ? stats + 2 * (r0 + r) : nullptr);
    }
    float* o = out + r0 * Dv;
    switch (nr) {
      case 1: attend_values_avx512<1>(sc, inv, v, T, Dv, o); break;
      case 2: attend_values_avx512<2>(sc, inv, v, T, Dv, o); break;
      case 3: attend_values_avx512<3>(sc, inv, v, T, Dv, o); break;
      default: attend_values_avx512<4>(sc, inv, v, T, Dv, o); break;
    }
  }
}

// ---------------------------------------------------------------- dispatch

float dot_bf16_any(const float* x, const uint16_t* w, int64_t K) {
  switch (kIsa) {
    case Isa::avx512: return dot_bf16_avx512(x, w, K);
    case Isa::avx2: return dot_bf16_avx2(x, w, K);
    default: return dot_bf16_generic(x, w, K);
  }
}

template <ScaleType ST>
float q4_row_generic(const uint8_t* row, const void* s, const float* xe, const float* xo, int64_t K, int gs) {
  float total = 0;
  const int bpg = gs / 2;
  for (int64_t g = 0; g < K / gs; ++g) {
    float part = 0;
    for (int j = 0; j < bpg; ++j) {
      const uint8_t b = row[g * bpg + j];
      part += static_cast<float>(b & 0x0f) * xe[g * bpg + j] + static_cast<float>(b >> 4) * xo[g * bpg + j];
    }
    total += scale_at<ST>(s, g) * part;
  }
  return total;
}

template <ScaleType ST>
float q8_row_generic(const uint8_t* row, const void* s, const float* x, int64_t K, int gs) {
  float total = 0;
  for (int64_t g = 0; g < K / gs; ++g) {
    float part = 0;
    for (int j = 0; j < gs; ++j) part += static_cast<float>(row[g * gs + j]) * x[g * gs + j];
    total += scale_at<ST>(s, g) * part;
  }
  return total;
}

}  // namespace

const char* kernel_isa() {
  switch (kIsa) {
    case Isa::avx512: return kBf16Dot ? "avx512bf16" : "avx512";
    case Isa::avx2: return "avx2";
    default: return "generic";
  }
}

bool set_kernel_isa(const std::string& name) {
  if (name == "avx512bf16") {
    if (!kHasBf16Dot) return false;
    kIsa = Isa::avx512;
    kBf16Dot = true;
    return true;
  }
  const Isa want = name == "avx512" ? Isa::avx512 : name == "avx2" ? Isa::avx2 : Isa::generic;
  if (name != "avx512" && name != "avx2" && name != "generic") return false;
  if (static_cast<int>(want) > static_cast<int>(kDetected)) return false;
  kIsa = want;
  kBf16Dot = false;
  return true;
}

namespace {

// VNXM_KERNEL_ISA picks an older kernel family for the whole process, so
// the fallbacks can be run end to end on a newer CPU.
struct IsaFromEnvironment {
  IsaFromEnvironment() {
    if (const char* env = std::getenv("VNXM_KERNEL_ISA")) set_kernel_isa(env);
  }
} isa_from_environment;

}  // namespace

float dot_f32(const float* a, const float* b, int64_t n) {
  switch (kIsa) {
    case Isa::avx512: return dot_avx512(a, b, n);
    case Isa::avx2: return dot_avx2(a, b, n);
    default: return dot_generic(a, b, n);
  }
}

float dot_bf16(const float* x, const uint16_t* w, int64_t n) { return dot_bf16_any(x, w, n); }

namespace {

// Four sums of sixteen lanes: independent chains, each over a quarter of x.
VNX_AVX512 float exp_sum_avx512(const float* x, int64_t n, float m) {
  __m512 t[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  const __m512 mv = _mm512_set1_ps(m);
  int64_t j = 0;
  for (; j + 64 <= n; j += 64)
    for (int i = 0; i < 4; ++i)
      t[i] = _mm512_add_ps(t[i], exp16(_mm512_sub_ps(_mm512_loadu_ps(x + j + 16 * i), mv)));
  for (; j < n; j += 16) {
    const __mmask16 tm = tail_mask(n - j);
    t[0] = _mm512_add_ps(t[0], _mm512_maskz_mov_ps(tm, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tm, x + j), mv))));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(t[0], t[1]), _mm512_add_ps(t[2], t[3])));
}

VNX_AVX512 float max_avx512(const float* x, int64_t n) {
  __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __mmask16 nan = 0;
  for (int64_t j = 0; j < n; j += 16) {
    const __mmask16 tm = tail_mask(n - j);
    const __m512 v = _mm512_mask_loadu_ps(m, tm, x + j);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    m = _mm512_max_ps(m, v);
  }
  return nan ? std::numeric_limits<float>::quiet_NaN() : _mm512_reduce_max_ps(m);
}

}  // namespace

float max_f32(const float* x, int64_t n) {
  if (kIsa == Isa::avx512) return max_avx512(x, n);
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j) {
    if (std::isnan(x[j])) return x[j];
    m = std::max(m, x[j]);
  }
  return m;
}

float exp_sum_f32(const float* x, int64_t n, float m) {
  if (kIsa == Isa::avx512) return exp_sum_avx512(x, n, m);
  double total = 0;
  for (int64_t j = 0; j < n; ++j) total += std::exp(x[j] - m);
  return static_cast<float>(total);
}

void axpy_bf16(float a, const uint16_t* w, float* y, int64_t n) {
  switch (kIsa) {
    case Isa::avx512: axpy_bf16_avx512(a, w, y, n); return;
    case Isa::avx2: axpy_bf16_avx2(a, w, y, n); return;
    default:
      for (int64_t i = 0; i < n; ++i) y[i] += a * bf16_bits_to_float(w[i]);
  }
}

void axpy_f32(float a, const float* x, float* y, int64_t n) {
  switch (kIsa) {
    case Isa::avx512: axpy_avx512(a, x, y, n); return;
    case Isa::avx2: axpy_avx2(a, x, y, n); return;
    default:
      for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
  }
}

namespace {

// Rows of a matrix-vector product handed out R at a time, then singly.
template <typename Fn4, typename Fn1>
inline void in_row_groups(size_t n0, size_t n1, Fn4&& four, Fn1&& one) {
  size_t n = n0;
  for (; n + 4 <= n1; n += 4) four(n);
  for (; n < n1; ++n) one(n);
}

// Several matrices sharing one input are one loop over their stacked rows:
// fn(matrix, first row, end row) for the part of [n0, n1) in each.
template <typename Mat, typename Fn>
inline void for_matrix_rows(const Mat* mats, size_t count, size_t n0, size_t n1, Fn&& fn) {
  size_t base = 0;
  for (size_t i = 0; i < count && base < n1; ++i) {
    const size_t rows = static_cast<size_t>(mats[i].N);
    const size_t b = std::max(n0, base), e = std::min(n1, base + rows);
    if (b < e) fn(mats[i], b - base, e - base);
    base += rows;
  }
}

// The rows [first, end) of x a matrix multiplies: all M, or its own one.
template <typename Mat>
inline std::pair<int64_t, int64_t> input_rows(const Mat& mat, int64_t M) {
  if constexpr (requires { mat.x_row; })
    if (mat.x_row >= 0) return {mat.x_row, mat.x_row + 1};
  return {0, M};
}

// Results n .. n+count of row m of a matrix's output, in its dtype (the
// rounding to bfloat16 happens on the worker threads, not afterwards).
template <typename Mat>
inline void store_results(const Mat& mat, int64_t m, size_t n, const float* v, int count) {
  int64_t row = m;  // a matrix with its own input row has one result row
  if constexpr (requires { mat.x_row; })
    if (mat.x_row >= 0) row = 0;
  const size_t at = static_cast<size_t>(row * mat.N) + n;
  if constexpr (requires { mat.residual; }) {
    if (mat.residual) {
      for (int i = 0; i < count; ++i)
        mat.y_bf16[at + i] = float_to_bf16_bits(bf16_bits_to_float(mat.residual[at + i]) +
                                                bf16_bits_to_float(float_to_bf16_bits(v[i])));
      return;
    }
  }
  if (mat.y_bf16) {
    for (int i = 0; i < count; ++i) mat.y_bf16[at + i] = float_to_bf16_bits(v[i]);
  } else {
    for (int i = 0; i < count; ++i) mat.y[at + i] = v[i];
  }
}

template <typename Mat>
size_t total_rows(const Mat* mats, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += static_cast<size_t>(mats[i].N);
  return n;
}

// Decode products of several matrices sharing one input, as a replicable
// loop over their stacked rows: a chunk's results are float32, M rows of
// its length, written out in each matrix's output dtype. The product holds
// its list of matrices and the weights' owners, so a chunk still running on
// a paused thread after the call returned reads only memory that stays
// valid.
template <typename Mat>
class RowProduct : public ReplicableLoop {
 public:
  size_t rows() const { return total_rows(mats_.data(), mats_.size()); }
  void commit(size_t n0, size_t n1, const void* results) const noexcept override {
    pieces(n0, n1, static_cast<const float*>(results), [&](const Mat& mat, size_t r0, size_t r1, const float* res) {
      const auto [m0, m1] = input_rows(mat, M_);
      for (int64_t m = m0; m < m1; ++m)
        store_results(mat, m, r0, res + static_cast<size_t>(m) * (n1 - n0), static_cast<int>(r1 - r0));
    });
  }

 protected:
  void hold(int64_t M, const Mat* mats, size_t count, KeepAlive keep) {
    M_ = M;
    mats_.assign(mats, mats + count);
    keep_ = std::move(keep);
  }
  void let_go() {
    keep_.clear();
    mats_.clear();
  }
  // fn(matrix, r0, r1, out) for each matrix's part of a chunk [n0, n1)
  // whose results start at `out`: rows [r0, r1) of the matrix, whose
  // results for input row m start at out + m * (n1 - n0).
  template <typename Float, typename Fn>
  void pieces(size_t n0, size_t n1, Float* out, Fn&& fn) const {
    for_matrix_rows(mats_.data(), mats_.size(), n0, n1, [&](const Mat& mat, size_t r0, size_t r1) {
      fn(mat, r0, r1, out);
      out += r1 - r0;
    });
  }

  int64_t M_ = 0;

 private:
  std::vector<Mat> mats_;
  KeepAlive keep_;
};

// Products' objects are reused with their buffers (a fresh allocation of
// x's rearranged copy per product cost about 2 % of a decode product). T has
// release(), which drops what a finished product held on to.
template <typename T>
class Recycler {
 public:
  std::shared_ptr<T> get() {
    T* t = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
      }
    }
    if (!t) t = new T;
    return std::shared_ptr<T>(t, [this](T* p) { put(p); });
  }

 private:
  static constexpr size_t kKeep = 16;
  void put(T* t) {
    t->release();
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) {
      free_.push_back(t);
      return;
    }
    delete t;
  }
  std::mutex mu_;
  std::vector<T*> free_;
};

// Runs a row product of type T (a RowProduct with bool prepare(..., keep)
// and release()) from T's recycled objects; false, having computed nothing,
// when prepare turns the input down. With `keep` (the owners of the
// weights) a chunk held up on a paused thread can be run again by another.
template <typename T, typename... Args>
bool run_row_product(int64_t M, KeepAlive keep, const Args&... args) {
  // Never destroyed: a paused thread may give its product back at exit.
  static auto* recycler = new Recycler<T>;
  std::shared_ptr<T> product = recycler->get();
  const bool replicate = !keep.empty();
  if (!product->prepare(args..., std::move(keep))) return false;
  const size_t rows = product->rows();
  parallel_for_replicable(rows, 16, static_cast<size_t>(M) * sizeof(float), std::move(product), replicate);
  return true;
}

// bfloat16 products of x exact in bfloat16 on AVX512_BF16, with x's bits
// held by the product.
class Bf16Product final : public RowProduct<Bf16Matrix> {
 public:
  bool prepare(const float* x, int64_t M, const Bf16Matrix* mats, size_t count, int64_t K, KeepAlive keep) {
    hold(M, mats, count, std::move(keep));
    K_ = K;
    xb_.resize(static_cast<size_t>(M * K));
    for (size_t i = 0; i < xb_.size(); ++i) xb_[i] = static_cast<uint16_t>(float_bits(x[i]) >> 16);
    return true;
  }
  void release() {
    let_go();
    if (xb_.capacity() > kKeptInputs) xb_ = {};
  }
  void compute(size_t n0, size_t n1, void* results) const noexcept override {
    const int64_t K = K_;
    const auto ldo = static_cast<int64_t>(n1 - n0);
    pieces(n0, n1, static_cast<float*>(results), [&](const Bf16Matrix& mat, size_t r0, size_t r1, float* out) {
      // Each group of weight rows against every row of x, two rows of x at
      // a time: the rows are read from memory once, by the first pass.
      auto rows = [&]<int R>(size_t n) {
        const uint16_t* w = mat.w + n * mat.ldw;
        // MX rows of x from row m; only the first pass fetches ahead.
        auto pass = [&]<int MX>(int64_t m) {
          if (m == 0) {
            bf16_rows_dot<R, MX, true>(w, mat.ldw, xb_.data(), K, out + (n - r0), ldo);
          } else {
            bf16_rows_dot<R, MX, false>(w, mat.ldw, xb_.data() + m * K, K, out + m * ldo + (n - r0), ldo);
          }
        };
        int64_t m = 0;
        for (; m + 2 <= M_; m += 2) pass.template operator()<2>(m);
        if (m < M_) pass.template operator()<1>(m);
      };
      in_row_groups(
          r0, r1, [&](size_t n) { rows.template operator()<4>(n); }, [&](size_t n) { rows.template operator()<1>(n); });
    });
  }

 private:
  // Inputs a product object keeps between products (8 rows of 32768).
  static constexpr size_t kKeptInputs = size_t{8} << 15;
  int64_t K_ = 0;
  std::vector<uint16_t> xb_;
};

}  // namespace

void gemv_bf16_many(const float* x, bool x_bf16, int64_t M, const Bf16Matrix* mats, size_t count, int64_t K,
                    KeepAlive keep) {
  const size_t rows = total_rows(mats, count);
  if (x_bf16 && kBf16Dot && kIsa == Isa::avx512) {
    // x is exact in bfloat16: multiply bfloat16 pairs directly.
    run_row_product<Bf16Product>(M, std::move(keep), x, M, mats, count, K);
    return;
  }
  parallel_for(rows, 16, [&](size_t n0, size_t n1) {
    for_matrix_rows(mats, count, n0, n1, [&](const Bf16Matrix& mat, size_t r0, size_t r1) {
      for (size_t n = r0; n < r1; ++n)
        for (int64_t m = 0; m < M; ++m) {
          const float v = dot_bf16_any(x + m * K, mat.w + n * mat.ldw, K);
          store_results(mat, m, n, &v, 1);
        }
    });
  });
}

void gemv_bf16(const float* x, bool x_bf16, int64_t M, const uint16_t* w, int64_t N, int64_t K, int64_t ldw,
               float* y) {
  const Bf16Matrix mat{w, N, ldw, y};
  gemv_bf16_many(x, x_bf16, M, &mat, 1, K);
}

namespace {

// sum_g bias[g] * xsum[g] for one row's biases.
template <ScaleType ST>
float bias_dot(const void* b, const float* xsum, int64_t groups) {
  if constexpr (ST == ScaleType::f32) {
    return dot_f32(static_cast<const float*>(b), xsum, groups);
  } else if constexpr (ST == ScaleType::bf16) {
    return dot_bf16_any(xsum, static_cast<const uint16_t*>(b), groups);
  } else {
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) acc += scale_at<ST>(b, g) * xsum[g];
    return acc;
  }
}

// 2^e for -126 <= e <= 127.
inline float pow2(int e) { return std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23); }

// 16 elements of x from k on as float32, of float32 xf or of bfloat16 bits
// xb (exactly one given).
VNX_AVX512 __attribute__((always_inline)) inline __m512 x16(const float* xf, const uint16_t* xb, int64_t k) {
  if (xf) return _mm512_loadu_ps(xf + k);
  return widen_bf16x16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + k)));
}

// One quantization group of x, elements [k0, k0 + n) of float32 xf or of
// bfloat16 bits xb (exactly one given): its sum (sixteen lanes summed in
// order, then the lanes) into *sum, and into *s the power of two that puts
// its largest magnitude in [2^(top - 1), 2^top) (lower for subnormal or tiny
// groups: 2^s and 2^-s stay normal float32 numbers). False when the group
// holds an infinity or NaN, which integers cannot carry.
VNX_AVX512 bool group_shift(const float* xf, const uint16_t* xb, int64_t k0, int64_t n, int top, float* sum, int* s) {
  const __m512i abs_mask = _mm512_set1_epi32(0x7fffffff);
  __m512i big = _mm512_setzero_si512();  // largest magnitude's bits (they order as the magnitudes do)
  __m512 acc = _mm512_setzero_ps();
  for (int64_t k = k0; k < k0 + n; k += 16) {
    const __m512 v = x16(xf, xb, k);
    acc = _mm512_add_ps(acc, v);
    big = _mm512_max_epu32(big, _mm512_and_si512(_mm512_castps_si512(v), abs_mask));
  }
  *sum = _mm512_reduce_add_ps(acc);
  const int biased = static_cast<int>(static_cast<uint32_t>(_mm512_reduce_max_epu32(big)) >> 23);
  if (biased == 0xff) return false;
  // The largest magnitude is below 2^(biased - 126); subnormals count as
  // 2^-126.
  *s = std::clamp(top - (std::max(biased, 1) - 126), -126, 126);
  return true;
}

// x rearranged for q4_rows_digits, in the kernel's block layout: each
// group g scaled by 2^s_g, where s_g puts its largest magnitude in
// [2^21, 2^22) (lower for subnormal or tiny groups), rounded to integers,
// split into three signed 8-bit digits and written per 128-element block
// as digit planes (xd, kQ4DigitBlockBytes per block, zeros past K); xfac[g] = 2^-s_g and xsum[g] the sum of the group
// (sixteen lanes summed in order, then the lanes). x comes either as
// float32 (xf) or as bfloat16 bits (xb); exactly one of the two is given.
// Returns false, leaving the rest unwritten, when x holds an infinity or
// NaN, which integers cannot carry.
VNX_AVX512 bool prepare_q4_digits(const float* xf, const uint16_t* xb, int64_t K, int group_size, int8_t* xd,
                                  float* xfac, float* xsum) {
  const int64_t blocks = (K + 127) / 128;
  std::memset(xd + K / 128 * kQ4DigitBlockBytes, 0, static_cast<size_t>((blocks - K / 128) * kQ4DigitBlockBytes));
  // Lanes 0..15 of two vectors a, b (elements k..k+31) picked as the even
  // elements and as the odd ones.
  const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
  // Byte k of sixteen 32-bit lanes gathered into bytes 16k .. 16k+15: first
  // within each 128-bit lane, then the lanes' 32-bit pieces.
  const __m512i bytes_in_lane =
      _mm512_broadcast_i32x4(_mm_set_epi8(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0));
  const __m512i pieces = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  // Adding 128 to each of the three low bytes makes them unsigned (each
  // borrow cancels), and flipping their top bits gives the signed digits.
  const __m512i bias = _mm512_set1_epi32(0x808080), flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t g = 0; g < K / group_size; ++g) {
    const int64_t k0 = g * group_size;
    int s = 0;
    if (!group_shift(xf, xb, k0, group_size, 22, &xsum[g], &s)) return false;
    xfac[g] = pow2(-s);
    const __m512 scale = _mm512_set1_ps(pow2(s));
    for (int64_t k = k0; k < k0 + group_size; k += 32) {
      const __m512 a = x16(xf, xb, k), b = x16(xf, xb, k + 16);
      // The pair's place in its block's planes.
      int8_t* out = xd + k / 128 * kQ4DigitBlockBytes + (k % 128) / 2;
      for (int parity = 0; parity < 2; ++parity) {
        const __m512 v = _mm512_mul_ps(_mm512_permutex2var_ps(a, parity ? odd : even, b), scale);
        const __m512i u = _mm512_add_epi32(_mm512_cvtps_epi32(v), bias);
        const __m512i d = _mm512_xor_si512(
            _mm512_permutexvar_epi32(pieces, _mm512_shuffle_epi8(u, bytes_in_lane)), flip);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + parity * 64), _mm512_castsi512_si128(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 128 + parity * 64), _mm512_extracti32x4_epi32(d, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 256 + parity * 64), _mm512_extracti32x4_epi32(d, 2));
      }
    }
  }
  return true;
}

// Where prepare_q4_bf16 takes each word from: word o of vector t takes
// element 8 (o / 2) + 4 (o % 2) + t of the block, the low 16 words from its
// first 64 elements, the high ones from the last 64.
struct Q4Bf16Gather {
  alignas(64) uint16_t idx[4][32];
};
constexpr Q4Bf16Gather kQ4Bf16Gather = [] {
  Q4Bf16Gather g{};
  for (int t = 0; t < 4; ++t)
    for (int o = 0; o < 32; ++o) g.idx[t][o] = static_cast<uint16_t>((8 * (o / 2) + 4 * (o % 2) + t) & 63);
  return g;
}();

// x rearranged for q4_rows_bf16: per 128-element block, vector t (32
// bfloat16 numbers) holds x[8i + t] and x[8i + 4 + t] in lane i, zeros past
// K; xsum[g] the sum of group g (sixteen lanes summed in order, then the
// lanes). x comes as float32 exact in bfloat16 (xf) or as bfloat16 bits
// (xb); exactly one of the two is given. Returns false, leaving the rest
// unwritten, when a group's sum is not finite: the weights' offset
// (b - 16 s) X_g would turn an infinite x into a NaN.
VNX_AVX512 bool prepare_q4_bf16(const float* xf, const uint16_t* xb, int64_t K, int group_size, uint16_t* xw,
                                float* xsum) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    __m512 acc = _mm512_setzero_ps();
    for (int64_t k = g * group_size; k < (g + 1) * group_size; k += 16) acc = _mm512_add_ps(acc, x16(xf, xb, k));
    xsum[g] = _mm512_reduce_add_ps(acc);
    if (!std::isfinite(xsum[g])) return false;
  }
  alignas(64) uint16_t in[128];
  for (int64_t k0 = 0; k0 < K; k0 += 128) {
    const int64_t n = std::min<int64_t>(128, K - k0);
    if (xb && n == 128) {
      std::memcpy(in, xb + k0, sizeof in);
    } else {
      for (int64_t j = 0; j < 128; ++j)
        in[j] = j >= n ? 0 : xb ? xb[k0 + j] : static_cast<uint16_t>(std::bit_cast<uint32_t>(xf[k0 + j]) >> 16);
    }
    const __m512i a0 = _mm512_load_si512(in), a1 = _mm512_load_si512(in + 32), a2 = _mm512_load_si512(in + 64),
                  a3 = _mm512_load_si512(in + 96);
    uint16_t* out = xw + k0;
    for (int t = 0; t < 4; ++t) {
      const __m512i ix = _mm512_load_si512(kQ4Bf16Gather.idx[t]);
      const __m512i lo = _mm512_permutex2var_epi16(a0, ix, a1), hi = _mm512_permutex2var_epi16(a2, ix, a3);
      _mm512_store_si512(out + 32 * t, _mm512_mask_blend_epi16(0xffff0000u, lo, hi));
    }
  }
  return true;
}

// The sum of x over each quantization group.
void group_sums(const float* x, int64_t K, int group_size, float* xsum) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    float s = 0;
    for (int j = 0; j < group_size; ++j) s += x[g * group_size + j];
    xsum[g] = s;
  }
}

// Asks for the cache lines of [p, p + bytes) ahead of use, into the
// first-level cache or as `hint` says.
template <int Hint = _MM_HINT_T0>
inline void prefetch_range(const void* p, int64_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (int64_t i = 0; i < bytes; i += 64) _mm_prefetch(c + i, static_cast<_mm_hint>(Hint));
}

// Elements of x whose digits a product object keeps between products.
constexpr size_t kKeptDigitElements = size_t{8} << 15;

// A 4-bit product on AVX512_VNNI, with x's digits, group factors and group
// sums held by the product.
template <ScaleType ST>
class Q4Product final : public RowProduct<QMatrix> {
 public:
  // x as float32 or as bfloat16 bits xb (exactly one given). False when x
  // is not finite, which the kernel cannot take.
  bool prepare(const float* x, const uint16_t* xb, int64_t M, const QMatrix* mats, size_t count, int64_t K,
               int group_size, KeepAlive keep) {
    K_ = K;
    group_size_ = group_size;
    groups_ = K / group_size;
    xd_len_ = (K + 127) / 128 * kQ4DigitBlockBytes;
    // Every element of these is written here.
    xd_ = static_cast<int8_t*>(xd_buffer_.get(static_cast<size_t>(M * xd_len_)));
    xfac_ = static_cast<float*>(xfac_buffer_.get(static_cast<size_t>(M * groups_) * sizeof(float)));
    xsum_ = static_cast<float*>(xsum_buffer_.get(static_cast<size_t>(M * groups_) * sizeof(float)));
    for (int64_t m = 0; m < M; ++m) {
      const float* xm = x ? x + m * K : nullptr;
      const uint16_t* xbm = xb ? xb + m * K : nullptr;
      if (!prepare_q4_digits(xm, xbm, K, group_size, xd_ + m * xd_len_, xfac_ + m * groups_, xsum_ + m * groups_))
        return false;
    }
    hold(M, mats, count, std::move(keep));
    return true;
  }
  // Drops what the product held on to before the object is reused (and
  // buffers beyond decode sizes).
  void release() {
    let_go();
    xd_buffer_.trim(kKeptDigitElements / 128 * kQ4DigitBlockBytes);
    xfac_buffer_.trim(kKeptDigitElements / 32 * sizeof(float));
    xsum_buffer_.trim(kKeptDigitElements / 32 * sizeof(float));
  }
  void compute(size_t n0, size_t n1, void* results) const noexcept override {
    const int64_t groups = groups_, row_bytes = K_ / 2, es = ST == ScaleType::f32 ? 4 : 2;
    const size_t items = n1 - n0;
    pieces(n0, n1, static_cast<float*>(results), [&](const QMatrix& mat, size_t r0, size_t r1, float* res) {
      const uint8_t* codes = reinterpret_cast<const uint8_t*>(mat.w);
      const char* sp = static_cast<const char*>(mat.scales);
      const char* bp = static_cast<const char*>(mat.biases);
      // The first two groups of rows of a piece: nothing fetched them yet
      // (the kernel fetches the group after the next).
      const int64_t first = std::min<int64_t>(4, r1 - r0);
      prefetch_range(codes + r0 * row_bytes, first * row_bytes);
      prefetch_range<_MM_HINT_T2>(codes + (r0 + first) * row_bytes,
                                  std::min<int64_t>(4, r1 - r0 - first) * row_bytes);
      auto rows = [&]<int R>(size_t n) {
        // Scales and biases a few rows ahead (the codes are fetched by the kernel).
        prefetch_range(sp + (n + 8) * groups * es, R * groups * es);
        if (bp) prefetch_range(bp + (n + 8) * groups * es, R * groups * es);
        const char* s = sp + n * groups * es;
        const char* b = bp ? bp + n * groups * es : nullptr;
        const auto [m0, m1] = input_rows(mat, M_);
        for (int64_t m = m0; m < m1; ++m) {
          float* out = res + m * items + (n - r0);
          const int8_t* xdm = xd_ + m * xd_len_;
          const float* xfm = xfac_ + m * groups;
          const float* xsm = xsum_ + m * groups;
          if (b) {
            q4_rows_digits<R, true, ST>(codes + n * row_bytes, row_bytes, s, b, groups, xdm, xfm, xsm, K_,
                                        group_size_, codes + r1 * row_bytes, out);
          } else {
            q4_rows_digits<R, false, ST>(codes + n * row_bytes, row_bytes, s, nullptr, groups, xdm, xfm, xsm, K_,
                                         group_size_, codes + r1 * row_bytes, out);
          }
        }
      };
      in_row_groups(
          r0, r1, [&](size_t n) { rows.template operator()<4>(n); }, [&](size_t n) { rows.template operator()<1>(n); });
    });
  }

 private:
  int64_t K_ = 0, groups_ = 0, xd_len_ = 0;
  int group_size_ = 0;
  Scratch xd_buffer_, xfac_buffer_, xsum_buffer_;
  int8_t* xd_ = nullptr;
  float* xfac_ = nullptr;
  float* xsum_ = nullptr;
};

// ----------------------------------- AVX2: 4-bit codes times 16-bit x

// Where AVX-512's byte dot products are missing, 4-bit products of
// bfloat16 x multiply the codes by x as 16-bit integers: each row of x as
// round(x / d), d the power of two that puts the row's largest magnitude in
// [2^14, 2^15), so that a product costs AVX2's 16-bit multiply-adds (16
// products an instruction, summed exactly in 32-bit integers) instead of a
// float32 multiply-add per 8 products, and a weight row unpacked into
// registers once serves several rows of x. Every
// element within 2^7 of its row's largest keeps its bfloat16 bits; smaller
// ones move by at most 2^-16 of the largest. (float32 x keeps the float32
// kernels, whose sums its precision needs.) The biases' share,
// sum_g bias_g * (the group's sum of x), is taken from x's exact group
// sums. Every row of x is computed by the same instructions in the same
// order whichever rows share its step, so a batched row gives the bits the
// row alone gives.
//
// x's layout, per chunk of 64 elements (the 32 code bytes of one row):
// four vectors of sixteen 16-bit integers, in the order the codes are
// unpacked (q4q16_tile): the even elements of 0-15 and 32-47, the even of
// 16-31 and 48-63, then the odd ones likewise. A K that is an odd multiple
// of 32 ends in a half chunk, zero past K.
constexpr int64_t kQ16ChunkBytes = 128;

#define VNX_AVX2 __attribute__((target("avx2,fma")))

// 8 elements of x from k on as float32, of float32 xf or of bfloat16 bits
// xb (exactly one given).
VNX_AVX2 __attribute__((always_inline)) inline __m256 x8_avx2(const float* xf, const uint16_t* xb, int64_t k) {
  if (xf) return _mm256_loadu_ps(xf + k);
  return bf16x8_avx2(xb + k);
}

// One row of x into the layout above (xq, (K + 63) / 64 chunks), its
// factor d (*d) and its group sums (xsum, K / gs). False when the row holds
// an infinity or NaN, which integers cannot carry.
VNX_AVX2 bool prepare_q16_row(const float* xf, const uint16_t* xb, int64_t K, int gs, int16_t* xq, float* d,
                              float* xsum) {
  const __m256 sign = _mm256_set1_ps(-0.0f), inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  // The largest magnitude, the group sums, and whether any element is an
  // infinity or NaN (not below infinity).
  __m256 amax = _mm256_setzero_ps(), bad = _mm256_setzero_ps(), gsum = _mm256_setzero_ps();
  for (int64_t k = 0; k < K; k += 8) {
    const __m256 v = x8_avx2(xf, xb, k);
    const __m256 a = _mm256_andnot_ps(sign, v);
    amax = _mm256_max_ps(amax, a);
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, inf, _CMP_NLT_UQ));
    gsum = _mm256_add_ps(gsum, v);
    if ((k + 8) % gs == 0) {
      xsum[k / gs] = hsum256(gsum);
      gsum = _mm256_setzero_ps();
    }
  }
  if (_mm256_movemask_ps(bad)) return false;
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  // The power of two 2^s that puts the largest magnitude in [2^14, 2^15)
  // (lower for subnormal rows: 2^s and 2^-s stay normal float32 numbers).
  const int biased = static_cast<int>(std::bit_cast<uint32_t>(_mm_cvtss_f32(m)) >> 23);
  const int shift = std::clamp(14 - (std::max(biased, 1) - 127), -126, 126);
  *d = pow2(-shift);
  const __m256 vinv = _mm256_set1_ps(pow2(shift));
  // Within each 128-bit lane: the even 16-bit words first, then the odd.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9,
                                         12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const int64_t chunks = (K + 63) / 64;
  for (int64_t c = 0; c < chunks; ++c) {
    // Sixteen elements at a time in order (zeros past K), each split into
    // its even elements (low 128 bits) and odd ones (high).
    __m256i t[4];
    for (int j = 0; j < 4; ++j) {
      const int64_t k = c * 64 + j * 16;
      if (k >= K) {
        t[j] = _mm256_setzero_si256();
        continue;
      }
      __m256i q[2];
      for (int h = 0; h < 2; ++h) {
        const __m256 v = x8_avx2(xf, xb, k + 8 * h);
        q[h] = _mm256_cvtps_epi32(_mm256_mul_ps(v, vinv));
      }
      const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), 0xd8);
      t[j] = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(w, split), 0xd8);
    }
    int16_t* out = xq + c * (kQ16ChunkBytes / 2);
    __m256i* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(t[0], t[2], 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(t[1], t[3], 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(t[0], t[2], 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(t[1], t[3], 0x31));
  }
  return true;
}

// One row of codes against MX rows of x in the layout above (xq[i]) over
// chunks [c0, c1), with the row's scales as float32 (sf, group size
// 1 << gs_shift): acc[i] (eight float32 lanes, carried from the chunks
// before c0, zero when c0 is 0) += sum_g scale_g * (the group's codes times
// row i of x's integers). Each result takes the same steps in the same
// order whatever MX is and however its chunks are split between calls.
template <int MX, int gs_shift>
VNX_AVX2 void q4q16_tile(const uint8_t* codes, const float* sf, const int16_t* const* xq, int64_t K, int64_t c0,
                         int64_t c1, float* acc_io) {
  const __m256i nibble = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  const int64_t full = K / 64;
  __m256 acc[MX];
#pragma GCC unroll 8
  for (int i = 0; i < MX; ++i) acc[i] = c0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(acc_io + 8 * i);
  for (int64_t c = c0; c < c1; ++c) {
    // The chunk's scales in its lanes: lanes 0-3 sum weights of its first
    // 32, lanes 4-7 of its last 32.
    __m256 sc;
    if constexpr (gs_shift == 5) {
      const __m128 pair = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(sf + 2 * c)));
      sc = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(pair), _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
    } else {
      sc = _mm256_broadcast_ss(sf + (c >> (gs_shift - 6)));
    }
    const uint8_t* p = codes + c * 32;
    // The half chunk at the end of a row is read alone (x is zero past K).
    const __m256i v = c < full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                               : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i lo = _mm256_and_si256(v, nibble), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    // The codes as 16-bit words: even weights of bytes 0-7 and 16-23, of
    // bytes 8-15 and 24-31, then the odd weights likewise.
    const __m256i w0 = _mm256_unpacklo_epi8(lo, zero), w1 = _mm256_unpackhi_epi8(lo, zero);
    const __m256i w2 = _mm256_unpacklo_epi8(hi, zero), w3 = _mm256_unpackhi_epi8(hi, zero);
#pragma GCC unroll 8
    for (int i = 0; i < MX; ++i) {
      const __m256i* x = reinterpret_cast<const __m256i*>(xq[i] + c * (kQ16ChunkBytes / 2));
      const __m256i s01 = _mm256_add_epi32(_mm256_madd_epi16(w0, _mm256_loadu_si256(x)),
                                           _mm256_madd_epi16(w1, _mm256_loadu_si256(x + 1)));
      const __m256i s23 = _mm256_add_epi32(_mm256_madd_epi16(w2, _mm256_loadu_si256(x + 2)),
                                           _mm256_madd_epi16(w3, _mm256_loadu_si256(x + 3)));
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(s01, s23)), sc, acc[i]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MX; ++i) _mm256_storeu_ps(acc_io + 8 * i, acc[i]);
}

// q4q16_tile for 1 .. kQ16TileRows rows of x and group sizes 32, 64 and
// 128, indexed [(rows - 1) * 3 + log2(group size) - 5].
using Q16TileFn = void (*)(const uint8_t*, const float*, const int16_t* const*, int64_t, int64_t, int64_t, float*);
template <int... I>
constexpr std::array<Q16TileFn, sizeof...(I)> q16_tiles(std::integer_sequence<int, I...>) {
  return {q4q16_tile<I / 3 + 1, I % 3 + 5>...};
}
constexpr auto kQ16Tiles = q16_tiles(std::make_integer_sequence<int, 18>{});

// Rows [0, rows) of the biases bv (`groups` a row) for q4q16_bias_share:
// for each 8 rows, 8 a group (rows past `rows` zero).
VNX_AVX2 void q4q16_bias_rows(const float* bv, int64_t groups, int64_t rows, float* bt) {
  for (int64_t q = 0; q * 8 < rows; ++q) {
    const int live = static_cast<int>(std::min<int64_t>(8, rows - q * 8));
    float* out = bt + q * groups * 8;
    int64_t g0 = 0;
    for (; g0 + 8 <= groups; g0 += 8) {
      // An 8 x 8 transpose: r[i] lane l = row l's group g0 + i.
      __m256 r[8], t[8];
      for (int l = 0; l < 8; ++l) r[l] = l < live ? _mm256_loadu_ps(bv + (q * 8 + l) * groups + g0) : _mm256_setzero_ps();
      for (int l = 0; l < 8; l += 2) {
        t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
        t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
      }
      for (int l = 0; l < 8; l += 4) {
        r[l] = _mm256_shuffle_ps(t[l], t[l + 2], 0x44);
        r[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], 0xee);
        r[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0x44);
        r[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0xee);
      }
      for (int i = 0; i < 4; ++i) {
        _mm256_storeu_ps(out + (g0 + i) * 8, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
        _mm256_storeu_ps(out + (g0 + i + 4) * 8, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
      }
    }
    for (; g0 < groups; ++g0)
      for (int l = 0; l < 8; ++l) out[g0 * 8 + l] = l < live ? bv[(q * 8 + l) * groups + g0] : 0.0f;
  }
}

// The biases' share of a block's weight rows for one row of x: out[j] =
// a chain of float32 multiply-adds over the groups of x's sums (xsum) and
// the biases (bias, q4q16_bias_rows's layout, `vectors` of 8 rows), up to 8
// vectors at a time so that the chains run side by side.
template <int V>
VNX_AVX2 void q4q16_bias_vectors(const float* bias, const float* xsum, int64_t groups, float* out) {
  __m256 b[V];
#pragma GCC unroll 8
  for (int q = 0; q < V; ++q) b[q] = _mm256_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    const __m256 x = _mm256_set1_ps(xsum[g]);
#pragma GCC unroll 8
    for (int q = 0; q < V; ++q) b[q] = _mm256_fmadd_ps(x, _mm256_loadu_ps(bias + (q * groups + g) * 8), b[q]);
  }
#pragma GCC unroll 8
  for (int q = 0; q < V; ++q) _mm256_storeu_ps(out + q * 8, b[q]);
}

VNX_AVX2 void q4q16_bias_share(const float* bias, const float* xsum, int64_t groups, int64_t vectors, float* out) {
  int64_t q = 0;
  for (; q + 8 <= vectors; q += 8) q4q16_bias_vectors<8>(bias + q * groups * 8, xsum, groups, out + q * 8);
  for (; q + 2 <= vectors; q += 2) q4q16_bias_vectors<2>(bias + q * groups * 8, xsum, groups, out + q * 8);
  if (q < vectors) q4q16_bias_vectors<1>(bias + q * groups * 8, xsum, groups, out + q * 8);
}

// The results of eight weight rows for one row of x: for row j, d times the
// sum of the eight lanes at acc + j * stride (the pairs of lanes, then the
// pairs of pairs, then the halves), plus the biases' share (share, none when
// null). The first `rows` results go to out. Every result takes the same
// steps, whichever of the eight it is.
VNX_AVX2 void q4q16_finish(const float* acc, int64_t stride, float d, const float* share, int rows, float* out) {
  __m256 a[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) a[j] = _mm256_loadu_ps(acc + j * stride);
  const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  const __m256 sum = _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
  const __m256 b = share ? _mm256_loadu_ps(share) : _mm256_setzero_ps();
  const __m256 v = _mm256_fmadd_ps(sum, _mm256_set1_ps(d), b);
  if (rows >= 8) {
    _mm256_storeu_ps(out, v);
  } else {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    _mm256_maskstore_ps(out, _mm256_cmpgt_epi32(_mm256_set1_epi32(rows), lanes), v);
  }
}

// Rows of x a 4-bit integer product prepares on the calling thread; more
// are prepared on the worker pool.
constexpr int64_t kQ16SerialRows = 8;
// Rows of x taken per block (their indices kept on the stack), and the most
// rows of x one tile takes.
constexpr int64_t kQ16MaxBlockRows = 288, kQ16TileRows = 6;
// Weight rows whose codes (64 KB at K = 1,024) one pass keeps in the
// second-level cache while every tile of rows of x meets them.
constexpr int64_t kQ16BlockRows = 128;
// Bytes of x (of all rows of a tile) one pass over a block's rows takes at
// a time, which stay in the first-level cache.
constexpr int64_t kQ16SpanBytes = 24 << 10;

// A 4-bit product on AVX2 16-bit multiply-adds (q4q16_tile), with x's
// layout, factors and group sums held by the product. Rows of x holding an
// infinity or NaN take float32 products, row by row.
template <ScaleType ST>
class Q4IntProduct final : public RowProduct<QMatrix> {
 public:
  // x as float32 or as bfloat16 bits xb (exactly one given).
  bool prepare(const float* x, const uint16_t* xb, int64_t M, const QMatrix* mats, size_t count, int64_t K,
               int group_size, KeepAlive keep) {
    K_ = K;
    group_size_ = group_size;
    groups_ = K / group_size;
    xq_len_ = (K + 63) / 64 * (kQ16ChunkBytes / 2);
    xq_ = static_cast<int16_t*>(xq_buffer_.get(static_cast<size_t>(M * xq_len_) * sizeof(int16_t)));
    xsum_ = static_cast<float*>(xsum_buffer_.get(static_cast<size_t>(M * (groups_ + 1)) * sizeof(float)));
    xfac_ = xsum_ + M * groups_;
    finite_.assign(static_cast<size_t>(M), 1);
    auto rows = [&](size_t m0, size_t m1) {
      for (size_t m = m0; m < m1; ++m) {
        const int64_t i = static_cast<int64_t>(m);
        finite_[m] = prepare_q16_row(x ? x + i * K : nullptr, xb ? xb + i * K : nullptr, K, group_size,
                                     xq_ + i * xq_len_, xfac_ + i, xsum_ + i * groups_);
      }
    };
    if (M <= kQ16SerialRows) {
      rows(0, static_cast<size_t>(M));
    } else {
      parallel_for(static_cast<size_t>(M), 4, rows);
    }
    // Rows the integers cannot carry, as float32 for float32 products.
    xf_.clear();
    for (int64_t m = 0; m < M; ++m) {
      if (finite_[static_cast<size_t>(m)]) continue;
      xf_.resize(static_cast<size_t>(M * K));
      for (int64_t j = 0; j < K; ++j) xf_[m * K + j] = x ? x[m * K + j] : bf16_bits_to_float(xb[m * K + j]);
    }
    hold(M, mats, count, std::move(keep));
    return true;
  }
  void release() {
    let_go();
    xq_buffer_.trim(kKeptDigitElements * sizeof(int16_t));
    xsum_buffer_.trim(kKeptDigitElements / 16 * sizeof(float));
    xf_ = {};
  }
  void compute(size_t n0, size_t n1, void* results) const noexcept override {
    const int64_t groups = groups_, K = K_, row_bytes = K_ / 2;
    const int gs_shift = std::countr_zero(static_cast<unsigned>(group_size_));  // 5, 6 or 7
    const size_t items = n1 - n0;
    thread_local Scratch buffer, acc_buffer;
    pieces(n0, n1, static_cast<float*>(results), [&](const QMatrix& mat, size_t r0, size_t r1, float* res) {
      const uint8_t* codes = reinterpret_cast<const uint8_t*>(mat.w);
      const bool bp = mat.biases != nullptr;
      const int64_t n = static_cast<int64_t>(r1 - r0);
      // The piece's scales and biases as float32, once; a block's biases
      // eight rows at a time, group by group, for q4q16_bias_share, and
      // the share for one row of x.
      const int64_t rb = std::min<int64_t>(n, kQ16BlockRows), rb8 = (rb + 7) / 8 * 8;
      float* sv = static_cast<float*>(buffer.get(static_cast<size_t>((2 * n + rb8) * groups + rb8) * sizeof(float)));
      float* bv = sv + n * groups;
      float* bt = bv + n * groups;
      float* share = bt + rb8 * groups;
      load_scales(mat.scales, ST, static_cast<int64_t>(r0) * groups, n * groups, sv);
      if (bp) load_scales(mat.biases, ST, static_cast<int64_t>(r0) * groups, n * groups, bv);
      const auto [m0, m1] = input_rows(mat, M_);
      const int64_t chunks = (K + 63) / 64;
      // Blocks of the piece's rows whose codes stay in the second-level
      // cache; each tile of rows of x meets every row of a block one span
      // of chunks at a time, the span's integers staying in the first-level
      // cache, the sums waiting in `acc` between spans.
      // q4q16_finish reads acc's rows past a block's end too (their lanes
      // are not stored): zeroed once, they are never uninitialised.
      const size_t acc_size = static_cast<size_t>(rb8 * kQ16TileRows * 8);
      float* acc = static_cast<float*>(acc_buffer.get(acc_size * sizeof(float)));
      std::fill(acc, acc + acc_size, 0.0f);
      for (int64_t b0 = m0; b0 < m1; b0 += kQ16MaxBlockRows) {
        const int64_t b1 = std::min(m1, b0 + kQ16MaxBlockRows);
        // The rows of x in this block the integers carry.
        int64_t ms[kQ16MaxBlockRows];
        int count = 0;
        for (int64_t m = b0; m < b1; ++m)
          if (finite_[static_cast<size_t>(m)]) ms[count++] = m;
        for (int64_t j0 = 0; j0 < n; j0 += rb) {
          const int64_t j1 = std::min(n, j0 + rb);
          if (bp) q4q16_bias_rows(bv + j0 * groups, groups, j1 - j0, bt);
          for (int i = 0; i < count;) {
            const int mx = std::min<int>(kQ16TileRows, count - i);
            const int16_t* xs[kQ16TileRows];
            for (int t = 0; t < mx; ++t) xs[t] = xq_ + ms[i + t] * xq_len_;
            const int64_t span = std::max<int64_t>(8, kQ16SpanBytes / (mx * kQ16ChunkBytes));
            for (int64_t c0 = 0; c0 < chunks; c0 += span) {
              const int64_t c1 = std::min(chunks, c0 + span);
              for (int64_t j = j0; j < j1; ++j) {
                const int64_t row = static_cast<int64_t>(r0) + j;
                kQ16Tiles[(mx - 1) * 3 + gs_shift - 5](codes + row * row_bytes, sv + j * groups, xs, K, c0, c1,
                                                       acc + (j - j0) * kQ16TileRows * 8);
              }
            }
            for (int t = 0; t < mx; ++t) {
              const int64_t m = ms[i + t];
              if (bp) q4q16_bias_share(bt, xsum_ + m * groups, groups, (j1 - j0 + 7) / 8, share);
              for (int64_t j = j0; j < j1; j += 8)
                q4q16_finish(acc + ((j - j0) * kQ16TileRows + t) * 8, kQ16TileRows * 8, xfac_[m],
                             bp ? share + (j - j0) : nullptr, static_cast<int>(j1 - j),
                             res + m * static_cast<int64_t>(items) + j);
            }
            i += mx;
          }
        }
      }
      // Rows of x with an infinity or NaN: each weight row dequantized and
      // multiplied in float32, so that an infinity meets the weights as they
      // are (not a code of 0 and a bias apart).
      std::vector<float> row, s, b;
      for (int64_t m = m0; m < m1; ++m) {
        if (finite_[static_cast<size_t>(m)]) continue;
        row.resize(static_cast<size_t>(K));
        s.resize(static_cast<size_t>(groups));
        b.resize(static_cast<size_t>(groups));
        for (int64_t j = 0; j < n; ++j) {
          const int64_t at = static_cast<int64_t>(r0) + j;
          load_scales(mat.scales, ST, at * groups, groups, s.data());
          if (bp) load_scales(mat.biases, ST, at * groups, groups, b.data());
          dequant_row(mat.w + at * (K / 8), s.data(), bp ? b.data() : nullptr, K, 4, group_size_, row.data());
          res[m * static_cast<int64_t>(items) + j] = dot_f32(row.data(), xf_.data() + m * K, K);
        }
      }
    });
  }

 private:
  int64_t K_ = 0, groups_ = 0, xq_len_ = 0;
  int group_size_ = 0;
  Scratch xq_buffer_, xsum_buffer_;
  int16_t* xq_ = nullptr;
  float* xsum_ = nullptr;
  float* xfac_ = nullptr;  // each row's factor d
  std::vector<uint8_t> finite_;
  std::vector<float> xf_;
};

// The AVX2 integer 4-bit product of x (float32 exact in bfloat16, or
// bfloat16 bits xb: exactly one given) for scales of type st.
void q4_int_products(const float* x, const uint16_t* xb, int64_t M, const QMatrix* mats, size_t count, ScaleType st,
                     int64_t K, int group_size, KeepAlive keep) {
  switch (st) {
    case ScaleType::f32:
      run_row_product<Q4IntProduct<ScaleType::f32>>(M, std::move(keep), x, xb, M, mats, count, K, group_size);
      return;
    case ScaleType::bf16:
      run_row_product<Q4IntProduct<ScaleType::bf16>>(M, std::move(keep), x, xb, M, mats, count, K, group_size);
      return;
    case ScaleType::f16:
      run_row_product<Q4IntProduct<ScaleType::f16>>(M, std::move(keep), x, xb, M, mats, count, K, group_size);
      return;
  }
}

// A 4-bit product on bfloat16 dot products (q4_rows_bf16), with x's
// rearranged copy and group sums held by the product.
template <ScaleType ST>
class Q4Bf16Product final : public RowProduct<QMatrix> {
 public:
  bool prepare(const float* x, const uint16_t* xb, int64_t M, const QMatrix* mats, size_t count, int64_t K,
               int group_size, KeepAlive keep) {
    K_ = K;
    group_size_ = group_size;
    groups_ = K / group_size;
    xw_len_ = (K + 127) / 128 * kQ4Bf16BlockElements;
    xw_ = static_cast<uint16_t*>(xw_buffer_.get(static_cast<size_t>(M * xw_len_) * sizeof(uint16_t)));
    xsum_ = static_cast<float*>(xsum_buffer_.get(static_cast<size_t>(M * groups_) * sizeof(float)));
    for (int64_t m = 0; m < M; ++m)
      if (!prepare_q4_bf16(x ? x + m * K : nullptr, xb ? xb + m * K : nullptr, K, group_size, xw_ + m * xw_len_,
                           xsum_ + m * groups_))
        return false;
    // The passes of three or more rows read x laid out for them, pass after
    // pass in the order compute takes them.
    if (M >= 3) {
      xi_ = static_cast<uint16_t*>(xi_buffer_.get(static_cast<size_t>(M * xw_len_) * sizeof(uint16_t)));
      for (int64_t m = 0; m < M;) {
        const int64_t mx = q4_pass_rows(M - m);
        if (mx >= 3) q4_pass_layout(xw_ + m * xw_len_, xw_len_, mx, xi_ + m * xw_len_);
        m += mx;
      }
    }
    hold(M, mats, count, std::move(keep));
    return true;
  }
  void release() {
    let_go();
    xw_buffer_.trim(kKeptDigitElements * sizeof(uint16_t));
    xi_buffer_.trim(kKeptDigitElements * sizeof(uint16_t));
    xsum_buffer_.trim(kKeptDigitElements / 32 * sizeof(float));
  }
  void compute(size_t n0, size_t n1, void* results) const noexcept override {
    const int64_t groups = groups_, row_bytes = K_ / 2, es = ST == ScaleType::f32 ? 4 : 2;
    const size_t items = n1 - n0;
    pieces(n0, n1, static_cast<float*>(results), [&](const QMatrix& mat, size_t r0, size_t r1, float* res) {
      const uint8_t* codes = reinterpret_cast<const uint8_t*>(mat.w);
      const char* sp = static_cast<const char*>(mat.scales);
      const char* bp = static_cast<const char*>(mat.biases);
      const int64_t first = std::min<int64_t>(4, r1 - r0);
      prefetch_range(codes + r0 * row_bytes, first * row_bytes);
      prefetch_range<_MM_HINT_T2>(codes + (r0 + first) * row_bytes, std::min<int64_t>(4, r1 - r0 - first) * row_bytes);
      const auto [m0, m1] = input_rows(mat, M_);
      auto rows = [&]<int R>(size_t n) {
        prefetch_range(sp + (n + 8) * groups * es, R * groups * es);
        if (bp) prefetch_range(bp + (n + 8) * groups * es, R * groups * es);
        const char* s = sp + n * groups * es;
        const char* b = bp ? bp + n * groups * es : nullptr;
        // Passes over the codes of the rows of x q4_pass_rows gives: one or
        // two rows against the group of R rows at once, three to five
        // against half of it at a time, reading x laid out for the pass (the
        // sums of more would not fit the registers, and two rows of codes
        // take x once for both, kQ4RowsInterleaved).
        for (int64_t m = m0; m < m1;) {
          const int64_t mx = q4_pass_rows(m1 - m);
          float* out = res + m * items + (n - r0);
          const uint16_t* xm = (mx >= 3 ? xi_ : xw_) + m * xw_len_;
          const float* xs = xsum_ + m * groups;
          auto run = [&]<int RR, int MX>(int64_t j) {
            const uint8_t* c = codes + (n + j) * row_bytes;
            const char* sj = s + j * groups * es;
            if (b) {
              q4_rows_bf16<RR, MX, true, ST>(c, row_bytes, sj, b + j * groups * es, groups, xm, xw_len_, xs, K_,
                                             group_size_, codes + r1 * row_bytes, out + j,
                                             static_cast<int64_t>(items));
            } else {
              q4_rows_bf16<RR, MX, false, ST>(c, row_bytes, sj, nullptr, groups, xm, xw_len_, xs, K_, group_size_,
                                              codes + r1 * row_bytes, out + j, static_cast<int64_t>(items));
            }
          };
          auto wide = [&]<int MX>() {
            if constexpr (R == 4) {
              run.template operator()<2, MX>(0);
              run.template operator()<2, MX>(2);
            } else {
              run.template operator()<R, MX>(0);
            }
          };
          switch (mx) {
            case 1: run.template operator()<R, 1>(0); break;
            case 2: run.template operator()<R, 2>(0); break;
            case 3: wide.template operator()<3>(); break;
            case 4: wide.template operator()<4>(); break;
            default: wide.template operator()<5>(); break;
          }
          m += mx;
        }
      };
      in_row_groups(
          r0, r1, [&](size_t n) { rows.template operator()<4>(n); }, [&](size_t n) { rows.template operator()<1>(n); });
    });
  }

 private:
  int64_t K_ = 0, groups_ = 0, xw_len_ = 0;
  int group_size_ = 0;
  Scratch xw_buffer_, xi_buffer_, xsum_buffer_;
  uint16_t* xw_ = nullptr;
  uint16_t* xi_ = nullptr;  // x laid out for the passes of three or more rows
  float* xsum_ = nullptr;
};

// Which 4-bit decode kernel runs (q4_decode_kernel).
bool kQ4Bf16 = [] {
  if (const char* e = std::getenv("VNXM_Q4_KERNEL")) {
    if (std::string_view(e) == "bf16") return true;
    if (std::string_view(e) == "digits") return false;
  }
  return __builtin_cpu_is("amd") != 0;
}();

// 4-bit products on AVX512_VNNI: x as float32 exact in bfloat16, or as
// bfloat16 bits xb (exactly one given). False, having done nothing, when x
// is not finite.
template <ScaleType ST>
bool qgemv_q4_digits(const float* x, const uint16_t* xb, int64_t M, const QMatrix* mats, size_t count, int64_t K,
                     int group_size, KeepAlive keep) {
  if (kQ4Bf16 && kHasBf16Dot)
    return run_row_product<Q4Bf16Product<ST>>(M, std::move(keep), x, xb, M, mats, count, K, group_size);
  return run_row_product<Q4Product<ST>>(M, std::move(keep), x, xb, M, mats, count, K, group_size);
}

template <ScaleType ST>
void qgemv_impl(const float* x, bool x_bf16, int64_t M, const QMatrix* mats, size_t count, int64_t K, int bits,
                int group_size, KeepAlive keep) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  const size_t es = ST == ScaleType::f32 ? 4 : 2;
  const Isa isa = kIsa;
  // x exact in bfloat16 (8 significant bits) keeps every element's bits in
  // the byte dot-product kernel's digits unless it is 2^15 times smaller than
  // its group's largest; other x take the float32 kernels.
  if (bits == 4 && x_bf16 && kBf16Dot && kHasVnni && isa == Isa::avx512 &&
      qgemv_q4_digits<ST>(x, nullptr, M, mats, count, K, group_size, std::move(keep)))
    return;
  // The same for the AVX2 integer kernel, which keeps bfloat16 x's bits
  // unless they lie more than 2^7 below their row's largest.
  if (bits == 4 && x_bf16 && isa == Isa::avx2) {
    q4_int_products(x, nullptr, M, mats, count, ST, K, group_size, std::move(keep));
    return;
  }
  // Per input row: the sum of x over each group (for the biases).
  std::vector<float> xsum(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m) group_sums(x + m * K, K, group_size, xsum.data() + m * groups);
  // For 4-bit codes, x split into even and odd elements.
  std::vector<float> xeo;
  if (bits == 4) {
    xeo.resize(static_cast<size_t>(M * K));
    for (int64_t m = 0; m < M; ++m)
      for (int64_t j = 0; j < K / 2; ++j) {
        xeo[m * K + j] = x[m * K + 2 * j];
        xeo[m * K + K / 2 + j] = x[m * K + 2 * j + 1];
      }
  }
  parallel_for(total_rows(mats, count), 8, [&](size_t n0, size_t n1) {
    std::vector<float> row, sbuf, bbuf;
    for_matrix_rows(mats, count, n0, n1, [&](const QMatrix& mat, size_t r0, size_t r1) {
      for (size_t n = r0; n < r1; ++n) {
        const uint32_t* wr = mat.w + n * words;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(wr);
        const void* s = static_cast<const char*>(mat.scales) + n * groups * es;
        const void* b = mat.biases ? static_cast<const char*>(mat.biases) + n * groups * es : nullptr;
        const auto [m0, m1] = input_rows(mat, M);
        if (bits != 4 && bits != 8) {
          row.resize(static_cast<size_t>(K));
          sbuf.resize(static_cast<size_t>(groups));
          bbuf.resize(static_cast<size_t>(groups));
          load_scales(mat.scales, ST, static_cast<int64_t>(n) * groups, groups, sbuf.data());
          if (b) load_scales(mat.biases, ST, static_cast<int64_t>(n) * groups, groups, bbuf.data());
          dequant_row(wr, sbuf.data(), b ? bbuf.data() : nullptr, K, bits, group_size, row.data());
          for (int64_t m = m0; m < m1; ++m) {
            const float v = dot_f32(row.data(), x + m * K, K);
            store_results(mat, m, n, &v, 1);
          }
          continue;
        }
        for (int64_t m = m0; m < m1; ++m) {
          const float* xm = x + m * K;
          float acc;
          if (bits == 4) {
            const float* xe = xeo.data() + m * K;
            switch (isa) {
              case Isa::avx512: acc = q4_row_avx512<ST>(bytes, s, xe, xe + K / 2, K, group_size); break;
              case Isa::avx2: acc = q4_row_avx2<ST>(bytes, s, xe, xe + K / 2, K, group_size); break;
              default: acc = q4_row_generic<ST>(bytes, s, xe, xe + K / 2, K, group_size);
            }
          } else {
            switch (isa) {
              case Isa::avx512: acc = q8_row_avx512<ST>(bytes, s, xm, K, group_size); break;
              case Isa::avx2: acc = q8_row_avx2<ST>(bytes, s, xm, K, group_size); break;
              default: acc = q8_row_generic<ST>(bytes, s, xm, K, group_size);
            }
          }
          if (b) acc += bias_dot<ST>(b, xsum.data() + m * groups, groups);
          store_results(mat, m, n, &acc, 1);
        }
      }
    });
  });
}

}  // namespace

const char* q4_decode_kernel() { return kQ4Bf16 ? "bf16" : "digits"; }

bool set_q4_decode_kernel(const std::string& name) {
  if (name != "bf16" && name != "digits") return false;
  kQ4Bf16 = name == "bf16";
  return true;
}

void qgemv_many(const float* x, bool x_bf16, int64_t M, const QMatrix* mats, size_t count, ScaleType st, int64_t K,
                int bits, int group_size, KeepAlive keep) {
  switch (st) {
    case ScaleType::f32:
      qgemv_impl<ScaleType::f32>(x, x_bf16, M, mats, count, K, bits, group_size, std::move(keep));
      return;
    case ScaleType::bf16:
      qgemv_impl<ScaleType::bf16>(x, x_bf16, M, mats, count, K, bits, group_size, std::move(keep));
      return;
    case ScaleType::f16:
      qgemv_impl<ScaleType::f16>(x, x_bf16, M, mats, count, K, bits, group_size, std::move(keep));
      return;
  }
}

void qgemv_many_bf16(const uint16_t* x, int64_t M, const QMatrix* mats, size_t count, ScaleType st, int64_t K,
                     int bits, int group_size, KeepAlive keep) {
  if (bits == 4 && kBf16Dot && kHasVnni && kIsa == Isa::avx512) {
    // Not finite x falls through to the float32 kernels.
    switch (st) {
      case ScaleType::f32:
        if (qgemv_q4_digits<ScaleType::f32>(nullptr, x, M, mats, count, K, group_size, std::move(keep))) return;
        break;
      case ScaleType::bf16:
        if (qgemv_q4_digits<ScaleType::bf16>(nullptr, x, M, mats, count, K, group_size, std::move(keep))) return;
        break;
      case ScaleType::f16:
        if (qgemv_q4_digits<ScaleType::f16>(nullptr, x, M, mats, count, K, group_size, std::move(keep))) return;
        break;
    }
  }
  if (bits == 4 && kIsa == Isa::avx2) {
    q4_int_products(nullptr, x, M, mats, count, st, K, group_size, std::move(keep));
    return;
  }
  std::vector<float> xf(static_cast<size_t>(M * K));
  for (size_t i = 0; i < xf.size(); ++i) xf[i] = bf16_bits_to_float(x[i]);
  qgemv_many(xf.data(), true, M, mats, count, st, K, bits, group_size);
}

void qgemv(const float* x, bool x_bf16, int64_t M, const uint32_t* w, const void* scales, const void* biases,
           ScaleType st, int64_t N, int64_t K, int bits, int group_size, float* y) {
  const QMatrix mat{w, scales, biases, N, y};
  qgemv_many(x, x_bf16, M, &mat, 1, st, K, bits, group_size);
}

namespace {

// dequant_row for 4- and 8-bit codes, 16 at a time (groups hold a multiple
// of 16): the same products and sums, so the same bits.
VNX_AVX512 void dequant_row_avx512(const uint32_t* row, const float* s, const float* b, int64_t K, int bits, int gs,
                                   float* out) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
  const __m128i low4 = _mm_set1_epi8(0x0f);
  for (int64_t k = 0; k < K; k += 16) {
    __m128i codes;
    if (bits == 4) {
      // Byte i holds code 2i in its low nibble and code 2i + 1 in its high one.
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + k / 2));
      codes = _mm_unpacklo_epi8(_mm_and_si128(v, low4), _mm_and_si128(_mm_srli_epi16(v, 4), low4));
    } else {
      codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
    }
    const __m512 q = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes));
    const int64_t g = k / gs;
    _mm512_storeu_ps(out + k, _mm512_add_ps(_mm512_mul_ps(q, _mm512_set1_ps(s[g])), _mm512_set1_ps(b ? b[g] : 0.0f)));
  }
}

// Dequantizes rows [r0, r1) into out (row r0 first) on the calling thread;
// sbuf and bbuf hold K / group_size floats each.
void dequant_rows_serial(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t r0,
                         int64_t r1, int64_t K, int bits, int group_size, float* sbuf, float* bbuf, float* out) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  for (int64_t r = r0; r < r1; ++r) {
    load_scales(scales, st, r * groups, groups, sbuf);
    if (biases) load_scales(biases, st, r * groups, groups, bbuf);
    if (kIsa == Isa::avx512 && (bits == 4 || bits == 8))
      dequant_row_avx512(w + r * words, sbuf, biases ? bbuf : nullptr, K, bits, group_size, out + (r - r0) * K);
    else
      dequant_row(w + r * words, sbuf, biases ? bbuf : nullptr, K, bits, group_size, out + (r - r0) * K);
  }
}

}  // namespace

void dequantize_rows(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t rows, int64_t K,
                     int bits, int group_size, float* out) {
  const int64_t groups = K / group_size;
  parallel_for(static_cast<size_t>(rows), 8, [&](size_t r0, size_t r1) {
    std::vector<float> sbuf(static_cast<size_t>(groups)), bbuf(static_cast<size_t>(groups));
    dequant_rows_serial(w, scales, biases, st, static_cast<int64_t>(r0), static_cast<int64_t>(r1), K, bits, group_size,
                        sbuf.data(), bbuf.data(), out + r0 * K);
  });
}

// ------------------------------------------------ prompt-size products
//
// y = x W^T for bfloat16 or quantized weight rows and more than a few rows
// of x (prompts). Each thread turns a panel of weight rows into float32 in
// a buffer that stays in its core's cache and multiplies every row of x
// with it, so the weights are read from memory once per block of x and
// their float32 copy never leaves the cache. Both weight formats share the
// multiplication kernels.

namespace {

// Rows of x per block: x is packed once per block, and a block far larger
// than the caches would be read from memory once per panel.
constexpr int64_t kPromptBlock = 2048;

// AVX-512: panels of 32 weight rows stored k-major (panel[k * 32 + j] is
// row j's weight k), K taken kKBlock columns at a time so a thread's
// panels stay in its L2 cache, and multiplied by tiles of up to 12 rows of
// x packed k-major (xp[k * 12 + i]): per k, two vectors of weights and one
// broadcast of x per row into 24 accumulators that hold the y tile
// directly (no horizontal sums).
constexpr int64_t kWidePanel = 32, kWideRows = 12, kKBlock = 256;
// Panels a thread converts together and multiplies with each tile of x
// while the tile's slice sits in L1: x is read once per group.
constexpr int64_t kMaxGroup = 4;

// The scales and biases of a quantized product's weight rows [n0, n0 + 32)
// for columns [k0, k0 + kb), transposed to [group][row] into sT and bT
// (zeros for rows from N on, and for biases when there are none); tmp
// holds kb / group_size floats.
void panel_factors(const PanelProduct& p, int64_t K, int64_t n0, int64_t k0, int64_t kb, float* tmp, float* sT,
                   float* bT) {
  const int64_t rows = std::min(kWidePanel, p.N - n0);
  const int64_t groups = K / p.group_size, g0 = k0 / p.group_size, ng = kb / p.group_size;
  for (int64_t j = 0; j < kWidePanel; ++j) {
    if (j < rows) load_scales(p.scales, p.st, (n0 + j) * groups + g0, ng, tmp);
    for (int64_t g = 0; g < ng; ++g) sT[g * kWidePanel + j] = j < rows ? tmp[g] : 0.0f;
    if (j < rows && p.biases) load_scales(p.biases, p.st, (n0 + j) * groups + g0, ng, tmp);
    for (int64_t g = 0; g < ng; ++g) bT[g * kWidePanel + j] = j < rows && p.biases ? tmp[g] : 0.0f;
  }
}

// Rows [n0, n0 + 32) of a product's weights (rows from N on give zeros),
// columns [k0, k0 + kb), into panel as float32, k-major. `scratch` holds
// 2 * 32 * kb / 32 + kb floats.
VNX_AVX512 void fill_panel_avx512(const PanelProduct& p, int64_t K, int64_t n0, int64_t k0, int64_t kb,
                                  float* scratch, float* panel) {
  const int64_t rows = std::min(kWidePanel, p.N - n0);
  const __m512i zero = _mm512_setzero_si512();
  if (p.bf16) {
    // A gather takes two neighbouring weights from each of 16 rows; a
    // bfloat16 is the top half of its float32.
    const uint16_t* base = p.bf16 + n0 * p.ldw + k0;
    for (int64_t h = 0; h < kWidePanel; h += 16) {
      const __mmask16 live = h < rows ? tail_mask(rows - h) : 0;
      alignas(64) int32_t idx[16];
      for (int j = 0; j < 16; ++j) idx[j] = static_cast<int32_t>(std::min<int64_t>(h + j, rows - 1) * p.ldw);
      const __m512i vidx = _mm512_load_si512(idx);
      int64_t k = 0;
      for (; k + 2 <= kb; k += 2) {
        const __m512i v = _mm512_mask_i32gather_epi32(zero, live, vidx, base + k, 2);
        _mm512_store_ps(panel + k * kWidePanel + h, _mm512_castsi512_ps(_mm512_slli_epi32(v, 16)));
        _mm512_store_ps(panel + (k + 1) * kWidePanel + h,
                        _mm512_castsi512_ps(_mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>(0xffff0000u)))));
      }
      if (k < kb)
        for (int64_t j = 0; j < 16; ++j)
          panel[k * kWidePanel + h + j] = h + j < rows ? bf16_bits_to_float(base[(h + j) * p.ldw + k]) : 0.0f;
    }
    return;
  }
  const int bits = p.bits, gs = p.group_size;
  const int64_t words = K * bits / 32, ng = kb / gs;
  float* sT = scratch;
  float* bT = sT + ng * kWidePanel;
  float* tmp = bT + ng * kWidePanel;
  panel_factors(p, K, n0, k0, kb, tmp, sT, bT);
  const uint32_t* base = p.q + n0 * words;
  if (bits != 4 && bits != 8) {
    for (int64_t j = 0; j < kWidePanel; ++j) {
      for (int64_t k = 0; k < kb; ++k) {
        const int64_t g = k / gs;
        panel[k * kWidePanel + j] =
            j < rows ? sT[g * kWidePanel + j] * static_cast<float>(code_at(base + j * words, k0 + k, bits)) +
                           bT[g * kWidePanel + j]
                     : 0.0f;
      }
    }
    return;
  }
  // One gather takes a word of 32 / bits codes from each of 16 rows; the
  // codes then come out of it by shifts, sixteen rows at a time.
  const int per = 32 / bits;
  const __m512i mask = _mm512_set1_epi32((1 << bits) - 1);
  for (int64_t h = 0; h < kWidePanel; h += 16) {
    if (h >= rows) {
      for (int64_t k = 0; k < kb; ++k) _mm512_store_ps(panel + k * kWidePanel + h, _mm512_setzero_ps());
      continue;
    }
    // Missing rows read the last row (their scales and biases are zero).
    alignas(64) int32_t idx[16];
    for (int j = 0; j < 16; ++j) idx[j] = static_cast<int32_t>(std::min<int64_t>(h + j, rows - 1) * words);
    const __m512i vidx = _mm512_load_si512(idx);
    for (int64_t k = 0; k < kb; k += per) {
      const __m512i v = _mm512_i32gather_epi32(vidx, base + (k0 + k) / per, 4);
      const int64_t g = k / gs;
      const __m512 sv = _mm512_loadu_ps(sT + g * kWidePanel + h), bv = _mm512_loadu_ps(bT + g * kWidePanel + h);
      for (int t = 0; t < per; ++t) {
        const __m512i c = _mm512_and_si512(_mm512_srli_epi32(v, static_cast<unsigned>(t * bits)), mask);
        _mm512_store_ps(panel + (k + t) * kWidePanel + h, _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(c), sv), bv));
      }
    }
  }
}

// y rows [0, MR) (ldy apart), columns [0, 32) under the masks, = (y when
// `accumulate`) + a packed slice of x tile (kb columns) times a panel slice;
// with `out` the sums go there instead, rounded to bfloat16 (rows ldo apart).
template <int MR>
VNX_AVX512 void panel_tile_avx512(const float* xp, const float* panel, int64_t kb, float* y, int64_t ldy,
                                  __mmask16 m0, __mmask16 m1, bool accumulate, uint16_t* out, int64_t ldo) {
  __m512 a0[MR], a1[MR];
  if (accumulate) {
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      a0[i] = _mm512_maskz_loadu_ps(m0, y + i * ldy);
      a1[i] = _mm512_maskz_loadu_ps(m1, y + i * ldy + 16);
    }
  } else {
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) a0[i] = a1[i] = _mm512_setzero_ps();
  }
  for (int64_t k = 0; k < kb; ++k) {
    const __m512 b0 = _mm512_load_ps(panel + k * kWidePanel), b1 = _mm512_load_ps(panel + k * kWidePanel + 16);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      const __m512 xv = _mm512_set1_ps(xp[k * kWideRows + i]);
      a0[i] = _mm512_fmadd_ps(xv, b0, a0[i]);
      a1[i] = _mm512_fmadd_ps(xv, b1, a1[i]);
    }
  }
  if (out) {
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      _mm256_mask_storeu_epi16(out + i * ldo, m0, _mm512_cvtepi32_epi16(round_bf16x16(a0[i])));
      _mm256_mask_storeu_epi16(out + i * ldo + 16, m1, _mm512_cvtepi32_epi16(round_bf16x16(a1[i])));
    }
    return;
  }
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    _mm512_mask_storeu_ps(y + i * ldy, m0, a0[i]);
    _mm512_mask_storeu_ps(y + i * ldy + 16, m1, a1[i]);
  }
}

using PanelTileFn = void (*)(const float*, const float*, int64_t, float*, int64_t, __mmask16, __mmask16, bool,
                             uint16_t*, int64_t);
constexpr PanelTileFn kPanelTiles[kWideRows] = {
    panel_tile_avx512<1>, panel_tile_avx512<2>, panel_tile_avx512<3>,  panel_tile_avx512<4>,
    panel_tile_avx512<5>, panel_tile_avx512<6>, panel_tile_avx512<7>,  panel_tile_avx512<8>,
    panel_tile_avx512<9>, panel_tile_avx512<10>, panel_tile_avx512<11>, panel_tile_avx512<12>};

// Packs rows [0, M) of x into tiles of 12 rows, each k-major (missing rows
// of the last tile are zeros): tile t at xp + t * K * 12.
void pack_x(const float* x, const uint16_t* x_bf16, int64_t M, int64_t K, float* xp) {
  const int64_t tiles = (M + kWideRows - 1) / kWideRows;
  parallel_for(static_cast<size_t>(tiles), 4, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      const int64_t r0 = static_cast<int64_t>(t) * kWideRows, mt = std::min(kWideRows, M - r0);
      float* dst = xp + r0 * K;
      for (int64_t i = 0; i < kWideRows; ++i) {
        if (i >= mt) {
          for (int64_t k = 0; k < K; ++k) dst[k * kWideRows + i] = 0.0f;
        } else if (x_bf16) {
          const uint16_t* src = x_bf16 + (r0 + i) * K;
          for (int64_t k = 0; k < K; ++k) dst[k * kWideRows + i] = bf16_bits_to_float(src[k]);
        } else {
          const float* src = x + (r0 + i) * K;
          for (int64_t k = 0; k < K; ++k) dst[k * kWideRows + i] = src[k];
        }
      }
    }
  });
}

// The products' columns in units of `group` panels (the last unit of a
// product may hold fewer), the work items of a parallel loop.
struct PanelUnit {
  size_t product;
  int64_t n0, panels;
};

std::vector<PanelUnit> panel_units(const PanelProduct* products, size_t count, int64_t group) {
  std::vector<PanelUnit> units;
  for (size_t i = 0; i < count; ++i) {
    const int64_t panels = (products[i].N + kWidePanel - 1) / kWidePanel;
    for (int64_t p = 0; p < panels; p += group)
      units.push_back(PanelUnit{i, p * kWidePanel, std::min(group, panels - p)});
  }
  return units;
}

// 4-bit weights on byte dot products (AVX512_VNNI), for x given as
// bfloat16: per quantization group g of each row of x, x * 2^s_g (s_g puts
// the group's largest magnitude in [2^13, 2^14)) rounded to an integer v =
// d0 + 256 d1, two signed 8-bit digits. A byte dot product adds four codes
// times four digits into a 32-bit lane exactly, so each group's sums
// sum_k v_k q_k are exact integers (below 2^24, exact in float32 too); they
// are then scaled once per group: y += (sums * 2^-s_g) * scale_g +
// (sum of x over g) * bias_g. Every element of x within 2^6 of its group's
// largest is carried exactly, smaller ones to 2^-14 of that largest: far
// closer than the weights themselves. Two digits take half the
// instructions of float32 products of dequantized weights.
constexpr int64_t kDigitRows = 6;

// x rows [0, M) of bfloat16 bits as digit tiles of kDigitRows rows: tile t
// holds, for each step of four k and each of its rows, the four d0 digits
// then the four d1 digits (xd + t * K * 2 * kDigitRows / 4 int32, index
// (k / 4 * kDigitRows + row) * 2 + digit); xf and xs (xf + t * G * kDigitRows,
// index g * kDigitRows + row) hold 2^-s_g and the group's sum. Rows past M
// are zeros. False when x holds an infinity or NaN, which integers cannot
// carry. pack_digit_tile writes tile t.
VNX_AVX512 bool pack_digit_tile(const uint16_t* xb, int64_t t, int64_t M, int64_t K, int group_size, int32_t* xd,
                                float* xf, float* xs) {
  const int64_t groups = K / group_size;
  // Byte 0 of each 32-bit lane, then byte 1, in each 128-bit lane: one step
  // of four k holds its d0 digits in dword 0 and its d1 digits in dword 1.
  const __m512i pick = _mm512_broadcast_i32x4(_mm_set_epi8(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0));
  // Adding 128 to the low byte and 128 to the next makes both unsigned
  // (borrows cancel); flipping their top bits gives the signed digits.
  const __m512i bias = _mm512_set1_epi32(0x8080), flip = _mm512_set1_epi8(static_cast<char>(0x80));
  int32_t* tile_d = xd + t * K / 4 * kDigitRows * 2;
  float* tile_f = xf + t * groups * kDigitRows;
  float* tile_s = xs + t * groups * kDigitRows;
  for (int64_t r = 0; r < kDigitRows; ++r) {
    const int64_t row = t * kDigitRows + r;
    if (row >= M) {
      for (int64_t k4 = 0; k4 < K / 4; ++k4) {
        tile_d[(k4 * kDigitRows + r) * 2] = 0;
        tile_d[(k4 * kDigitRows + r) * 2 + 1] = 0;
      }
      for (int64_t g = 0; g < groups; ++g) tile_f[g * kDigitRows + r] = tile_s[g * kDigitRows + r] = 0.0f;
      continue;
    }
    const uint16_t* x = xb + row * K;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t k0 = g * group_size;
      int s = 0;
      if (!group_shift(nullptr, x, k0, group_size, 14, &tile_s[g * kDigitRows + r], &s)) return false;
      tile_f[g * kDigitRows + r] = pow2(-s);
      const __m512 scale = _mm512_set1_ps(pow2(s));
      for (int64_t k = k0; k < k0 + group_size; k += 16) {
        const __m512 v = widen_bf16x16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k)));
        const __m512i u = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v, scale)), bias);
        const __m512i d = _mm512_xor_si512(_mm512_shuffle_epi8(u, pick), flip);
        // Each 128-bit lane is one step of four k: its low eight bytes are
        // that step's two digit words.
        int32_t* dst = tile_d + (k / 4 * kDigitRows + r) * 2;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm512_castsi512_si128(d));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + kDigitRows * 2), _mm512_extracti32x4_epi32(d, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + kDigitRows * 4), _mm512_extracti32x4_epi32(d, 2));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + kDigitRows * 6), _mm512_extracti32x4_epi32(d, 3));
      }
    }
  }
  return true;
}

bool pack_x_digits(const uint16_t* xb, int64_t M, int64_t K, int group_size, int32_t* xd, float* xf, float* xs) {
  const int64_t tiles = (M + kDigitRows - 1) / kDigitRows;
  std::atomic<bool> finite{true};
  parallel_for(static_cast<size_t>(tiles), 4, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1 && finite.load(std::memory_order_relaxed); ++t)
      if (!pack_digit_tile(xb, static_cast<int64_t>(t), M, K, group_size, xd, xf, xs))
        finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

// Codes of weight rows [n0, n0 + 32) (rows from N on give zeros), columns
// [k0, k0 + kb), as 32-bit lanes of four codes: codes[k / 4 * 32 + j] holds
// row j's codes k .. k + 3, one byte each. sT and bT get the rows' scales
// and biases for the kb / group_size groups, [group][32] (zeros for missing
// rows or biases).
VNX_AVX512 void fill_code_panel(const PanelProduct& p, int64_t K, int64_t n0, int64_t k0, int64_t kb, float* tmp,
                                float* sT, float* bT, int32_t* codes) {
  const int64_t rows = std::min(kWidePanel, p.N - n0), words = K / 8;
  panel_factors(p, K, n0, k0, kb, tmp, sT, bT);
  const uint32_t* base = p.q + n0 * words + k0 / 8;
  const __m512i nib = _mm512_set1_epi8(0x0F);
  // After the byte interleave below, 128-bit lane l holds rows 4l, 4l + 1
  // (lo) and 4l + 2, 4l + 3 (hi), each as its first four codes then its
  // next four: pa picks the first fours of rows 0..15 in order, pb the next.
  alignas(64) int32_t idx_a[16], idx_b[16];
  for (int l = 0; l < 4; ++l) {
    idx_a[4 * l + 0] = 4 * l;
    idx_a[4 * l + 1] = 4 * l + 2;
    idx_a[4 * l + 2] = 16 + 4 * l;
    idx_a[4 * l + 3] = 16 + 4 * l + 2;
  }
  for (int i = 0; i < 16; ++i) idx_b[i] = idx_a[i] + 1;
  const __m512i pa = _mm512_load_si512(idx_a), pb = _mm512_load_si512(idx_b);
  for (int64_t h = 0; h < kWidePanel; h += 16) {
    if (h >= rows) {
      for (int64_t k = 0; k < kb; k += 4) _mm512_store_si512(codes + k / 4 * kWidePanel + h, _mm512_setzero_si512());
      continue;
    }
    const __mmask16 live = tail_mask(rows - h);
    alignas(64) int32_t idx[16];
    for (int j = 0; j < 16; ++j) idx[j] = static_cast<int32_t>(std::min<int64_t>(h + j, rows - 1) * words);
    const __m512i vidx = _mm512_load_si512(idx);
    for (int64_t k = 0; k < kb; k += 8) {
      // Eight codes of each of 16 rows; byte i holds codes 2i (low nibble)
      // and 2i + 1.
      const __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, vidx, base + k / 8, 4);
      const __m512i even = _mm512_and_si512(v, nib), odd = _mm512_and_si512(_mm512_srli_epi16(v, 4), nib);
      const __m512i lo = _mm512_unpacklo_epi8(even, odd), hi = _mm512_unpackhi_epi8(even, odd);
      _mm512_store_si512(codes + k / 4 * kWidePanel + h, _mm512_permutex2var_epi32(lo, pa, hi));
      _mm512_store_si512(codes + (k / 4 + 1) * kWidePanel + h, _mm512_permutex2var_epi32(lo, pb, hi));
    }
  }
}

// acc += the byte dot products of unsigned a and signed b. Written out
// because GCC copies the accumulator of the intrinsic to a fresh register
// (and, with two dozen of them live, to the stack) on every use.
VNX_AVX512VNNI __attribute__((always_inline)) inline void dpbusd(__m512i& acc, __m512i a, __m512i b) {
  __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
}

// y rows [0, MR) (ldy apart), columns [0, 32) under the masks, = (y when
// `accumulate`) + a digit tile's slice (ng groups of gs columns) times a
// code panel's, group by group; with `out` the final sums also go there,
// rounded to bfloat16 (rows ldo apart).
template <int MR>
VNX_AVX512VNNI void digit_tile(const int32_t* xd, const float* xf, const float* xs, const int32_t* codes,
                               const float* sT, const float* bT, int64_t ng, int64_t gs, float* y, int64_t ldy,
                               __mmask16 m0, __mmask16 m1, bool accumulate, uint16_t* out, int64_t ldo) {
  const int64_t steps = gs / 4;
  for (int64_t g = 0; g < ng; ++g) {
    __m512i lo0[MR], lo1[MR], hi0[MR], hi1[MR];
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) lo0[i] = lo1[i] = hi0[i] = hi1[i] = _mm512_setzero_si512();
    const int32_t* d = xd + g * steps * kDigitRows * 2;
    const int32_t* c = codes + g * steps * kWidePanel;
    for (int64_t s = 0; s < steps; ++s) {
      const __m512i c0 = _mm512_load_si512(c + s * kWidePanel), c1 = _mm512_load_si512(c + s * kWidePanel + 16);
#pragma GCC unroll 6
      for (int i = 0; i < MR; ++i) {
        const __m512i d0 = _mm512_set1_epi32(d[(s * kDigitRows + i) * 2]);
        const __m512i d1 = _mm512_set1_epi32(d[(s * kDigitRows + i) * 2 + 1]);
        dpbusd(lo0[i], c0, d0);
        dpbusd(lo1[i], c1, d0);
        dpbusd(hi0[i], c0, d1);
        dpbusd(hi1[i], c1, d1);
      }
    }
    const __m512 s0 = _mm512_load_ps(sT + g * kWidePanel), s1 = _mm512_load_ps(sT + g * kWidePanel + 16);
    const __m512 b0 = _mm512_load_ps(bT + g * kWidePanel), b1 = _mm512_load_ps(bT + g * kWidePanel + 16);
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
      const __m512 f = _mm512_set1_ps(xf[g * kDigitRows + i]), sum = _mm512_set1_ps(xs[g * kDigitRows + i]);
      const __m512 t0 = _mm512_cvtepi32_ps(_mm512_add_epi32(lo0[i], _mm512_slli_epi32(hi0[i], 8)));
      const __m512 t1 = _mm512_cvtepi32_ps(_mm512_add_epi32(lo1[i], _mm512_slli_epi32(hi1[i], 8)));
      const bool fresh = !accumulate && g == 0;
      __m512 y0 = fresh ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m0, y + i * ldy);
      __m512 y1 = fresh ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m1, y + i * ldy + 16);
      y0 = _mm512_fmadd_ps(sum, b0, _mm512_fmadd_ps(t0, _mm512_mul_ps(s0, f), y0));
      y1 = _mm512_fmadd_ps(sum, b1, _mm512_fmadd_ps(t1, _mm512_mul_ps(s1, f), y1));
      if (out && g + 1 == ng) {
        _mm256_mask_storeu_epi16(out + i * ldo, m0, _mm512_cvtepi32_epi16(round_bf16x16(y0)));
        _mm256_mask_storeu_epi16(out + i * ldo + 16, m1, _mm512_cvtepi32_epi16(round_bf16x16(y1)));
      } else {
        _mm512_mask_storeu_ps(y + i * ldy, m0, y0);
        _mm512_mask_storeu_ps(y + i * ldy + 16, m1, y1);
      }
    }
  }
}

using DigitTileFn = void (*)(const int32_t*, const float*, const float*, const int32_t*, const float*, const float*,
                             int64_t, int64_t, float*, int64_t, __mmask16, __mmask16, bool, uint16_t*, int64_t);
constexpr DigitTileFn kDigitTiles[kDigitRows] = {digit_tile<1>, digit_tile<2>, digit_tile<3>,
                                                 digit_tile<4>, digit_tile<5>, digit_tile<6>};

// The loop both AVX-512 prompt-product kernels run on a thread: units
// [u0, u1) for the block of x rows [m0, m0 + rows), taken in tiles of
// tile_rows. Per unit and block of K columns, fill(p, j, n0, k0, kb)
// readies panel j of the unit; then tile(t, r, mt, j, k0, kb, y, ldy, lo,
// hi, out, ldo) adds x tile t (rows [r, r + mt)) times panel j to y, the
// product's float32 output or, for bfloat16 results, `sums` (group_cols
// columns), whose final values also go to `out` on the last block of K.
template <typename Fill, typename Tile>
void run_units(const std::vector<PanelUnit>& units, size_t u0, size_t u1, const PanelProduct* products, int64_t m0,
               int64_t rows, int64_t K, int64_t tile_rows, float* sums, int64_t group_cols, Fill&& fill, Tile&& tile) {
  const int64_t tiles = (rows + tile_rows - 1) / tile_rows;
  for (size_t u = u0; u < u1; ++u) {
    const PanelUnit& unit = units[u];
    const PanelProduct& p = products[unit.product];
    float* acc = p.y_bf16 ? sums : p.y + m0 * p.N + unit.n0;
    const int64_t ldacc = p.y_bf16 ? group_cols : p.N;
    for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
      const int64_t kb = std::min(kKBlock, K - k0);
      const bool last = k0 + kb == K;
      for (int64_t j = 0; j < unit.panels; ++j) fill(p, j, unit.n0 + j * kWidePanel, k0, kb);
      for (int64_t t = 0; t < tiles; ++t) {
        const int64_t r = t * tile_rows, mt = std::min(tile_rows, rows - r);
        for (int64_t j = 0; j < unit.panels; ++j) {
          const int64_t n0 = unit.n0 + j * kWidePanel, nb = std::min(kWidePanel, p.N - n0);
          const __mmask16 lo = static_cast<__mmask16>(nb >= 16 ? 0xffff : (1u << nb) - 1);
          const __mmask16 hi = static_cast<__mmask16>(nb >= 32 ? 0xffff : nb <= 16 ? 0 : (1u << (nb - 16)) - 1);
          uint16_t* out = last && p.y_bf16 ? p.y_bf16 + (m0 + r) * p.N + n0 : nullptr;
          tile(t, r, mt, j, k0, kb, acc + r * ldacc + j * kWidePanel, ldacc, lo, hi, out, p.N);
        }
      }
    }
  }
}

// Whether the digit tiles take these products: x as bfloat16 bits, 4-bit
// weights whose groups divide the k-blocks, on a CPU with AVX512_VNNI.
bool digit_products(const uint16_t* x_bf16, const PanelProduct* products, size_t count) {
  if (!x_bf16 || !kHasVnni || count == 0) return false;
  for (size_t i = 0; i < count; ++i) {
    const PanelProduct& p = products[i];
    if (!p.q || p.bits != 4 || p.group_size != products[0].group_size || kKBlock % p.group_size != 0) return false;
  }
  return true;
}

// One block of rows [m0, m0 + rows) of gemm_panels_avx512 on the digit
// tiles; false, having computed nothing, when x is not finite there.
bool digit_block(const uint16_t* x_bf16, int64_t m0, int64_t rows, int64_t K, const PanelProduct* products,
                 const std::vector<PanelUnit>& units, int64_t group) {
  const int gs = products[0].group_size;
  const int64_t groups = K / gs, tiles = (rows + kDigitRows - 1) / kDigitRows;
  thread_local Scratch packed;
  const size_t digit_bytes = static_cast<size_t>(tiles * kDigitRows * K / 2) * sizeof(int32_t);
  const size_t factor_floats = static_cast<size_t>(tiles * kDigitRows * groups);
  auto* xd = static_cast<int32_t*>(packed.get(digit_bytes + 2 * factor_floats * sizeof(float)));
  float* xf = reinterpret_cast<float*>(reinterpret_cast<char*>(xd) + digit_bytes);
  float* xs = xf + factor_floats;
  if (!pack_x_digits(x_bf16 + m0 * K, rows, K, gs, xd, xf, xs)) return false;
  parallel_for(units.size(), 1, [&](size_t u0, size_t u1) {
    thread_local Scratch buffer;
    constexpr int64_t code_words = kMaxGroup * kWidePanel * kKBlock / 4;
    // Scales and biases [group][32] of each panel (groups hold 32 or more).
    constexpr int64_t factor_panel = kWidePanel * (kKBlock / 32);
    const int64_t group_cols = group * kWidePanel;
    auto* codes = static_cast<int32_t*>(buffer.get(
        static_cast<size_t>(code_words + 2 * kMaxGroup * factor_panel + kKBlock / 32 + rows * group_cols) * 4));
    float* sT = reinterpret_cast<float*>(codes + code_words);
    float* bT = sT + kMaxGroup * factor_panel;
    float* tmp = bT + kMaxGroup * factor_panel;
    // Sums of bfloat16 results wait here between blocks of K.
    float* sums = tmp + kKBlock / 32;
    run_units(
        units, u0, u1, products, m0, rows, K, kDigitRows, sums, group_cols,
        [&](const PanelProduct& p, int64_t j, int64_t n0, int64_t k0, int64_t kb) {
          fill_code_panel(p, K, n0, k0, kb, tmp, sT + j * factor_panel, bT + j * factor_panel,
                          codes + j * kWidePanel * kKBlock / 4);
        },
        [&](int64_t t, int64_t, int64_t mt, int64_t j, int64_t k0, int64_t kb, float* y, int64_t ldy, __mmask16 lo,
            __mmask16 hi, uint16_t* out, int64_t ldo) {
          const int64_t tf = (t * groups + k0 / gs) * kDigitRows;
          kDigitTiles[mt - 1](xd + (t * K + k0) / 4 * kDigitRows * 2, xf + tf, xs + tf,
                              codes + j * kWidePanel * kKBlock / 4, sT + j * factor_panel, bT + j * factor_panel,
                              kb / gs, gs, y, ldy, lo, hi, k0 > 0, out, ldo);
        });
  });
  return true;
}

void gemm_panels_avx512(const float* x, const uint16_t* x_bf16, int64_t M, int64_t K, const PanelProduct* products,
                        size_t count) {
  // Groups as large as leave every thread a few units to balance.
  int64_t group = kMaxGroup;
  std::vector<PanelUnit> units = panel_units(products, count, group);
  while (group > 1 && units.size() < 3 * pool_size()) units = panel_units(products, count, group /= 2);
  // Blocks of equal size (a last block of a few rows would convert every
  // panel again for them).
  const int64_t blocks = (M + kPromptBlock - 1) / kPromptBlock, mb = (M + blocks - 1) / blocks;
  const int64_t tiles_max = (mb + kWideRows - 1) / kWideRows;
  thread_local Scratch packed;
  const bool digits = digit_products(x_bf16, products, count);
  for (int64_t m0 = 0; m0 < M; m0 += mb) {
    const int64_t rows = std::min(mb, M - m0);
    if (digits && digit_block(x_bf16, m0, rows, K, products, units, group)) continue;
    float* xp = static_cast<float*>(packed.get(static_cast<size_t>(tiles_max * kWideRows * K) * sizeof(float)));
    pack_x(x ? x + m0 * K : nullptr, x_bf16 ? x_bf16 + m0 * K : nullptr, rows, K, xp);
    parallel_for(units.size(), 1, [&](size_t u0, size_t u1) {
      thread_local Scratch buffer;
      constexpr int64_t panel_floats = kMaxGroup * kWidePanel * kKBlock, scratch_floats = 3 * kWidePanel * kKBlock;
      const int64_t group_cols = group * kWidePanel;
      float* panels = static_cast<float*>(
          buffer.get(static_cast<size_t>(panel_floats + scratch_floats + rows * group_cols) * sizeof(float)));
      float* scratch = panels + panel_floats;
      // Sums of bfloat16 results wait here between blocks of K.
      float* sums = scratch + scratch_floats;
      run_units(
          units, u0, u1, products, m0, rows, K, kWideRows, sums, group_cols,
          [&](const PanelProduct& p, int64_t j, int64_t n0, int64_t k0, int64_t kb) {
            fill_panel_avx512(p, K, n0, k0, kb, scratch, panels + j * kWidePanel * kKBlock);
          },
          [&](int64_t, int64_t r, int64_t mt, int64_t j, int64_t k0, int64_t kb, float* y, int64_t ldy, __mmask16 lo,
              __mmask16 hi, uint16_t* out, int64_t ldo) {
            kPanelTiles[mt - 1](xp + r * K + k0 * kWideRows, panels + j * kWidePanel * kKBlock, kb, y, ldy, lo, hi,
                                k0 > 0, out, ldo);
          });
    });
  }
  // The packed rows of one block of the widest inputs (2,048 x 8,192, in
  // whole tiles) are kept for the next product; anything larger is given
  // back.
  constexpr size_t kKeptPacked =
      static_cast<size_t>((kPromptBlock + kWideRows - 1) / kWideRows * kWideRows * 8192) * sizeof(float);
  packed.trim(kKeptPacked);
}

// AVX2: tiles of up to 3 x 3 dot products along k over row-major panels of
// 16 rows (16 registers hold 9 accumulators beside the weights and x):
// y[i * ldy + j] = x row i . w row j, w rows K apart.
using TileFn = void (*)(const float* x, int64_t ldx, const float* w, int64_t K, float* y, int64_t ldy);
// x is taken in blocks of at most kAvx2MaxRows rows.
constexpr int64_t kPanelRows = 16, kAvx2MaxRows = 512;

template <int MR, int NR>
__attribute__((target("avx2,fma"))) void qmm_tile_avx2(const float* x, int64_t ldx, const float* w, int64_t K,
                                                       float* y, int64_t ldy) {
  __m256 acc[MR][NR];
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_ps();
  for (int64_t k = 0; k < K; k += 8) {
    __m256 wv[NR];
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) wv[j] = _mm256_loadu_ps(w + j * K + k);
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
      const __m256 xv = _mm256_loadu_ps(x + i * ldx + k);
#pragma GCC unroll 4
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_fmadd_ps(xv, wv[j], acc[i][j]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) y[i * ldy + j] = hsum256(acc[i][j]);
}

// Indexed [(rows - 1) * 3 + cols - 1].
constexpr TileFn kTilesAvx2[] = {qmm_tile_avx2<1, 1>, qmm_tile_avx2<1, 2>, qmm_tile_avx2<1, 3>,
                                 qmm_tile_avx2<2, 1>, qmm_tile_avx2<2, 2>, qmm_tile_avx2<2, 3>,
                                 qmm_tile_avx2<3, 1>, qmm_tile_avx2<3, 2>, qmm_tile_avx2<3, 3>};

void gemm_panels_avx2(const float* x, int64_t M, int64_t K, const PanelProduct* products, size_t count) {
  constexpr int64_t mr = 3, nr = 3;
  const std::vector<PanelUnit> units = [&] {
    std::vector<PanelUnit> u;
    for (size_t i = 0; i < count; ++i)
      for (int64_t n0 = 0; n0 < products[i].N; n0 += kPanelRows) u.push_back(PanelUnit{i, n0, 1});
    return u;
  }();
  parallel_for(units.size(), 1, [&](size_t u0, size_t u1) {
    thread_local Scratch buffer;
    const int64_t groups = K / 32 + 1;  // group sizes are at least 32
    float* panel = static_cast<float*>(buffer.get(static_cast<size_t>(kPanelRows * K + 2 * groups) * sizeof(float)));
    float* sbuf = panel + kPanelRows * K;
    float* bbuf = sbuf + groups;
    for (size_t u = u0; u < u1; ++u) {
      const PanelProduct& p = products[units[u].product];
      const int64_t n0 = units[u].n0, nb = std::min(kPanelRows, p.N - n0);
      if (p.bf16) {
        for (int64_t j = 0; j < nb; ++j)
          for (int64_t k = 0; k < K; ++k) panel[j * K + k] = bf16_bits_to_float(p.bf16[(n0 + j) * p.ldw + k]);
      } else {
        dequant_rows_serial(p.q, p.scales, p.biases, p.st, n0, n0 + nb, K, p.bits, p.group_size, sbuf, bbuf, panel);
      }
      for (int64_t m0 = 0; m0 < M; m0 += mr) {
        const int64_t mt = std::min(mr, M - m0);
        for (int64_t j = 0; j < nb; j += nr) {
          const int64_t nt = std::min(nr, nb - j);
          kTilesAvx2[(mt - 1) * nr + nt - 1](x + m0 * K, K, panel + j * K, K, p.y + m0 * p.N + n0 + j, p.N);
        }
      }
    }
  });
}

}  // namespace

bool gemm_panels(const float* x, const uint16_t* x_bf16, int64_t M, int64_t K, const PanelProduct* products,
                 size_t count) {
  if (kIsa == Isa::generic || K % 8 != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    const PanelProduct& p = products[i];
    if (p.q && (p.group_size <= 0 || K % p.group_size != 0 || p.group_size % 32 != 0)) return false;
    // Gather offsets are 32-bit.
    if (p.bf16 && p.ldw * kWidePanel > std::numeric_limits<int32_t>::max()) return false;
  }
  if (M == 0) return true;
  if (kIsa == Isa::avx512) {
    gemm_panels_avx512(x, x_bf16, M, K, products, count);
    return true;
  }
  // 4-bit weights with bfloat16 x take the integer multiply-adds, as their
  // decode products do, x prepared once for the matrices of each scale type
  // and group size (the rest take the float32 panels below).
  std::vector<PanelProduct> rest;
  std::vector<QMatrix> q4;
  std::vector<bool> taken(count, false);
  for (size_t i = 0; i < count; ++i) {
    const PanelProduct& p = products[i];
    if (taken[i]) continue;
    if (!p.q || p.bits != 4 || x) {
      rest.push_back(p);
      continue;
    }
    q4.clear();
    for (size_t j = i; j < count; ++j) {
      const PanelProduct& o = products[j];
      if (taken[j] || !o.q || o.bits != 4 || o.st != p.st || o.group_size != p.group_size) continue;
      taken[j] = true;
      q4.push_back(QMatrix{o.q, o.scales, o.biases, o.N, o.y, o.y_bf16});
    }
    q4_int_products(nullptr, x_bf16, M, q4.data(), q4.size(), p.st, K, p.group_size, {});
  }
  if (rest.empty()) return true;
  products = rest.data();
  count = rest.size();
  std::vector<float> xf;
  if (!x) {
    xf.resize(static_cast<size_t>(M * K));
    for (size_t i = 0; i < xf.size(); ++i) xf[i] = bf16_bits_to_float(x_bf16[i]);
    x = xf.data();
  }
  // bfloat16 results are summed in float32 first.
  std::vector<PanelProduct> f32(products, products + count);
  std::vector<std::vector<float>> sums(count);
  for (size_t i = 0; i < count; ++i)
    if (f32[i].y_bf16) {
      sums[i].resize(static_cast<size_t>(M * f32[i].N));
      f32[i].y = sums[i].data();
    }
  // The AVX2 tiles reread their x rows per panel, so x goes in blocks of
  // rows that stay in the caches. Every result is summed the same way in
  // any block, so a prompt computes each row as a shorter one would: a
  // warm start's tail then gives the cold prompt's bits (the matrix
  // library, which rounds a row by its place among the others, is never
  // needed for long prompts).
  std::vector<PanelProduct> block(f32);
  for (int64_t m0 = 0; m0 < M; m0 += kAvx2MaxRows) {
    for (size_t i = 0; i < count; ++i) block[i].y = f32[i].y + m0 * f32[i].N;
    gemm_panels_avx2(x + m0 * K, std::min(kAvx2MaxRows, M - m0), K, block.data(), count);
  }
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < sums[i].size(); ++j) products[i].y_bf16[j] = float_to_bf16_bits(sums[i][j]);
  return true;
}

int64_t panel_kernel_bench(int64_t k, int64_t reps) {
  if (kIsa != Isa::avx512 || k <= 0) return 0;
  thread_local Scratch buffer;
  float* xp = static_cast<float*>(buffer.get(static_cast<size_t>(k * (kWideRows + kWidePanel) + kWideRows * kWidePanel) * sizeof(float)));
  float* panel = xp + k * kWideRows;
  float* y = panel + k * kWidePanel;
  for (int64_t i = 0; i < k * (kWideRows + kWidePanel); ++i) xp[i] = static_cast<float>(i % 7) * 0.25f - 0.75f;
  for (int64_t r = 0; r < reps; ++r)
    kPanelTiles[kWideRows - 1](xp, panel, k, y, kWidePanel, 0xffff, 0xffff, r > 0, nullptr, 0);
  return reps * k * kWideRows * kWidePanel;
}

bool qgemm(const float* x, int64_t M, const uint32_t* w, const void* scales, const void* biases, ScaleType st,
           int64_t N, int64_t K, int bits, int group_size, float* y) {
  PanelProduct p = PanelProduct::quantized(N, w, scales, biases, st, bits, group_size);
  p.y = y;
  return gemm_panels(x, nullptr, M, K, &p, 1);
}

void attend_rows_bf16(const float* q, int64_t rows, const uint16_t* k, const uint16_t* v, int64_t T, int64_t D,
                      int64_t Dv, float scale, float* scores, float* out, float* stats) {
  if (kIsa == Isa::avx512) {
    attend_rows_avx512(q, rows, k, v, T, D, Dv, scale, scores, out, stats);
    return;
  }
  for (int64_t r = 0; r < rows; ++r)
    attend_row_bf16(q + r * D, k, v, T, D, Dv, scale, scores, out + r * Dv, stats ? stats + 2 * r : nullptr);
}

void attend_row_bf16(const float* q, const uint16_t* k, const uint16_t* v, int64_t T, int64_t D, int64_t Dv,
                     float scale, float* scores, float* out, float* stats) {
  if (kIsa == Isa::avx512 && !stats) {
    attend_row_avx512(q, k, v, T, D, Dv, scale, scores, out);
    return;
  }
  if (kIsa == Isa::avx512) {
    attend_rows_avx512(q, 1, k, v, T, D, Dv, scale, scores, out, stats);
    return;
  }
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < T; ++j) {
    scores[j] = dot_bf16(q, k + j * D, D) * scale;
    m = std::max(m, scores[j]);
  }
  for (int64_t d = 0; d < Dv; ++d) out[d] = 0;
  float total = 0;
  for (int64_t j = 0; j < T; ++j) {
    const float p = std::exp(scores[j] - m);
    total += p;
    axpy_bf16(p, v + j * Dv, out, Dv);
  }
  if (stats) {
    stats[0] = m;
    stats[1] = total;
  }
  if (T == 0) return;
  const float inv = 1.0f / total;
  for (int64_t d = 0; d < Dv; ++d) out[d] *= inv;
}

namespace {

// The bfloat16 sigmoid of a bfloat16 number as the element-wise sigmoid
// gives it: 1 / (1 + e^-x) in float32, rounded once.
inline uint16_t sigmoid_one(uint16_t g) {
  const float x = bf16_bits_to_float(g);
  return float_to_bf16_bits(1.0f / (1.0f + std::exp(-x)));
}

inline uint16_t silu_mul_one(uint16_t g, uint16_t u) {
  // A NaN gate passes through (quieted), whichever operand order the
  // compiler picks for the products below.
  if ((g & 0x7fff) > 0x7f80) return static_cast<uint16_t>(g | 0x40);
  const float x = bf16_bits_to_float(g);
  const float sig = bf16_bits_to_float(sigmoid_one(g));
  const float act = bf16_bits_to_float(float_to_bf16_bits(x * sig));
  return float_to_bf16_bits(act * bf16_bits_to_float(u));
}

// The float32 sigmoid of 16 lanes on the vector exponential, a few units
// in the last place from 1 / (1 + std::exp(-x)) for inputs of at least -80.
VNX_AVX512 inline __m512 sigmoid16_value(__m512 x) {
  const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), x));
  return _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

// The lanes of f within 64 units in the last place of a bfloat16 rounding
// boundary, where an error of a few units can change the rounding.
VNX_AVX512 inline __mmask16 near_bf16_boundary(__m512 f) {
  const __m512i low = _mm512_and_si512(_mm512_castps_si512(f), _mm512_set1_epi32(0xffff));
  return _mm512_cmplt_epu32_mask(_mm512_abs_epi32(_mm512_sub_epi32(low, _mm512_set1_epi32(0x8000))),
                                 _mm512_set1_epi32(65));
}

// The lanes of x the vector sigmoid cannot take: below -80 (where the
// sigmoid leaves the normal floats) or NaN.
VNX_AVX512 inline __mmask16 outside_sigmoid16(__m512 x) {
  return static_cast<__mmask16>(~_mm512_cmp_ps_mask(x, _mm512_set1_ps(-80.0f), _CMP_GE_OQ));
}

// The float32 sigmoid of 16 lanes on the vector exponential, and in `redo`
// the lanes (of m) whose bfloat16 rounding it may get wrong: the vector
// exponential changes the bfloat16 sigmoid only where the float32 sigmoid
// lies next to a rounding boundary; those lanes and the inputs outside its
// range are to be recomputed with std::exp.
VNX_AVX512 inline __m512 sigmoid16(__m512 x, __mmask16 m, __mmask16& redo) {
  const __m512 s = sigmoid16_value(x);
  redo = m & (near_bf16_boundary(s) | outside_sigmoid16(x));
  return s;
}

// The gate 16 lanes at a time; every result equals silu_mul_one's bit for
// bit (lanes sigmoid16 cannot vouch for are recomputed).
VNX_AVX512 void silu_mul_avx512(uint16_t* g, const uint16_t* u, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(n - i);
    const __m256i gh = _mm256_maskz_loadu_epi16(m, g + i), uh = _mm256_maskz_loadu_epi16(m, u + i);
    const __m512 x = widen_bf16x16(gh);
    __mmask16 redo;
    const __m512 sig = to_bf16_precision(sigmoid16(x, m, redo));
    const __m512 act = to_bf16_precision(_mm512_mul_ps(x, sig));
    store_bf16_bits(g + i, m, round_bf16x16(_mm512_mul_ps(act, widen_bf16x16(uh))));
    if (redo == 0) continue;
    alignas(32) uint16_t gate[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(gate), gh);
    for (unsigned r = redo; r != 0; r &= r - 1) {
      const int j = __builtin_ctz(r);
      g[i + j] = silu_mul_one(gate[j], u[i + j]);
    }
  }
}

// The same on AVX2, 8 lanes at a time (exp8 takes e^-x for x above 87 as
// e^-87: for x above about 17 the sigmoid is 1 in float32 whatever tiny
// value the exponential gives).
VNX_AVX2 inline __m256 sigmoid8_value(__m256 x) {
  const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
  return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// float_to_bf16_bits of 8 lanes, in the low 16 bits of each 32-bit lane.
VNX_AVX2 inline __m256i round_bf16x8(__m256 f) {
  const __m256i b = _mm256_castps_si256(f);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i r = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7fff)), lsb), 16);
  const __m256i nan =
      _mm256_cmpgt_epi32(_mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
  return _mm256_blendv_epi8(r, _mm256_or_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(0x40)), nan);
}

VNX_AVX2 inline __m256 to_bf16_precision8(__m256 f) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(round_bf16x8(f), 16));
}

// The gate 8 lanes at a time; every result equals silu_mul_one's bit for
// bit: lanes whose float32 sigmoid lies within 64 units in the last place
// of a bfloat16 rounding boundary, and gates below -80 or NaN, are
// recomputed by silu_mul_one.
VNX_AVX2 void silu_mul_avx2(uint16_t* g, const uint16_t* u, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i gh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i));
    const __m256 x = bf16x8_avx2(g + i);
    const __m256 sig = sigmoid8_value(x);
    const __m256i low = _mm256_and_si256(_mm256_castps_si256(sig), _mm256_set1_epi32(0xffff));
    const __m256i near = _mm256_cmpgt_epi32(_mm256_set1_epi32(65),
                                            _mm256_abs_epi32(_mm256_sub_epi32(low, _mm256_set1_epi32(0x8000))));
    const __m256 outside = _mm256_cmp_ps(x, _mm256_set1_ps(-80.0f), _CMP_NGE_UQ);
    const int redo = _mm256_movemask_ps(_mm256_or_ps(_mm256_castsi256_ps(near), outside));
    const __m256 act = to_bf16_precision8(_mm256_mul_ps(x, to_bf16_precision8(sig)));
    const __m256i out = round_bf16x8(_mm256_mul_ps(act, bf16x8_avx2(u + i)));
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(out), _mm256_extracti128_si256(out, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + i), packed);
    if (redo == 0) continue;
    alignas(16) uint16_t gate[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(gate), gh);
    for (unsigned r = static_cast<unsigned>(redo); r != 0; r &= r - 1) {
      const int j = __builtin_ctz(r);
      g[i + j] = silu_mul_one(gate[j], u[i + j]);
    }
  }
  for (; i < n; ++i) g[i] = silu_mul_one(g[i], u[i]);
}

// The sigmoid 16 lanes at a time, equal to sigmoid_one bit for bit.
VNX_AVX512 void sigmoid_avx512(const uint16_t* x, uint16_t* out, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(n - i);
    __mmask16 redo;
    const __m512 s = sigmoid16(widen_bf16x16(_mm256_maskz_loadu_epi16(m, x + i)), m, redo);
    store_bf16_bits(out + i, m, round_bf16x16(s));
    for (unsigned r = redo; r != 0; r &= r - 1) {
      const int j = __builtin_ctz(r);
      out[i + j] = sigmoid_one(x[i + j]);
    }
  }
}

// One output of silu_gate_bf16, from the scalar float32 operations.
inline uint16_t silu_gate_one(uint16_t zb, uint16_t rb) {
  const float z = bf16_bits_to_float(zb);
  const float s = 1.0f / (1.0f + std::exp(-z));
  const float a = z * s;
  return float_to_bf16_bits(a * bf16_bits_to_float(rb));
}

// silu_gate_bf16 16 lanes at a time on the vector exponential. Its few
// units in the last place of error carry into the float32 result, whose
// bfloat16 rounding they change only next to a rounding boundary; those
// lanes and the gates outside the vector sigmoid's range are recomputed
// with the scalar operations, so every output equals silu_gate_one's bit
// for bit.
VNX_AVX512 void silu_gate_avx512(const uint16_t* z, const uint16_t* r, uint16_t* out, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(n - i);
    const __m512 zf = widen_bf16x16(_mm256_maskz_loadu_epi16(m, z + i));
    const __m512 p =
        mul_rounded(mul_rounded(zf, sigmoid16_value(zf)), widen_bf16x16(_mm256_maskz_loadu_epi16(m, r + i)));
    store_bf16_bits(out + i, m, round_bf16x16(p));
    for (unsigned redo = m & (near_bf16_boundary(p) | outside_sigmoid16(zf)); redo != 0; redo &= redo - 1) {
      const int64_t j = i + __builtin_ctz(redo);
      out[j] = silu_gate_one(z[j], r[j]);
    }
  }
}

// Loops with an exponential and a division per element (about 0.9 ns each
// on one core) shorter than this run on the calling thread: handing a loop
// to the pool and waiting for it costs a few microseconds. A gated
// activation of 8,192 elements took 7.0 us on the calling thread and 3.8 us
// on the pool, of 4,096 3.5 and 4.3 us (several rows of a batched step or a
// verification against one row).
constexpr int64_t kSigmoidParallelMin = 8192;

// body(s, e) over [0, n): on the pool in pieces of 1,024 elements from
// kSigmoidParallelMin elements on, else on the calling thread.
template <typename Body>
void sigmoid_loop(int64_t n, const Body& body) {
  if (n >= kSigmoidParallelMin) {
    parallel_for(static_cast<size_t>(n), 1024, body);
  } else {
    body(0, static_cast<size_t>(n));
  }
}

// One output of conv_silu_bf16: x and taps at the element's column, rows
// C apart.
inline uint16_t conv_silu_one(const uint16_t* x, const uint16_t* taps, int64_t K, int64_t C) {
  uint16_t acc = float_to_bf16_bits(bf16_bits_to_float(x[0]) * bf16_bits_to_float(taps[0]));
  for (int64_t j = 1; j < K; ++j) {
    const uint16_t term = float_to_bf16_bits(bf16_bits_to_float(x[j * C]) * bf16_bits_to_float(taps[j * C]));
    acc = float_to_bf16_bits(bf16_bits_to_float(acc) + bf16_bits_to_float(term));
  }
  return float_to_bf16_bits(bf16_bits_to_float(acc) * bf16_bits_to_float(sigmoid_one(acc)));
}

// Columns [c0, c1) of row t of conv_silu_bf16, 16 at a time; equal to
// conv_silu_one bit for bit (lanes sigmoid16 cannot vouch for are
// recomputed).
VNX_AVX512 void conv_silu_avx512(const uint16_t* x, const uint16_t* taps, int64_t K, int64_t t, int64_t c0,
                                 int64_t c1, int64_t C, uint16_t* out) {
  const uint16_t* xt = x + t * C;
  uint16_t* ot = out + t * C;
  for (int64_t c = c0; c < c1; c += 16) {
    const __mmask16 m = tail_mask(c1 - c);
    __m512 acc = to_bf16_precision(_mm512_mul_ps(widen_bf16x16(_mm256_maskz_loadu_epi16(m, xt + c)),
                                                 widen_bf16x16(_mm256_maskz_loadu_epi16(m, taps + c))));
    for (int64_t j = 1; j < K; ++j) {
      const __m512 term = to_bf16_precision(_mm512_mul_ps(widen_bf16x16(_mm256_maskz_loadu_epi16(m, xt + j * C + c)),
                                                          widen_bf16x16(_mm256_maskz_loadu_epi16(m, taps + j * C + c))));
      acc = to_bf16_precision(_mm512_add_ps(acc, term));
    }
    __mmask16 redo;
    const __m512 sig = to_bf16_precision(sigmoid16(acc, m, redo));
    store_bf16_bits(ot + c, m, round_bf16x16(_mm512_mul_ps(acc, sig)));
    for (unsigned r = redo; r != 0; r &= r - 1) {
      const int64_t j = c + __builtin_ctz(r);
      ot[j] = conv_silu_one(xt + j, taps + j, K, C);
    }
  }
}

}  // namespace

void conv_silu_bf16(const uint16_t* x, const uint16_t* taps, int64_t S, int64_t K, int64_t T, int64_t C,
                    uint16_t* out) {
  // The work goes out in pieces of one output row's block of columns, one
  // piece a thread at the least; each sequence's rows read its own window
  // and rows of x. An element costs about twice a sigmoid's, so the pool
  // takes loops from half the sigmoid loops' size on: one decode row's
  // 6,144 channels took 10.4-11.0 us on the calling thread and 4.9-5.2 us
  // on the pool.
  constexpr int64_t kBlock = 1024;
  const int64_t blocks = (C + kBlock - 1) / kBlock;
  auto pieces = [&](size_t p0, size_t p1) {
    for (auto p = static_cast<int64_t>(p0); p < static_cast<int64_t>(p1); ++p) {
      const int64_t r = p / blocks, c0 = p % blocks * kBlock, c1 = std::min(C, c0 + kBlock);
      const int64_t s = r / T, t = r % T;
      const uint16_t* xs = x + s * (K - 1 + T) * C;
      uint16_t* os = out + s * T * C;
      if (kIsa == Isa::avx512) {
        conv_silu_avx512(xs, taps, K, t, c0, c1, C, os);
      } else {
        for (int64_t c = c0; c < c1; ++c) os[t * C + c] = conv_silu_one(xs + t * C + c, taps + c, K, C);
      }
    }
  };
  const int64_t n = S * T * blocks;
  if (S * T * C >= kSigmoidParallelMin / 2) {
    parallel_for(static_cast<size_t>(n), 1, pieces);
  } else {
    pieces(0, static_cast<size_t>(n));
  }
}

static VNX_AVX512 void widen_bf16_avx512(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(static_cast<int64_t>(n - i));
    _mm512_mask_storeu_ps(dst + i, m, widen_bf16x16(_mm256_maskz_loadu_epi16(m, src + i)));
  }
}

static VNX_AVX512 void narrow_to_bf16_avx512(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(static_cast<int64_t>(n - i));
    store_bf16_bits(dst + i, m, round_bf16x16(_mm512_maskz_loadu_ps(m, src + i)));
  }
}

bool widen_bf16(const uint16_t* src, float* dst, size_t n) {
  if (kIsa != Isa::avx512) return false;
  widen_bf16_avx512(src, dst, n);
  return true;
}

bool narrow_to_bf16(const float* src, uint16_t* dst, size_t n) {
  if (kIsa != Isa::avx512) return false;
  narrow_to_bf16_avx512(src, dst, n);
  return true;
}

bool sigmoid_bf16(const uint16_t* x, uint16_t* out, int64_t n) {
  if (kIsa != Isa::avx512) return false;
  sigmoid_loop(n, [&](size_t s, size_t e) { sigmoid_avx512(x + s, out + s, static_cast<int64_t>(e - s)); });
  return true;
}

bool silu_gate_bf16(const uint16_t* z, const uint16_t* r, uint16_t* out, int64_t n) {
  if (kIsa != Isa::avx512) return false;
  sigmoid_loop(n, [&](size_t s, size_t e) { silu_gate_avx512(z + s, r + s, out + s, static_cast<int64_t>(e - s)); });
  return true;
}

void silu_mul_bf16(uint16_t* g, const uint16_t* u, int64_t n) {
  sigmoid_loop(n, [&](size_t s, size_t e) {
    if (kIsa == Isa::avx512) {
      silu_mul_avx512(g + s, u + s, static_cast<int64_t>(e - s));
      return;
    }
    if (kIsa == Isa::avx2) {
      silu_mul_avx2(g + s, u + s, static_cast<int64_t>(e - s));
      return;
    }
    for (size_t i = s; i < e; ++i) g[i] = silu_mul_one(g[i], u[i]);
  });
}

// ---------------------------------------------------------------- float32 rows

namespace {

// Every y[m, n] of gemm_f32_rows is computed the same way, whatever the
// block it falls in: eight lanes of fused multiply-adds over k in steps of
// eight, the lanes added as hsum256 adds them, then the tail in order.
float dot_rows_generic(const float* x, const float* w, int64_t K) {
  float lane[8] = {};
  int64_t k = 0;
  for (; k + 8 <= K; k += 8)
    for (int l = 0; l < 8; ++l) lane[l] = std::fma(x[k + l], w[k + l], lane[l]);
  const float a0 = lane[0] + lane[4], a1 = lane[1] + lane[5], a2 = lane[2] + lane[6], a3 = lane[3] + lane[7];
  float s = (a0 + a2) + (a1 + a3);
  for (; k < K; ++k) s = std::fma(x[k], w[k], s);
  return s;
}

__attribute__((target("avx2,fma"))) float dot_rows_tail(const float* x, const float* w, int64_t k, int64_t K,
                                                        float s) {
  for (; k < K; ++k) s = std::fma(x[k], w[k], s);
  return s;
}

// RM rows of x against RN rows of w, every pair in its own accumulator.
template <int RM, int RN>
__attribute__((target("avx2,fma"))) void rows_block_avx2(const float* x, int64_t ldx, const float* w, int64_t ldw,
                                                          int64_t K, float* y, int64_t ldy) {
  __m256 acc[RM][RN];
  for (int i = 0; i < RM; ++i)
    for (int j = 0; j < RN; ++j) acc[i][j] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 wv[RN];
    for (int j = 0; j < RN; ++j) wv[j] = _mm256_loadu_ps(w + j * ldw + k);
    for (int i = 0; i < RM; ++i) {
      const __m256 xv = _mm256_loadu_ps(x + i * ldx + k);
      for (int j = 0; j < RN; ++j) acc[i][j] = _mm256_fmadd_ps(xv, wv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < RM; ++i)
    for (int j = 0; j < RN; ++j) y[i * ldy + j] = dot_rows_tail(x + i * ldx, w + j * ldw, k, K, hsum256(acc[i][j]));
}

__attribute__((target("avx2,fma"))) void rows_tile_avx2(const float* x, int64_t m0, int64_t m1, const float* w,
                                                         int64_t ldw, int64_t n0, int64_t n1, int64_t K, float* y,
                                                         int64_t N) {
  int64_t n = n0;
  for (; n + 2 <= n1; n += 2) {
    int64_t m = m0;
    for (; m + 4 <= m1; m += 4) rows_block_avx2<4, 2>(x + m * K, K, w + n * ldw, ldw, K, y + m * N + n, N);
    for (; m < m1; ++m) rows_block_avx2<1, 2>(x + m * K, K, w + n * ldw, ldw, K, y + m * N + n, N);
  }
  for (; n < n1; ++n) {
    int64_t m = m0;
    for (; m + 4 <= m1; m += 4) rows_block_avx2<4, 1>(x + m * K, K, w + n * ldw, ldw, K, y + m * N + n, N);
    for (; m < m1; ++m) rows_block_avx2<1, 1>(x + m * K, K, w + n * ldw, ldw, K, y + m * N + n, N);
  }
}

}  // namespace

void gemm_f32_rows(const float* x, int64_t M, int64_t K, const float* w, int64_t ldw, int64_t N, float* y) {
  if (M <= 0 || N <= 0) return;
  // Tiles of 64 rows of x by 16 rows of w: the w rows of a tile stay in the
  // caches while the x rows pass them.
  constexpr int64_t kTileM = 64, kTileN = 16;
  const int64_t tm = (M + kTileM - 1) / kTileM, tn = (N + kTileN - 1) / kTileN;
  const bool simd = kIsa != Isa::generic;
  parallel_for(static_cast<size_t>(tm * tn), 1, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      const int64_t m0 = static_cast<int64_t>(t) / tn * kTileM, n0 = static_cast<int64_t>(t) % tn * kTileN;
      const int64_t m1 = std::min(M, m0 + kTileM), n1 = std::min(N, n0 + kTileN);
      if (simd) {
        rows_tile_avx2(x, m0, m1, w, ldw, n0, n1, K, y, N);
        continue;
      }
      for (int64_t m = m0; m < m1; ++m)
        for (int64_t n = n0; n < n1; ++n) y[m * N + n] = dot_rows_generic(x + m * K, w + n * ldw, K);
    }
  });
}

}  // namespace vnxp::mx::detail
