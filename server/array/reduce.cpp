// Reductions, scans, softmax and selection.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "server/array/bf16_simd.hpp"
#include "server/array/internal.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx {

using namespace detail;

namespace {

// The array with `axis` moved last, contiguous: rows of `len` elements.
struct Rows {
  // Either the input array itself or a fresh copy, so callers must only read through it.
  array data;
  // The product of `kept`, which is 1 when the input has a single dimension.
  size_t rows = 0;
  size_t len = 0;
  Shape kept;  // the shape without the axis
};

// Brings any reduction to a plain loop over rows. For shape {2, 3, 4} and axis 1, perm is {0, 2,
// 1}, kept is {2, 4}, and the result is 8 rows of 3 elements. Results written one per row are
// therefore already in the order of `kept`.
Rows rows_along(const array& a, int axis, Dtype dt) {
  const int nd = static_cast<int>(a.ndim());
  const int ax = normalize_axis(axis, nd, "reduce");
  std::vector<int> perm;
  Shape kept;
  for (int i = 0; i < nd; ++i)
    if (i != ax) {
      perm.push_back(i);
      kept.push_back(a.shape()[i]);
    }
  perm.push_back(ax);
  // Rows along the last axis of a contiguous array of the wanted dtype are
  // read where they are.
  if (ax == nd - 1 && a.dtype() == dt && view_of(a).contiguous)
    return Rows{a, shape_size(kept), static_cast<size_t>(a.shape()[ax]), kept};
  array t = transpose(a, perm);
  array c = make_array(t.shape(), dt);
  // One pass both gathers the strided elements and converts them to dt, so callers can ask for a
  // wider working type at no extra copy.
  copy_to_contiguous(view_of(t), mdata(c), dt);
  return Rows{c, shape_size(kept), static_cast<size_t>(a.shape()[ax]), kept};
}

// `ax` is a position in the original shape, so inserting there restores the rank: kept {2, 4} with
// ax 1 becomes {2, 1, 4}.
Shape with_axis(Shape kept, int ax, bool keepdims) {
  if (keepdims) kept.insert(kept.begin() + ax, 1);
  return kept;
}

// Puts the last axis of `out` (shape kept + [k]) back at position ax.
array last_to(const array& out, int ax) {
  const int nd = static_cast<int>(out.ndim());
  std::vector<int> perm;
  // The other axes keep their order and j counts them. For an output of shape {2, 4, 3} and ax 1
  // this gives {0, 2, 1}, so the result is {2, 3, 4}.
  for (int i = 0, j = 0; i < nd; ++i) perm.push_back(i == ax ? nd - 1 : j++);
  return transpose(out, perm);
}

template <bool IsMax>
array extreme(const array& a, int axis, bool keepdims) {
  const char* name = IsMax ? "max" : "min";
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), name);
  const Dtype dt = a.dtype();
  // Each row's scan starts from its first element, so a length of zero has to be refused before
  // any row is read.
  if (a.shape()[ax] == 0) fail(fmt::format("[{}] Cannot {} reduce zero size array.", name, name));
  Rows r = rows_along(a, ax, dt);
  array out = make_array(with_axis(r.kept, ax, keepdims), dt);
  VNX_DISPATCH_REAL(dt, {
    using A = acc_t<T>;
    const T* x = reinterpret_cast<const T*>(cdata(r.data));
    T* o = reinterpret_cast<T*>(mdata(out));
    for (size_t i = 0; i < r.rows; ++i) {
      A best = static_cast<A>(x[i * r.len]);
      for (size_t j = 1; j < r.len; ++j) {
        const A v = static_cast<A>(x[i * r.len + j]);
        // A NaN makes both comparisons below false and would be passed over, so it is tested for
        // explicitly and ends the row. A NaN in the first element needs no test: nothing compares
        // greater or less than it, so it stays.
        if (v != v) {
          best = v;
          break;
        }
        if (IsMax ? v > best : v < best) best = v;
      }
      // The scan runs in the accumulation type; the winner is an element of the row, converted
      // back to the array's own type.
      o[i] = convert_value<T>(best);
    }
  });
  return out;
}

