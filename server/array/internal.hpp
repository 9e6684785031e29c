// Internals shared by the operation implementations (not for users of the
// layer): the array descriptor, allocation, dtype dispatch and strided loops.
#pragma once

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/array/array.hpp"

namespace vnxp::mx::detail {

struct ArrayDesc {
  Shape shape;
  Strides strides;  // in elements
  Dtype dtype = float32;
  size_t size = 0;
  bool contiguous = true;
  std::shared_ptr<char> data;  // the element at index 0 (shares its region's owner)
  std::mutex mu;               // guards materialisation of views
};

// A snapshot of an array's layout, safe to use while the array lives.
struct View {
  char* ptr = nullptr;
  Shape shape;
  Strides strides;
  Dtype dtype = float32;
  size_t size = 0;
  bool contiguous = true;
  std::shared_ptr<char> hold;  // keeps `ptr` alive
};

std::shared_ptr<char> allocate(size_t nbytes);
// Freed blocks kept for arrays of nbytes (more than 64 KiB), for tests.
size_t kept_large_blocks(size_t nbytes);
// Gives the kept blocks of more than 64 KiB back to the system, so that a
// test starts from none.
void drop_kept_blocks();
Strides row_major_strides(const Shape& shape);
size_t shape_size(const Shape& shape);
std::string shape_str(const Shape& shape);

// A new contiguous array with uninitialised elements.
array make_array(const Shape& shape, Dtype dtype);
// A view sharing `data`'s region.
array make_view(std::shared_ptr<char> data, Shape shape, Strides strides, Dtype dtype);
View view_of(const array& a);
// Contiguous element pointer (materialises a view once).
inline const char* cdata(const array& a) { return static_cast<const char*>(a.raw_data()); }
inline char* mdata(array& a) { return static_cast<char*>(a.raw_data()); }

int normalize_axis(int axis, int ndim, const char* op);
[[noreturn]] void fail(const std::string& msg);

// Converts n contiguous elements between dtypes.
void convert(const void* src, Dtype sdt, void* dst, Dtype ddt, size_t n);
// Copies a strided view into contiguous memory of another (or the same) dtype.
void copy_to_contiguous(const View& v, void* dst, Dtype ddt);
// The array as contiguous float32 (shares data when it already is).
array to_f32(const array& a);
// An array converted to `dtype` (shares data when the dtype matches).
array cast(const array& a, Dtype dtype);
array contiguous(const array& a);

struct PanelProduct;
// gemm_panels (kernels.hpp) for x [M, K], an array of a float type (read as
// bfloat16 bits when it is bfloat16, else as float32), each product's
// results [M, N] written into outs[i], a float32 or bfloat16 array. False,
// having computed nothing, when the kernels decline.
bool gemm_panels_into(const array& x, int64_t M, int64_t K, std::vector<PanelProduct>& products,
                      std::vector<array>& outs);

template <typename T>
struct Acc {
  using type = T;
};
template <>
struct Acc<bfloat16_t> {
  using type = float;
};
template <>
struct Acc<float16_t> {
  using type = float;
};
template <typename T>
using acc_t = typename Acc<T>::type;

template <typename D, typename S>
inline D convert_value(S s) {
  if constexpr (std::is_same_v<D, S>) {
    return s;
  } else if constexpr (std::is_same_v<S, complex64_t>) {
    return convert_value<D>(s.real());
  } else if constexpr (std::is_same_v<D, complex64_t>) {
    if constexpr (std::is_same_v<S, bfloat16_t> || std::is_same_v<S, float16_t>) {
      return complex64_t(static_cast<float>(s), 0.0f);
    } else {
      return complex64_t(static_cast<float>(s), 0.0f);
    }
  } else if constexpr (std::is_same_v<D, bool>) {
    if constexpr (std::is_same_v<S, bfloat16_t> || std::is_same_v<S, float16_t>) {
      return static_cast<float>(s) != 0.0f;
    } else {
      return s != S{};
    }
  } else if constexpr (std::is_same_v<S, bfloat16_t> || std::is_same_v<S, float16_t>) {
    return convert_value<D>(static_cast<float>(s));
  } else if constexpr (std::is_same_v<D, bfloat16_t> || std::is_same_v<D, float16_t>) {
    return D(static_cast<float>(s));
  } else if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>) {
    // Float to integer: truncate; NaN gives 0, values beyond the range
    // saturate, negative values wrap into unsigned types as in C.
    if (s != s) return D(0);
    const double v = static_cast<double>(s);
    if (v >= 1.8446744073709552e19) return std::numeric_limits<D>::max();
    if constexpr (std::is_unsigned_v<D>) {
      if (v <= -9.2233720368547758e18) return D(0);
      if (v < 0) return static_cast<D>(static_cast<int64_t>(v));
      if (v >= static_cast<double>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
      return static_cast<D>(static_cast<uint64_t>(v));
    } else {
      if (v >= static_cast<double>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
      if (v <= static_cast<double>(std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
      return static_cast<D>(static_cast<int64_t>(v));
    }
  } else {
    return static_cast<D>(s);
  }
}

// Dispatch on a dtype: binds T to the element type and runs the body.
#define VNX_DTYPE_CASE(VAL, TYPE, ...) \
  case Dtype::Val::VAL: {              \
    using T = TYPE;                    \
    __VA_ARGS__;                       \
    break;                             \
  }

// The cases of every dtype but complex64.
#define VNX_DTYPE_CASES_REAL(...)                                      \
    VNX_DTYPE_CASE(bool_, bool, __VA_ARGS__)                           \
    VNX_DTYPE_CASE(uint8, uint8_t, __VA_ARGS__)                        \
    VNX_DTYPE_CASE(uint16, uint16_t, __VA_ARGS__)                      \
    VNX_DTYPE_CASE(uint32, uint32_t, __VA_ARGS__)                      \
    VNX_DTYPE_CASE(uint64, uint64_t, __VA_ARGS__)                      \
    VNX_DTYPE_CASE(int8, int8_t, __VA_ARGS__)                          \
    VNX_DTYPE_CASE(int16, int16_t, __VA_ARGS__)                        \
    VNX_DTYPE_CASE(int32, int32_t, __VA_ARGS__)                        \
    VNX_DTYPE_CASE(int64, int64_t, __VA_ARGS__)                        \
    VNX_DTYPE_CASE(float16, ::vnxp::mx::float16_t, __VA_ARGS__)        \
    VNX_DTYPE_CASE(float32, float, __VA_ARGS__)                        \
    VNX_DTYPE_CASE(float64, double, __VA_ARGS__)                       \
    VNX_DTYPE_CASE(bfloat16, ::vnxp::mx::bfloat16_t, __VA_ARGS__)

#define VNX_DISPATCH_REAL(dt, ...)                                     \
  switch ((dt).val) {                                                  \
    VNX_DTYPE_CASES_REAL(__VA_ARGS__)                                  \
    default:                                                           \
      ::vnxp::mx::detail::fail(fmt::format("unsupported dtype {}", ::vnxp::mx::dtype_name(dt))); \
  }

#define VNX_DISPATCH_ALL(dt, ...)                                      \
  switch ((dt).val) {                                                  \
    VNX_DTYPE_CASES_REAL(__VA_ARGS__)                                  \
    VNX_DTYPE_CASE(complex64, ::vnxp::mx::complex64_t, __VA_ARGS__)    \
  }

// Calls f(offsets, n, inner_strides) for every innermost row of `shape`,
// with K operands given by their strides (in elements). Axes that are
// contiguous in every operand are merged first so rows are long.
template <size_t K, typename F>
void for_each_row(const Shape& shape, const std::array<const Strides*, K>& strides, F&& f) {
  const size_t nd = shape.size();
  for (auto d : shape)
    if (d == 0) return;
  // Merge axes.
  std::vector<int64_t> sh;
  std::array<std::vector<int64_t>, K> st;
  for (size_t i = 0; i < nd; ++i) {
    if (shape[i] == 1) continue;
    bool merge = !sh.empty();
    if (merge)
      for (size_t k = 0; k < K; ++k)
        if (st[k].back() != (*strides[k])[i] * shape[i]) merge = false;
    if (merge) {
      sh.back() *= shape[i];
      for (size_t k = 0; k < K; ++k) st[k].back() = (*strides[k])[i];
    } else {
      sh.push_back(shape[i]);
      for (size_t k = 0; k < K; ++k) st[k].push_back((*strides[k])[i]);
    }
  }
  std::array<int64_t, K> off{};
  std::array<int64_t, K> inner{};
  if (sh.empty()) {
    f(off, int64_t{1}, inner);
    return;
  }
  const size_t m = sh.size();
  const int64_t n = sh[m - 1];
  for (size_t k = 0; k < K; ++k) inner[k] = st[k][m - 1];
  std::vector<int64_t> idx(m, 0);
  while (true) {
    f(off, n, inner);
    // Advance the outer index.
    size_t ax = m - 1;
    while (true) {
      if (ax == 0) return;
      --ax;
      ++idx[ax];
      for (size_t k = 0; k < K; ++k) off[k] += st[k][ax];
      if (idx[ax] < sh[ax]) break;
      for (size_t k = 0; k < K; ++k) off[k] -= st[k][ax] * sh[ax];
      idx[ax] = 0;
    }
  }
}

// Strides of `a` broadcast to `shape` (stride 0 on broadcast axes).
Strides broadcast_strides(const View& a, const Shape& shape);
Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op);

}  // namespace vnxp::mx::detail
