// Fused normalisation, rotary embedding and attention.
#include "server/array/fast.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "server/array/amx.hpp"
#include "server/array/attention.hpp"
#include "server/array/bf16_simd.hpp"
#include "server/array/internal.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx::fast {

using namespace detail;

namespace {

// Elements below which a row-wise operation (a rotary embedding, an RMS
// norm) is not spread over the pool: a decoded position's few heads cost
// less on the calling thread than handing them out.
constexpr int64_t kRowsSerialElements = 16384;

// Rows of D elements a chunk of a row-wise loop takes (at least 16).
size_t row_grain(int64_t D) {
  return std::max<size_t>(16, static_cast<size_t>(kRowsSerialElements / std::max<int64_t>(D, 1)));
}

// Rounds a float32 value to the precision of dtype (float32 and wider: as is).
inline float round_to(Dtype dt, float v) {
  if (dt == bfloat16) return bf16_bits_to_float(float_to_bf16_bits(v));
  if (dt == float16) return f16_bits_to_float(float_to_f16_bits(v));
  return v;
}

Dtype float_or_f32(Dtype dt) { return is_floating_point(dt) ? dt : float32; }

const float* fp(const array& a) { return reinterpret_cast<const float*>(cdata(a)); }

// Writes n float32 values, already rounded to dt's precision, as dt
// (float32, bfloat16 or float16), so a row-wise op fills its result in its
// final dtype instead of a float32 array that is converted afterwards.
void store_row(Dtype dt, const float* v, char* out, int64_t n) {
  if (dt == bfloat16) {
    auto* o = reinterpret_cast<uint16_t*>(out);
    for (int64_t j = 0; j < n; ++j) o[j] = float_to_bf16_bits(v[j]);
  } else if (dt == float16) {
    auto* o = reinterpret_cast<uint16_t*>(out);
    for (int64_t j = 0; j < n; ++j) o[j] = float_to_f16_bits(v[j]);
  } else {
    std::copy(v, v + n, reinterpret_cast<float*>(out));
  }
}

bool row_storable(Dtype dt) { return dt == float32 || dt == bfloat16 || dt == float16; }

template <typename RowFn>
array normalize_rows(const char* op, const array& x, const std::optional<array>& weight,
                     const std::optional<array>& bias, RowFn row_fn) {
  if (x.ndim() == 0) fail(fmt::format("[{}] Input must have at least one dimension.", op));
  const int64_t D = x.shape(-1);
  Dtype dt = float_or_f32(x.dtype());
  auto check = [&](const std::optional<array>& p, const char* what) {
    if (!p) return;
    if (p->ndim() != 1 || p->shape(0) != D)
      fail(fmt::format("[{}] {} must have one dimension of size {} but has shape {}.", op, what, D,
                       shape_str(p->shape())));
    dt = promote_types(dt, float_or_f32(p->dtype()));
  };
  check(weight, "weight");
  check(bias, "bias");
  array xf = to_f32(contiguous(x));
  std::optional<array> wf, bf;
  if (weight) wf = to_f32(contiguous(*weight));
  if (bias) bf = to_f32(contiguous(*bias));
  const bool direct = row_storable(dt);
  array out = make_array(x.shape(), direct ? dt : float32);
  const int64_t rows = D ? static_cast<int64_t>(x.size()) / D : 0;
  const float* px = fp(xf);
  const float* pw = wf ? fp(*wf) : nullptr;
  const float* pb = bf ? fp(*bf) : nullptr;
  char* po = mdata(out);
  const size_t row_bytes = static_cast<size_t>(D) * (direct ? dt.size : sizeof(float));
  parallel_for(static_cast<size_t>(rows), row_grain(D), [&](size_t r0, size_t r1) {
    std::vector<float> tmp(direct ? static_cast<size_t>(D) : 0);
    for (size_t r = r0; r < r1; ++r) {
      const float* xr = px + r * D;
      float* o = direct ? tmp.data() : reinterpret_cast<float*>(po + r * row_bytes);
      row_fn(xr, o, D);
      for (int64_t j = 0; j < D; ++j) {
        float v = round_to(dt, o[j]);
        if (pw) v = round_to(dt, v * pw[j]);
        if (pb) v = round_to(dt, v + pb[j]);
        o[j] = v;
      }
      if (direct) store_row(dt, o, po + r * row_bytes, D);
    }
  });
  return direct ? out : astype(out, dt);
}

// An rms_norm row's sum of squares is taken in sixteen lanes: lane l adds
// the squares of elements l, l + 16, l + 32, ... in order (each product
// rounded on its own), and the lanes are then added pairwise, lane l with
// lane l + 8, then l + 4, l + 2 and l + 1. The float32 rows of the generic
// path and the bfloat16 rows in vector registers take the same order, so
// they agree bit for bit; a single running sum would be a chain of D
// dependent additions (about 4 us for a 2048-wide row, run twice per layer
// of a decode step).
constexpr int kSquareLanes = 16;

float sum_squares_lanes(const float* x, int64_t D) {
  float lane[kSquareLanes] = {};
  for (int64_t j = 0; j < D; ++j) lane[j % kSquareLanes] += x[j] * x[j];
  for (int width = kSquareLanes / 2; width > 0; width /= 2)
    for (int l = 0; l < width; ++l) lane[l] += lane[l + width];
  return lane[0];
}

// The pairwise addition of sixteen lanes' sums, as sum_squares_lanes does it.
VNX_SIMD512 inline float add_lanes_pairwise(__m512 v) {
  const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_shuffle_ps(q, q, 1));
  return _mm_cvtss_f32(q);
}

// The same sum of one bfloat16 row.
VNX_SIMD512 float sum_squares_bf16(const uint16_t* x, int64_t D) {
  __m512 acc = _mm512_setzero_ps();
  for (int64_t j = 0; j < D; j += 16) {
    const __m512 v = widen_bf16x16(_mm256_maskz_loadu_epi16(tail_mask(D - j), x + j));
    acc = _mm512_add_ps(acc, mul_rounded(v, v));
  }
  return add_lanes_pairwise(acc);
}

