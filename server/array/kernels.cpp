#include "server/array/kernels.hpp"

// GCC 12's AVX-512 intrinsic headers trip its own uninitialised-value
// warnings (_mm512_undefined_* placeholders) when inlined into target
// functions; the values are never read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/array/half.hpp"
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
// AVX512_BF16 dot products for 4-bit codes against bfloat16 inputs.
const bool kHasBf16Dot = kDetected == Isa::avx512 && __builtin_cpu_supports("avx512bf16");
bool kBf16Dot = kHasBf16Dot;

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
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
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

// 4-bit codes against bfloat16 inputs with AVX512_BF16 dot products. A code
// q becomes the bfloat16 value 128 + q by setting the exponent bits
// (0x4300 | q), so no integer-to-float conversion is needed; the caller
// removes 128 * sum_g scale_g * sum(x in group g). xe/xo hold x's even and
// odd elements as bfloat16 bits.
#define VNX_AVX512BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,fma")))

template <ScaleType ST>
VNX_AVX512BF16 float q4_row_bf16dot(const uint8_t* row, const void* s, const uint16_t* xe, const uint16_t* xo,
                                    int64_t K, int gs) {
  const int64_t groups = K / gs;
  const int bpg = gs / 2;
  if (bpg == 16) {
    const __m256i mask = _mm256_set1_epi16(0x0f), magic = _mm256_set1_epi16(0x4300);
    __m256 total = _mm256_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g * 16)));
      const __m256i lo = _mm256_or_si256(_mm256_and_si256(v, mask), magic);
      const __m256i hi = _mm256_or_si256(_mm256_srli_epi16(v, 4), magic);
      __m256 p = _mm256_dpbf16_ps(_mm256_setzero_ps(), (__m256bh)lo,
                                  (__m256bh)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe + g * 16)));
      p = _mm256_dpbf16_ps(p, (__m256bh)hi, (__m256bh)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xo + g * 16)));
      total = _mm256_fmadd_ps(_mm256_set1_ps(scale_at<ST>(s, g)), p, total);
    }
    __m128 r = _mm_add_ps(_mm256_castps256_ps128(total), _mm256_extractf128_ps(total, 1));
    r = _mm_add_ps(r, _mm_movehl_ps(r, r));
    r = _mm_add_ss(r, _mm_shuffle_ps(r, r, 1));
    return _mm_cvtss_f32(r);
  }
  const __m512i mask = _mm512_set1_epi16(0x0f), magic = _mm512_set1_epi16(0x4300);
  __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    __m512 p0 = _mm512_setzero_ps(), p1 = _mm512_setzero_ps();
    const uint8_t* p = row + g * bpg;
    const uint16_t* e = xe + g * bpg;
    const uint16_t* o = xo + g * bpg;
    for (int j = 0; j < bpg; j += 32) {
      const __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j)));
      const __m512i lo = _mm512_or_si512(_mm512_and_si512(v, mask), magic);
      const __m512i hi = _mm512_or_si512(_mm512_srli_epi16(v, 4), magic);
      p0 = _mm512_dpbf16_ps(p0, (__m512bh)lo, (__m512bh)_mm512_loadu_si512(e + j));
      p1 = _mm512_dpbf16_ps(p1, (__m512bh)hi, (__m512bh)_mm512_loadu_si512(o + j));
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

float dot_f32(const float* a, const float* b, int64_t n) {
  switch (kIsa) {
    case Isa::avx512: return dot_avx512(a, b, n);
    case Isa::avx2: return dot_avx2(a, b, n);
    default: return dot_generic(a, b, n);
  }
}

float dot_bf16(const float* x, const uint16_t* w, int64_t n) { return dot_bf16_any(x, w, n); }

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

void gemv_bf16(const float* x, int64_t M, const uint16_t* w, int64_t N, int64_t K, int64_t ldw, float* y) {
  parallel_for(static_cast<size_t>(N), 16, [&](size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) {
      const uint16_t* row = w + n * ldw;
      for (int64_t m = 0; m < M; ++m) y[m * N + n] = dot_bf16_any(x + m * K, row, K);
    }
  });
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

