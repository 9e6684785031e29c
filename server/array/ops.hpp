// Operations on arrays. Every operation checks shapes and dtypes when it is
// called and throws std::invalid_argument on a mismatch.
//
// Element-wise operations broadcast their operands (numpy rules) and compute
// in the promoted dtype; float16 and bfloat16 compute in float32 and round
// the result to nearest even. Negative axes count from the end.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp::mx {

// Products and attention of fewer query rows than this run on the decode
// kernels, of this many or more on the prompt kernels. The two round
// differently, so a position's result depends on which kind computed it;
// within one kind each row's result is the same however many rows run with
// it. Callers that must reproduce a result (the prompt-prefix cache) keep to
// one kind.
inline constexpr int32_t kPromptRows = 9;

// ---- creation and conversion ----
array zeros(const Shape& shape, Dtype dtype = float32);
array ones(const Shape& shape, Dtype dtype = float32);
array full(const Shape& shape, const array& vals, Dtype dtype);
array full(const Shape& shape, const array& vals);
template <typename T>
array full(const Shape& shape, T val, Dtype dtype) {
  return full(shape, array(val), dtype);
}
template <typename T>
array full(const Shape& shape, T val) {
  return full(shape, array(val));
}
// Values start, start + step, ... below stop (above it for negative steps).
array arange(double start, double stop, double step, Dtype dtype);
array arange(double start, double stop, Dtype dtype);
array arange(double stop, Dtype dtype);
array arange(double start, double stop, double step);  // float32
array arange(double start, double stop);               // float32
array arange(double stop);                             // float32
array arange(int start, int stop, int step = 1);  // int32
array arange(int stop);                           // int32
array zeros_like(const array& a);
array ones_like(const array& a);
array astype(const array& a, Dtype dtype);
// Reinterprets the bytes of the last axis as another dtype of any size.
array view(const array& a, Dtype dtype);
// One dimension may be -1 (inferred).
array reshape(const array& a, Shape shape);
array flatten(const array& a);

// ---- shape and indexing ----
array transpose(const array& a, const std::vector<int>& axes);
array transpose(const array& a);  // reverses the axes
array expand_dims(const array& a, int axis);
array expand_dims(const array& a, const std::vector<int>& axes);
array squeeze(const array& a);  // drops every axis of size 1
array squeeze(const array& a, int axis);
array squeeze(const array& a, const std::vector<int>& axes);
array broadcast_to(const array& a, const Shape& shape);
// Unit-stride slice [start, stop) per axis (clamped like Python slices).
array slice(const array& a, Shape start, Shape stop);
array slice(const array& a, Shape start, Shape stop, Shape strides);  // strides must be 1
array concatenate(const std::vector<array>& arrays, int axis);
array concatenate(const std::vector<array>& arrays);  // flattens, then joins
// A row-major copy that owns its elements: unlike a view, it keeps nothing
// of the array it was taken from alive.
array copy(const array& a);
array stack(const std::vector<array>& arrays, int axis);
array stack(const std::vector<array>& arrays);
// Equal parts (the axis must divide evenly) or parts between indices.
std::vector<array> split(const array& a, int num_splits, int axis);
std::vector<array> split(const array& a, int num_splits);
std::vector<array> split(const array& a, const Shape& indices, int axis);
std::vector<array> split(const array& a, const Shape& indices);
// Each element repeated `repeats` times consecutively along the axis.
array repeat(const array& a, int repeats, int axis);
array repeat(const array& a, int repeats);  // flattens first
// Gathers along an axis with integer indices (negative indices wrap).
array take(const array& a, const array& indices, int axis);
array take(const array& a, const array& indices);  // from the flattened array
array take(const array& a, int index, int axis);
array take_along_axis(const array& a, const array& indices, int axis);
// A copy of `a` whose entries at `indices` along `axis` are replaced by
// `updates` (shape indices.shape + a.shape with that axis of size 1, or
// with that axis dropped).
array scatter(const array& a, const array& indices, const array& updates, int axis);

