#include "server/array/amx.hpp"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "server/array/bf16_simd.hpp"
#include "server/array/half.hpp"
#include "server/array/scratch.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx::detail {

namespace {

constexpr long kArchReqXcompPerm = 0x1023;
constexpr long kXfeatureXtiledata = 18;

bool detect_amx() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool amx_bf16 = d & (1u << 22), tile = d & (1u << 24);
  if (!amx_bf16 || !tile) return false;
  // The weight conversions use the AVX512_BF16 rounding instructions.
  if (!__get_cpuid_count(7, 1, &a, &b, &c, &d) || !(a & (1u << 5))) return false;
  if (const char* env = std::getenv("VNXM_ARRAY_AMX"); env && std::strcmp(env, "0") == 0) return false;
  // Linux hands out the large tile register state only on request.
  return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
}

struct TileConfig {
  uint8_t palette_id = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

#define VNX_AMX __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw,avx512vl,avx512bf16")))

// Tiles: 16 rows of 64 bytes. An A tile is 16 rows x 32 bfloat16 of k; a W
// tile (the second operand) holds 16 k pairs x 16 columns n, each entry the
// pair (W[n][k], W[n][k + 1]) in one 32-bit word.
constexpr int64_t kTileK = 32;
constexpr int64_t kTileWords = 256;  // 32-bit words per tile

int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Scratch kept between calls per thread, at most.
constexpr size_t kKeepScratch = size_t{64} << 20;

// Packs 16 rows x K of row-major bfloat16 (row stride ld; rows at and
// beyond `valid` count as zero) into kblocks W tiles, zero-padding k.
VNX_AMX void pack_w16(const uint16_t* src, int64_t ld, int64_t valid, int64_t K, int64_t kblocks, uint32_t* out) {
  const int64_t full = valid == 16 ? K / kTileK : 0;
  for (int64_t kb = 0; kb < full; ++kb) {
    // A 16 x 16 transpose of 32-bit k pairs.
    __m512i r[16], t[16];
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(src + j * ld + kb * kTileK);
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 4; ++g) {
      r[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g + 0], t[4 * g + 2]);
      r[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g + 0], t[4 * g + 2]);
      r[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
      r[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    // r[4g + c], 128-bit lane L: column 4L + c of rows 4g .. 4g + 3.
    uint32_t* tile = out + kb * kTileWords;
    for (int c = 0; c < 4; ++c) {
      const __m512i v0 = _mm512_shuffle_i32x4(r[c], r[4 + c], 0x88), v1 = _mm512_shuffle_i32x4(r[c], r[4 + c], 0xDD);
      const __m512i w0 = _mm512_shuffle_i32x4(r[8 + c], r[12 + c], 0x88),
                    w1 = _mm512_shuffle_i32x4(r[8 + c], r[12 + c], 0xDD);
      _mm512_store_si512(tile + (0 + c) * 16, _mm512_shuffle_i32x4(v0, w0, 0x88));
      _mm512_store_si512(tile + (8 + c) * 16, _mm512_shuffle_i32x4(v0, w0, 0xDD));
      _mm512_store_si512(tile + (4 + c) * 16, _mm512_shuffle_i32x4(v1, w1, 0x88));
      _mm512_store_si512(tile + (12 + c) * 16, _mm512_shuffle_i32x4(v1, w1, 0xDD));
    }
  }
  for (int64_t kb = full; kb < kblocks; ++kb) {
    uint32_t* tile = out + kb * kTileWords;
    for (int j = 0; j < 16; ++j)
      for (int r = 0; r < 16; ++r) {
        const int64_t k = kb * kTileK + 2 * r;
        uint32_t lo = 0, hi = 0;
        if (j < valid) {
          if (k < K) lo = src[j * ld + k];
          if (k + 1 < K) hi = src[j * ld + k + 1];
        }
        tile[r * 16 + j] = lo | (hi << 16);
      }
  }
}

// Packs 16 rows of 4-bit codes (row stride row_bytes; rows at and beyond
// `valid` count as zero) into kblocks W tiles of their dequantized values,
// scale * q + bias in float32 rounded to bfloat16 (nearest, ties to even),
// without a bfloat16 copy in between: byte i of a row holds codes 2i (low
// nibble) and 2i + 1 (high nibble), exactly the k pair of tile row i, so
// each tile row is one byte of every row. sc and bi hold the 16 rows'
// scales and biases of each group ([group][ldsb]); a group spans gsteps
// tiles.
VNX_AMX void pack_q4_16(const uint8_t* rows, int64_t row_bytes, int64_t valid, int64_t kblocks, const float* sc,
                        const float* bi, int64_t ldsb, int64_t gsteps, uint32_t* out) {
  const __m512i nibble = _mm512_set1_epi32(0x0F);
  // cvtne2ps_pbh puts the low codes' 16 values in words 0-15 and the high
  // codes' in words 16-31; a tile row wants them paired per column.
  const __m512i pairs = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7, 22, 6,
                                         21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __mmask16 m = tail_mask(valid);
  const __m512i offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm512_set1_epi32(static_cast<int>(row_bytes)));
  for (int64_t kb = 0; kb < kblocks; ++kb) {
    uint32_t* tile = out + kb * kTileWords;
    const int64_t g = kb / gsteps;
    const __m512 s = _mm512_loadu_ps(sc + g * ldsb), b = _mm512_loadu_ps(bi + g * ldsb);
    for (int w = 0; w < 4; ++w) {
      // Bytes 4w .. 4w + 3 of the k-step's 16 bytes, for every row.
      const __m512i d = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, offsets, rows + kb * 16 + w * 4, 1);
      for (int i = 0; i < 4; ++i) {
        const __m512i byte = _mm512_srli_epi32(d, 8 * i);
        const __m512 lo = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(byte, nibble)), s, b);
        const __m512 hi = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(byte, 4), nibble)), s, b);
        _mm512_store_si512(tile + (w * 4 + i) * 16, _mm512_permutexvar_epi16(pairs, (__m512i)_mm512_cvtne2ps_pbh(hi, lo)));
      }
    }
  }
}

