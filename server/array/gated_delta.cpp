#include "server/array/gated_delta.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "server/array/bf16_simd.hpp"
#include "server/array/internal.hpp"
#include "server/array/ops.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx::detail {

namespace {

constexpr int kLanes = 32;
constexpr int kRowBlock = 16;  // state rows per block of the tiled kernel

struct Geometry {
  int B = 0, T = 0, Hk = 0, Hv = 0, Dk = 0, Dv = 0, P = 0;
};

[[noreturn]] void bad(const fast::KernelLaunch& l, const std::string& what) {
  throw std::invalid_argument("kernel " + l.name + ": " + what);
}

void expect_shape(const fast::KernelLaunch& l, const char* name, const Shape& want) {
  const array& a = l.input(name);
  if (a.shape() != want) bad(l, std::string(name) + " has shape " + shape_str(a.shape()) + ", expected " + shape_str(want));
}

Geometry geometry(const fast::KernelLaunch& l) {
  Geometry g;
  g.Dk = l.int_arg("Dk");
  g.Dv = l.int_arg("Dv");
  g.Hk = l.int_arg("Hk");
  g.Hv = l.int_arg("Hv");
  if (g.Dk < kLanes || g.Dk % kLanes != 0) bad(l, "Dk must be a positive multiple of 32, not " + std::to_string(g.Dk));
  if (g.Dv < 1) bad(l, "Dv must be at least 1");
  if (g.Hk < 1 || g.Hv < 1 || g.Hv % g.Hk != 0)
    bad(l, "Hv (" + std::to_string(g.Hv) + ") must be a multiple of Hk (" + std::to_string(g.Hk) + ")");
  const array& q = l.input("q");
  if (q.ndim() != 4) bad(l, "q must be [B, T, Hk, Dk]");
  g.B = q.shape(0);
  g.T = q.shape(1);
  const array& tarr = l.input("T");
  if (tarr.size() != 1 || tarr.item<int32_t>() != g.T) bad(l, "T does not match the time axis of q");
  expect_shape(l, "q", {g.B, g.T, g.Hk, g.Dk});
  expect_shape(l, "k", {g.B, g.T, g.Hk, g.Dk});
  expect_shape(l, "v", {g.B, g.T, g.Hv, g.Dv});
  expect_shape(l, "g", {g.B, g.T, g.Hv});
  expect_shape(l, "beta", {g.B, g.T, g.Hv});
  expect_shape(l, "state_in", {g.B, g.Hv, g.Dv, g.Dk});
  if (l.output_shapes.size() != 2 || l.output_shapes[0] != Shape{g.B, g.T, g.Hv, g.Dv} ||
      l.output_shapes[1] != Shape{g.B, g.Hv, g.Dv, g.Dk})
    bad(l, "output shapes must be [B, T, Hv, Dv] and [B, Hv, Dv, Dk]");
  if (l.output_dtypes.size() != 2 || l.output_dtypes[1] != float32) bad(l, "state_out must be float32");
  g.P = g.Dk / kLanes;
  return g;
}

// The float32 inputs of one launch.
struct Inputs {
  array q, k, v, g, beta, s;
  const float* qp;
  const float* kp;
  const float* vp;
  const float* gp;
  const float* bp;
  const float* sp;
};

Inputs inputs_of(const fast::KernelLaunch& l) {
  Inputs in{to_f32(l.input("q")), to_f32(l.input("k")), to_f32(l.input("v")), to_f32(l.input("g")),
            to_f32(l.input("beta")), to_f32(l.input("state_in")), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  in.qp = in.q.data<float>();
  in.kp = in.k.data<float>();
  in.vp = in.v.data<float>();
  in.gp = in.g.data<float>();
  in.bp = in.beta.data<float>();
  in.sp = in.s.data<float>();
  return in;
}

// Sum of the 32 lane partials, lane 0 first.
inline float lane_sum(const float* part) {
  float a = 0.0f;
  for (int l = 0; l < kLanes; ++l) a += part[l];
  return a;
}

// One step of one state row held lane-major: s[i * 32 + l] is key position
// P * l + i; kt and qt are the step's key and query in the same layout.
// Both kernels run every step through this one function, so the same
// instructions produce their results (the AVX2 clone has no fused
// multiply-add: each product is rounded before it is added, as in the
// portable one).
__attribute__((noinline, target_clones("avx2", "default"))) float row_step(float* s, const float* kt, const float* qt, int P, float g, float beta,
                                         float v) {
  alignas(64) float part[kLanes];
  for (int l = 0; l < kLanes; ++l) part[l] = 0.0f;
  for (int i = 0; i < P; ++i) {
    float* si = s + i * kLanes;
    const float* ki = kt + i * kLanes;
    for (int l = 0; l < kLanes; ++l) {
      si[l] = si[l] * g;
      part[l] = part[l] + si[l] * ki[l];
    }
  }
  const float delta = (v - lane_sum(part)) * beta;
  for (int l = 0; l < kLanes; ++l) part[l] = 0.0f;
  for (int i = 0; i < P; ++i) {
    float* si = s + i * kLanes;
    const float* ki = kt + i * kLanes;
    const float* qi = qt + i * kLanes;
    for (int l = 0; l < kLanes; ++l) {
      si[l] = si[l] + ki[l] * delta;
      part[l] = part[l] + si[l] * qi[l];
    }
  }
  return lane_sum(part);
}

// A row of Dk key positions into lane-major order and back.
inline void to_lanes(const float* row, int P, float* out) {
  for (int l = 0; l < kLanes; ++l)
    for (int i = 0; i < P; ++i) out[i * kLanes + l] = row[l * P + i];
}
inline void from_lanes(const float* lanes, int P, float* row) {
  for (int l = 0; l < kLanes; ++l)
    for (int i = 0; i < P; ++i) row[l * P + i] = lanes[i * kLanes + l];
}

VNX_SIMD512 inline __m512 unpacklo64(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}
VNX_SIMD512 inline __m512 unpackhi64(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// Sixteen float rows of sixteen, transposed in registers (the loops are
// unrolled: left as loops, the compiler kept r and t on the stack and the
// transposes took half of a block's time).
VNX_SIMD512 __attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  #pragma GCC unroll 16
  for (int j = 0; j < 16; j += 2) {
    t[j] = _mm512_unpacklo_ps(r[j], r[j + 1]);
    t[j + 1] = _mm512_unpackhi_ps(r[j], r[j + 1]);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 16; j += 4) {
    r[j] = unpacklo64(t[j], t[j + 2]);
    r[j + 1] = unpackhi64(t[j], t[j + 2]);
    r[j + 2] = unpacklo64(t[j + 1], t[j + 3]);
    r[j + 3] = unpackhi64(t[j + 1], t[j + 3]);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_f32x4(r[j], r[j + 4], 0x88);
    t[j + 4] = _mm512_shuffle_f32x4(r[j], r[j + 4], 0xdd);
    t[j + 8] = _mm512_shuffle_f32x4(r[j + 8], r[j + 12], 0x88);
    t[j + 12] = _mm512_shuffle_f32x4(r[j + 8], r[j + 12], 0xdd);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xdd);
  }
}

// Where the steps of one block of 16 state rows of a head read and write:
// step t's key and query at k + t * kq_step (Dk floats), the rows' values
// at v + t * v_step and outputs at y + t * v_step (16 floats), the decay
// and write strength at g / beta + t * gb_step.
struct RowBlock {
  const float* s_in;
  float* s_out;
  const float* k;
  const float* q;
  const float* v;
  const float* g;
  const float* beta;
  float* y;
  int64_t kq_step, v_step, gb_step;
};

// One sweep over the 16 rows' transposed state S of step t: the update by
// k_t delta_t and its read with q_t (the result). With Next, the updated
// state is decayed by step t + 1's gate gn before it is stored and read
// with that step's keys kn into acc. Sums as rows16_avx512 describes.
template <bool Next>
VNX_SIMD512 inline __m512 sweep16(float* S, int P, const float* kt, const float* qt, __m512 delta, const float* kn,
                                  __m512 gn, __m512& acc) {
  __m512 y = _mm512_setzero_ps();
  if constexpr (Next) acc = _mm512_setzero_ps();
  for (int l = 0, kp = 0; l < kLanes; ++l) {
    __m512 part = _mm512_setzero_ps(), next_part = _mm512_setzero_ps();
    for (int i = 0; i < P; ++i, ++kp) {
      const __m512 s = _mm512_add_ps(_mm512_loadu_ps(S + kp * 16), _mm512_mul_ps(_mm512_set1_ps(kt[kp]), delta));
      part = _mm512_add_ps(part, _mm512_mul_ps(s, _mm512_set1_ps(qt[kp])));
      if constexpr (Next) {
        const __m512 sn = _mm512_mul_ps(s, gn);
        _mm512_storeu_ps(S + kp * 16, sn);
        next_part = _mm512_add_ps(next_part, _mm512_mul_ps(sn, _mm512_set1_ps(kn[kp])));
      } else {
        _mm512_storeu_ps(S + kp * 16, s);
      }
    }
    y = _mm512_add_ps(y, part);
    if constexpr (Next) acc = _mm512_add_ps(acc, next_part);
  }
  return y;
}

// The steps of 16 state rows at once, a row in each vector lane: the same
// operations as row_step in the same order (every product rounded before
// it is added, each lane of key positions summed in key order, the lane
// sums added in lane order), so the results equal it bit for bit. S is
// scratch of Dk x 16 floats holding the rows transposed; `next` (null for
// none) is the state of the block the thread runs next, fetched during the
// first step. This file is compiled without contracting products into fused
// multiply-adds.
VNX_SIMD512 void rows16_avx512(const RowBlock& b, int T, int Dk, int P, float* S, const float* next) {
  for (int c = 0; c < Dk; c += 16) {
    __m512 r[16];
    #pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(b.s_in + static_cast<int64_t>(j) * Dk + c);
    transpose16(r);
    #pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) _mm512_storeu_ps(S + (c + j) * 16, r[j]);
  }
  // Step t decays the state by g_t, reads it with k_t (acc), updates it by
  // k_t delta_t and reads the result with q_t (y_t). The update and read of
  // step t share one sweep over the state with the decay and the k read of
  // step t + 1, each value computed as the separate sweeps computed it and
  // each sum in the same order: one load and one store per state vector and
  // step instead of two of each.
  const float* k0 = b.k;
  const __m512 g0 = _mm512_set1_ps(b.g[0]);
  __m512 acc = _mm512_setzero_ps();
  for (int l = 0, kp = 0; l < kLanes; ++l) {
    __m512 part = _mm512_setzero_ps();
    for (int i = 0; i < P; ++i, ++kp) {
      // The next block's rows (Dk lines of 16 floats), one line per key
      // position of the first step: spread out, the requests find room.
      if (next != nullptr) _mm_prefetch(reinterpret_cast<const char*>(next + kp * 16), _MM_HINT_T0);
      const __m512 s = _mm512_mul_ps(_mm512_loadu_ps(S + kp * 16), g0);
      _mm512_storeu_ps(S + kp * 16, s);
      part = _mm512_add_ps(part, _mm512_mul_ps(s, _mm512_set1_ps(k0[kp])));
    }
    acc = _mm512_add_ps(acc, part);
  }
  for (int t = 0; t < T; ++t) {
    const float* kt = b.k + t * b.kq_step;
    const float* qt = b.q + t * b.kq_step;
    const __m512 beta = _mm512_set1_ps(b.beta[t * b.gb_step]);
    const __m512 delta = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(b.v + t * b.v_step), acc), beta);
    const __m512 y = t + 1 < T ? sweep16<true>(S, P, kt, qt, delta, b.k + (t + 1) * b.kq_step,
                                               _mm512_set1_ps(b.g[(t + 1) * b.gb_step]), acc)
                               : sweep16<false>(S, P, kt, qt, delta, nullptr, _mm512_setzero_ps(), acc);
    _mm512_storeu_ps(b.y + t * b.v_step, y);
  }
  // The new state goes past the caches: the next step reads it after the
  // whole model's weights have gone through them.
  const bool aligned = (reinterpret_cast<uintptr_t>(b.s_out) | (static_cast<uintptr_t>(Dk) * 4)) % 64 == 0;
  for (int c = 0; c < Dk; c += 16) {
    __m512 r[16];
    #pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(S + (c + j) * 16);
    transpose16(r);
    #pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      float* o = b.s_out + static_cast<int64_t>(j) * Dk + c;
      if (aligned) {
        _mm512_stream_ps(o, r[j]);
      } else {
        _mm512_storeu_ps(o, r[j]);
      }
    }
  }
}

