// Creation, shape and indexing operations.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "server/array/internal.hpp"
#include "server/array/ops.hpp"

namespace vnxp::mx {

using namespace detail;

namespace detail {

// Lines the two shapes up at their last axes and reads an absent leading axis as 1: [5, 1, 3] with
// [4, 3] gives [5, 4, 3]. A 1 gives way to whatever faces it, also to 0, so broadcasting against
// an empty axis gives an empty axis.
Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const int32_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int32_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      fail(fmt::format("[{}] Shapes {} and {} cannot be broadcast.", op, shape_str(a), shape_str(b)));
    }
  }
  return out;
}

// Repeats by stride: an axis of length 1, or one added in front, gets stride 0, so every position
// along it reads the same element. A [3, 1] view with strides [1, 1] seen as [2, 3, 4] gets [0, 1,
// 0]. Compatibility is not tested here, and shape must have at least as many axes as the view, or
// n - m wraps; broadcast_to tests both first.
Strides broadcast_strides(const View& a, const Shape& shape) {
  const size_t n = shape.size(), m = a.shape.size();
  Strides s(n, 0);
  for (size_t i = 0; i < m; ++i) {
    const size_t j = n - m + i;
    s[j] = a.shape[i] == 1 ? 0 : a.strides[i];
  }
  return s;
}

}  // namespace detail

namespace {

// Builds another view on the same memory: the new pointer shares ownership with v.hold but points
// at the chosen element, so the buffer lives as long as any such view. The offset counts elements,
// not bytes.
array view_with(const View& v, int64_t elem_offset, Shape shape, Strides strides) {
  std::shared_ptr<char> p(v.hold, v.ptr + elem_offset * static_cast<int64_t>(v.dtype.size));
  return make_view(std::move(p), std::move(shape), std::move(strides), v.dtype);
}

// Copies a strided source into a strided destination of the same dtype.
void copy_strided(const View& src, char* dst, const Strides& dst_strides) {
  // The order here fixes the meaning of the callback's pairs: entry 0 of off and in belongs to the
  // source, entry 1 to the destination. Both are in elements, hence the factors of es.
  std::array<const Strides*, 2> st{&src.strides, &dst_strides};
  const int64_t es = src.dtype.size;
  for_each_row<2>(src.shape, st, [&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& in) {
    const char* s = src.ptr + off[0] * es;
    char* d = dst + off[1] * es;
    // One memcpy for the row needs both sides to step by one element. Otherwise elements move
    // singly, which also serves a source step of 0, where a broadcast element is written n times.
    if (in[0] == 1 && in[1] == 1) {
      std::memcpy(d, s, n * es);
    } else {
      for (int64_t i = 0; i < n; ++i) std::memcpy(d + i * in[1] * es, s + i * in[0] * es, es);
    }
  });
}

// Turns an index array into int64 positions within [0, dim), so that callers can do pointer
// arithmetic without further tests. With dim 5, -2 becomes 3, while -6 becomes -1 and fails; the
// message then shows the adjusted value. Bool is refused, so a mask is not taken for the indices 0
// and 1.
std::vector<int64_t> index_values(const array& indices, int64_t dim, const char* op) {
  const Dtype dt = indices.dtype();
  if (!is_integral(dt) || dt == bool_) fail(fmt::format("[{}] indices must be integers, got {}", op, dtype_name(dt)));
  std::vector<int64_t> out(indices.size());
  convert(cdata(indices), dt, out.data(), int64, out.size());
  for (auto& v : out) {
    if (v < 0) v += dim;
    if (v < 0 || v >= dim) fail(fmt::format("[{}] index {} is out of range for an axis of size {}", op, v, dim));
  }
  return out;
}

}  // namespace

// ---- creation ----

array full(const Shape& shape, const array& vals, Dtype dtype) {
  // Casting before broadcasting converts just the elements of vals, not one per output position.
  // The broadcast view is then written out, so the result has an element of its own for each
  // position.
  array b = broadcast_to(astype(vals, dtype), shape);
  array out = make_array(shape, dtype);
  copy_to_contiguous(view_of(b), mdata(out), dtype);
  return out;
}

array full(const Shape& shape, const array& vals) { return full(shape, vals, vals.dtype()); }

array zeros(const Shape& shape, Dtype dtype) {
  array out = make_array(shape, dtype);
  // memset needs a valid pointer even for zero bytes, so an empty array skips it.
  if (out.nbytes()) std::memset(mdata(out), 0, out.nbytes());
  return out;
}