// Packs rows [m0, m0 + 16) of A as kblocks contiguous 16 x 32 tiles (rows
// and k beyond the matrix are zero). Contiguous tiles keep the 16 rows of a
// tile load out of one cache set, which row-strided loads of a matrix with
// a power-of-two row length would hit.
VNX_AMX void pack_a16(const uint16_t* A, int64_t lda, int64_t m0, int64_t M, int64_t K, int64_t kblocks,
                      uint16_t* out) {
  for (int64_t r = 0; r < 16; ++r) {
    const int64_t m = m0 + r;
    const int64_t full = m < M ? std::min(kblocks, K / kTileK) : 0;
    const uint16_t* src = A + std::min(m, M - 1) * lda;  // rows from M on are zeros
    for (int64_t kb = 0; kb < full; ++kb)
      _mm512_storeu_si512(out + kb * 512 + r * kTileK, _mm512_loadu_si512(src + kb * kTileK));
    for (int64_t kb = full; kb < kblocks; ++kb) {
      uint16_t* dst = out + kb * 512 + r * kTileK;
      const int64_t len = m < M ? std::clamp<int64_t>(K - kb * kTileK, 0, kTileK) : 0;
      if (len > 0) std::memcpy(dst, src + kb * kTileK, static_cast<size_t>(len) * 2);
      std::memset(dst + len, 0, static_cast<size_t>(kTileK - len) * 2);
    }
  }
}

VNX_AMX void load_config() {
  TileConfig cfg;
  for (int t = 0; t < 8; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
  // The compiler does not see the tile-config load read the struct; keep
  // the stores.
  __asm__ __volatile__("" : : "r"(&cfg) : "memory");
  _tile_loadconfig(&cfg);
}

VNX_AMX void release_tiles() { _tile_release(); }

// One k-step of a 32 x 32 block: A tiles a0, a1 (rows 0-15, 16-31) times W
// tiles b0, b1 (columns 0-15, 16-31) into accumulator tiles 0-3.
VNX_AMX inline __attribute__((always_inline)) void step_2x2(const uint16_t* a0, const uint16_t* a1, const uint32_t* b0,
                                                           const uint32_t* b1, int64_t kb) {
  // The next step's A tiles on their way to L1 while these multiply (tile
  // loads that miss L1 stall the tile unit; past the end this touches
  // nothing, prefetches do not fault). The W tiles were packed by this
  // thread a moment ago and are still in its caches: fetching them too
  // made the 4-bit prompt products 3-5 % slower.
  for (int l = 0; l < 16; ++l) {
    _mm_prefetch(reinterpret_cast<const char*>(a0 + (kb + 1) * 512) + l * 64, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(a1 + (kb + 1) * 512) + l * 64, _MM_HINT_T0);
  }
  _tile_loadd(4, a0 + kb * 512, 64);
  _tile_loadd(6, b0 + kb * kTileWords, 64);
  _tile_dpbf16ps(0, 4, 6);
  _tile_loadd(7, b1 + kb * kTileWords, 64);
  _tile_dpbf16ps(1, 4, 7);
  _tile_loadd(5, a1 + kb * 512, 64);
  _tile_dpbf16ps(2, 5, 6);
  _tile_dpbf16ps(3, 5, 7);
}

// A 32 x 32 block of C over ksteps k-steps of 32: two A tiles (a0, a1: rows
// 0-15, 16-31) times two W tiles (b0, b1: columns 0-15, 16-31), added to
// the float32 block at c (row stride ldc) unless `first`, which starts from
// zero. With kSplit, each W tile's low parts sit `lo` words after it and
// multiply into the same accumulators.
template <bool kSplit>
VNX_AMX void block_32x32(const uint16_t* a0, const uint16_t* a1, const uint32_t* b0, const uint32_t* b1, int64_t lo,
                         int64_t ksteps, float* c, int64_t ldc, bool first) {
  const int64_t stride = ldc * static_cast<int64_t>(sizeof(float));
  if (first) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  } else {
    _tile_loadd(0, c, stride);
    _tile_loadd(1, c + 16, stride);
    _tile_loadd(2, c + 16 * ldc, stride);
    _tile_loadd(3, c + 16 * ldc + 16, stride);
  }
  for (int64_t kb = 0; kb < ksteps; ++kb) {
    step_2x2(a0, a1, b0, b1, kb);
    if constexpr (kSplit) {
      _tile_loadd(6, b0 + lo + kb * kTileWords, 64);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(2, 5, 6);
      _tile_loadd(7, b1 + lo + kb * kTileWords, 64);
      _tile_dpbf16ps(1, 4, 7);
      _tile_dpbf16ps(3, 5, 7);
    }
  }
  _tile_stored(0, c, stride);
  _tile_stored(1, c + 16, stride);
  _tile_stored(2, c + 16 * ldc, stride);
  _tile_stored(3, c + 16 * ldc + 16, stride);
}

