#include "server/array/attention.hpp"

#include "server/array/bf16_simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "server/array/half.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx::detail {

namespace {

// Keys per block: a block's keys and values, widened to float32, stay in
// the first-level cache while every query row of a task goes through them.
constexpr int64_t kKeyBlock = 64;
// Query rows per task, at most: two vectors of lanes. The rows are
// (position, query head) pairs of one key/value head, so the query heads of
// a group share every pass over a block.
constexpr int64_t kTaskRows = 32;
constexpr int64_t kMaxHead = 256;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One task's float32 working set. Queries and results are held transposed
// (row r of the task in lane r), so the softmax runs down the lanes: a
// row's largest score and its sum are vertical maxima and sums.
struct Blocks {
  float qt[kMaxHead * kTaskRows];   // qt[d * rp + r]
  float kf[kKeyBlock * kMaxHead];   // kf[j * D + d]
  float vf[kKeyBlock * kMaxHead];   // vf[j * Dv + c]
  float st[kKeyBlock * kTaskRows];  // scores, then weights: st[j * rp + r]
  float ot[kMaxHead * kTaskRows];   // unnormalised results: ot[c * rp + r]
  alignas(64) int32_t last[kTaskRows];   // last key each row sees
  alignas(64) int32_t first[kTaskRows];  // first key each row sees (a sliding window)
};

Blocks& blocks() {
  thread_local std::unique_ptr<Blocks> b;
  if (!b) b = std::make_unique<Blocks>();
  return *b;
}

// n rows of w bfloat16 values (contiguous, w a multiple of 16) widened into
// dst, then zero rows up to n_pad.
VNX_SIMD512 void widen_rows(const uint16_t* src, int64_t n, int64_t w, int64_t n_pad, float* dst) {
  for (int64_t i = 0; i < n * w; i += 16)
    _mm512_storeu_ps(dst + i, widen_bf16x16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  if (n_pad > n) std::memset(dst + n * w, 0, static_cast<size_t>((n_pad - n) * w) * sizeof(float));
}

// Scores of NK keys for the task's rows: st[k * rp + r] = scale * q_r . k_k.
// NRV vectors of query lanes times NK broadcast key elements per step.
template <int NRV, int NK>
VNX_SIMD512 void score_tile(const float* qt, const float* kf, int64_t D, float scale, float* st) {
  constexpr int RP = 16 * NRV;
  __m512 acc[NK][NRV];
  #pragma GCC unroll 16
  for (int k = 0; k < NK; ++k)
    #pragma GCC unroll 16
    for (int v = 0; v < NRV; ++v) acc[k][v] = _mm512_setzero_ps();
  for (int64_t d = 0; d < D; ++d) {
    __m512 qv[NRV];
    #pragma GCC unroll 16
    for (int v = 0; v < NRV; ++v) qv[v] = _mm512_loadu_ps(qt + d * RP + 16 * v);
    __m512 kb[NK];
    #pragma GCC unroll 16
    for (int k = 0; k < NK; ++k) kb[k] = _mm512_set1_ps(kf[k * D + d]);
    #pragma GCC unroll 16
    for (int k = 0; k < NK; ++k)
      #pragma GCC unroll 16
      for (int v = 0; v < NRV; ++v) acc[k][v] = _mm512_fmadd_ps(qv[v], kb[k], acc[k][v]);
  }
  const __m512 sv = _mm512_set1_ps(scale);
  #pragma GCC unroll 16
  for (int k = 0; k < NK; ++k)
    #pragma GCC unroll 16
    for (int v = 0; v < NRV; ++v) _mm512_storeu_ps(st + k * RP + 16 * v, _mm512_mul_ps(acc[k][v], sv));
}

// NC result columns of the task's rows: ot[c * rp + r] = alpha_r ot[c * rp
// + r] + sum_j st[j * rp + r] vf[j * Dv + c] over nk keys.
template <int NRV, int NC>
VNX_SIMD512 void value_tile(const float* st, const float* vf, int64_t Dv, int64_t nk, const __m512* alpha,
                            float* ot) {
  constexpr int RP = 16 * NRV;
  __m512 acc[NC][NRV];
  #pragma GCC unroll 16
  for (int c = 0; c < NC; ++c)
    #pragma GCC unroll 16
    for (int v = 0; v < NRV; ++v) acc[c][v] = _mm512_mul_ps(_mm512_loadu_ps(ot + c * RP + 16 * v), alpha[v]);
  for (int64_t j = 0; j < nk; ++j) {
    __m512 p[NRV];
    #pragma GCC unroll 16
    for (int v = 0; v < NRV; ++v) p[v] = _mm512_loadu_ps(st + j * RP + 16 * v);
    #pragma GCC unroll 16
    for (int c = 0; c < NC; ++c) {
      const __m512 vb = _mm512_set1_ps(vf[j * Dv + c]);
      #pragma GCC unroll 16
      for (int v = 0; v < NRV; ++v) acc[c][v] = _mm512_fmadd_ps(p[v], vb, acc[c][v]);
    }
  }
  #pragma GCC unroll 16
  for (int c = 0; c < NC; ++c)
    #pragma GCC unroll 16
    for (int v = 0; v < NRV; ++v) _mm512_storeu_ps(ot + c * RP + 16 * v, acc[c][v]);
}

struct Plan {
  const uint16_t* q;
  AttnKv kv;
  int64_t Hq, Hkv, G, Tq, Tk, D, Dv;
  float scale;
  bool causal;
  AttnOut out;
  int64_t window;  // keys a causal row sees, its own included; 0: all before it
};

// Query heads [g0, g0 + nh) of key/value head hk at positions [p0, p0 +
// np), row r = (position p0 + r / nh, head g0 + r % nh), against the keys
// they see, a block at a time with an online softmax.
template <int NRV>
VNX_SIMD512 void attend_task(const Plan& p, int64_t b, int64_t hk, int64_t g0, int64_t nh, int64_t p0, int64_t np,
                             Blocks& w) {
  constexpr int64_t RP = 16 * NRV;
  const int64_t R = nh * np, D = p.D, Dv = p.Dv, shift = p.Tk - p.Tq;
  const bool windowed = p.causal && p.window > 0;
  std::fill(w.qt, w.qt + D * RP, 0.0f);
  for (int64_t r = 0; r < RP; ++r) {
    if (r >= R) {
      w.last[r] = static_cast<int32_t>(p.Tk - 1);  // padding lanes: results dropped
      w.first[r] = 0;
      continue;
    }
    const int64_t h = hk * p.G + g0 + r % nh, i = p0 + r / nh;
    const uint16_t* row = p.q + ((b * p.Hq + h) * p.Tq + i) * D;
    for (int64_t d = 0; d < D; ++d) w.qt[d * RP + r] = bf16_bits_to_float(row[d]);
    w.last[r] = static_cast<int32_t>(p.causal ? std::min(i + shift, p.Tk - 1) : p.Tk - 1);
    w.first[r] = static_cast<int32_t>(windowed ? std::max<int64_t>(0, i + shift - p.window + 1) : 0);
  }
  // Keys beyond the last row's diagonal are never read; blocks past the
  // first row's diagonal are masked. Under a window, blocks before the
  // first row's first key are never read, and blocks before the last row's
  // first key are masked.
  const int64_t keys = p.causal ? std::clamp<int64_t>(p0 + np + shift, 0, p.Tk) : p.Tk;
  const int64_t first_last = p.causal ? p0 + shift : p.Tk - 1;
  const int64_t lowest = windowed ? std::max<int64_t>(0, p0 + shift - p.window + 1) : 0;
  const int64_t last_first = windowed ? std::max<int64_t>(0, p0 + np - 1 + shift - p.window + 1) : 0;
  const uint16_t* kh = p.kv.k + b * p.kv.k_batch + hk * p.kv.k_head;
  const uint16_t* vh = p.kv.v + b * p.kv.v_batch + hk * p.kv.v_head;
  __m512 m[NRV], l[NRV];
  __m512i last[NRV], first[NRV];
  for (int v = 0; v < NRV; ++v) {
    m[v] = _mm512_set1_ps(kNegInf);
    l[v] = _mm512_setzero_ps();
    last[v] = _mm512_load_si512(w.last + 16 * v);
    first[v] = _mm512_load_si512(w.first + 16 * v);
  }
  std::fill(w.ot, w.ot + Dv * RP, 0.0f);
  // Blocks start at multiples of kKeyBlock from key 0 whichever rows run
  // together, so each row's sums run in the same order in any task.
  for (int64_t j0 = lowest / kKeyBlock * kKeyBlock; j0 < keys; j0 += kKeyBlock) {
    const int64_t nk = std::min(kKeyBlock, keys - j0), nkp = (nk + 15) / 16 * 16;
    widen_rows(kh + j0 * D, nk, D, nkp, w.kf);
    widen_rows(vh + j0 * Dv, nk, Dv, nkp, w.vf);
    constexpr int NK = NRV == 1 ? 16 : 8;
    for (int64_t j = 0; j < nkp; j += NK) score_tile<NRV, NK>(w.qt, w.kf + j * D, D, p.scale, w.st + j * RP);
    // Padding keys lie beyond every row's last key, so they are masked too.
    const bool masked = j0 + nkp - 1 > first_last || j0 < last_first;
    __m512 alpha[NRV];
    for (int v = 0; v < NRV; ++v) {
      __m512 top = _mm512_set1_ps(kNegInf);
      for (int64_t j = 0; j < nkp; ++j) {
        float* at = w.st + j * RP + 16 * v;
        __m512 s = _mm512_loadu_ps(at);
        if (masked) {
          const __m512i key = _mm512_set1_epi32(static_cast<int32_t>(j0 + j));
          const __mmask16 beyond = _mm512_cmpgt_epi32_mask(key, last[v]) | _mm512_cmplt_epi32_mask(key, first[v]);
          s = _mm512_mask_mov_ps(s, beyond, _mm512_set1_ps(kNegInf));
          _mm512_storeu_ps(at, s);
        }
        top = _mm512_max_ps(top, s);
      }
      const __m512 m_new = _mm512_max_ps(m[v], top);
      // A row that has seen no key yet keeps -inf as its largest score and
      // gets weights of zero (its shift is 0 rather than -inf).
      const __m512 shift_by =
          _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(m_new, _mm512_set1_ps(kNegInf), _CMP_NEQ_OQ), m_new);
      alpha[v] = exp16(_mm512_sub_ps(m[v], shift_by));
      __m512 sum = _mm512_setzero_ps();
      for (int64_t j = 0; j < nkp; ++j) {
        float* at = w.st + j * RP + 16 * v;
        const __m512 s = _mm512_loadu_ps(at);
        __m512 e = exp16(_mm512_sub_ps(s, shift_by));
        if (masked) e = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(s, _mm512_set1_ps(kNegInf), _CMP_NEQ_OQ), e);
        _mm512_storeu_ps(at, e);
        sum = _mm512_add_ps(sum, e);
      }
      l[v] = _mm512_fmadd_ps(l[v], alpha[v], sum);
      m[v] = m_new;
    }
    constexpr int NC = NRV == 1 ? 16 : 8;
    for (int64_t c = 0; c < Dv; c += NC) value_tile<NRV, NC>(w.st, w.vf + c, Dv, nk, alpha, w.ot + c * RP);
  }
  alignas(64) float inv[RP];
  for (int v = 0; v < NRV; ++v) {
    const __mmask16 seen = _mm512_cmp_ps_mask(l[v], _mm512_setzero_ps(), _CMP_GT_OQ);
    _mm512_store_ps(inv + 16 * v, _mm512_maskz_div_ps(seen, _mm512_set1_ps(1.0f), l[v]));
  }
  const AttnOut& o = p.out;
  for (int64_t r = 0; r < R; ++r) {
    const int64_t h = hk * p.G + g0 + r % nh, i = p0 + r / nh;
    const int64_t at = b * o.batch + h * o.head + i * o.row;
    const float s = inv[r];
    if (o.bf16) {
      for (int64_t c = 0; c < Dv; ++c) o.bf16[at + c] = float_to_bf16_bits(w.ot[c * RP + r] * s);
    } else {
      for (int64_t c = 0; c < Dv; ++c) o.f32[at + c] = w.ot[c * RP + r] * s;
    }
  }
}

}  // namespace