// rms_norm of bfloat16 rows [r0, r1) with a bfloat16 weight (or none: w
// null), giving what normalize_rows gives bit for bit: each row's sum of
// squares in the same sixteen lanes, and every product rounded to bfloat16
// as there.
VNX_SIMD512 void rms_norm_bf16_rows(const uint16_t* x, const uint16_t* w, uint16_t* out, int64_t r0, int64_t r1,
                                    int64_t D, float eps) {
  for (int64_t r = r0; r < r1; ++r) {
    const uint16_t* xr = x + r * D;
    const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(sum_squares_bf16(xr, D) / static_cast<float>(D) + eps));
    uint16_t* o = out + r * D;
    for (int64_t j = 0; j < D; j += 16) {
      const __mmask16 m = tail_mask(D - j);
      const __m512 v = _mm512_mul_ps(widen_bf16x16(_mm256_maskz_loadu_epi16(m, xr + j)), scale);
      if (w == nullptr) {
        store_bf16_bits(o + j, m, round_bf16x16(v));
        continue;
      }
      store_bf16_bits(o + j, m,
                      round_bf16x16(_mm512_mul_ps(to_bf16_precision(v),
                                                  widen_bf16x16(_mm256_maskz_loadu_epi16(m, w + j)))));
    }
  }
}

// scale times the rms_norm (no weight) of bfloat16 rows, each row's norm
// rounded to bfloat16 as rms_norm_bf16_rows rounds it and then multiplied by
// the float32 number scale: rows r0 .. r1 - 1, row r's D elements at
// x + offset(r), the results as float32 rows of D.
template <typename Offset>
VNX_SIMD512 void rms_norm_scaled_rows(const uint16_t* x, Offset offset, float scale, float* out, int64_t r0, int64_t r1,
                                      int64_t D, float eps) {
  const __m512 c = _mm512_set1_ps(scale);
  for (int64_t r = r0; r < r1; ++r) {
    const uint16_t* xr = x + offset(r);
    const __m512 norm = _mm512_set1_ps(1.0f / std::sqrt(sum_squares_bf16(xr, D) / static_cast<float>(D) + eps));
    float* o = out + r * D;
    for (int64_t j = 0; j < D; j += 16) {
      const __mmask16 m = tail_mask(D - j);
      const __m512 v = _mm512_mul_ps(widen_bf16x16(_mm256_maskz_loadu_epi16(m, xr + j)), norm);
      _mm512_mask_storeu_ps(o + j, m, _mm512_mul_ps(c, to_bf16_precision(v)));
    }
  }
}

// The cosines and sines of a rotary embedding, [T][dims / 2]. Every layer
// of a forward pass asks for the same positions twice (queries and keys),
// so the last table made from a base is kept and handed out again. The
// inverse frequencies of the last base are kept too: a decoded position
// needs a new table every step, but not new powers of the base.
struct RopeTable {
  int dims = 0;
  float base = 0, scale = 0;
  int offset = 0;
  int64_t T = 0;
  std::vector<float> freq_inv;  // the frequencies given, when no base was
  std::vector<float> cs, sn;
};

struct RopeFrequencies {
  int dims = 0;
  float base = 0;
  std::vector<float> inv;
};

std::shared_ptr<const RopeTable> rope_table(int dims, std::optional<float> base, float scale, int offset, int64_t T,
                                            const std::optional<array>& freqs) {
  static std::mutex mu;
  static std::shared_ptr<const RopeTable> last;
  static std::shared_ptr<const RopeFrequencies> last_freqs;
  std::shared_ptr<const RopeFrequencies> known;
  if (base) {
    std::lock_guard lock(mu);
    if (last && last->freq_inv.empty() && last->dims == dims && last->base == *base && last->scale == scale &&
        last->offset == offset && last->T == T)
      return last;
    if (last_freqs && last_freqs->dims == dims && last_freqs->base == *base) known = last_freqs;
  }
  const int half = dims / 2;
  std::vector<float> inv(half);
  if (known) {
    inv = known->inv;
  } else if (freqs) {
    array ff = to_f32(contiguous(*freqs));
    for (int j = 0; j < half; ++j) inv[j] = 1.0f / fp(ff)[j];
    // Given frequencies (a scaled rotary embedding) are kept by value.
    std::lock_guard lock(mu);
    if (last && !last->freq_inv.empty() && last->freq_inv == inv && last->dims == dims && last->scale == scale &&
        last->offset == offset && last->T == T)
      return last;
  } else {
    for (int j = 0; j < half; ++j)
      inv[j] = static_cast<float>(std::pow(static_cast<double>(*base), -2.0 * j / static_cast<double>(dims)));
    auto made = std::make_shared<RopeFrequencies>();
    made->dims = dims;
    made->base = *base;
    made->inv = inv;
    std::lock_guard lock(mu);
    last_freqs = std::move(made);
  }
  auto table = std::make_shared<RopeTable>();
  table->dims = dims;
  table->base = base ? *base : 0.0f;
  table->scale = scale;
  table->offset = offset;
  table->T = T;
  if (!base) table->freq_inv = inv;
  table->cs.resize(static_cast<size_t>(T * half));
  table->sn.resize(static_cast<size_t>(T * half));
  auto fill = [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      const float pos = static_cast<float>(offset + static_cast<int64_t>(t)) * scale;
      for (int j = 0; j < half; ++j) {
        const float th = pos * inv[j];
        table->cs[t * half + j] = std::cos(th);
        table->sn[t * half + j] = std::sin(th);
      }
    }
  };
  if (T * half >= 4096) {
    parallel_for(static_cast<size_t>(T), 16, fill);
  } else {
    fill(0, static_cast<size_t>(T));
  }
  {
    std::lock_guard lock(mu);
    last = table;
  }
  return table;
}