// Blocking: each work item owns a panel of up to kPanelRows weight rows and
// walks k in chunks of kChunk. A chunk of the panel (packed, at most 256 KB
// with low parts) and the item's float32 accumulators stay in the core's
// L2 cache; a 32-row block of A for one chunk (16 KB) stays in L1 while it
// meets every 32-row block of the panel.
constexpr int64_t kPanelRows = 256;
constexpr int64_t kChunk = 256;

inline float scale_value(const void* p, ScaleType st, int64_t i) {
  switch (st) {
    case ScaleType::bf16: return bf16_bits_to_float(static_cast<const uint16_t*>(p)[i]);
    case ScaleType::f16: return f16_bits_to_float(static_cast<const uint16_t*>(p)[i]);
    case ScaleType::f32: break;
  }
  return static_cast<const float*>(p)[i];
}

inline const void* scales_at(const void* p, ScaleType st, int64_t i) {
  if (!p) return nullptr;
  return static_cast<const char*>(p) + i * (st == ScaleType::f32 ? 4 : 2);
}

// 16 floats as bfloat16 (nearest, ties to even) and, when lo is given,
// the bfloat16 of what that rounding left over.
VNX_AMX inline void store_bf16x16(__m512 f, uint16_t* hi, uint16_t* lo) {
  const __m256bh h = _mm512_cvtneps_pbh(f);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi), (__m256i)h);
  if (!lo) return;
  const __m512 back = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32((__m256i)h), 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo), (__m256i)_mm512_cvtneps_pbh(_mm512_sub_ps(f, back)));
}

// One row's elements [k0, k0 + len) (k0 and len multiples of the group
// size), written from out[0] and lo[0].
VNX_AMX void dequant_row_bf16(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t k0,
                              int64_t len, int bits, int group_size, uint16_t* out, uint16_t* lo) {
  // Shift everything to the first element of the range (k0 * bits is a
  // whole number of words, k0 being a multiple of 32).
  w += k0 * bits / 32;
  scales = scales_at(scales, st, k0 / group_size);
  biases = scales_at(biases, st, k0 / group_size);
  const int64_t K = len;
  const auto* bytes = reinterpret_cast<const uint8_t*>(w);
  const int64_t groups = K / group_size;
  if (bits == 4 || bits == 8) {
    const __m128i low = _mm_set1_epi8(0x0F);
    for (int64_t g = 0; g < groups; ++g) {
      const __m512 s = _mm512_set1_ps(scale_value(scales, st, g));
      const __m512 b = _mm512_set1_ps(biases ? scale_value(biases, st, g) : 0.0f);
      for (int64_t k = g * group_size; k < (g + 1) * group_size; k += 16) {
        __m128i q;
        if (bits == 8) {
          q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        } else {
          // Byte i holds codes 2i (low nibble) and 2i + 1 (high nibble).
          const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + k / 2));
          q = _mm_unpacklo_epi8(_mm_and_si128(x, low), _mm_and_si128(_mm_srli_epi16(x, 4), low));
        }
        const __m512 f = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q)), s, b);
        store_bf16x16(f, out + k, lo ? lo + k : nullptr);
      }
    }
    return;
  }
  // Other widths: the shared float32 unpacking, then rounding to bfloat16.
  thread_local std::vector<float> row;
  row.resize(static_cast<size_t>(K));
  dequantize_rows(w, scales, biases, st, 1, K, bits, group_size, row.data());
  int64_t k = 0;
  for (; k + 16 <= K; k += 16) store_bf16x16(_mm512_loadu_ps(row.data() + k), out + k, lo ? lo + k : nullptr);
  for (; k < K; ++k) {
    out[k] = float_to_bf16_bits(row[k]);
    if (lo) lo[k] = float_to_bf16_bits(row[k] - bf16_bits_to_float(out[k]));
  }
}

// Where the weight rows come from: a bfloat16 matrix or a row producer.
struct Source {
  const uint16_t* W = nullptr;
  int64_t ldw = 0;
  const WeightRows* rows = nullptr;
  bool split = false;
  const QuantWeights* quant = nullptr;
};