bool attention_blocked_fits(int64_t D, int64_t Dv) {
  return simd512_enabled() && D > 0 && D % 16 == 0 && D <= kMaxHead && Dv > 0 && Dv % 16 == 0 && Dv <= kMaxHead;
}

void attention_bf16_blocked(const uint16_t* q, const AttnKv& kv, int64_t B, int64_t Hq, int64_t Hkv, int64_t Tq,
                            int64_t Tk, int64_t D, int64_t Dv, float scale, bool causal, const AttnOut& out,
                            int64_t window) {
  if (B * Hq * Tq == 0) return;
  const int64_t G = Hq / Hkv;
  const Plan plan{q, kv, Hq, Hkv, G, Tq, Tk, D, Dv, scale, causal, out, window};
  // A task: up to kTaskRows rows of one key/value head, as many positions
  // as its query heads leave room for.
  const int64_t ng = std::min(G, kTaskRows), parts = (G + ng - 1) / ng;
  const int64_t npos = std::max<int64_t>(1, kTaskRows / ng), qblocks = (Tq + npos - 1) / npos;
  const int64_t units = B * Hkv * parts;
  // Causal rows see more keys the later they come: the blocks are handed
  // out longest, shortest, second longest, second shortest, ..., so every
  // thread's contiguous share of the tasks holds a like amount of work.
  parallel_for(static_cast<size_t>(units * qblocks), 1, [&](size_t t0, size_t t1) {
    Blocks& w = blocks();
    for (size_t t = t0; t < t1; ++t) {
      const int64_t slot = static_cast<int64_t>(t) / units, u = static_cast<int64_t>(t) % units;
      const int64_t qb = slot % 2 == 0 ? qblocks - 1 - slot / 2 : slot / 2;
      const int64_t b = u / (Hkv * parts), hk = u / parts % Hkv, g0 = u % parts * ng;
      const int64_t nh = std::min(ng, G - g0), p0 = qb * npos, np = std::min(npos, Tq - p0);
      if (nh * np > 16) {
        attend_task<2>(plan, b, hk, g0, nh, p0, np, w);
      } else {
        attend_task<1>(plan, b, hk, g0, nh, p0, np, w);
      }
    }
  });
}