array ones(const Shape& shape, Dtype dtype) { return full(shape, array(1.0f), dtype); }

array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
    fail("[arange] start, stop and step must be finite and step non-zero");
  // The range is half-open, so a partial last step still counts: 0 to 1 by 0.3 gives ceil(3.33) =
  // 4 values, ending at 0.9. A step that leads away from stop gives a negative count and so an
  // empty array, not an error.
  const double count = std::ceil((stop - start) / step);
  const int64_t n = count > 0 ? static_cast<int64_t>(count) : 0;
  if (n > INT32_MAX) fail("[arange] too many elements");
  std::vector<double> v(n);
  // Each value is computed from start rather than from its neighbour, so rounding errors do not
  // add up along the array. The work is done in double and converted to dtype once at the end.
  for (int64_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i) * step;
  array out = make_array(Shape{static_cast<int32_t>(n)}, dtype);
  convert(v.data(), float64, mdata(out), dtype, n);
  return out;
}
array arange(double start, double stop, Dtype dtype) { return arange(start, stop, 1.0, dtype); }
array arange(double stop, Dtype dtype) { return arange(0.0, stop, 1.0, dtype); }
array arange(double start, double stop, double step) { return arange(start, stop, step, float32); }
array arange(double start, double stop) { return arange(start, stop, 1.0, float32); }
array arange(double stop) { return arange(0.0, stop, 1.0, float32); }
array zeros_like(const array& a) { return zeros(a.shape(), a.dtype()); }
array ones_like(const array& a) { return ones(a.shape(), a.dtype()); }
array arange(int start, int stop, int step) { return arange(double(start), double(stop), double(step), int32); }
// An integer argument selects this overload and gives int32, whereas arange(5.0) gives float32.
array arange(int stop) { return arange(0.0, double(stop), 1.0, int32); }

array astype(const array& a, Dtype dtype) { return cast(a, dtype); }

// Reinterprets the bytes without converting values. The elements must be contiguous first, because
// a change of element size joins or splits neighbours on the last axis: [2, 6] of a 4-byte type
// becomes [2, 12] of a 2-byte type.
array view(const array& a, Dtype dtype) {
  View v = view_of(contiguous(a));
  // With equal sizes the shape stays as it is, so this path also serves 0-d arrays, which have no
  // last axis to rescale.
  if (dtype.size == v.dtype.size) return make_view(v.hold, v.shape, row_major_strides(v.shape), dtype);
  if (v.shape.empty()) fail("[view] a 0-d array cannot be viewed as a dtype of another size");
  Shape shape = v.shape;
  const int64_t bytes = static_cast<int64_t>(shape.back()) * v.dtype.size;
  if (bytes % dtype.size != 0)
    fail(fmt::format("[view] the last axis ({} bytes) is not a multiple of the size of {}", bytes, dtype_name(dtype)));
  shape.back() = static_cast<int32_t>(bytes / dtype.size);
  return make_view(v.hold, shape, row_major_strides(shape), dtype);
}

namespace {

// Strides that address a strided view's elements in row-major order under
// `shape`, when no copy is needed: each run of old axes that merges into or
// splits across new axes must itself be row-major (numpy's rule).
std::optional<Strides> reshape_strides(const Shape& old_shape, const Strides& old_strides, const Shape& shape) {
  std::vector<int64_t> od, os;
  for (size_t i = 0; i < old_shape.size(); ++i) {
    // Empty arrays are left to the caller's other path; the products below could not be matched up
    // with a zero among them.
    if (old_shape[i] == 0) return std::nullopt;
    // An axis of length 1 is never stepped along, so its stride must not stand in the way of a
    // merge.
    if (old_shape[i] == 1) continue;
    od.push_back(old_shape[i]);
    os.push_back(old_strides[i]);
  }
  // New trailing axes of length 1 may be left over after the loop and keep this 1, which has no
  // effect on addressing.
  Strides out(shape.size(), 1);
  size_t ni = 0, oi = 0;
  // Each pass finds the shortest run of new axes and run of old axes with equal products. For [4,
  // 6] with strides [1, 4] seen as [4, 2, 3], 4 pairs with 4 and then 2 * 3 with 6, giving strides
  // [1, 12, 4]. The caller must have checked that both shapes hold the same number of elements, or
  // the inner loop could run past the end.
  while (ni < shape.size() && oi < od.size()) {
    int64_t np = shape[ni], op = od[oi];
    size_t nj = ni + 1, oj = oi + 1;
    while (np != op) {
      if (np < op) {
        np *= shape[nj++];
      } else {
        op *= od[oj++];
      }
    }
    // Old axes can merge if each outer stride spans the whole next axis. Seen as [24], the same
    // array would need a first stride of 6 * 4 = 24 but has 1, so no view is possible. Broadcast
    // axes of stride 0 do pass together, as 0 equals any length times 0.
    for (size_t k = oi; k + 1 < oj; ++k)
      if (os[k] != od[k + 1] * os[k + 1]) return std::nullopt;
    // The innermost new axis of the run takes the innermost old stride, and the others are built
    // outwards from it: 4, then 4 * 3 = 12 in the example.
    out[nj - 1] = os[oj - 1];
    for (size_t k = nj - 1; k > ni; --k) out[k - 1] = out[k] * shape[k];
    ni = nj;
    oi = oj;
  }
  return out;
}

}  // namespace