// One row of the non-traditional rotation: pairs (j, j + half) for j <
// half, the rest copied; the same float32 products and roundings as the
// generic loop.
VNX_SIMD512 void rope_row_bf16(const uint16_t* x, const float* c, const float* s, int64_t half, int64_t dims,
                               int64_t D, uint16_t* out) {
  for (int64_t j = 0; j < half; j += 16) {
    const __mmask16 m = tail_mask(half - j);
    const __m512 a = widen_bf16x16(_mm256_maskz_loadu_epi16(m, x + j));
    const __m512 b = widen_bf16x16(_mm256_maskz_loadu_epi16(m, x + half + j));
    const __m512 cv = _mm512_maskz_loadu_ps(m, c + j), sv = _mm512_maskz_loadu_ps(m, s + j);
    store_bf16_bits(out + j, m, round_bf16x16(_mm512_sub_ps(mul_rounded(a, cv), mul_rounded(b, sv))));
    store_bf16_bits(out + half + j, m, round_bf16x16(_mm512_add_ps(mul_rounded(a, sv), mul_rounded(b, cv))));
  }
  if (D > dims) std::memcpy(out + dims, x + dims, static_cast<size_t>(D - dims) * 2);
}

// Keys or values of attention: rows of one (batch, head) contiguous, heads
// and batches `sh` and `sb` bytes apart, kept alive by `keep`.
struct KvRows {
  array keep;
  const char* p = nullptr;
  int64_t sb = 0, sh = 0;
  const char* head(int64_t b, int64_t h) const { return p + b * sb + h * sh; }
};

// Keys or values [B, Hkv, Tk, width] as rows: read in place when bfloat16
// (`kv16`) with rows of one head contiguous, else copied (to float32 unless
// kv16).
KvRows kv_rows(const array& a, int64_t width, bool kv16) {
  const int64_t Hkv = a.shape(1), Tk = a.shape(2);
  const int64_t kvs = kv16 ? 2 : 4;
  View va = view_of(a);
  if (kv16 && (va.strides[3] == 1 || width <= 1) && (va.strides[2] == width || Tk <= 1))
    return KvRows{a, va.ptr, va.strides[0] * kvs, va.strides[1] * kvs};
  array c = kv16 ? contiguous(a) : to_f32(contiguous(a));
  return KvRows{c, cdata(c), Hkv * Tk * width * kvs, Tk * width * kvs};
}

// The bfloat16 keys and values as the attention kernels take them.
AttnKv kv_of(const KvRows& k, const KvRows& v) {
  return AttnKv{reinterpret_cast<const uint16_t*>(k.p), reinterpret_cast<const uint16_t*>(v.p), k.sb / 2, k.sh / 2,
                v.sb / 2, v.sh / 2};
}

// One decoded position's attention for query heads sharing key/value
// heads, as a replicable loop over tasks (batch, key/value head, part,
// segment): a task's up to four query heads go through one segment of
// their key/value head's cache together (a long cache is cut into segments
// so that every thread streams a share of it). The loop holds the query and
// the cache arrays, so a task still running on a paused thread after the
// call returned reads memory that stays valid; each task's results are
// float32 rows (then each row's largest score and softmax sum), written out
// in the output's dtype (bfloat16 queries are widened, and bfloat16 results
// rounded, in the tasks: the values the whole-array conversions would give)
// or, with segments, into `partial` for the caller to merge.
struct DecodeAttention final : ReplicableLoop {
  // One sequence: its cache, its segments and its first task.
  struct Seq {
    KvRows k, v;
    int64_t Tk = 0, segs = 1;
    size_t first = 0;
  };
  array q;
  std::vector<Seq> seqs;
  int64_t Hq = 0, Hkv = 0, G = 0, per = 0, parts = 0, D = 0, Dv = 0;
  int64_t longest = 0;  // keys of the longest segment
  float scale = 1;
  bool b16 = false;
  char* out = nullptr;      // written by commit only
  float* partial = nullptr;  // with segments: each task's results, by task

  size_t task_floats() const { return static_cast<size_t>(per * (Dv + 2)); }

  // A loop over queries q [B, Hq, 1, D] (float32, or bfloat16 with `b16`,
  // which also makes the results bfloat16) writing [B, Hq, 1, Dv] to `out`;
  // the sequences are added next.
  static std::shared_ptr<DecodeAttention> make(array q, int64_t Hq, int64_t Hkv, int64_t D, int64_t Dv, float scale,
                                               bool b16, char* out) {
    auto loop = std::make_shared<DecodeAttention>();
    loop->q = std::move(q);
    loop->Hq = Hq;
    loop->Hkv = Hkv;
    loop->G = Hq / Hkv;
    loop->per = std::min<int64_t>(loop->G, 4);
    loop->parts = (loop->G + loop->per - 1) / loop->per;
    loop->D = D;
    loop->Dv = Dv;
    loop->scale = scale;
    loop->b16 = b16;
    loop->out = out;
    return loop;
  }

  // Appends a sequence's tasks (its segments chosen by the caller).
  void add(KvRows k, KvRows v, int64_t Tk, int64_t segs) {
    const size_t first = tasks();
    seqs.push_back(Seq{std::move(k), std::move(v), Tk, segs, first});
    longest = std::max(longest, (Tk + segs - 1) / segs);
  }
  size_t tasks() const {
    return seqs.empty() ? 0 : seqs.back().first + static_cast<size_t>(Hkv * parts * seqs.back().segs);
  }
  bool segmented() const {
    return std::any_of(seqs.begin(), seqs.end(), [](const Seq& s) { return s.segs > 1; });
  }