int64_t decode_segments(int64_t Tk, int64_t tasks) {
  // Segments below this many keys cost more in set-up and merging than
  // they win in spreading the reads.
  constexpr int64_t kMinSegment = 512;
  if (tasks <= 0 || Tk < 2 * kMinSegment) return 1;
  const int64_t want = (4 * static_cast<int64_t>(pool_size()) + tasks - 1) / tasks;
  return std::clamp<int64_t>(want, 1, Tk / kMinSegment);
}

void merge_segments(const float* o, int64_t o_stride, const float* m, const float* l, int64_t st_stride,
                    int64_t segments, int64_t Dv, float* out) {
  float top = kNegInf;
  for (int64_t s = 0; s < segments; ++s)
    if (l[s * st_stride] > 0) top = std::max(top, m[s * st_stride]);
  std::fill(out, out + Dv, 0.0f);
  if (top == kNegInf) return;
  float total = 0;
  for (int64_t s = 0; s < segments; ++s) {
    const float ls = l[s * st_stride];
    if (!(ls > 0)) continue;
    const float weight = ls * std::exp(m[s * st_stride] - top);
    total += weight;
    const float* os = o + s * o_stride;
    for (int64_t c = 0; c < Dv; ++c) out[c] += weight * os[c];
  }
  const float inv = 1.0f / total;
  for (int64_t c = 0; c < Dv; ++c) out[c] *= inv;
}

}  // namespace vnxp::mx::detail