// ---- element-wise ----
array add(const array& a, const array& b);
array subtract(const array& a, const array& b);
array multiply(const array& a, const array& b);
array divide(const array& a, const array& b);
array power(const array& a, const array& b);
array maximum(const array& a, const array& b);
array minimum(const array& a, const array& b);
array negative(const array& a);
array exp(const array& a);
array log(const array& a);
array sigmoid(const array& a);
array tanh(const array& a);
array sqrt(const array& a);
array rsqrt(const array& a);
array square(const array& a);
array abs(const array& a);
array equal(const array& a, const array& b);
array not_equal(const array& a, const array& b);
array greater(const array& a, const array& b);
array greater_equal(const array& a, const array& b);
array less(const array& a, const array& b);
array less_equal(const array& a, const array& b);
array logical_not(const array& a);
array logical_and(const array& a, const array& b);
array logical_or(const array& a, const array& b);
// x where cond is true, else y (cond is cast to bool).
array where(const array& cond, const array& x, const array& y);

// ---- reductions ----
array max(const array& a, bool keepdims = false);
array max(const array& a, int axis, bool keepdims = false);
array min(const array& a, bool keepdims = false);
array min(const array& a, int axis, bool keepdims = false);
array sum(const array& a, bool keepdims = false);
array sum(const array& a, int axis, bool keepdims = false);
array sum(const array& a, const std::vector<int>& axes, bool keepdims = false);
array mean(const array& a, int axis, bool keepdims = false);
array cumsum(const array& a, int axis, bool reverse = false, bool inclusive = true);
// Computed in float32, returned in the input's dtype.
array softmax(const array& a, int axis, bool precise = false);
array softmax(const array& a, bool precise = false);  // over all elements
// log(sum(exp(a))) along an axis, computed in float32 without overflow.
array logsumexp(const array& a, int axis, bool keepdims = false);

// ---- products ----
// Numpy matmul: 1-D operands are promoted, batch axes broadcast.
array matmul(const array& a, const array& b);
// matmul(a, b) for each b; a decode-size a [M <= 8, K] with bfloat16
// weights b (transposed [N, K] rows) shares one pass over the worker pool.
std::vector<array> matmul_many(const array& a, const std::vector<array>& bs);

// ---- selection ----
array argmax(const array& a, bool keepdims = false);  // uint32
array argmax(const array& a, int axis, bool keepdims = false);
array argmin(const array& a, bool keepdims = false);
array argmin(const array& a, int axis, bool keepdims = false);
// Stable ascending sort order (uint32).
array argsort(const array& a, int axis);
array argsort(const array& a);
array sort(const array& a, int axis);
// The k largest values along the axis (in no particular order).
array topk(const array& a, int k, int axis);
array topk(const array& a, int k);

// ---- operators (a scalar becomes a 0-d array of its own type) ----
template <typename T>
concept Scalar = std::is_arithmetic_v<T> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>;

array operator-(const array& a);
array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
array operator/(const array& a, const array& b);
array operator==(const array& a, const array& b);
array operator!=(const array& a, const array& b);
array operator<(const array& a, const array& b);
array operator<=(const array& a, const array& b);
array operator>(const array& a, const array& b);
array operator>=(const array& a, const array& b);
array operator!(const array& a);
array operator&&(const array& a, const array& b);
array operator||(const array& a, const array& b);

template <Scalar T> array operator+(const array& a, T b) { return add(a, array(b)); }
template <Scalar T> array operator+(T a, const array& b) { return add(array(a), b); }
template <Scalar T> array operator-(const array& a, T b) { return subtract(a, array(b)); }
template <Scalar T> array operator-(T a, const array& b) { return subtract(array(a), b); }
template <Scalar T> array operator*(const array& a, T b) { return multiply(a, array(b)); }
template <Scalar T> array operator*(T a, const array& b) { return multiply(array(a), b); }
template <Scalar T> array operator/(const array& a, T b) { return divide(a, array(b)); }
template <Scalar T> array operator/(T a, const array& b) { return divide(array(a), b); }
template <Scalar T> array operator==(const array& a, T b) { return equal(a, array(b)); }
template <Scalar T> array operator!=(const array& a, T b) { return not_equal(a, array(b)); }
template <Scalar T> array operator<(const array& a, T b) { return less(a, array(b)); }
template <Scalar T> array operator<=(const array& a, T b) { return less_equal(a, array(b)); }
template <Scalar T> array operator>(const array& a, T b) { return greater(a, array(b)); }
template <Scalar T> array operator>=(const array& a, T b) { return greater_equal(a, array(b)); }

}  // namespace vnxp::mx