// The 16 state rows of a block into the caches ahead of their use.
inline void fetch_rows16(const float* s, int Dk) {
  const char* p = reinterpret_cast<const char*>(s);
  const size_t bytes = static_cast<size_t>(Dk) * 16 * sizeof(float);
  for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
}

// Whether the plain kernel runs its rows 16 at a time.
bool rows16_apply(const Geometry& G) { return G.Dv % 16 == 0 && simd512_enabled(); }

std::vector<array> finish(const fast::KernelLaunch& l, array y, array state) {
  const Dtype in_t = l.dtype_arg("InT");
  if (l.output_dtypes[0] != in_t) bad(l, "y must be of the type InT");
  return {in_t == float32 ? y : astype(y, in_t), state};
}

}  // namespace

std::vector<array> gated_delta_plain(const fast::KernelLaunch& l) {
  const Geometry G = geometry(l);
  const Inputs in = inputs_of(l);
  array y = make_array({G.B, G.T, G.Hv, G.Dv}, float32);
  array so = make_array({G.B, G.Hv, G.Dv, G.Dk}, float32);
  float* yp = reinterpret_cast<float*>(mdata(y));
  float* sop = reinterpret_cast<float*>(mdata(so));
  const int groups = G.Hv / G.Hk;
  if (rows16_apply(G)) {
    const int per_head = G.Dv / 16;
    const size_t blocks = static_cast<size_t>(G.B) * G.Hv * per_head;
    parallel_for(blocks, 1, [&](size_t begin, size_t end) {
      // Scratch of the thread's own, kept between launches (a fresh one per
      // chunk cost an allocation and its zeroing every time).
      thread_local std::vector<float> S;
      if (S.size() < static_cast<size_t>(G.Dk) * 16) S.resize(static_cast<size_t>(G.Dk) * 16);
      for (size_t blk = begin; blk < end; ++blk) {
        const int n = static_cast<int>(blk / per_head), r0 = static_cast<int>(blk % per_head) * 16;
        const int b = n / G.Hv, hv = n % G.Hv, hk = hv / groups;
        const size_t row0 = static_cast<size_t>(n) * G.Dv + r0;
        const size_t bt0 = static_cast<size_t>(b) * G.T;
        const RowBlock rb{in.sp + row0 * G.Dk,
                          sop + row0 * G.Dk,
                          in.kp + (bt0 * G.Hk + hk) * G.Dk,
                          in.qp + (bt0 * G.Hk + hk) * G.Dk,
                          in.vp + (bt0 * G.Hv + hv) * G.Dv + r0,
                          in.gp + bt0 * G.Hv + hv,
                          in.bp + bt0 * G.Hv + hv,
                          yp + (bt0 * G.Hv + hv) * G.Dv + r0,
                          static_cast<int64_t>(G.Hk) * G.Dk,
                          static_cast<int64_t>(G.Hv) * G.Dv,
                          G.Hv};
        if (blk == begin) fetch_rows16(rb.s_in, G.Dk);
        rows16_avx512(rb, G.T, G.Dk, G.P, S.data(),
                      blk + 1 < end ? rb.s_in + static_cast<size_t>(16) * G.Dk : nullptr);
      }
      _mm_sfence();
    });
    return finish(l, y, so);
  }
  // Keys and queries of every step in the lanes' order, made once for all
  // the rows that read them.
  const size_t kq_rows = static_cast<size_t>(G.B) * G.T * G.Hk;
  std::vector<float> kt(kq_rows * G.Dk), qt(kq_rows * G.Dk);
  auto reorder = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      to_lanes(in.kp + i * G.Dk, G.P, kt.data() + i * G.Dk);
      to_lanes(in.qp + i * G.Dk, G.P, qt.data() + i * G.Dk);
    }
  };
  // A decode step's few rows are reordered here: waking the pool costs more.
  if (kt.size() <= 16384) {
    reorder(0, kq_rows);
  } else {
    parallel_for(kq_rows, 64, reorder);
  }
  const size_t rows = static_cast<size_t>(G.B) * G.Hv * G.Dv;
  parallel_for(rows, 16, [&](size_t begin, size_t end) {
    std::vector<float> s(static_cast<size_t>(G.Dk));
    for (size_t row = begin; row < end; ++row) {
      const int n = static_cast<int>(row / G.Dv), r = static_cast<int>(row % G.Dv);
      const int b = n / G.Hv, hv = n % G.Hv, hk = hv / groups;
      to_lanes(in.sp + row * G.Dk, G.P, s.data());
      for (int t = 0; t < G.T; ++t) {
        const size_t bt = static_cast<size_t>(b) * G.T + t;
        const size_t kq = (bt * G.Hk + hk) * G.Dk;
        const size_t gi = bt * G.Hv + hv;
        yp[gi * G.Dv + r] =
            row_step(s.data(), kt.data() + kq, qt.data() + kq, G.P, in.gp[gi], in.bp[gi], in.vp[gi * G.Dv + r]);
      }
      from_lanes(s.data(), G.P, sop + row * G.Dk);
    }
  });
  return finish(l, y, so);
}