// Lanes of row[i ..] selected by m as float32, -inf in the others.
template <typename T>
VNX_SIMD512 inline __m512 lanes_or_minus_inf(const T* row, size_t i, __mmask16 m) {
  // Unselected lanes must lose to every real value. Zero would not do, since it would beat a row
  // of negative logits.
  const __m512 low = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_mask_loadu_ps(low, m, row + i);
  } else {
    // The masked load leaves memory past the row's end unread but fills those lanes with zero, so
    // the blend then replaces them with -inf.
    return _mm512_mask_blend_ps(m, low, widen_bf16x16(_mm256_maskz_loadu_epi16(m, row + i)));
  }
}

// The first largest element of row[b, e) (b < e) of float32 or bfloat16
// on AVX-512: sixteen lanes each keep their first largest and its index,
// and the first largest overall is the lanes' largest with the smallest
// index among equals. False, with nothing found, when the range holds a NaN
// (the scalar scan places it).
template <typename T>
VNX_SIMD512 bool first_max_avx512(const T* row, size_t b, size_t e, size_t& at, float& value) {
  // Indices advance in step with the data, sixteen per vector, and are kept as 32-bit lanes, so
  // positions must fit in 32 bits.
  const __m512i step = _mm512_set1_epi32(16);
  __m512i idx = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(b)),
                                 _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  // Lanes past e hold -inf with an index above every real one.
  const __mmask16 first = tail_mask(static_cast<int64_t>(e - b));
  __m512 best = lanes_or_minus_inf(row, b, first);
  // An unordered compare of a value with itself is true just for NaN.
  if (_mm512_cmp_ps_mask(best, best, _CMP_UNORD_Q)) return false;
  // The index -1 is the largest unsigned value. It matters when the whole range is -inf: the
  // padding lanes then tie with real ones, and the unsigned minimum below still picks a real
  // index.
  __m512i best_at = _mm512_mask_blend_epi32(first, _mm512_set1_epi32(-1), idx);
  for (size_t i = b + 16; i < e; i += 16) {
    idx = _mm512_add_epi32(idx, step);
    const __m512 v = lanes_or_minus_inf(row, i, tail_mask(static_cast<int64_t>(e - i)));
    if (_mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q)) return false;
    // Strictly greater, so a lane keeps its earlier index on a tie. Padding lanes hold -inf and
    // can't replace anything.
    const __mmask16 gt = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ);
    best = _mm512_mask_blend_ps(gt, best, v);
    best_at = _mm512_mask_blend_epi32(gt, best_at, idx);
  }
  value = _mm512_reduce_max_ps(best);
  const __mmask16 top = _mm512_cmp_ps_mask(best, _mm512_set1_ps(value), _CMP_EQ_OQ);
  // Lanes below the maximum are given the index -1 so that they drop out of the minimum. If the
  // maximum occurs at 3 and 18, lane 3 holds 3 and lane 2 holds 18, and the result is 3.
  at = _mm512_reduce_min_epu32(_mm512_mask_blend_epi32(top, _mm512_set1_epi32(-1), best_at));
  return true;
}