// Copies rows x cols of a 32 x 32 float block (row stride ld) to the output
// at (m0, c0).
VNX_AMX void store_block(const float* cbuf, int64_t ld, int64_t rows, int64_t cols, const AmxOut& out, int64_t m0,
                         int64_t c0) {
  if (out.f32) {
    for (int64_t r = 0; r < rows; ++r)
      std::memcpy(out.f32 + (m0 + r) * out.ld + c0, cbuf + r * ld, static_cast<size_t>(cols) * sizeof(float));
    return;
  }
  const __mmask16 m_lo = static_cast<__mmask16>(cols >= 16 ? 0xFFFF : (1u << cols) - 1);
  const __mmask16 m_hi = static_cast<__mmask16>(cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : (1u << (cols - 16)) - 1);
  for (int64_t r = 0; r < rows; ++r) {
    uint16_t* dst = out.bf16 + (m0 + r) * out.ld + c0;
    _mm256_mask_storeu_epi16(dst, m_lo, (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(cbuf + r * ld)));
    _mm256_mask_storeu_epi16(dst + 16, m_hi, (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(cbuf + r * ld + 16)));
  }
}

// One product of a call: weights, where the result goes, and its columns.
struct Job {
  Source src;
  AmxOut out;
  int64_t N = 0;
};

void gemm_rows(const uint16_t* A, int64_t lda, const Job* jobs, size_t count, int64_t M, int64_t K);

// Long prompts go through in blocks of rows, which bounds the packed copy
// of A and the accumulators each thread keeps.
constexpr int64_t kMaxRows = 2048;

void gemm(const uint16_t* A, int64_t lda, const Job* jobs, size_t count, int64_t M, int64_t K) {
  std::vector<Job> part(jobs, jobs + count);
  for (int64_t m0 = 0; m0 < M; m0 += kMaxRows) {
    for (size_t j = 0; j < count; ++j) {
      const AmxOut& out = jobs[j].out;
      if (out.f32) part[j].out.f32 = out.f32 + m0 * out.ld;
      else part[j].out.bf16 = out.bf16 + m0 * out.ld;
    }
    gemm_rows(A + m0 * lda, lda, part.data(), count, std::min(kMaxRows, M - m0), K);
  }
}

void gemm(const uint16_t* A, int64_t lda, const Source& src, const AmxOut& out, int64_t M, int64_t N, int64_t K) {
  const Job job{src, out, N};
  gemm(A, lda, &job, 1, M, K);
}