  // Sequence b of task `it`, its query heads [h0, h0 + n), its first output
  // row and its keys [t0, t1).
  void task(size_t it, int64_t& b, int64_t& hk, int64_t& n, int64_t& r, int64_t& t0, int64_t& t1) const {
    b = std::upper_bound(seqs.begin(), seqs.end(), it, [](size_t v, const Seq& s) { return v < s.first; }) -
        seqs.begin() - 1;
    const Seq& sq = seqs[static_cast<size_t>(b)];
    const int64_t i = static_cast<int64_t>(it - sq.first);
    const int64_t seg = i % sq.segs;
    const int64_t part = i / sq.segs % parts;
    hk = i / sq.segs / parts;
    const int64_t h0 = hk * G + part * per;
    n = std::min(per, G - part * per);
    r = b * Hq + h0;
    t0 = sq.Tk * seg / sq.segs;
    t1 = sq.Tk * (seg + 1) / sq.segs;
  }

  void compute(size_t i0, size_t i1, void* results) const noexcept override {
    std::vector<float> sc(static_cast<size_t>(per * longest));
    std::vector<float> qf(b16 ? static_cast<size_t>(per * D) : 0);
    for (size_t it = i0; it < i1; ++it) {
      int64_t b, hk, n, r, t0, t1;
      task(it, b, hk, n, r, t0, t1);
      const Seq& sq = seqs[static_cast<size_t>(b)];
      const float* qr = b16 ? qf.data() : fp(q) + r * D;
      if (b16) convert(cdata(q) + r * D * 2, bfloat16, qf.data(), float32, static_cast<size_t>(n * D));
      float* res = static_cast<float*>(results) + (it - i0) * task_floats();
      attend_rows_bf16(qr, n, reinterpret_cast<const uint16_t*>(sq.k.head(0, hk)) + t0 * D,
                       reinterpret_cast<const uint16_t*>(sq.v.head(0, hk)) + t0 * Dv, t1 - t0, D, Dv, scale, sc.data(),
                       res, sq.segs > 1 ? res + per * Dv : nullptr);
    }
  }

  void commit(size_t i0, size_t i1, const void* results) const noexcept override {
    const float* res = static_cast<const float*>(results);
    for (size_t it = i0; it < i1; ++it) {
      int64_t b, hk, n, r, t0, t1;
      task(it, b, hk, n, r, t0, t1);
      const float* o = res + (it - i0) * task_floats();
      if (seqs[static_cast<size_t>(b)].segs > 1) {
        std::memcpy(partial + it * task_floats(), o, task_floats() * sizeof(float));
      } else {
        write_rows(o, r, n);
      }
    }
  }

  // n result rows from output row r on.
  void write_rows(const float* o, int64_t r, int64_t n) const {
    if (b16) {
      convert(o, float32, out + r * Dv * 2, bfloat16, static_cast<size_t>(n * Dv));
    } else {
      std::memcpy(out + r * Dv * 4, o, static_cast<size_t>(n * Dv) * sizeof(float));
    }
  }

  // After the loop, with segments: each row's segments joined and written,
  // the first tasks of the segmented sequences' heads shared out on the pool.
  void merge() const {
    std::vector<size_t> firsts;
    for (const Seq& sq : seqs) {
      if (sq.segs == 1) continue;
      const size_t end = sq.first + static_cast<size_t>(Hkv * parts * sq.segs);
      for (size_t it = sq.first; it < end; it += static_cast<size_t>(sq.segs)) firsts.push_back(it);
    }
    const size_t tf = task_floats();
    parallel_for(firsts.size(), 4, [&](size_t i0, size_t i1) {
      std::vector<float> row(static_cast<size_t>(Dv));
      for (size_t i = i0; i < i1; ++i) {
        int64_t b, hk, n, r, t0, t1;
        task(firsts[i], b, hk, n, r, t0, t1);
        const int64_t segs = seqs[static_cast<size_t>(b)].segs;
        const float* first = partial + firsts[i] * tf;
        for (int64_t j = 0; j < n; ++j) {
          merge_segments(first + j * Dv, static_cast<int64_t>(tf), first + per * Dv + 2 * j,
                         first + per * Dv + 2 * j + 1, static_cast<int64_t>(tf), segs, Dv, row.data());
          write_rows(row.data(), r + j, 1);
        }
      }
    });
  }

  // Runs the loop over the worker pool; the output is the array `out` points into.
  void run(std::shared_ptr<DecodeAttention> self) {
    const size_t n = tasks();
    std::vector<float> parts_out(segmented() ? n * task_floats() : 0);
    partial = parts_out.data();
    const std::shared_ptr<const DecodeAttention> keep = self;
    parallel_for_replicable(n, 1, task_floats() * sizeof(float), std::move(self), true);
    if (keep->segmented()) keep->merge();
  }
};

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps) {
  if (x.ndim() > 0 && x.dtype() == bfloat16 &&
      (!weight || (weight->dtype() == bfloat16 && weight->ndim() == 1 && weight->shape(0) == x.shape(-1))) &&
      simd512_enabled()) {
    const int64_t D = x.shape(-1);
    const array xc = contiguous(x);
    const std::optional<array> wc = weight ? std::optional<array>(contiguous(*weight)) : std::nullopt;
    array out = make_array(x.shape(), bfloat16);
    const int64_t rows = D ? static_cast<int64_t>(x.size()) / D : 0;
    const auto* px = reinterpret_cast<const uint16_t*>(cdata(xc));
    const auto* pw = wc ? reinterpret_cast<const uint16_t*>(cdata(*wc)) : nullptr;
    auto* po = reinterpret_cast<uint16_t*>(mdata(out));
    parallel_for(static_cast<size_t>(rows), row_grain(D), [&](size_t r0, size_t r1) {
      rms_norm_bf16_rows(px, pw, po, static_cast<int64_t>(r0), static_cast<int64_t>(r1), D, eps);
    });
    return out;
  }
  return normalize_rows("rms_norm", x, weight, std::nullopt, [eps](const float* xr, float* o, int64_t D) {
    const float ss = sum_squares_lanes(xr, D);
    const float r = 1.0f / std::sqrt(ss / static_cast<float>(D) + eps);
    for (int64_t j = 0; j < D; ++j) o[j] = xr[j] * r;
  });
}