template <bool IsMax>
array arg_extreme(const array& a, int axis, bool keepdims) {
  const char* name = IsMax ? "argmax" : "argmin";
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), name);
  if (a.shape()[ax] == 0) fail(fmt::format("[{}] Cannot {} reduce zero size array.", name, name));
  const Dtype dt = a.dtype() == complex64 ? complex64 : a.dtype();
  // No conversion is asked for, so a contiguous array reduced along its last axis is scanned
  // without a copy.
  Rows r = rows_along(a, ax, dt);
  array out = make_array(with_axis(r.kept, ax, keepdims), uint32);
  uint32_t* o = reinterpret_cast<uint32_t*>(mdata(out));
  VNX_DISPATCH_REAL(dt, {
    using A = acc_t<T>;
    const T* x = reinterpret_cast<const T*>(cdata(r.data));
    // The first extreme of row[b, e): its index, its value, and whether it
    // is a NaN (the first NaN wins over any number).
    struct Best {
      // Counted from the row pointer given to the scan, not from b, so the results of different
      // parts can be compared and returned as they are.
      size_t at;
      A value;
      bool nan;
    };
    auto scan = [](const T* row, size_t b, size_t e) {
      Best best{b, static_cast<A>(row[b]), false};
      // A NaN at b has to be caught here, because no later number would compare as better than it
      // and its flag would stay unset.
      if (best.value != best.value) return Best{b, best.value, true};
      for (size_t j = b + 1; j < e; ++j) {
        const A v = static_cast<A>(row[j]);
        if (v != v) return Best{j, v, true};
        // The strict comparison keeps the first of equal values.
        if (IsMax ? v > best.value : v < best.value) best = Best{j, v, false};
      }
      return best;
    };
    // One long row (a vocabulary of logits) is scanned in parts on the
    // pool; the parts combine in order, so the result is the same. The
    // largest of float32 and bfloat16 parts is found sixteen lanes at a
    // time.
    constexpr size_t kPart = size_t{1} << 14;
    if (r.rows == 1 && r.len >= 4 * kPart) {
      // Rounds up so that a short last part is included. A row of 100000 elements gives 7 parts of
      // 16384, the last one covering 98304 to 100000.
      const size_t parts = (r.len + kPart - 1) / kPart;
      std::vector<Best> found(parts);
      // The vector search finds maxima, so argmin takes the scalar scan.
      const bool simd = IsMax && (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t>) && simd512_enabled();
      // Each part writes just its own slot of `found`, so the workers need no lock.
      parallel_for(parts, 1, [&](size_t p0, size_t p1) {
        for (size_t p = p0; p < p1; ++p) {
          const size_t b = p * kPart, e = std::min(r.len, (p + 1) * kPart);
          if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t>) {
            size_t at = 0;
            float value = 0;
            if (simd && first_max_avx512(x, b, e, at, value)) {
              found[p] = Best{at, static_cast<A>(value), false};
              continue;
            }
          }
          // Reached when the vector path doesn't apply or has met a NaN, whose exact position the
          // scalar scan then reports.
          found[p] = scan(x, b, e);
        }
      });
      Best best = found[0];
      // Parts are visited in ascending order and replaced only on a strictly better value, which
      // keeps the first of equal extremes. The loop ends at the first part with a NaN, so a later
      // NaN can't displace it.
      for (size_t p = 1; p < parts && !best.nan; ++p)
        if (found[p].nan || (IsMax ? found[p].value > best.value : found[p].value < best.value)) best = found[p];
      o[0] = static_cast<uint32_t>(best.at);
    } else {
      for (size_t i = 0; i < r.rows; ++i) o[i] = static_cast<uint32_t>(scan(x + i * r.len, 0, r.len).at);
    }
  });
  return out;
}