void gemm_rows(const uint16_t* A, int64_t lda, const Job* jobs, size_t count, int64_t M, int64_t K) {
  int64_t total_n = 0;
  for (size_t j = 0; j < count; ++j) total_n += jobs[j].N;
  if (M <= 0 || total_n <= 0) return;
  if (K <= 0) {
    for (size_t j = 0; j < count; ++j)
      for (int64_t m = 0; m < M; ++m) {
        const AmxOut& out = jobs[j].out;
        if (out.f32) std::fill(out.f32 + m * out.ld, out.f32 + m * out.ld + jobs[j].N, 0.0f);
        else std::fill(out.bf16 + m * out.ld, out.bf16 + m * out.ld + jobs[j].N, uint16_t{0});
      }
    return;
  }
  const int64_t Kp = round_up(K, kTileK), kblocks = Kp / kTileK;
  const int64_t Mp = round_up(M, 32), mblocks = Mp / 32;

  // A packed once per call into the calling thread's scratch: [m / 16][k / 32] tiles.
  thread_local Scratch a_scratch;
  auto* Ap = static_cast<uint16_t*>(a_scratch.get(static_cast<size_t>(Mp * Kp) * 2));
  parallel_for(static_cast<size_t>(Mp / 16), 1, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b)
      pack_a16(A, lda, static_cast<int64_t>(b) * 16, M, K, kblocks, Ap + static_cast<int64_t>(b) * kblocks * 512);
  });

  // Quantized weights (all of a call share the group size) are
  // dequantized into the packed panels.
  const QuantWeights* q0 = nullptr;
  int64_t max_parts = 1;
  for (size_t j = 0; j < count; ++j) {
    if (jobs[j].src.quant && !q0) q0 = jobs[j].src.quant;
    if (jobs[j].src.rows && jobs[j].src.split) max_parts = 2;
  }
  const int64_t group_size = q0 ? q0->group_size : 0;
  const int64_t groups = q0 ? K / group_size : 0, gsteps = q0 ? group_size / kTileK : 0;

  // Work items: panels of weight rows of every product, times chunks of A
  // rows when there are too few panels to keep every thread busy. Six
  // items per thread where the columns allow: each panel's weights are
  // then packed (or dequantized) once per call, and items of a few
  // milliseconds' work at most leave less for the last thread to finish
  // alone (a prompt's layer runs about 5 % faster than with two per
  // thread, although every item reads all of A).
  const int64_t threads = static_cast<int64_t>(pool_size());
  const int64_t want = 6 * threads;
  auto panels_of = [&](int64_t width) {
    int64_t n = 0;
    for (size_t j = 0; j < count; ++j) n += (jobs[j].N + width - 1) / width;
    return n;
  };
  // The panel width whose panels, handed out in rounds of one per thread,
  // finish soonest (the widest of equals), among those giving at least six
  // panels per thread: several products' panels rarely divide evenly
  // (in panels of 96 rows, q/k/v's 2048 + 512 + 512 rows make 22 + 6 + 6
  // = 34 items: on eight threads five rounds, two threads alone in the
  // last; in panels of 64, 48 items, six full rounds).
  int64_t nc = std::clamp<int64_t>(round_up((total_n + want - 1) / want, 32), 32, kPanelRows);
  int64_t best = -1;
  for (int64_t width = 32; width <= kPanelRows; width += 32) {
    const int64_t n = panels_of(width);
    if (n < want) break;
    const int64_t cost = (n + threads - 1) / threads * width;
    if (best < 0 || cost <= best) {
      best = cost;
      nc = width;
    }
  }
  const int64_t chunk_steps = kChunk / kTileK;
  std::vector<int64_t> first_panel(count + 1, 0);
  for (size_t j = 0; j < count; ++j) first_panel[j + 1] = first_panel[j] + (jobs[j].N + nc - 1) / nc;
  const int64_t panels = first_panel[count];
  const int64_t mchunks = panels >= want ? 1 : std::min(mblocks, (want + panels - 1) / panels);
  parallel_for(static_cast<size_t>(panels * mchunks), 1, [&](size_t i0, size_t i1) {
    thread_local Scratch panel_scratch, stage_scratch, acc_scratch, sb_scratch;
    // Scales and biases of a panel chunk, [group][nc] each.
    const int64_t chunk_groups = q0 ? kChunk / group_size : 0;
    auto* sbuf = static_cast<float*>(sb_scratch.get(static_cast<size_t>(2 * chunk_groups * nc + 1) * 4));
    float* bbuf = sbuf + chunk_groups * nc;
    auto* panel =
        static_cast<uint32_t*>(panel_scratch.get(static_cast<size_t>(nc / 16 * max_parts * chunk_steps * kTileWords) * 4));
    auto* stage = static_cast<uint16_t*>(stage_scratch.get(static_cast<size_t>(16 * kChunk * max_parts) * 2));
    load_config();
    for (size_t item = i0; item < i1; ++item) {
      const int64_t gp = static_cast<int64_t>(item) / mchunks, mc = static_cast<int64_t>(item) % mchunks;
      size_t jn = 0;
      while (first_panel[jn + 1] <= gp) ++jn;
      const Source& src = jobs[jn].src;
      const AmxOut& out = jobs[jn].out;
      const int64_t N = jobs[jn].N;
      const QuantWeights* qw = src.quant;
      const int64_t parts = src.rows && src.split ? 2 : 1;
      const int64_t block_words = parts * chunk_steps * kTileWords;  // one 16-row block of a panel chunk
      const auto block = parts == 2 ? block_32x32<true> : block_32x32<false>;
      const int64_t p = gp - first_panel[jn];
      const int64_t n0 = p * nc, nrows = std::min(nc, N - n0), nblocks = (nrows + 31) / 32;
      const int64_t mb0 = mblocks * mc / mchunks, mb1 = mblocks * (mc + 1) / mchunks;
      // Accumulators of the item: [(mb1 - mb0) * 32][nblocks * 32].
      const int64_t ldacc = nblocks * 32;
      auto* acc = static_cast<float*>(acc_scratch.get(static_cast<size_t>((mb1 - mb0) * 32 * ldacc) * 4));
      for (int64_t k0 = 0; k0 < Kp; k0 += kChunk) {
        const int64_t steps = std::min(kChunk, Kp - k0) / kTileK, klen = std::min(kChunk, K - k0);
        if (qw && qw->bits == 4) {
          // The chunk's scales and biases, [group][column of the panel].
          const int64_t g0 = k0 / qw->group_size, ng = klen / qw->group_size;
          for (int64_t gl = 0; gl < ng; ++gl)
            for (int64_t n = 0; n < nblocks * 32; ++n) {
              const int64_t row = n0 + n, at = row * groups + g0 + gl;
              sbuf[gl * nc + n] = row < N ? scale_value(qw->scales, qw->st, at) : 0.0f;
              bbuf[gl * nc + n] = row < N && qw->biases ? scale_value(qw->biases, qw->st, at) : 0.0f;
            }
        }
        for (int64_t j = 0; j < 2 * nblocks; ++j) {
          const int64_t r0 = n0 + j * 16, valid = std::clamp<int64_t>(N - r0, 0, 16);
          uint32_t* dst = panel + j * block_words;
          if (valid == 0) {
            std::memset(dst, 0, static_cast<size_t>(block_words) * 4);
          } else if (qw) {
            const int64_t words = K * qw->bits / 32;
            if (qw->bits == 4) {
              pack_q4_16(reinterpret_cast<const uint8_t*>(qw->w + r0 * words) + k0 / 2, words * 4, valid, steps,
                         sbuf + j * 16, bbuf + j * 16, nc, gsteps, dst);
            } else {
              dequantize_rows_bf16(qw->w + r0 * words, scales_at(qw->scales, qw->st, r0 * groups),
                                   scales_at(qw->biases, qw->st, r0 * groups), qw->st, valid, K, k0, klen, qw->bits,
                                   qw->group_size, stage, nullptr, kChunk);
              pack_w16(stage, kChunk, valid, klen, steps, dst);
            }
            if (k0 + kChunk < K)
              for (int64_t r = 0; r < valid; ++r)
                for (int64_t l = 0; l < kChunk * qw->bits / 8; l += 64)
                  _mm_prefetch(reinterpret_cast<const char*>(qw->w + (r0 + r) * words + (k0 + kChunk) * qw->bits / 32) + l,
                               _MM_HINT_T1);
          } else if (src.rows) {
            (*src.rows)(r0, valid, k0, klen, stage, parts == 2 ? stage + 16 * kChunk : nullptr, kChunk);
            pack_w16(stage, kChunk, valid, klen, steps, dst);
            if (parts == 2) pack_w16(stage + 16 * kChunk, kChunk, valid, klen, steps, dst + chunk_steps * kTileWords);
          } else {
            pack_w16(src.W + r0 * src.ldw + k0, src.ldw, valid, klen, steps, dst);
            // The same rows' next chunk, on its way to L2 while this one is
            // multiplied (rows of a weight matrix are far apart, which the
            // hardware prefetchers follow poorly).
            if (k0 + kChunk < K)
              for (int64_t r = 0; r < valid; ++r)
                for (int64_t l = 0; l < kChunk * 2; l += 64)
                  _mm_prefetch(reinterpret_cast<const char*>(src.W + (r0 + r) * src.ldw + k0 + kChunk) + l,
                               _MM_HINT_T1);
          }
        }
        for (int64_t mb = mb0; mb < mb1; ++mb) {
          const uint16_t* a0 = Ap + mb * 2 * kblocks * 512 + (k0 / kTileK) * 512;
          for (int64_t nb = 0; nb < nblocks; ++nb) {
            const uint32_t* b0 = panel + nb * 2 * block_words;
            float* c = acc + (mb - mb0) * 32 * ldacc + nb * 32;
            block(a0, a0 + kblocks * 512, b0, b0 + block_words, chunk_steps * kTileWords, steps, c, ldacc, k0 == 0);
          }
        }
      }
      for (int64_t mb = mb0; mb < mb1; ++mb) {
        const int64_t m0 = mb * 32, rows = std::min<int64_t>(32, M - m0);
        for (int64_t nb = 0; nb < nblocks; ++nb) {
          const int64_t c0 = n0 + nb * 32, cols = std::min<int64_t>(32, N - c0);
          store_block(acc + (mb - mb0) * 32 * ldacc + nb * 32, ldacc, rows, cols, out, m0, c0);
        }
      }
    }
    release_tiles();
  });
}