// At most one axis may be -1 and is worked out from the rest: 24 elements as [4, -1] give [4, 6].
// The size test must stay ahead of reshape_strides, which relies on equal element counts.
array reshape(const array& a, Shape shape) {
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("[reshape] only one dimension can be -1");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail(fmt::format("[reshape] invalid shape {}", shape_str(shape)));
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // With a zero among the known axes any length would fit, so nothing can be inferred; the test
    // also guards the remainder against division by zero.
    if (known == 0 || a.size() % known != 0)
      fail(fmt::format("[reshape] cannot infer the shape {} for an array of size {}", shape_str(shape), a.size()));
    shape[infer] = static_cast<int32_t>(a.size() / known);
  }
  if (shape_size(shape) != a.size())
    fail(fmt::format("[reshape] Cannot reshape array of size {} into shape {}.", a.size(), shape_str(shape)));
  {
    // A view whose axes group into the new ones keeps sharing its data
    // (a transposed product split into heads, for example).
    View v = view_of(a);
    // Contiguous arrays need no search, since row-major strides of the new shape fit them. For
    // other views a failed search falls through to the code below, which puts the elements in
    // row-major order first.
    if (!v.contiguous)
      if (auto strides = reshape_strides(v.shape, v.strides, shape)) return make_view(v.hold, shape, *strides, v.dtype);
  }
  View v = view_of(contiguous(a));
  return make_view(v.hold, shape, row_major_strides(shape), v.dtype);
}

array flatten(const array& a) { return reshape(a, {static_cast<int32_t>(a.size())}); }

// ---- shape ----

array transpose(const array& a, const std::vector<int>& axes) {
  View v = view_of(a);
  const int nd = static_cast<int>(v.shape.size());
  if (static_cast<int>(axes.size()) != nd)
    fail(fmt::format("[transpose] {} axes given for an array with {} dimensions", axes.size(), nd));
  // As many axes as dimensions and none repeated make a permutation, so no axis can be lost.
  // Strides then travel with their lengths and no element moves.
  std::vector<bool> seen(nd, false);
  Shape shape(nd);
  Strides strides(nd);
  for (int i = 0; i < nd; ++i) {
    const int ax = normalize_axis(axes[i], nd, "transpose");
    if (seen[ax]) fail("[transpose] repeated axis");
    seen[ax] = true;
    shape[i] = v.shape[ax];
    strides[i] = v.strides[ax];
  }
  return view_with(v, 0, shape, strides);
}

array transpose(const array& a) {
  std::vector<int> axes(a.ndim());
  for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int>(axes.size() - 1 - i);
  return transpose(a, axes);
}

array expand_dims(const array& a, const std::vector<int>& axes) {
  View v = view_of(a);
  const int nd = static_cast<int>(v.shape.size() + axes.size());
  std::vector<bool> is_new(nd, false);
  for (int ax : axes) {
    // Axes are positions in the result, not in the input, so they are normalized against the
    // larger count: [3, 4] with axes {0, 3} gives [1, 3, 4, 1], and -1 appends an axis at the end.
    const int n = normalize_axis(ax, nd, "expand_dims");
    if (is_new[n]) fail("[expand_dims] repeated axis");
    is_new[n] = true;
  }
  Shape shape;
  Strides strides;
  size_t j = 0;
  for (int i = 0; i < nd; ++i) {
    if (is_new[i]) {
      shape.push_back(1);
      strides.push_back(0);
    } else {
      shape.push_back(v.shape[j]);
      strides.push_back(v.strides[j]);
      ++j;
    }
  }
  return view_with(v, 0, shape, strides);
}