// Stable ascending order of 32-bit keys by LSD radix sort (four 8-bit
// passes; a pass whose byte is the same for every key is skipped).
void radix_order(const std::vector<uint32_t>& keys, uint32_t* order) {
  // The result lists positions in `keys`, smallest key first; `order` must have room for
  // keys.size() entries.
  const size_t n = keys.size();
  // k0 and i0 hold the current keys and their original positions, k1 and i1 receive the next pass.
  // Swapping after a pass means the newest order is in i0 however many passes were skipped.
  std::vector<uint32_t> k0(keys), k1(n), i0(n), i1(n);
  std::iota(i0.begin(), i0.end(), 0u);
  for (int pass = 0; pass < 4; ++pass) {
    const int shift = pass * 8;
    // Counts are stored one slot up, so that after the running sum count[b] is the first output
    // position for byte b. For bytes 2, 0, 2 the sums put byte 0 at position 0 and byte 2 from
    // position 1.
    size_t count[257] = {};
    for (size_t i = 0; i < n; ++i) ++count[((k0[i] >> shift) & 0xff) + 1];
    bool trivial = false;
    for (int b = 1; b <= 256; ++b)
      if (count[b] == n) trivial = true;
    // An empty input also ends here, since every count then equals n.
    if (trivial) continue;
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    // Going forward keeps equal bytes in their previous order. Later passes rely on this: without
    // it they would undo the order set by the lower bytes.
    for (size_t i = 0; i < n; ++i) {
      const size_t dst = count[(k0[i] >> shift) & 0xff]++;
      k1[dst] = k0[i];
      i1[dst] = i0[i];
    }
    k0.swap(k1);
    i0.swap(i1);
  }
  std::copy(i0.begin(), i0.end(), order);
}

// Order-preserving 32-bit keys: floats (NaN last, -0 equal to +0) and
// integers of at most 32 bits. False for types that do not fit.
template <typename T>
bool radix_keys(const T* row, size_t n, std::vector<uint32_t>& keys) {
  // The caller reuses one vector for all rows, so it is sized here and every entry is overwritten.
  keys.resize(n);
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>) {
    for (size_t i = 0; i < n; ++i) {
      const float f = static_cast<float>(row[i]);
      // All NaNs get one bit pattern, whatever their sign or payload, so they share a key above
      // that of +inf and keep their original order.
      uint32_t u = f != f ? 0x7fc00000u : float_bits(f);
      if (u == 0x80000000u) u = 0;
      // Negative floats grow in bits as they fall in value, so their bits are inverted; the others
      // get the top bit to lie above them. Thus -2, -1 and 1 become 0x3fffffff, 0x407fffff and
      // 0xbf800000.
      keys[i] = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    }
    return true;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    for (size_t i = 0; i < n; ++i) {
      if constexpr (std::is_signed_v<T>) {
        // Flipping the sign bit moves negatives below the rest: -1 becomes 0x7fffffff and 0
        // becomes 0x80000000.
        keys[i] = static_cast<uint32_t>(static_cast<int32_t>(row[i])) ^ 0x80000000u;
      } else {
        keys[i] = static_cast<uint32_t>(row[i]);
      }
    }
    return true;
  } else {
    // The caller must then sort by comparison; the contents of `keys` mean nothing.
    return false;
  }
}

// Small integers and bools are summed as int32, since their own range is soon exceeded: two uint8
// values of 200 already make 400. Other types keep their dtype.
Dtype sum_dtype(Dtype dt) {
  if (dt == bool_ || dt == uint8 || dt == uint16 || dt == int8 || dt == int16) return int32;
  return dt;
}

}  // namespace