std::vector<array> gated_delta_blocked(const fast::KernelLaunch& l) {
  const Geometry G = geometry(l);
  if (G.Dv % kRowBlock != 0) bad(l, "Dv must be a multiple of 16");
  size_t digits = l.name.size();
  while (digits > 0 && l.name[digits - 1] >= '0' && l.name[digits - 1] <= '9') --digits;
  const int TB = digits < l.name.size() ? std::stoi(l.name.substr(digits)) : 0;
  if (TB != 8 && TB != 16 && TB != 32) bad(l, "time tile must be 8, 16 or 32");
  const Inputs in = inputs_of(l);
  array y = make_array({G.B, G.T, G.Hv, G.Dv}, float32);
  array so = make_array({G.B, G.Hv, G.Dv, G.Dk}, float32);
  float* yp = reinterpret_cast<float*>(mdata(y));
  float* sop = reinterpret_cast<float*>(mdata(so));
  const int groups = G.Hv / G.Hk;
  const int blocks_per_head = G.Dv / kRowBlock;
  const size_t blocks = static_cast<size_t>(G.B) * G.Hv * blocks_per_head;
  parallel_for(blocks, 1, [&](size_t begin, size_t end) {
    // Staged inputs of one tile: keys and queries lane-major per step, the
    // block's values, decays and write strengths.
    std::vector<float> K(static_cast<size_t>(TB) * G.Dk), Q(K.size()), V(static_cast<size_t>(TB) * kRowBlock),
        Gs(static_cast<size_t>(TB)), Bt(static_cast<size_t>(TB));
    std::vector<float> s(static_cast<size_t>(kRowBlock) * G.Dk);
    for (size_t blk = begin; blk < end; ++blk) {
      const int n = static_cast<int>(blk / blocks_per_head);
      const int r0 = static_cast<int>(blk % blocks_per_head) * kRowBlock;
      const int b = n / G.Hv, hv = n % G.Hv, hk = hv / groups;
      const size_t row0 = static_cast<size_t>(n) * G.Dv + r0;
      for (int rr = 0; rr < kRowBlock; ++rr) to_lanes(in.sp + (row0 + rr) * G.Dk, G.P, s.data() + rr * G.Dk);
      for (int t0 = 0; t0 < G.T; t0 += TB) {
        const int tt = std::min(TB, G.T - t0);
        for (int t = 0; t < tt; ++t) {
          const size_t bt = static_cast<size_t>(b) * G.T + t0 + t;
          to_lanes(in.kp + (bt * G.Hk + hk) * G.Dk, G.P, K.data() + static_cast<size_t>(t) * G.Dk);
          to_lanes(in.qp + (bt * G.Hk + hk) * G.Dk, G.P, Q.data() + static_cast<size_t>(t) * G.Dk);
          const size_t gi = bt * G.Hv + hv;
          std::memcpy(V.data() + t * kRowBlock, in.vp + gi * G.Dv + r0, sizeof(float) * kRowBlock);
          Gs[t] = in.gp[gi];
          Bt[t] = in.bp[gi];
        }
        for (int rr = 0; rr < kRowBlock; ++rr) {
          float* srow = s.data() + rr * G.Dk;
          for (int t = 0; t < tt; ++t) {
            const size_t gi = (static_cast<size_t>(b) * G.T + t0 + t) * G.Hv + hv;
            yp[gi * G.Dv + r0 + rr] = row_step(srow, K.data() + static_cast<size_t>(t) * G.Dk,
                                               Q.data() + static_cast<size_t>(t) * G.Dk, G.P, Gs[t], Bt[t],
                                               V[t * kRowBlock + rr]);
          }
        }
      }
      for (int rr = 0; rr < kRowBlock; ++rr) from_lanes(s.data() + rr * G.Dk, G.P, sop + (row0 + rr) * G.Dk);
    }
  });
  return finish(l, y, so);
}

}  // namespace vnxp::mx::detail