array expand_dims(const array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

array squeeze(const array& a, const std::vector<int>& axes) {
  View v = view_of(a);
  const int nd = static_cast<int>(v.shape.size());
  std::vector<bool> drop(nd, false);
  for (int ax : axes) {
    // Unlike in expand_dims, axes count positions in the input. Naming one twice is harmless,
    // since it just sets the same flag again.
    const int n = normalize_axis(ax, nd, "squeeze");
    if (v.shape[n] != 1) fail(fmt::format("[squeeze] cannot squeeze axis {} of size {}", ax, v.shape[n]));
    drop[n] = true;
  }
  Shape shape;
  Strides strides;
  for (int i = 0; i < nd; ++i)
    if (!drop[i]) {
      shape.push_back(v.shape[i]);
      strides.push_back(v.strides[i]);
    }
  return view_with(v, 0, shape, strides);
}

array squeeze(const array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

// Drops every axis of length 1, so [1, 1] becomes a 0-d array.
array squeeze(const array& a) {
  std::vector<int> axes;
  for (size_t i = 0; i < a.ndim(); ++i)
    if (a.shape()[i] == 1) axes.push_back(static_cast<int>(i));
  return squeeze(a, axes);
}

// Stretches in one direction, unlike broadcast_shapes: a must fit the target, so [3] goes to [2,
// 3] but [2, 3] does not go to [3]. The result shares a's data through strides of 0, so code that
// walks it by plain offsets has to make it contiguous first.
array broadcast_to(const array& a, const Shape& shape) {
  View v = view_of(a);
  if (shape.size() < v.shape.size())
    fail(fmt::format("[broadcast_shapes] Shapes {} and {} cannot be broadcast.", shape_str(v.shape), shape_str(shape)));
  for (size_t i = 0; i < v.shape.size(); ++i) {
    const int32_t d = v.shape[i], t = shape[shape.size() - v.shape.size() + i];
    if (d != t && d != 1)
      fail(fmt::format("[broadcast_shapes] Shapes {} and {} cannot be broadcast.", shape_str(v.shape), shape_str(shape)));
  }
  if (shape == v.shape) return a;
  return view_with(v, 0, shape, broadcast_strides(v, shape));
}

array slice(const array& a, Shape start, Shape stop) {
  View v = view_of(a);
  const size_t nd = v.shape.size();
  if (start.size() != nd || stop.size() != nd)
    fail(fmt::format("[slice] start and stop need {} entries for an array of shape {}", nd, shape_str(v.shape)));
  Shape shape(nd);
  int64_t off = 0;
  for (size_t i = 0; i < nd; ++i) {
    const int32_t n = v.shape[i];
    // Negative bounds count from the end, in 64 bits so that the sum cannot overflow. Clamping
    // shortens a range that reaches outside instead of failing: on an axis of 5, -2 to 100 means 3
    // to 5, and 4 to 2 is empty.
    int64_t s = start[i] < 0 ? int64_t{start[i]} + n : start[i];
    int64_t e = stop[i] < 0 ? int64_t{stop[i]} + n : stop[i];
    s = std::clamp<int64_t>(s, 0, n);
    e = std::clamp<int64_t>(e, 0, n);
    shape[i] = static_cast<int32_t>(std::max<int64_t>(0, e - s));
    // An empty axis adds no offset, so a start at the very end of an axis does not push the
    // pointer beyond the data.
    if (shape[i] > 0) off += s * v.strides[i];
  }
  return view_with(v, off, shape, v.strides);
}

array slice(const array& a, Shape start, Shape stop, Shape strides) {
  for (auto s : strides)
    if (s != 1) fail("[slice] only unit strides are supported");
  return slice(a, std::move(start), std::move(stop));
}

array concatenate(const std::vector<array>& arrays, int axis) {
  if (arrays.empty()) fail("[concatenate] No arrays provided for concatenation");
  const int nd = static_cast<int>(arrays[0].ndim());
  if (nd == 0) fail("[concatenate] 0-d arrays cannot be concatenated");
  const int ax = normalize_axis(axis, nd, "concatenate");
  Dtype dt = arrays[0].dtype();
  Shape shape = arrays[0].shape();
  // The joined axis starts at 0 and sums the pieces' lengths, while the dtype is promoted over all
  // of them, so the result does not depend on the first piece alone.
  shape[ax] = 0;
  for (const auto& x : arrays) {
    if (static_cast<int>(x.ndim()) != nd)
      fail("[concatenate] All the input arrays must have the same number of dimensions.");
    for (int i = 0; i < nd; ++i)
      if (i != ax && x.shape()[i] != arrays[0].shape()[i])
        fail(fmt::format("[concatenate] All the input array dimensions must match exactly except for the "
                         "concatenation axis. However, the provided shapes are {} and {}, and the "
                         "concatenation axis is {}.",
                         shape_str(arrays[0].shape()), shape_str(x.shape()), axis));
    shape[ax] += x.shape()[ax];
    dt = promote_types(dt, x.dtype());
  }
  // One piece is the result itself, and pieces that already lie one after
  // the other in one buffer (the rows of one earlier result, sliced apart
  // and joined again in order: a batched step's recurrent states) are
  // joined as a view of that buffer, not copied. Arrays are never written
  // in place, so the view stays valid.
  if (arrays.size() == 1) return arrays[0];
  bool adjacent = true;
  // Pieces can follow one another in memory only if every axis before the joined one has length 1.
  // Two [2, 3] pieces joined on axis 1 interleave their rows, so they have to be copied.
  for (int i = 0; adjacent && i < ax; ++i) adjacent = shape[i] == 1;
  std::vector<View> views;
  for (size_t i = 0; adjacent && i < arrays.size(); ++i) {
    views.push_back(view_of(arrays[i]));
    const View& v = views.back();
    // The two owner_before tests prove that both pieces share one owner. Touching addresses would
    // not be enough, as separate allocations can lie side by side and the result keeps just the
    // first owner alive. Each piece must also start where the previous one ends: after a float32
    // piece of 6 elements, 24 bytes on.
    adjacent = v.dtype == dt && v.contiguous && v.hold != nullptr &&
               !v.hold.owner_before(views[0].hold) && !views[0].hold.owner_before(v.hold) &&
               (i == 0 || v.ptr == views[i - 1].ptr + views[i - 1].size * dt.size);
  }
  if (adjacent)
    return make_view(std::shared_ptr<char>(views[0].hold, views[0].ptr), shape, row_major_strides(shape), dt);
  array out = make_array(shape, dt);
  const Strides os = row_major_strides(shape);
  char* base = mdata(out);
  // Counts positions filled along the joined axis. Every piece is written with the strides of the
  // whole result, which leaves gaps for the others: for [2, 3] and [2, 5] on axis 1 these are [8,
  // 1], so the second piece starts at element 3 and its next row at 11.
  int64_t pos = 0;
  for (const auto& x : arrays) {
    View v = view_of(cast(x, dt));
    copy_strided(v, base + pos * os[ax] * static_cast<int64_t>(dt.size), os);
    pos += v.shape[ax];
  }
  return out;
}

array copy(const array& a) { return array::from_bytes(a.data<char>(), a.shape(), a.dtype()); }

// Without an axis each array is flattened first, so shapes and numbers of dimensions may differ,
// and a 0-d array adds one element.
array concatenate(const std::vector<array>& arrays) {
  std::vector<array> flat;
  for (const auto& x : arrays) flat.push_back(flatten(x));
  return concatenate(flat, 0);
}

array stack(const std::vector<array>& arrays, int axis) {
  if (arrays.empty()) fail("[stack] No arrays provided for stacking");
  // The axis refers to the result, which has one dimension more: three arrays of shape [4] give
  // [3, 4] on axis 0 and [4, 3] on axis -1.
  const int nd = static_cast<int>(arrays[0].ndim()) + 1;
  const int ax = normalize_axis(axis, nd, "stack");
  std::vector<array> ex;
  for (const auto& x : arrays) {
    if (x.shape() != arrays[0].shape()) fail("[stack] All arrays must have the same shape");
    ex.push_back(expand_dims(x, ax));
  }
  return concatenate(ex, ax);
}

array stack(const std::vector<array>& arrays) { return stack(arrays, 0); }

// The indices are cut points, so k of them give k + 1 pieces, each a view made by slice. An axis
// of 10 cut at {3, 7} gives lengths 3, 4 and 3.
std::vector<array> split(const array& a, const Shape& indices, int axis) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  const int32_t n = a.shape()[ax];
  std::vector<array> out;
  Shape start(a.ndim(), 0), stop = a.shape();
  int32_t prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    int32_t at = i < indices.size() ? indices[i] : n;
    if (at < 0) at += n;
    // The lower bound prev keeps pieces from overlapping when cuts are out of order: {7, 3} on an
    // axis of 10 gives lengths 7, 0 and 3.
    at = std::clamp(at, prev, n);
    start[ax] = prev;
    stop[ax] = at;
    out.push_back(slice(a, start, stop));
    prev = at;
  }
  return out;
}