template <ScaleType ST>
void qgemv_impl(const float* x, bool x_bf16, int64_t M, const uint32_t* w, const void* scales, const void* biases,
                int64_t N, int64_t K, int bits, int group_size, float* y) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  const size_t es = ST == ScaleType::f32 ? 4 : 2;
  // Per input row: the sum of x over each group (for the biases) and, for
  // 4-bit codes, x split into even and odd elements.
  std::vector<float> xsum(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t g = 0; g < groups; ++g) {
      float s = 0;
      for (int j = 0; j < group_size; ++j) s += x[m * K + g * group_size + j];
      xsum[m * groups + g] = s;
    }
  std::vector<float> xeo;
  if (bits == 4) {
    xeo.resize(static_cast<size_t>(M * K));
    for (int64_t m = 0; m < M; ++m)
      for (int64_t j = 0; j < K / 2; ++j) {
        xeo[m * K + j] = x[m * K + 2 * j];
        xeo[m * K + K / 2 + j] = x[m * K + 2 * j + 1];
      }
  }
  const Isa isa = kIsa;
  // bfloat16 inputs are exact as bfloat16, so the 4-bit kernel can use the
  // bfloat16 dot-product instructions.
  const bool bf16dot = bits == 4 && x_bf16 && kBf16Dot && isa == Isa::avx512;
  std::vector<uint16_t> xh;
  if (bf16dot) {
    xh.resize(xeo.size());
    for (size_t i = 0; i < xh.size(); ++i) xh[i] = float_to_bf16_bits(xeo[i]);
  }
  parallel_for(static_cast<size_t>(N), 8, [&](size_t n0, size_t n1) {
    std::vector<float> row, sbuf, bbuf;
    for (size_t n = n0; n < n1; ++n) {
      const uint32_t* wr = w + n * words;
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(wr);
      const void* s = static_cast<const char*>(scales) + n * groups * es;
      const void* b = biases ? static_cast<const char*>(biases) + n * groups * es : nullptr;
      if (bits != 4 && bits != 8) {
        row.resize(static_cast<size_t>(K));
        sbuf.resize(static_cast<size_t>(groups));
        bbuf.resize(static_cast<size_t>(groups));
        load_scales(scales, ST, static_cast<int64_t>(n) * groups, groups, sbuf.data());
        if (b) load_scales(biases, ST, static_cast<int64_t>(n) * groups, groups, bbuf.data());
        dequant_row(wr, sbuf.data(), b ? bbuf.data() : nullptr, K, bits, group_size, row.data());
        for (int64_t m = 0; m < M; ++m) y[m * N + n] = dot_f32(row.data(), x + m * K, K);
        continue;
      }
      for (int64_t m = 0; m < M; ++m) {
        const float* xm = x + m * K;
        float acc;
        if (bf16dot) {
          const uint16_t* xe = xh.data() + m * K;
          acc = q4_row_bf16dot<ST>(bytes, s, xe, xe + K / 2, K, group_size) -
                128.0f * bias_dot<ST>(s, xsum.data() + m * groups, groups);
        } else if (bits == 4) {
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
        y[m * N + n] = acc;
      }
    }
  });
}

}  // namespace

void qgemv(const float* x, bool x_bf16, int64_t M, const uint32_t* w, const void* scales, const void* biases,
           ScaleType st, int64_t N, int64_t K, int bits, int group_size, float* y) {
  switch (st) {
    case ScaleType::f32: qgemv_impl<ScaleType::f32>(x, x_bf16, M, w, scales, biases, N, K, bits, group_size, y); return;
    case ScaleType::bf16: qgemv_impl<ScaleType::bf16>(x, x_bf16, M, w, scales, biases, N, K, bits, group_size, y); return;
    case ScaleType::f16: qgemv_impl<ScaleType::f16>(x, x_bf16, M, w, scales, biases, N, K, bits, group_size, y); return;
  }
}

void dequantize_rows(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t rows, int64_t K,
                     int bits, int group_size, float* out) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  parallel_for(static_cast<size_t>(rows), 8, [&](size_t r0, size_t r1) {
    std::vector<float> sbuf(static_cast<size_t>(groups)), bbuf(static_cast<size_t>(groups));
    for (size_t r = r0; r < r1; ++r) {
      load_scales(scales, st, static_cast<int64_t>(r) * groups, groups, sbuf.data());
      if (biases) load_scales(biases, st, static_cast<int64_t>(r) * groups, groups, bbuf.data());
      dequant_row(w + r * words, sbuf.data(), biases ? bbuf.data() : nullptr, K, bits, group_size, out + r * K);
    }
  });
}

}  // namespace vnxp::mx::detail