array rms_norm_scaled(const array& x, float eps, float scale) {
  if (x.ndim() > 0 && x.dtype() == bfloat16 && x.shape(-1) > 0 && simd512_enabled()) {
    const View v = view_of(x);
    const int nd = static_cast<int>(v.shape.size());
    const int64_t D = v.shape.back();
    if (D == 1 || v.strides.back() == 1) {
      array out = make_array(v.shape, float32);
      const int64_t rows = static_cast<int64_t>(v.size) / D;
      const auto* px = reinterpret_cast<const uint16_t*>(v.ptr);
      auto* po = reinterpret_cast<float*>(mdata(out));
      // Where row r starts: its index over the leading axes, times their strides.
      const auto offset = [&](int64_t r) {
        int64_t at = 0;
        for (int i = nd - 2; i >= 0; --i) {
          at += r % v.shape[i] * v.strides[i];
          r /= v.shape[i];
        }
        return at;
      };
      parallel_for(static_cast<size_t>(rows), row_grain(D), [&](size_t r0, size_t r1) {
        rms_norm_scaled_rows(px, offset, scale, po, static_cast<int64_t>(r0), static_cast<int64_t>(r1), D, eps);
      });
      return out;
    }
  }
  return multiply(array(scale), rms_norm(x, std::nullopt, eps));
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps) {
  return normalize_rows("layer_norm", x, weight, bias, [eps](const float* xr, float* o, int64_t D) {
    float mean = 0;
    for (int64_t j = 0; j < D; ++j) mean += xr[j];
    mean /= static_cast<float>(D);
    float var = 0;
    for (int64_t j = 0; j < D; ++j) var += (xr[j] - mean) * (xr[j] - mean);
    var /= static_cast<float>(D);
    const float r = 1.0f / std::sqrt(var + eps);
    for (int64_t j = 0; j < D; ++j) o[j] = (xr[j] - mean) * r;
  });
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs) {
  if (x.ndim() < 2) fail(fmt::format("[rope] Input must have at least 2 dimensions but has shape {}.", shape_str(x.shape())));
  const int64_t D = x.shape(-1), T = x.shape(-2);
  if (dims <= 0 || dims > D || dims % 2 != 0)
    fail(fmt::format("[rope] dims must be even and at most the feature size {} but is {}.", D, dims));
  if (base && freqs) fail("[rope] Only one of base or freqs can have a value.");
  if (!base && !freqs) fail("[rope] Either base or freqs must be given.");
  const int half = dims / 2;
  if (freqs && (freqs->ndim() != 1 || freqs->shape(0) != half))
    fail(fmt::format("[rope] freqs must be one-dimensional with {} entries.", half));
  const std::shared_ptr<const RopeTable> table = rope_table(dims, base, scale, offset, T, freqs);
  const std::vector<float>& cs = table->cs;
  const std::vector<float>& sn = table->sn;
  const Dtype dt = float_or_f32(x.dtype());
  if (dt == bfloat16 && !traditional && simd512_enabled()) {
    // bfloat16 rows are read where they are (a transposed view of a
    // product needs no copy) and written as bfloat16 directly.
    const View v = view_of(x);
    if (v.strides.back() == 1 || D == 1) {
      array out = make_array(x.shape(), bfloat16);
      const auto* px = reinterpret_cast<const uint16_t*>(v.ptr);
      auto* po = reinterpret_cast<uint16_t*>(mdata(out));
      const int64_t rows = D ? static_cast<int64_t>(x.size()) / D : 0;
      const size_t nd = v.shape.size();
      parallel_for(static_cast<size_t>(rows), row_grain(D), [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
          // Element offset of the row in the view.
          int64_t at = 0, rest = static_cast<int64_t>(r);
          for (size_t ax = nd - 1; ax-- > 0;) {
            at += rest % v.shape[ax] * v.strides[ax];
            rest /= v.shape[ax];
          }
          const int64_t t = static_cast<int64_t>(r) % T;
          rope_row_bf16(px + at, cs.data() + t * half, sn.data() + t * half, half, dims, D, po + r * D);
        }
      });
      return out;
    }
  }
  array xf = to_f32(contiguous(x));
  const bool direct = row_storable(dt);
  array out = make_array(x.shape(), direct ? dt : float32);
  const float* px = fp(xf);
  char* po = mdata(out);
  const size_t row_bytes = static_cast<size_t>(D) * (direct ? dt.size : sizeof(float));
  const int64_t rows = D ? static_cast<int64_t>(x.size()) / D : 0;
  parallel_for(static_cast<size_t>(rows), 64, [&](size_t r0, size_t r1) {
    std::vector<float> tmp(direct ? static_cast<size_t>(D) : 0);
    for (size_t r = r0; r < r1; ++r) {
      const int64_t t = static_cast<int64_t>(r) % T;
      const float* xr = px + r * D;
      float* o = direct ? tmp.data() : reinterpret_cast<float*>(po + r * row_bytes);
      const float* c = cs.data() + t * half;
      const float* s = sn.data() + t * half;
      for (int j = 0; j < half; ++j) {
        const int64_t i1 = traditional ? 2 * j : j;
        const int64_t i2 = traditional ? 2 * j + 1 : j + half;
        const float a = xr[i1], b = xr[i2];
        o[i1] = a * c[j] - b * s[j];
        o[i2] = a * s[j] + b * c[j];
      }
      for (int64_t j = dims; j < D; ++j) o[j] = xr[j];
      if (direct) store_row(dt, o, po + r * row_bytes, D);
    }
  });
  return direct ? out : astype(out, dt);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs) {
  if (offset.size() != 1) fail("[rope] offset must be a scalar.");
  return rope(x, dims, traditional, base, scale, offset.item<int>(), freqs);
}