std::vector<array> split(const array& a, const Shape& indices) { return split(a, indices, 0); }

std::vector<array> split(const array& a, int num_splits, int axis) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  const int32_t n = a.shape()[ax];
  if (num_splits <= 0 || n % num_splits != 0)
    fail(fmt::format("[split] Array split does not result in sub arrays with equal size: axis of size {} into {}", n,
                     num_splits));
  Shape idx;
  // Equal parts become cut points for the overload above, without 0 and n: 12 into 3 gives {4, 8}.
  for (int i = 1; i < num_splits; ++i) idx.push_back(i * (n / num_splits));
  return split(a, idx, ax);
}

std::vector<array> split(const array& a, int num_splits) { return split(a, num_splits, 0); }

array repeat(const array& a, int repeats, int axis) {
  const int nd = static_cast<int>(a.ndim());
  const int ax = normalize_axis(axis, nd, "repeat");
  if (repeats < 0) fail("[repeat] Number of repeats cannot be negative");
  // The new axis sits right after the repeated one, so copies of an element end up next to each
  // other: [1, 2] twice gives [1, 1, 2, 2], not [1, 2, 1, 2]. Writing out the broadcast and
  // merging both axes in the reshape yields the final order.
  array e = expand_dims(a, ax + 1);
  Shape bshape = e.shape();
  bshape[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  array b = broadcast_to(e, bshape);
  array c = make_array(bshape, a.dtype());
  copy_strided(view_of(b), mdata(c), row_major_strides(bshape));
  return reshape(c, out);
}

array repeat(const array& a, int repeats) { return repeat(flatten(a), repeats, 0); }

// Replaces the axis by the whole shape of indices: [2, 5, 3] with [4, 6] indices on axis 1 gives
// [2, 4, 6, 3], and a 0-d index removes the axis. The result is a copy.
array take(const array& a, const array& indices, int axis) {
  const int nd = static_cast<int>(a.ndim());
  const int ax = normalize_axis(axis, nd, "take");
  const Shape& as = a.shape();
  const auto idx = index_values(indices, as[ax], "take");
  Shape shape(as.begin(), as.begin() + ax);
  for (auto d : indices.shape()) shape.push_back(d);
  for (int i = ax + 1; i < nd; ++i) shape.push_back(as[i]);
  array out = make_array(shape, a.dtype());
  // outer counts the blocks before the axis and inner the elements after it, so one index moves
  // one run of inner elements. In the [2, 5, 3] example, index 4 in block 1 reads run 1 * 5 + 4 =
  // 9.
  size_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) outer *= as[i];
  for (int i = ax + 1; i < nd; ++i) inner *= as[i];
  const size_t es = a.dtype().size, row = inner * es;
  const char* src = cdata(a);
  char* dst = mdata(out);
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < idx.size(); ++i)
      std::memcpy(dst + (o * idx.size() + i) * row, src + (o * as[ax] + idx[i]) * row, row);
  return out;
}