// Packs 32 value rows [T, Dv] (keys t0 .. t0 + 31; rows at or beyond T are
// zero) as Dv / 16 W tiles: tile row r holds for 16 columns the pair of
// keys (t0 + 2r, t0 + 2r + 1).
VNX_AMX inline __m512i value_row(const uint16_t* v, int64_t T, int64_t Dv, int64_t t, int64_t nb) {
  if (t >= T) return _mm512_setzero_si512();
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + t * Dv + nb * 16)));
}

VNX_AMX void pack_v32(const uint16_t* v, int64_t T, int64_t Dv, int64_t t0, uint32_t* out) {
  for (int64_t nb = 0; nb < Dv / 16; ++nb) {
    uint32_t* tile = out + nb * kTileWords;
    for (int r = 0; r < 16; ++r) {
      const int64_t t = t0 + 2 * r;
      _mm512_store_si512(tile + r * 16, _mm512_or_si512(value_row(v, T, Dv, t, nb),
                                                        _mm512_slli_epi32(value_row(v, T, Dv, t + 1, nb), 16)));
    }
  }
}

struct AttnShape {
  int64_t B, Hq, Hkv, Tq, Tk, D, Dv;
  float scale;
  bool causal;
  int64_t dblocks() const { return D / kTileK; }
  int64_t kblocks16() const { return (Tk + 15) / 16; }
  int64_t kblocks32() const { return (Tk + 31) / 32; }
  int64_t k_words() const { return kblocks16() * dblocks() * kTileWords; }
  int64_t v_words() const { return kblocks32() * (Dv / 16) * kTileWords; }
};