array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, float scale,
                                   const std::string& mask_mode, const std::optional<array>& mask_arr,
                                   const std::optional<array>& sinks, int64_t window) {
  const char* op = "scaled_dot_product_attention";
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4)
    fail(fmt::format("[{}] queries, keys and values must be 4-D [B, H, T, D].", op));
  if (mask_mode != "" && mask_mode != "causal" && mask_mode != "array")
    fail(fmt::format("[{}] Invalid mask_mode '{}'; must be 'causal', 'array' or ''.", op, mask_mode));
  if (mask_mode == "array" && !mask_arr) fail(fmt::format("[{}] mask_mode 'array' needs a mask array.", op));
  if (mask_mode != "array" && mask_arr) fail(fmt::format("[{}] A mask array needs mask_mode 'array'.", op));
  const int64_t B = queries.shape(0), Hq = queries.shape(1), Tq = queries.shape(2), D = queries.shape(3);
  const int64_t Hkv = keys.shape(1), Tk = keys.shape(2), Dv = values.shape(3);
  if (keys.shape(0) != B || values.shape(0) != B || values.shape(1) != Hkv || values.shape(2) != Tk ||
      keys.shape(3) != D)
    fail(fmt::format("[{}] Shapes of queries {}, keys {} and values {} do not match.", op, shape_str(queries.shape()),
                     shape_str(keys.shape()), shape_str(values.shape())));
  if (Hkv == 0 || Hq % Hkv != 0)
    fail(fmt::format("[{}] The number of query heads {} must be a multiple of the key/value heads {}.", op, Hq, Hkv));
  const int64_t G = Hq / Hkv;
  Dtype dt = promote_types(promote_types(queries.dtype(), keys.dtype()), values.dtype());
  if (!is_floating_point(dt)) fail(fmt::format("[{}] Inputs must be floating point.", op));

  // bfloat16 keys and values (the usual cache) are read in place, also when
  // their rows sit in a larger buffer (any batch and head strides).
  const bool kv16 = keys.dtype() == bfloat16 && values.dtype() == bfloat16;
  const KvRows kr = kv_rows(keys, D, kv16), vr = kv_rows(values, Dv, kv16);

  // Prefill-size bfloat16 attention without a mask array, the cache read in
  // place: on AMX tiles, else in blocks of keys against blocks of query rows
  // in float32.
  const bool prompt16 = !mask_arr && !sinks && Tq >= kPromptRows && kv16 && queries.dtype() == bfloat16;
  if (mask_mode != "causal") window = 0;
  const bool tiles = prompt16 && window == 0 && amx_available() && attention_amx_fits(D, Dv);
  if (tiles || (prompt16 && attention_blocked_fits(D, Dv))) {
    const array q = contiguous(queries);
    // The result is written as [B, Tq, Hq, Dv] and handed out as a
    // transposed view: merging the heads of each position back into one
    // row, as a model does next, then needs no copy.
    array out = make_array(Shape{static_cast<int32_t>(B), static_cast<int32_t>(Tq), static_cast<int32_t>(Hq),
                                 static_cast<int32_t>(Dv)},
                           bfloat16);
    const AttnOut where{nullptr, reinterpret_cast<uint16_t*>(mdata(out)), Tq * Hq * Dv, Dv, Hq * Dv};
    const auto* pq = reinterpret_cast<const uint16_t*>(cdata(q));
    const bool causal = mask_mode == "causal";
    if (tiles) {
      attention_bf16_amx(pq, kv_of(kr, vr), B, Hq, Hkv, Tq, Tk, D, Dv, scale, causal, where);
    } else {
      attention_bf16_blocked(pq, kv_of(kr, vr), B, Hq, Hkv, Tq, Tk, D, Dv, scale, causal, where, window);
    }
    return transpose(out, {0, 2, 1, 3});
  }

  // Mask as a broadcast view: bool keeps, float adds.
  const Shape mshape{static_cast<int32_t>(B), static_cast<int32_t>(Hq), static_cast<int32_t>(Tq), static_cast<int32_t>(Tk)};
  std::optional<array> mask;
  bool mask_bool = false;
  View mv;
  Strides ms;
  if (mask_arr) {
    mask_bool = mask_arr->dtype() == bool_;
    mask = broadcast_to(mask_bool ? *mask_arr : astype(*mask_arr, float32), mshape);
    mv = view_of(*mask);
    ms = mv.strides;
  }
  std::optional<array> sk;
  if (sinks) {
    if (sinks->size() != static_cast<size_t>(Hq)) fail(fmt::format("[{}] sinks must have one entry per query head.", op));
    sk = to_f32(contiguous(*sinks));
  }
  const bool causal = mask_mode == "causal";
  const Shape out_shape{static_cast<int32_t>(B), static_cast<int32_t>(Hq), static_cast<int32_t>(Tq),
                        static_cast<int32_t>(Dv)};
  const size_t rows = static_cast<size_t>(B * Hq * Tq);
  // Decode-size queries without a mask array use the fused row kernel.
  const bool row_kernel = kv16 && !mask && !sk && Tq < kPromptRows;
  if (row_kernel && Tq == 1 && G > 1 && window == 0) {
    // One decoded position: the query heads of a key/value head go through
    // its cache together, up to four at a time. bfloat16 queries are
    // widened, and a bfloat16 result rounded, inside the tasks (the same
    // values the whole-array conversions would give).
    const bool b16 = queries.dtype() == bfloat16 && dt == bfloat16;
    array out = make_array(out_shape, b16 ? bfloat16 : float32);
    auto loop = DecodeAttention::make(b16 ? contiguous(queries) : to_f32(contiguous(queries)), Hq, Hkv, D, Dv, scale,
                                      b16, mdata(out));
    const int64_t segs = decode_segments(Tk, B * Hkv * loop->parts);
    for (int64_t b = 0; b < B; ++b)
      loop->add(KvRows{kr.keep, kr.p + b * kr.sb, 0, kr.sh}, KvRows{vr.keep, vr.p + b * vr.sb, 0, vr.sh}, Tk, segs);
    loop->run(loop);
    return b16 ? out : astype(out, dt);
  }
  if (row_kernel && Tq > 1 && causal && G > 1 && Tk >= Tq) {
    // A short causal block (a speculative verification, a short turn): each
    // position runs as the one-position call over the keys it sees would
    // (with a window, the `window` keys ending at it, as a decode step slices
    // them), its query heads together against their key/value head and its
    // cache in that call's segments, so each row gets that call's bits and
    // every key/value head is read once per position and group, not per
    // query head.
    const bool b16 = queries.dtype() == bfloat16 && dt == bfloat16;
    // Queries and results position by position: [B, Tq, Hq, D].
    const array qt = contiguous(transpose(queries, {0, 2, 1, 3}));
    array out = make_array(Shape{static_cast<int32_t>(B), static_cast<int32_t>(Tq), static_cast<int32_t>(Hq),
                                 static_cast<int32_t>(Dv)},
                           b16 ? bfloat16 : float32);
    auto loop = DecodeAttention::make(b16 ? qt : to_f32(qt), Hq, Hkv, D, Dv, scale, b16, mdata(out));
    for (int64_t b = 0; b < B; ++b)
      for (int64_t i = 0; i < Tq; ++i) {
        const int64_t last = Tk - Tq + i + 1;
        const int64_t first = window > 0 ? std::max<int64_t>(last - window, 0) : 0;
        const int64_t seen = last - first;
        // Rows of one head are D (Dv) bfloat16 numbers apart.
        loop->add(KvRows{kr.keep, kr.p + b * kr.sb + first * D * 2, 0, kr.sh},
                  KvRows{vr.keep, vr.p + b * vr.sb + first * Dv * 2, 0, vr.sh}, seen,
                  decode_segments(seen, Hkv * loop->parts));
      }
    loop->run(loop);
    const array heads_first = transpose(out, {0, 2, 1, 3});
    return b16 ? heads_first : astype(heads_first, dt);
  }
  const array q = to_f32(contiguous(queries));
  const float* pq = fp(q);
  array out = make_array(out_shape, float32);
  float* po = reinterpret_cast<float*>(mdata(out));
  parallel_for(rows, row_kernel ? 1 : 4, [&](size_t r0, size_t r1) {
    std::vector<float> sc(static_cast<size_t>(Tk));
    for (size_t r = r0; r < r1; ++r) {
      const int64_t i = static_cast<int64_t>(r) % Tq;
      const int64_t h = static_cast<int64_t>(r / Tq) % Hq;
      const int64_t b = static_cast<int64_t>(r / Tq) / Hq;
      const int64_t hk = h / G;
      const float* qr = pq + r * D;
      const char* kb = kr.head(b, hk);
      const char* vb = vr.head(b, hk);
      float* o = po + r * Dv;
      const int64_t last = causal ? std::min<int64_t>(Tk, i + Tk - Tq + 1) : Tk;
      // The first key a windowed row sees.
      const int64_t first = window > 0 ? std::clamp<int64_t>(last - window, 0, Tk) : 0;
      if (row_kernel) {
        attend_row_bf16(qr, reinterpret_cast<const uint16_t*>(kb) + first * D,
                        reinterpret_cast<const uint16_t*>(vb) + first * Dv, std::max<int64_t>(last - first, 0), D, Dv,
                        scale, sc.data(), o);
        continue;
      }
      float m = -std::numeric_limits<float>::infinity();
      for (int64_t j = 0; j < Tk; ++j) {
        float s = -std::numeric_limits<float>::infinity();
        if (j < last && j >= first) {
          s = (kv16 ? dot_bf16(qr, reinterpret_cast<const uint16_t*>(kb) + j * D, D)
                    : dot_f32(qr, reinterpret_cast<const float*>(kb) + j * D, D)) *
              scale;
          if (mask) {
            const int64_t off = b * ms[0] + h * ms[1] + i * ms[2] + j * ms[3];
            if (mask_bool) {
              if (!reinterpret_cast<const bool*>(mv.ptr)[off]) s = -std::numeric_limits<float>::infinity();
            } else {
              s += reinterpret_cast<const float*>(mv.ptr)[off];
            }
          }
        }
        sc[j] = s;
        m = std::max(m, s);
      }
      const float sink = sk ? fp(*sk)[h] : -std::numeric_limits<float>::infinity();
      m = std::max(m, sink);
      for (int64_t d = 0; d < Dv; ++d) o[d] = 0;
      if (m == -std::numeric_limits<float>::infinity()) continue;  // every key masked: zeros
      float total = sk ? std::exp(sink - m) : 0.0f;
      for (int64_t j = 0; j < Tk; ++j) {
        if (sc[j] == -std::numeric_limits<float>::infinity()) continue;
        const float p = std::exp(sc[j] - m);
        total += p;
        if (kv16) {
          axpy_bf16(p, reinterpret_cast<const uint16_t*>(vb) + j * Dv, o, Dv);
        } else {
          axpy_f32(p, reinterpret_cast<const float*>(vb) + j * Dv, o, Dv);
        }
      }
      const float inv = 1.0f / total;
      for (int64_t d = 0; d < Dv; ++d) o[d] *= inv;
    }
  });
  return astype(out, dt);
}