array max(const array& a, bool keepdims) {
  if (a.size() == 0) fail("[max] Cannot max reduce zero size array.");
  array r = extreme<true>(flatten(a), 0, false);
  // With keepdims the single value gets as many axes of length 1 as the input had axes.
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
array max(const array& a, int axis, bool keepdims) { return extreme<true>(a, axis, keepdims); }
array min(const array& a, bool keepdims) {
  if (a.size() == 0) fail("[min] Cannot min reduce zero size array.");
  array r = extreme<false>(flatten(a), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
array min(const array& a, int axis, bool keepdims) { return extreme<false>(a, axis, keepdims); }

// sum_inner for float32 and bfloat16 on AVX-512: sixteen elements at a
// time, each element's sum in double over the rows in order and rounded
// once to float32, as sum_inner's scalar loop does (the same bits).
template <typename T>
VNX_SIMD512 void sum_inner_avx512(const T* x, size_t outer, size_t len, size_t inner, float* acc) {
  for (size_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < inner; i += 16) {
      const __mmask16 m = tail_mask(static_cast<int64_t>(inner - i));
      // Sixteen floats widen to two vectors of eight doubles, lo for lanes 0 to 7 and hi for lanes
      // 8 to 15.
      __m512d lo = _mm512_setzero_pd(), hi = _mm512_setzero_pd();
      // The whole axis is walked for one block of sixteen columns, so the running sums stay in
      // registers and are stored once at the end.
      for (size_t j = 0; j < len; ++j) {
        const T* row = x + (o * len + j) * inner + i;
        __m512 v;
        if constexpr (std::is_same_v<T, float>) {
          v = _mm512_maskz_loadu_ps(m, row);
        } else {
          v = widen_bf16x16(_mm256_maskz_loadu_epi16(m, row));
        }
        lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
        // The casts change no bits; they let the upper eight floats be extracted as four doubles.
        hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
      }
      const __m512d both = _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo))),
                                              _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1);
      const __m512 f = _mm512_castpd_ps(both);
      // The mask matters on the last block of a row: a full store would run into the next outer
      // row's sums, or past the end of acc.
      _mm512_mask_storeu_ps(acc + o * inner + i, m, f);
    }
  }
}

// Sums of a contiguous float array along an axis that is not its last, as
// the rows of the transposed copy would be summed (each in double, in the
// order of the axis) but read in place: a mixture-of-experts layer sums its
// experts' weighted outputs this way at every token.
template <typename T>
void sum_inner(const T* x, size_t outer, size_t len, size_t inner, float* acc) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t>) {
    if (simd512_enabled()) {
      sum_inner_avx512(x, outer, len, inner, acc);
      return;
    }
  }
  // One running double per inner position, reused for every outer block and so cleared at the
  // start of each.
  std::vector<double> s(inner);
  for (size_t o = 0; o < outer; ++o) {
    std::fill(s.begin(), s.end(), 0.0);
    for (size_t j = 0; j < len; ++j) {
      // The input is laid out as [outer][len][inner], so consecutive j are `inner` elements apart
      // and memory is read in order.
      const T* row = x + (o * len + j) * inner;
      for (size_t i = 0; i < inner; ++i) s[i] += static_cast<float>(row[i]);
    }
    for (size_t i = 0; i < inner; ++i) acc[o * inner + i] = static_cast<float>(s[i]);
  }
}

array sum(const array& a, int axis, bool keepdims) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "sum");
  const Dtype out_dt = sum_dtype(a.dtype());
  if (out_dt == complex64) fail("[sum] complex64 is not supported");
  const bool half = out_dt == float16 || out_dt == bfloat16;
  // Half-width floats accumulate in float32 and are rounded to their own type once, at the end.
  const Dtype work = half ? float32 : out_dt;
  // Takes the in-place path for floats. A last-axis sum goes on to rows_along, which can read such
  // an array directly anyway.
  if ((a.dtype() == float32 || a.dtype() == bfloat16 || a.dtype() == float16) && ax + 1 < static_cast<int>(a.ndim()) &&
      view_of(a).contiguous) {
    Shape kept = a.shape();
    const auto len = static_cast<size_t>(kept[static_cast<size_t>(ax)]);
    kept.erase(kept.begin() + ax);
    // Axes before ax multiply into outer and those after it into inner. Shape {2, 3, 4} with ax 1
    // gives outer 2, len 3 and inner 4.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
      (i < ax ? outer : inner) *= i == ax ? 1 : static_cast<size_t>(a.shape()[static_cast<size_t>(i)]);
    array out = make_array(with_axis(kept, ax, keepdims), out_dt);
    // Left uninitialised because sum_inner assigns every element, writing zeros when len is 0.
    std::unique_ptr<float[]> acc(new float[outer * inner]);
    VNX_DISPATCH_ALL(a.dtype(), {
      if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>)
        sum_inner(reinterpret_cast<const T*>(cdata(a)), outer, len, inner, acc.get());
    });
    convert(acc.get(), float32, mdata(out), out_dt, outer * inner);
    return out;
  }
  Rows r = rows_along(a, ax, work);
  array out = make_array(with_axis(r.kept, ax, keepdims), out_dt);
  VNX_DISPATCH_REAL(work, {
    const T* x = reinterpret_cast<const T*>(cdata(r.data));
    std::unique_ptr<T[]> acc(new T[r.rows]);
    for (size_t i = 0; i < r.rows; ++i) {
      if constexpr (std::is_same_v<T, float>) {
        // The double total limits rounding error over long rows; it is narrowed to float32 once
        // per row.
        double s = 0;
        for (size_t j = 0; j < r.len; ++j) s += x[i * r.len + j];
        acc[i] = static_cast<float>(s);
      } else {
        T s{};
        for (size_t j = 0; j < r.len; ++j) s = static_cast<T>(s + x[i * r.len + j]);
        acc[i] = s;
      }
    }
    convert(acc.get(), work, mdata(out), out_dt, r.rows);
  });
  return out;
}