// One block of up to 16 query rows [i0, i0 + rows) of one head against its
// packed keys (kp) and values (vp).
VNX_AMX void attend_block(const AttnShape& s, const uint16_t* q, const uint32_t* kp, const uint32_t* vp, int64_t i0,
                          int64_t rows, const AttnOut& out, int64_t base, Scratch& qs, Scratch& ss, Scratch& ps) {
  const int64_t dblocks = s.dblocks();
  // Keys the last row of the block sees (earlier rows see fewer).
  const int64_t shift = s.Tk - s.Tq;
  const int64_t nkeys = s.causal ? std::clamp<int64_t>(i0 + rows + shift, 0, s.Tk) : s.Tk;
  const int64_t pld = round_up(std::max<int64_t>(nkeys, 1), 32);
  // Queries as contiguous tiles [d / 32][16][32], rows past the block zero.
  auto* qt = static_cast<uint16_t*>(qs.get(static_cast<size_t>(dblocks) * 1024));
  for (int64_t r = 0; r < 16; ++r)
    for (int64_t db = 0; db < dblocks; ++db) {
      uint16_t* dst = qt + db * 512 + r * kTileK;
      if (r < rows) std::memcpy(dst, q + (i0 + r) * s.D + db * kTileK, kTileK * 2);
      else std::memset(dst, 0, kTileK * 2);
    }
  // Scores [16][pld].
  auto* sc = static_cast<float*>(ss.get(static_cast<size_t>(16 * pld) * 4));
  for (int64_t j = 0; j < (nkeys + 15) / 16; ++j) {
    _tile_zero(0);
    for (int64_t db = 0; db < dblocks; ++db) {
      _tile_loadd(4, qt + db * 512, 64);
      _tile_loadd(6, kp + (j * dblocks + db) * kTileWords, 64);
      _tile_dpbf16ps(0, 4, 6);
    }
    _tile_stored(0, sc + j * 16, pld * 4);
  }
  // Softmax rows as bfloat16 high and low parts [16][pld], zero past each
  // row's keys; the sums divide at the end.
  auto* ph = static_cast<uint16_t*>(ps.get(static_cast<size_t>(32 * pld) * 2));
  uint16_t* pl = ph + 16 * pld;
  float inv[16] = {};
  const __m512 vscale = _mm512_set1_ps(s.scale);
  for (int64_t r = 0; r < 16; ++r) {
    const int64_t n = r < rows ? (s.causal ? std::clamp<int64_t>(i0 + r + shift + 1, 0, nkeys) : nkeys) : 0;
    float* srow = sc + r * pld;
    __m512 vmax = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < n; j += 16) {
      const __mmask16 m = static_cast<__mmask16>(j >= n ? 0 : n - j >= 16 ? 0xFFFF : (1u << (n - j)) - 1);
      const __m512 t = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, srow + j), vscale);
      _mm512_mask_storeu_ps(srow + j, m, t);
      vmax = _mm512_mask_max_ps(vmax, m, vmax, t);
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(vmax));
    __m512 vsum = _mm512_setzero_ps();
    for (int64_t j = 0; j < pld; j += 16) {
      const __mmask16 m = static_cast<__mmask16>(j >= n ? 0 : n - j >= 16 ? 0xFFFF : (1u << (n - j)) - 1);
      const __m512 p = _mm512_maskz_mov_ps(m, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, srow + j), top)));
      vsum = _mm512_add_ps(vsum, p);
      store_bf16x16(p, ph + r * pld + j, pl + r * pld + j);
    }
    const float total = _mm512_reduce_add_ps(vsum);
    inv[r] = n > 0 && total > 0 ? 1.0f / total : 0.0f;
  }
  // out = P V, 64 value columns (four accumulators) at a time.
  alignas(64) float obuf[16 * 64];
  const int64_t vblocks = s.Dv / 16;
  for (int64_t c0 = 0; c0 < vblocks; c0 += 4) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (int64_t kb = 0; kb < pld / 32; ++kb) {
      _tile_loadd(4, ph + kb * 32, pld * 2);
      _tile_loadd(5, pl + kb * 32, pld * 2);
      const uint32_t* vt = vp + (kb * vblocks + c0) * kTileWords;
      _tile_loadd(6, vt, 64);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(0, 5, 6);
      _tile_loadd(7, vt + kTileWords, 64);
      _tile_dpbf16ps(1, 4, 7);
      _tile_dpbf16ps(1, 5, 7);
      _tile_loadd(6, vt + 2 * kTileWords, 64);
      _tile_dpbf16ps(2, 4, 6);
      _tile_dpbf16ps(2, 5, 6);
      _tile_loadd(7, vt + 3 * kTileWords, 64);
      _tile_dpbf16ps(3, 4, 7);
      _tile_dpbf16ps(3, 5, 7);
    }
    _tile_stored(0, obuf, 256);
    _tile_stored(1, obuf + 16, 256);
    _tile_stored(2, obuf + 32, 256);
    _tile_stored(3, obuf + 48, 256);
    for (int64_t r = 0; r < rows; ++r) {
      const __m512 f = _mm512_set1_ps(inv[r]);
      const int64_t at = base + (i0 + r) * out.row + c0 * 16;
      for (int c = 0; c < 64; c += 16) {
        const __m512 v = _mm512_mul_ps(_mm512_load_ps(obuf + r * 64 + c), f);
        if (out.bf16) {
          store_bf16_bits(out.bf16 + at + c, 0xffff, round_bf16x16(v));
        } else {
          _mm512_storeu_ps(out.f32 + at + c, v);
        }
      }
    }
  }
}

std::atomic<bool> g_amx_enabled{true};

}  // namespace

bool amx_available() {
  static const bool ok = detect_amx();
  return ok && g_amx_enabled.load(std::memory_order_relaxed);
}

void set_amx_enabled(bool on) { g_amx_enabled.store(on, std::memory_order_relaxed); }

void gemm_bf16_amx(const uint16_t* A, int64_t lda, const uint16_t* W, int64_t ldw, AmxOut C, int64_t M, int64_t N,
                   int64_t K) {
  gemm(A, lda, Source{W, ldw, nullptr, false, nullptr}, C, M, N, K);
}

void gemm_bf16_amx(const uint16_t* A, int64_t lda, const WeightRows& W, bool split, AmxOut C, int64_t M, int64_t N,
                   int64_t K) {
  gemm(A, lda, Source{nullptr, 0, &W, split, nullptr}, C, M, N, K);
}