array take(const array& a, const array& indices) { return take(flatten(a), indices, 0); }

// Selects one position as a view of a, where the overload with an index array copies.
array take(const array& a, int index, int axis) {
  const int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "take");
  const int32_t n = a.shape()[ax];
  // The index has to be made non-negative before the bounds are built: for -1 the stop would be 0,
  // which slice takes as the start of the axis, leaving an empty range.
  const int32_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) fail(fmt::format("[take] index {} is out of range for an axis of size {}", index, n));
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = i;
  stop[ax] = i + 1;
  return squeeze(slice(a, start, stop), ax);
}

namespace {
// Keeps the other axes in order: axis 1 of 4 gives the permutation [0, 2, 3, 1].
array move_axis_last(const array& a, int ax) {
  std::vector<int> perm;
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
    if (i != ax) perm.push_back(i);
  perm.push_back(ax);
  return transpose(a, perm);
}
// Undoes move_axis_last for the same ax: with 4 axes and ax 1 the permutation is [0, 3, 1, 2]. j
// advances only on the other axes, which therefore keep their order.
array move_last_to(const array& a, int ax) {
  const int nd = static_cast<int>(a.ndim());
  std::vector<int> perm;
  for (int i = 0, j = 0; i < nd; ++i) perm.push_back(i == ax ? nd - 1 : j++);
  return transpose(a, perm);
}
}  // namespace