// Unlike max and min there is no empty check: the flattened row then has no elements and the sum
// is 0.
array sum(const array& a, bool keepdims) {
  array r = sum(flatten(a), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

array sum(const array& a, const std::vector<int>& axes, bool keepdims) {
  std::vector<int> ax;
  // Negative axes are resolved first, so that -1 and the last axis's positive number count as
  // duplicates below.
  for (int x : axes) ax.push_back(normalize_axis(x, static_cast<int>(a.ndim()), "sum"));
  std::sort(ax.begin(), ax.end());
  if (std::adjacent_find(ax.begin(), ax.end()) != ax.end()) fail("[sum] Received duplicate axes.");
  array r = a;
  // Summing with keepdims leaves the rank unchanged, so the remaining axis numbers stay valid. The
  // reduced axes are removed together afterwards.
  for (auto it = ax.rbegin(); it != ax.rend(); ++it) r = sum(r, *it, true);
  if (!keepdims) r = squeeze(r, ax);
  return r;
}

array mean(const array& a, int axis, bool keepdims) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "mean");
  const Dtype dt = is_floating_point(a.dtype()) ? a.dtype() : float32;
  // Summing in float32 means a half-width input isn't rounded to its own type before the division.
  // Integer input is converted too and gives a float32 mean.
  array s = sum(astype(a, is_floating_point(a.dtype()) ? float32 : float32), ax, keepdims);
  return astype(divide(s, array(static_cast<float>(a.shape()[ax]))), dt);
}

array cumsum(const array& a, int axis, bool reverse, bool inclusive) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "cumsum");
  const Dtype out_dt = sum_dtype(a.dtype());
  const bool half = out_dt == float16 || out_dt == bfloat16;
  const Dtype work = half ? float32 : out_dt;
  Rows r = rows_along(a, ax, work);
  Shape full = r.kept;
  full.push_back(static_cast<int32_t>(r.len));
  array res = make_array(full, out_dt);
  VNX_DISPATCH_REAL(work, {
    const T* x = reinterpret_cast<const T*>(cdata(r.data));
    std::unique_ptr<T[]> row(new T[r.len]);
    for (size_t i = 0; i < r.rows; ++i) {
      // The total restarts at zero for each row. For {1, 2, 3} the inclusive result is {1, 3, 6}
      // and the exclusive one {0, 1, 3}; reversed they are {6, 5, 3} and {5, 3, 0}.
      T s{};
      for (size_t k = 0; k < r.len; ++k) {
        const size_t j = reverse ? r.len - 1 - k : k;
        if (inclusive) {
          s = static_cast<T>(s + x[i * r.len + j]);
          row[j] = s;
        } else {
          row[j] = s;
          s = static_cast<T>(s + x[i * r.len + j]);
        }
      }
      // The running total stays in the working type, so rounding a stored entry to a half-width
      // type doesn't feed into later ones. The offset is in bytes, hence the factor out_dt.size.
      convert(row.get(), work, mdata(res) + i * r.len * out_dt.size, out_dt, r.len);
    }
  });
  return last_to(res, ax);
}