void gemm_amx_many(const uint16_t* A, int64_t lda, const AmxProduct* products, size_t count, int64_t M, int64_t K) {
  std::vector<Job> jobs;
  for (size_t i = 0; i < count; ++i) {
    const AmxProduct& p = products[i];
    if (p.quant && jobs.size() > 0)
      for (const Job& j : jobs)
        if (j.src.quant && j.src.quant->group_size != p.quant->group_size)
          throw std::invalid_argument("gemm_amx_many: quantized products of one call need one group size");
    jobs.push_back(Job{Source{p.W, p.ldw, nullptr, false, p.quant}, p.out, p.N});
  }
  gemm(A, lda, jobs.data(), jobs.size(), M, K);
}

bool quant_amx_fits(int bits, int group_size) { return (bits == 4 || bits == 8) && group_size % kTileK == 0; }

void gemm_q_amx(const uint16_t* A, int64_t lda, const QuantWeights& W, AmxOut C, int64_t M, int64_t N, int64_t K) {
  gemm(A, lda, Source{nullptr, 0, nullptr, false, &W}, C, M, N, K);
}

void dequantize_rows_bf16(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t rows,
                          int64_t K, int64_t k0, int64_t len, int bits, int group_size, uint16_t* hi, uint16_t* lo,
                          int64_t ld) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  for (int64_t r = 0; r < rows; ++r)
    dequant_row_bf16(w + r * words, scales_at(scales, st, r * groups), scales_at(biases, st, r * groups), st, k0, len,
                     bits, group_size, hi + r * ld, lo ? lo + r * ld : nullptr);
}


bool attention_amx_fits(int64_t D, int64_t Dv) {
  return D > 0 && D % kTileK == 0 && D <= 512 && Dv > 0 && Dv % 64 == 0;
}

void attention_bf16_amx(const uint16_t* q, const AttnKv& kv, int64_t B, int64_t Hq, int64_t Hkv, int64_t Tq,
                        int64_t Tk, int64_t D, int64_t Dv, float scale, bool causal, const AttnOut& out) {
  const AttnShape s{B, Hq, Hkv, Tq, Tk, D, Dv, scale, causal};
  if (B * Hq * Tq == 0) return;
  if (Tk == 0) {
    for (int64_t b = 0; b < B; ++b)
      for (int64_t h = 0; h < Hq; ++h)
        for (int64_t i = 0; i < Tq; ++i) {
          const int64_t at = b * out.batch + h * out.head + i * out.row;
          if (out.bf16) {
            std::fill(out.bf16 + at, out.bf16 + at + Dv, uint16_t{0});
          } else {
            std::fill(out.f32 + at, out.f32 + at + Dv, 0.0f);
          }
        }
    return;
  }
  // Keys and values of every key/value head packed once, shared by the
  // query heads of its group.
  const int64_t kw = s.k_words(), vw = s.v_words(), heads = B * Hkv, per = s.kblocks16() + s.kblocks32();
  thread_local Scratch pack_scratch;
  auto* packed = static_cast<uint32_t*>(pack_scratch.get(static_cast<size_t>(heads * (kw + vw)) * 4));
  struct Trim {
    ~Trim() { pack_scratch.trim(kKeepScratch); }
  } trim;
  parallel_for(static_cast<size_t>(heads * per), 4, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const int64_t hd = static_cast<int64_t>(i) / per, blk = static_cast<int64_t>(i) % per;
      uint32_t* kp = packed + hd * (kw + vw);
      if (blk < s.kblocks16()) {
        const int64_t t0 = blk * 16;
        pack_w16(kv.k_rows(hd / Hkv, hd % Hkv) + t0 * D, D, std::min<int64_t>(16, Tk - t0), D, s.dblocks(),
                 kp + blk * s.dblocks() * kTileWords);
      } else {
        const int64_t b32 = blk - s.kblocks16();
        pack_v32(kv.v_rows(hd / Hkv, hd % Hkv), Tk, Dv, b32 * 32, kp + kw + b32 * (Dv / 16) * kTileWords);
      }
    }
  });
  const int64_t qblocks = (Tq + 15) / 16, G = Hq / Hkv;
  parallel_for(static_cast<size_t>(B * Hq * qblocks), 1, [&](size_t i0, size_t i1) {
    thread_local Scratch qs, ss, ps;
    load_config();
    for (size_t i = i0; i < i1; ++i) {
      // Later query blocks see more keys: they are handed out first.
      const int64_t qb = qblocks - 1 - static_cast<int64_t>(i) / (B * Hq), bh = static_cast<int64_t>(i) % (B * Hq);
      const int64_t b = bh / Hq, h = bh % Hq;
      const uint32_t* kp = packed + (b * Hkv + h / G) * (kw + vw);
      attend_block(s, q + bh * Tq * D, kp, kp + kw, qb * 16, std::min<int64_t>(16, Tq - qb * 16), out,
                   b * out.batch + h * out.head, qs, ss, ps);
    }
    release_tiles();
  });
}

}  // namespace vnxp::mx::detail