array decode_attention_rows(const array& queries, const std::vector<array>& keys, const std::vector<array>& values,
                            float scale) {
  constexpr const char* op = "decode_attention_rows";
  const size_t B = keys.size();
  if (queries.ndim() != 4 || values.size() != B || static_cast<size_t>(queries.shape(0)) != B || queries.shape(2) != 1)
    fail(fmt::format("[{}] {} queries of shape {} for {} keys and {} values.", op, queries.shape(0),
                     shape_str(queries.shape()), B, values.size()));
  const int64_t Hq = queries.shape(1), D = queries.shape(3);
  bool together = B > 0 && queries.dtype() == bfloat16;
  for (size_t b = 0; b < B; ++b) {
    const array &k = keys[b], &v = values[b];
    if (k.ndim() != 4 || v.ndim() != 4 || k.shape(0) != 1 || v.shape(0) != 1 || k.shape(3) != D ||
        v.shape(1) != k.shape(1) || v.shape(2) != k.shape(2) || k.shape(1) != keys[0].shape(1) ||
        v.shape(3) != values[0].shape(3))
      fail(fmt::format("[{}] Row {}: keys {} and values {} do not match queries {}.", op, b, shape_str(k.shape()),
                       shape_str(v.shape()), shape_str(queries.shape())));
    together = together && k.dtype() == bfloat16 && v.dtype() == bfloat16;
  }
  const int64_t Hkv = B ? keys[0].shape(1) : 1;
  if (Hkv == 0 || Hq % Hkv != 0)
    fail(fmt::format("[{}] The number of query heads {} must be a multiple of the key/value heads {}.", op, Hq, Hkv));
  const int64_t G = Hq / Hkv;
  // What one row's own call would not run on the grouped decode kernel
  // runs row by row, as that call would.
  if (!together || G == 1) {
    std::vector<array> outs;
    for (size_t b = 0; b < B; ++b) {
      const auto i = static_cast<int32_t>(b);
      const array qb = slice(queries, {i, 0, 0, 0}, {i + 1, queries.shape(1), 1, queries.shape(3)});
      outs.push_back(scaled_dot_product_attention(qb, keys[b], values[b], scale));
    }
    return B ? concatenate(outs, 0) : queries;
  }
  const int64_t Dv = values[0].shape(3);
  array out = make_array(Shape{static_cast<int32_t>(B), static_cast<int32_t>(Hq), 1, static_cast<int32_t>(Dv)},
                         bfloat16);
  auto loop = DecodeAttention::make(contiguous(queries), Hq, Hkv, D, Dv, scale, true, mdata(out));
  for (size_t b = 0; b < B; ++b) {
    const int64_t Tk = keys[b].shape(2);
    // The segments of this row's own call.
    loop->add(kv_rows(keys[b], D, true), kv_rows(values[b], Dv, true), Tk, decode_segments(Tk, Hkv * loop->parts));
  }
  loop->run(loop);
  return out;
}