// Unlike take, each row has indices of its own. With the axis moved last, a and indices become
// rows of len and k elements, and their leading axes are broadcast against each other. For a of
// shape [2, 3] and indices [[2], [0]] on axis 1, the elements read are 0 * 3 + 2 and 1 * 3 + 0.
array take_along_axis(const array& a, const array& indices, int axis) {
  const int nd = static_cast<int>(a.ndim());
  if (static_cast<int>(indices.ndim()) != nd)
    fail("[take_along_axis] Indices of dimension " + std::to_string(indices.ndim()) +
         " does not match array of dimension " + std::to_string(nd) + ".");
  const int ax = normalize_axis(axis, nd, "take_along_axis");
  array at = move_axis_last(a, ax), it = move_axis_last(indices, ax);
  Shape ab(at.shape().begin(), at.shape().end() - 1), ib(it.shape().begin(), it.shape().end() - 1);
  Shape batch = broadcast_shapes(ab, ib, "take_along_axis");
  const int32_t len = at.shape().back(), k = it.shape().back();
  Shape sa = batch, si = batch;
  sa.push_back(len);
  si.push_back(k);
  // The loop finds an element at r * len + index, which holds only for row-major storage, so the
  // broadcast view is laid out in full here.
  array ac = contiguous(broadcast_to(at, sa));
  const auto idx = index_values(broadcast_to(it, si), len, "take_along_axis");
  Shape so = batch;
  so.push_back(k);
  array out = make_array(so, a.dtype());
  const size_t rows = shape_size(batch), es = a.dtype().size;
  const char* src = cdata(ac);
  char* dst = mdata(out);
  for (size_t r = 0; r < rows; ++r)
    for (int32_t j = 0; j < k; ++j)
      std::memcpy(dst + (r * k + j) * es, src + (r * len + idx[r * k + j]) * es, es);
  // out was filled with the axis last; this puts it back in its place as a transposed view.
  return move_last_to(out, ax);
}

// Returns a copy of a, in a's dtype, with whole runs along the axis replaced; a itself is left
// unchanged.
array scatter(const array& a, const array& indices, const array& updates, int axis) {
  const int nd = static_cast<int>(a.ndim());
  const int ax = normalize_axis(axis, nd, "scatter");
  const Shape& as = a.shape();
  const auto idx = index_values(indices, as[ax], "scatter");
  size_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) outer *= as[i];
  for (int i = ax + 1; i < nd; ++i) inner *= as[i];
  // Just the number of elements is compared, not the shape. Updates are read with the index first,
  // then the axes before the scatter axis, then those after it: 4 indices on axis 1 of [2, 5, 3]
  // take updates laid out as [4, 2, 3].
  if (updates.size() != idx.size() * outer * inner)
    fail(fmt::format("[scatter] updates of shape {} do not match {} indices into an array of shape {}",
                     shape_str(updates.shape()), idx.size(), shape_str(as)));
  array out = make_array(as, a.dtype());
  copy_to_contiguous(view_of(a), mdata(out), a.dtype());
  array up = cast(updates, a.dtype());
  const size_t es = a.dtype().size, row = inner * es;
  const char* u = cdata(up);
  char* dst = mdata(out);
  // Indices are applied in order, so where one occurs twice the later update wins. Run i * outer +
  // o of the updates goes to run o * as[ax] + idx[i] of the result.
  for (size_t i = 0; i < idx.size(); ++i)
    for (size_t o = 0; o < outer; ++o)
      std::memcpy(dst + (o * as[ax] + idx[i]) * row, u + (i * outer + o) * row, row);
  return out;
}

}  // namespace vnxp::mx
