// AVX-512 helpers for element-wise bfloat16 loops (layer internals), and
// the AVX2 form of the vector exponential. Callers check simd512_enabled()
// (or the kernels' AVX2 family) before running code built on them.
#pragma once

// GCC 12's AVX-512 intrinsic headers trip its own uninitialised-value
// warnings (_mm512_undefined_* placeholders) when inlined into target
// functions; the values are never read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "server/array/kernels.hpp"

#define VNX_SIMD512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define VNX_SIMD256 __attribute__((target("avx2,fma")))

namespace vnxp::mx::detail {

// Whether the AVX-512 loops may run: the CPU has them and the kernels were
// not pinned to an older family (VNXM_KERNEL_ISA, tests).
inline bool simd512_enabled() { return std::strncmp(kernel_isa(), "avx512", 6) == 0; }

// float32 lanes rounded to bfloat16 bits as float_to_bf16_bits does (nearest
// even, NaN kept quiet), in the low half of each 32-bit lane.
VNX_SIMD512 inline __m512i round_bf16x16(__m512 f) {
  const __m512i b = _mm512_castps_si512(f);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(b, 16), _mm512_set1_epi32(1));
  const __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(b, _mm512_set1_epi32(0x7fff)), lsb), 16);
  const __mmask16 nan =
      _mm512_cmpgt_epu32_mask(_mm512_and_si512(b, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
  return _mm512_mask_or_epi32(r, nan, _mm512_srli_epi32(b, 16), _mm512_set1_epi32(0x40));
}

// float32 lanes rounded to the nearest bfloat16 value, kept as float32.
VNX_SIMD512 inline __m512 to_bf16_precision(__m512 f) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(round_bf16x16(f), 16));
}

// 16 bfloat16 values widened to float32 (exact).
VNX_SIMD512 inline __m512 widen_bf16x16(__m256i h) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// a * b rounded to float32 on its own: the compiler may not fuse it into a
// following addition (one rounding instead of two), so vector loops keep
// the results of the scalar loops they stand in for.
VNX_SIMD512 inline __m512 mul_rounded(__m512 a, __m512 b) {
  __m512 p = _mm512_mul_ps(a, b);
  __asm__("" : "+v"(p));
  return p;
}

// Stores the bfloat16 bits of 16 lanes (masked).
VNX_SIMD512 inline void store_bf16_bits(uint16_t* p, __mmask16 m, __m512i bits) {
  _mm256_mask_storeu_epi16(p, m, _mm512_cvtepi32_epi16(bits));
}

VNX_SIMD512 inline __mmask16 tail_mask(int64_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1);
}

// The vector exponential: e^x = 2^n e^r, n = round(x / ln 2), r = x - n ln 2
// (ln 2 in two parts), e^r = 1 + r + r^2 p(r) with p's coefficients from the
// highest power down.
constexpr float kExpLog2e = 1.44269504088896341f, kExpLn2High = 0.693359375f, kExpLn2Low = -2.12194440e-4f;
constexpr float kExpPoly[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                              4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

// e^x for 16 lanes (x <= 0 here; large negative inputs give 0): 2^n times
// a polynomial on the reduced argument, within about 2 ulp of std::exp.
VNX_SIMD512 inline __m512 exp16(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-103.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kExpLog2e)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kExpLn2High), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kExpLn2Low), r);
  __m512 p = _mm512_set1_ps(kExpPoly[0]);
  for (size_t i = 1; i < std::size(kExpPoly); ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPoly[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

// The same for 8 lanes on AVX2, for x in [-87, 80]: 2^n is built from its
// exponent bits, so n stays in the normal floats (x below -87 is taken as
// -87, whose e^x is still a normal float).
VNX_SIMD256 inline __m256 exp8(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kExpLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpLn2High), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kExpLn2Low), r);
  __m256 p = _mm256_set1_ps(kExpPoly[0]);
  for (size_t i = 1; i < std::size(kExpPoly); ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPoly[i]));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256 scale =
      _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
  return _mm256_mul_ps(p, scale);
}

}  // namespace vnxp::mx::detail