array silu_mul(const array& g, const array& u) {
  if (g.dtype() != bfloat16 || u.dtype() != bfloat16 || g.shape() != u.shape())
    return multiply(multiply(g, sigmoid(g)), u);
  array out = make_array(g.shape(), bfloat16);
  convert(cdata(contiguous(g)), bfloat16, mdata(out), bfloat16, g.size());
  const array uc = contiguous(u);
  silu_mul_bf16(reinterpret_cast<uint16_t*>(mdata(out)), reinterpret_cast<const uint16_t*>(cdata(uc)),
                static_cast<int64_t>(g.size()));
  return out;
}

array silu_gate(const array& z, const array& r) {
  if (z.dtype() == bfloat16 && r.dtype() == bfloat16 && z.shape() == r.shape()) {
    array out = make_array(r.shape(), bfloat16);
    const array zc = contiguous(z), rc = contiguous(r);
    if (silu_gate_bf16(reinterpret_cast<const uint16_t*>(cdata(zc)), reinterpret_cast<const uint16_t*>(cdata(rc)),
                       reinterpret_cast<uint16_t*>(mdata(out)), static_cast<int64_t>(r.size())))
      return out;
  }
  const array zf = astype(z, float32);
  return astype(multiply(multiply(zf, sigmoid(zf)), astype(r, float32)), r.dtype());
}

array conv_silu(const array& x, const array& taps) {
  if (taps.ndim() != 2 || x.ndim() < 2 || x.shape(-1) != taps.shape(1) || x.shape(-2) < taps.shape(0))
    fail(fmt::format("[conv_silu] x {} does not fit taps {}.", shape_str(x.shape()), shape_str(taps.shape())));
  const int K = taps.shape(0), C = taps.shape(1), T = x.shape(-2) - K + 1;
  // The leading axes number the sequences.
  int S = 1;
  for (size_t i = 0; i + 2 < x.ndim(); ++i) S *= x.shape(static_cast<int>(i));
  Shape out_shape = x.shape();
  out_shape[out_shape.size() - 2] = T;
  if (S == 0 || C == 0) return zeros(out_shape, x.dtype());
  if (x.dtype() != bfloat16 || taps.dtype() != bfloat16) {
    const array rows = reshape(x, {S, K - 1 + T, C});
    std::optional<array> acc;
    for (int j = 0; j < K; ++j) {
      const array term =
          multiply(slice(rows, {0, j, 0}, {S, j + T, C}), reshape(slice(taps, {j, 0}, {j + 1, C}), {C}));
      acc = acc ? add(*acc, term) : term;
    }
    return reshape(multiply(*acc, sigmoid(*acc)), out_shape);
  }
  const array xc = contiguous(x), tc = contiguous(taps);
  array out = make_array(out_shape, bfloat16);
  conv_silu_bf16(reinterpret_cast<const uint16_t*>(cdata(xc)), reinterpret_cast<const uint16_t*>(cdata(tc)), S, K, T,
                 C, reinterpret_cast<uint16_t*>(mdata(out)));
  return out;
}

}  // namespace vnxp::mx::fast