// The unnamed flag has no effect here: the work is done in float32 and converted to the output
// type at the end.
array softmax(const array& a, int axis, bool) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "softmax");
  const Dtype out_dt = is_floating_point(a.dtype()) ? a.dtype() : float32;
  Rows r = rows_along(a, ax, float32);
  Shape full = r.kept;
  full.push_back(static_cast<int32_t>(r.len));
  array res = make_array(full, float32);
  const float* x = reinterpret_cast<const float*>(cdata(r.data));
  float* o = reinterpret_cast<float*>(mdata(res));
  auto body = [&](size_t s, size_t e) {
    for (size_t i = s; i < e; ++i) {
      const float* xr = x + i * r.len;
      float* orow = o + i * r.len;
      float m = -std::numeric_limits<float>::infinity();
      // Subtracting the largest value bounds the exponentials by 1. A row {1000, 1000} would
      // overflow float32 directly, but becomes {0, 0} and gives 0.5 each. A NaN is passed over by
      // this maximum but still reaches the total through exp, making the whole row NaN.
      for (size_t j = 0; j < r.len; ++j) m = std::max(m, xr[j]);
      if (m == -std::numeric_limits<float>::infinity()) m = 0;  // an all -inf row gives NaN like exp(-inf)/0
      float total = 0;
      for (size_t j = 0; j < r.len; ++j) {
        orow[j] = std::exp(xr[j] - m);
        total += orow[j];
      }
      const float inv = 1.0f / total;
      for (size_t j = 0; j < r.len; ++j) orow[j] *= inv;
    }
  };
  // Work is split between rows, so a single long row gains nothing from the pool. Rows share no
  // output, so they can run in any order.
  if (r.rows * r.len >= (1 << 16)) {
    parallel_for(r.rows, 1, body);
  } else {
    body(0, r.rows);
  }
  return last_to(astype(res, out_dt), ax);
}

array logsumexp(const array& a, int axis, bool keepdims) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "logsumexp");
  const Dtype out_dt = is_floating_point(a.dtype()) ? a.dtype() : float32;
  Rows r = rows_along(a, ax, float32);
  array res = make_array(r.kept, float32);
  const float* x = reinterpret_cast<const float*>(cdata(r.data));
  float* o = reinterpret_cast<float*>(mdata(res));
  for (size_t i = 0; i < r.rows; ++i) {
    const float* xr = x + i * r.len;
    const float m = detail::max_f32(xr, static_cast<int64_t>(r.len));
    // A row of -inf sums to nothing (-inf); +inf or NaN carry through.
    if (!std::isfinite(m)) {
      o[i] = m;
    } else {
      // Taking m out of the exponentials and adding it back after the log avoids overflow: {1000,
      // 1000} gives 1000 + log(2), about 1000.69.
      o[i] = m + std::log(detail::exp_sum_f32(xr, static_cast<int64_t>(r.len), m));
    }
  }
  return astype(reshape(res, with_axis(r.kept, ax, keepdims)), out_dt);
}

array softmax(const array& a, bool precise) { return reshape(softmax(flatten(a), 0, precise), a.shape()); }

array argmax(const array& a, bool keepdims) {
  if (a.size() == 0) fail("[argmax] Cannot argmax reduce zero size array.");
  // The index counts in the flattened array: in shape {2, 3}, index 4 is row 1, column 1.
  array r = arg_extreme<true>(flatten(a), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
array argmax(const array& a, int axis, bool keepdims) { return arg_extreme<true>(a, axis, keepdims); }
array argmin(const array& a, bool keepdims) {
  if (a.size() == 0) fail("[argmin] Cannot argmin reduce zero size array.");
  array r = arg_extreme<false>(flatten(a), 0, false);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
array argmin(const array& a, int axis, bool keepdims) { return arg_extreme<false>(a, axis, keepdims); }

array argsort(const array& a, int axis) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "argsort");
  const Dtype dt = a.dtype();
  Rows r = rows_along(a, ax, dt);
  Shape full = r.kept;
  full.push_back(static_cast<int32_t>(r.len));
  array res = make_array(full, uint32);
  uint32_t* o = reinterpret_cast<uint32_t*>(mdata(res));
  VNX_DISPATCH_REAL(dt, {
    using A = acc_t<T>;
    const T* x = reinterpret_cast<const T*>(cdata(r.data));
    std::vector<A> key(r.len);
    std::vector<uint32_t> rkeys;
    for (size_t i = 0; i < r.rows; ++i) {
      uint32_t* row = o + i * r.len;
      // Long rows (a vocabulary) sort by radix; short ones by comparison.
      if (r.len >= 1024 && radix_keys(x + i * r.len, r.len, rkeys)) {
        // Radix sort is stable and its keys treat NaN and signed zeros as the comparison below
        // does, so the row length doesn't change the resulting order.
        radix_order(rkeys, row);
        continue;
      }
      for (size_t j = 0; j < r.len; ++j) key[j] = static_cast<A>(x[i * r.len + j]);
      std::iota(row, row + r.len, 0u);
      // NaN sorts last, as in numpy.
      std::stable_sort(row, row + r.len, [&](uint32_t p, uint32_t q) {
        const A u = key[p], v = key[q];
        // When v is NaN, u goes first if it is a number. Two NaNs compare as equal, which keeps
        // the ordering consistent as stable_sort requires.
        if (v != v) return u == u;
        return u < v;
      });
    }
  });
  return last_to(res, ax);
}

array argsort(const array& a) { return argsort(flatten(a), 0); }

array sort(const array& a, int axis) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "sort");
  // Sorting by index gives the values the same order as argsort, with NaN last.
  return take_along_axis(a, argsort(a, ax), ax);
}

array topk(const array& a, int k, int axis) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "topk");
  const int32_t n = a.shape()[ax];
  // k of 0 is accepted and gives an axis of length 0.
  if (k < 0 || k > n) fail(fmt::format("[topk] Received invalid k={} along axis {} for array with shape: {}", k, axis,
                                       shape_str(a.shape())));
  const Dtype dt = a.dtype();
  Rows r = rows_along(a, ax, dt);
  Shape full = r.kept;
  full.push_back(k);
  array res = make_array(full, dt);
  VNX_DISPATCH_REAL(dt, {
    using A = acc_t<T>;
    const T* x = reinterpret_cast<const T*>(cdata(r.data));
    T* o = reinterpret_cast<T*>(mdata(res));
    std::vector<uint32_t> idx(r.len);
    for (size_t i = 0; i < r.rows; ++i) {
      const T* row = x + i * r.len;
      // Reset for every row, because nth_element shuffles the indices of the row before.
      std::iota(idx.begin(), idx.end(), 0u);
      auto greater = [&](uint32_t p, uint32_t q) {
        const A u = static_cast<A>(row[p]), v = static_cast<A>(row[q]);
        // NaN ranks above every number here, so NaNs are among the first values selected.
        if (u != u) return v == v;
        return u > v;
      };
      // Only a partition is made: the first k indices hold the k largest values in no particular
      // order, so {5, 1, 9, 7} with k 2 gives 9 and 7 either way round. When k equals the length
      // the step is skipped and the row keeps its original order; k of 0 must skip it, as k - 1
      // would point before the start.
      if (k > 0 && static_cast<size_t>(k) < r.len) std::nth_element(idx.begin(), idx.begin() + (k - 1), idx.end(), greater);
      for (int j = 0; j < k; ++j) o[i * k + j] = row[idx[j]];
    }
  });
  return last_to(res, ax);
}

array topk(const array& a, int k) { return topk(flatten(a), k, 0); }

}  // namespace vnxp::mx
