// Element-wise operations with numpy broadcasting.
#include <cmath>
#include <optional>

#include "server/array/bf16_simd.hpp"
#include "server/array/internal.hpp"
#include "server/array/ops.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx {

using namespace detail;

namespace {

// Loops over fewer than 65536 elements stay on the calling thread. From that size on, the
// same-shape binary, float32-scale and unary loops go to parallel_for with a grain of 8192.
constexpr size_t kParallelMin = 1 << 16;

// Loads one element in the type the arithmetic runs in: bfloat16 and float16 are widened to float,
// other types are read as they are. Each op lambda therefore sees acc_t<T>, not the storage type.
template <typename T>
inline acc_t<T> ld(const T* p) {
  if constexpr (std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>) {
    return static_cast<float>(*p);
  } else {
    return *p;
  }
}

// Converts a result back to storage type O. R is deduced from what the op returned, which may be
// bool for a comparison or a promoted int for narrow integers, so the narrowing happens here and
// nowhere else in the loops.
template <typename O, typename R>
inline O st(R r) {
  return convert_value<O>(r);
}

// out[i] = op(a[i], b[i]) over the broadcast shape; O is the output type.
template <typename T, typename O, typename Op>
void binary_loop(const View& a, const View& b, const Shape& shape, O* out, Op op) {
  // Both views must already hold elements of type T; binary() casts both operands to one dtype
  // before it gets here.
  const T* pa = reinterpret_cast<const T*>(a.ptr);
  const T* pb = reinterpret_cast<const T*>(b.ptr);
  const size_t n = shape_size(shape);
  // When both operands are contiguous and already have the result's shape, one index serves all
  // three buffers, so the range can be split freely. This is the only path of this function that
  // uses the pool.
  if (a.contiguous && b.contiguous && a.shape == shape && b.shape == shape) {
    auto body = [&](size_t s, size_t e) {
      for (size_t i = s; i < e; ++i) out[i] = st<O>(op(ld(pa + i), ld(pb + i)));
    };
    if (n >= kParallelMin) {
      parallel_for(n, 8192, body);
    } else {
      body(0, n);
    }
    return;
  }
  // A one-element operand is loaded once and held. The other operand must have exactly the
  // result's shape: a [1, 1] with a [3] gives [1, 3], which is not b's shape, so that pair takes
  // the general walk below.
  if (a.size == 1 && b.contiguous && b.shape == shape) {
    const auto va = ld(pa);
    for (size_t i = 0; i < n; ++i) out[i] = st<O>(op(va, ld(pb + i)));
    return;
  }
  // The mirrored case needs its own loop because op(a, b) must keep its operand order for
  // subtraction, division, power and the ordered comparisons.
  if (b.size == 1 && a.contiguous && a.shape == shape) {
    const auto vb = ld(pb);
    for (size_t i = 0; i < n; ++i) out[i] = st<O>(op(ld(pa + i), vb));
    return;
  }
  // General case: each operand is walked with strides fitted to the result's shape, where a
  // broadcast axis has stride 0 so that its single element is read again at each step.
  const Strides sa = broadcast_strides(a, shape), sb = broadcast_strides(b, shape), so = row_major_strides(shape);
  std::array<const Strides*, 3> st3{&sa, &sb, &so};
  // The callback handles one row: off holds the starting offsets of a, b and the output in
  // elements, len the row's length, and in the three step sizes along it.
  for_each_row<3>(shape, st3, [&](const std::array<int64_t, 3>& off, int64_t len, const std::array<int64_t, 3>& in) {
    const T* x = pa + off[0];
    const T* y = pb + off[1];
    O* z = out + off[2];
    // The first three branches write z[i] because the output's row-major strides step by one along
    // a row. They split off the common step patterns so that those inner loops carry no stride
    // multiplication.
    if (in[0] == 1 && in[1] == 1) {
      for (int64_t i = 0; i < len; ++i) z[i] = st<O>(op(ld(x + i), ld(y + i)));
    } else if (in[0] == 0 && in[1] == 1) {
      const auto vx = ld(x);
      for (int64_t i = 0; i < len; ++i) z[i] = st<O>(op(vx, ld(y + i)));
    } else if (in[0] == 1 && in[1] == 0) {
      const auto vy = ld(y);
      for (int64_t i = 0; i < len; ++i) z[i] = st<O>(op(ld(x + i), vy));
    } else {
      // Remaining patterns, such as a transposed operand whose elements lie several apart, use all
      // three steps.
      for (int64_t i = 0; i < len; ++i) z[i * in[2]] = st<O>(op(ld(x + i * in[0]), ld(y + i * in[1])));
    }
  });
}

// The order matters: binary() treats each value from eq onwards as producing bool, so an operation
// with a numeric result has to be placed before eq.
enum class Bin { add, sub, mul, div, pow, max, min, eq, ne, gt, ge, lt, le, land, lor };

const char* bin_name(Bin op) {
  switch (op) {
    case Bin::add: return "add";
    case Bin::sub: return "subtract";
    case Bin::mul: return "multiply";
    case Bin::div: return "divide";
    case Bin::pow: return "power";
    case Bin::max: return "maximum";
    case Bin::min: return "minimum";
    case Bin::eq: return "equal";
    case Bin::ne: return "not_equal";
    case Bin::gt: return "greater";
    case Bin::ge: return "greater_equal";
    case Bin::lt: return "less";
    case Bin::le: return "less_equal";
    case Bin::land: return "logical_and";
    case Bin::lor: return "logical_or";
  }
  return "binary";
}

// Power for the accumulator type, in three forms: std::pow for floating point, a truth table for
// bool, and repeated squaring for integers.
template <typename T>
auto pow_of(T x, T y) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::pow(x, y);
  } else if constexpr (std::is_same_v<T, bool>) {
    // For bool, anything to the power false is true, and x to the power true is x; so false to the
    // power false gives true, as 0 to the power 0 gives 1.
    return x || !y;
  } else {
    // A negative integer exponent gives 0. It must be caught before the loop, since shifting a
    // negative y right settles at -1 and would never end it.
    if (y < 0) return T(0);
    // Square and multiply: r collects the powers of x whose bit is set in y. For x = 3, y = 5: r
    // becomes 3, x goes to 9 and then 81 while y goes to 2 and then 1, and r ends as 3 * 81 = 243.
    // An exponent of 0 skips the loop and leaves 1.
    T r = 1;
    while (y) {
      if (y & 1) r = static_cast<T>(r * x);
      x = static_cast<T>(x * x);
      y = static_cast<T>(y >> 1);
    }
    return r;
  }
}

// The one float32 operation of a bfloat16 sum, difference or product.
template <Bin kOp>
VNX_SIMD512 inline __m512 bf16_op(__m512 x, __m512 y) {
  // Any kOp other than add and sub multiplies, so callers have to reject the other operations
  // before they pick an instantiation.
  if constexpr (kOp == Bin::add) {
    return _mm512_add_ps(x, y);
  } else if constexpr (kOp == Bin::sub) {
    return _mm512_sub_ps(x, y);
  } else {
    return _mm512_mul_ps(x, y);
  }
}

// Same-shape bfloat16 sums, differences and products (residual
// connections, gates), sixteen lanes at a time with the scalar loop's
// single float32 operation and rounding.
template <Bin kOp>
VNX_SIMD512 void bf16_lanes(const uint16_t* a, const uint16_t* b, uint16_t* out, size_t n) {
  // Each step covers up to sixteen elements, and the mask limits the last one. With n = 40 the
  // steps see 40, 24 and 8 elements left, so the third loads and stores eight lanes only and
  // nothing past the end is touched.
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(static_cast<int64_t>(n - i));
    const __m512 x = widen_bf16x16(_mm256_maskz_loadu_epi16(m, a + i));
    const __m512 y = widen_bf16x16(_mm256_maskz_loadu_epi16(m, b + i));
    store_bf16_bits(out + i, m, round_bf16x16(bf16_op<kOp>(x, y)));
  }
}

// Operands whose shapes differ only by axes of length one (a [1, 1, C] row
// times a [C] vector) pair their elements in order as same-shape ones do.
bool bf16_same_shape(const View& a, const View& b, const Shape& shape, Bin op, array& out) {
  // Returns false before writing anything when the case does not fit, so the caller can go on to
  // the next path with the same output array.
  const size_t n_out = shape_size(shape);
  // Checking a's dtype is enough because binary() has cast both operands to one dtype. Equal sizes
  // and contiguous storage then make the flat index agree in both inputs and the output.
  if (a.dtype != bfloat16 || !a.contiguous || !b.contiguous || a.size != n_out || b.size != n_out) return false;
  if ((op != Bin::add && op != Bin::sub && op != Bin::mul) || !simd512_enabled()) return false;
  const auto* pa = reinterpret_cast<const uint16_t*>(a.ptr);
  const auto* pb = reinterpret_cast<const uint16_t*>(b.ptr);
  auto* po = reinterpret_cast<uint16_t*>(mdata(out));
  // The operation is chosen once here, outside the loop, as a pointer to the matching
  // instantiation.
  const auto run = op == Bin::add ? bf16_lanes<Bin::add> : op == Bin::sub ? bf16_lanes<Bin::sub> : bf16_lanes<Bin::mul>;
  const size_t n = a.size;
  if (n >= kParallelMin) {
    // Each chunk shifts all three pointers by s and passes its own length. Chunk bounds need not
    // be multiples of sixteen, since bf16_lanes masks the tail of whatever length it gets.
    parallel_for(n, 8192, [&](size_t s, size_t e) { run(pa + s, pb + s, po + s, e - s); });
  } else {
    run(pa, pb, po, n);
  }
  return true;
}

// bfloat16 sums, differences and products of an array [rows, cols] and an
// operand broadcast along it: one value per row (kPerRow: the other operand
// [..., 1], weights of experts' outputs) or one vector along the last axis
// (the other operand [C] or [1, .., 1, C]: a convolution's taps against a
// prompt's tokens), with the same single operation and rounding.
template <Bin kOp, bool kPerRow>
VNX_SIMD512 void bf16_broadcast_lanes(const uint16_t* full, const uint16_t* other, bool full_first, uint16_t* out,
                                      size_t rows, size_t cols) {
  for (size_t r = 0; r < rows; ++r) {
    const uint16_t* in = full + r * cols;
    uint16_t* o = out + r * cols;
    // other[r] is read only in the per-row form. In the vector form other has cols entries, not
    // rows, and the condition keeps r from indexing it.
    const __m512 row_value = _mm512_set1_ps(kPerRow ? bf16_bits_to_float(other[r]) : 0.0f);
    for (size_t i = 0; i < cols; i += 16) {
      const __mmask16 m = tail_mask(static_cast<int64_t>(cols - i));
      const __m512 x = widen_bf16x16(_mm256_maskz_loadu_epi16(m, in + i));
      const __m512 v = kPerRow ? row_value : widen_bf16x16(_mm256_maskz_loadu_epi16(m, other + i));
      // full_first restores the caller's operand order, which matters for subtraction: with the
      // broadcast operand on the left the result is v - x, not x - v.
      store_bf16_bits(o + i, m, round_bf16x16(full_first ? bf16_op<kOp>(x, v) : bf16_op<kOp>(v, x)));
    }
  }
}

// An array and an operand broadcast along it in either of the two forms of
// bf16_broadcast_lanes, in either order.
bool bf16_broadcast(const View& a, const View& b, const Shape& shape, Bin op, array& out) {
  // Requiring a last axis longer than one also rules out an empty one, so the division by cols
  // below cannot be by zero.
  if (a.dtype != bfloat16 || !a.contiguous || !b.contiguous || shape.empty() || shape.back() <= 1) return false;
  if ((op != Bin::add && op != Bin::sub && op != Bin::mul) || !simd512_enabled()) return false;
  const auto cols = static_cast<size_t>(shape.back());
  // Per-row form: same rank, equal leading axes and a last axis of one. For a result [4, 8] that
  // is [4, 1]; a [1, 1] operand fails here and as a vector too, and is left to binary_loop.
  auto per_row = [&](const View& v) {
    if (v.shape.size() != shape.size() || v.shape.back() != 1) return false;
    for (size_t i = 0; i + 1 < shape.size(); ++i)
      if (v.shape[i] != shape[i]) return false;
    return true;
  };
  // A size equal to the last axis means that all other axes have length one, so the operand is a
  // single vector whatever its rank.
  auto is_vector = [&](const View& v) { return v.size == cols && !v.shape.empty() && v.shape.back() == shape.back(); };
  const bool full_first = a.shape == shape;
  // One operand must already have the full shape. A [4, 1] with a [1, 8] broadcasts to [4, 8], but
  // neither side is full, so it is declined.
  if (!full_first && b.shape != shape) return false;
  const View& full = full_first ? a : b;
  const View& other = full_first ? b : a;
  const bool row_form = per_row(other);
  if (!row_form && !is_vector(other)) return false;
  const auto* pf = reinterpret_cast<const uint16_t*>(full.ptr);
  const auto* po = reinterpret_cast<const uint16_t*>(other.ptr);
  auto* dst = reinterpret_cast<uint16_t*>(mdata(out));
  // kPerRow cannot be deduced from an argument, so the lambda takes it as an explicit template
  // parameter, which is why the calls below spell out template operator().
  const auto run = [&]<bool kPerRow>() {
    const auto lanes = op == Bin::add   ? bf16_broadcast_lanes<Bin::add, kPerRow>
                       : op == Bin::sub ? bf16_broadcast_lanes<Bin::sub, kPerRow>
                                        : bf16_broadcast_lanes<Bin::mul, kPerRow>;
    // Leading axes are flattened into rows: a full operand of shape [2, 4, 8] runs as 64 / 8 = 8
    // rows of 8. Being contiguous, the per-row operand is indexed by the same flattened row
    // number.
    lanes(pf, po, full_first, dst, full.size / cols, cols);
  };
  if (row_form) {
    run.template operator()<true>();
  } else {
    run.template operator()<false>();
  }
  return true;
}

// One float32 number with a bfloat16 array, the result float32 (a scale
// such as a head norm's): the bfloat16 values widen exactly, so one pass
// gives what casting the array first and then operating gives.
template <Bin kOp>
VNX_SIMD512 void scale_bf16_lanes(float c, const uint16_t* in, bool array_first, float* out, size_t n) {
  const __m512 v = _mm512_set1_ps(c);
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(static_cast<int64_t>(n - i));
    const __m512 x = widen_bf16x16(_mm256_maskz_loadu_epi16(m, in + i));
    // The result stays float32, so there is no rounding step, and the mask keeps the store inside
    // the output on the last step.
    _mm512_mask_storeu_ps(out + i, m, array_first ? bf16_op<kOp>(x, v) : bf16_op<kOp>(v, x));
  }
}

// The sum, difference or product of a one-element float32 operand and a
// bfloat16 array of the result's shape, in either order, in one pass; none
// when the operands are not of that form.
std::optional<array> scale_bf16(const array& a, const array& b, const Shape& shape, Bin op) {
  if (op != Bin::add && op != Bin::sub && op != Bin::mul) return std::nullopt;
  // If a is not bfloat16, b is taken as the array; the dtype test below then rejects pairs in
  // which neither or both are bfloat16.
  const bool array_first = a.dtype() == bfloat16;
  const array& values = array_first ? a : b;
  const array& number = array_first ? b : a;
  // The array has to have the result's shape itself, because input and output are walked with one
  // flat index. A one-element number whose higher rank would add axes to the result is therefore
  // declined.
  if (values.dtype() != bfloat16 || number.dtype() != float32 || number.size() != 1 || values.shape() != shape ||
      !simd512_enabled())
    return std::nullopt;
  const View v = view_of(contiguous(values));
  const float c = reinterpret_cast<const float*>(view_of(contiguous(number)).ptr)[0];
  array out = make_array(shape, float32);
  const auto* in = reinterpret_cast<const uint16_t*>(v.ptr);
  auto* o = reinterpret_cast<float*>(mdata(out));
  const auto run = op == Bin::add   ? scale_bf16_lanes<Bin::add>
                   : op == Bin::sub ? scale_bf16_lanes<Bin::sub>
                                    : scale_bf16_lanes<Bin::mul>;
  const size_t n = v.size;
  if (n >= kParallelMin) {
    parallel_for(n, 8192, [&](size_t s, size_t e) { run(c, in + s, array_first, o + s, e - s); });
  } else {
    run(c, in, array_first, o, n);
  }
  return out;
}

// Settles the dtype and the broadcast shape first, then tries the specialised paths from narrowest
// to widest, and falls back to binary_loop. The specialised paths either produce the whole result
// or decline.
array binary(const array& a, const array& b, Bin op) {
  const char* name = bin_name(op);
  Dtype dt = promote_types(a.dtype(), b.dtype());
  if (dt == complex64) fail(fmt::format("[{}] complex64 arithmetic is not supported", name));
  // Division of integers or bools is carried out in float32, so 7 / 2 gives 3.5 and not 3.
  if (op == Bin::div && !is_floating_point(dt)) dt = float32;
  const bool to_bool = op >= Bin::eq;
  // Logical operations cast their operands to bool, so && and || work on truth values. Comparisons
  // keep the promoted dtype for their operands, and only their output is bool.
  if (op == Bin::land || op == Bin::lor) dt = bool_;
  const Shape shape = broadcast_shapes(a.shape(), b.shape(), name);
  // This has to come before the casts: a bfloat16 array with a float32 number promotes to float32,
  // and the cast below would first convert the whole array.
  if (dt == float32 && !to_bool)
    if (std::optional<array> scaled = scale_bf16(a, b, shape, op)) return *scaled;
  array ca = cast(a, dt), cb = cast(b, dt);
  View va = view_of(ca), vb = view_of(cb);
  array out = make_array(shape, to_bool ? bool_ : dt);
  // Both paths accept add, sub and mul only, for which out has dtype dt. A comparison's bool
  // output is therefore never filled with bfloat16 values.
  if (bf16_same_shape(va, vb, shape, op, out) || bf16_broadcast(va, vb, shape, op, out)) return out;
  // T stands for the element type of dt in the block, and A for the type the lambdas compute in.
  // The output pointer is bool or T, in step with how out was made above.
  VNX_DISPATCH_REAL(dt, {
    using A = acc_t<T>;
    if (to_bool) {
      bool* o = reinterpret_cast<bool*>(mdata(out));
      switch (op) {
        case Bin::eq: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x == y; }); break;
        case Bin::ne: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x != y; }); break;
        case Bin::gt: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x > y; }); break;
        case Bin::ge: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x >= y; }); break;
        case Bin::lt: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x < y; }); break;
        case Bin::le: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x <= y; }); break;
        case Bin::land: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x && y; }); break;
        case Bin::lor: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x || y; }); break;
        default: break;
      }
    } else {
      T* o = reinterpret_cast<T*>(mdata(out));
      switch (op) {
        case Bin::add: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x + y; }); break;
        case Bin::sub: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x - y; }); break;
        case Bin::mul: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x * y; }); break;
        case Bin::div: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return x / y; }); break;
        case Bin::pow: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return pow_of<A>(x, y); }); break;
        // x != x holds only for NaN, so a NaN in x is returned. A NaN in y makes x > y false,
        // which returns y. Either way NaN carries through; minimum works the same way.
        case Bin::max: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return (x > y || x != x) ? x : y; }); break;
        case Bin::min: binary_loop<T>(va, vb, shape, o, [](A x, A y) { return (x < y || x != x) ? x : y; }); break;
        default: break;
      }
    }
  });
  return out;
}

// The values from exp to rsqrt need floating point, and unary() names them one by one when it
// picks the dtype; a new function of that kind has to be added there as well.
enum class Un { neg, exp, log, sigmoid, tanh, sqrt, rsqrt, square, abs, lnot };

// Two switches share the work: the first holds the floating-point functions and the second those
// defined for other types too. An operation listed in one falls to the other's default, so it runs
// once.
template <typename T>
void unary_impl(const View& v, array& out, size_t n, Un op) {
    using A = acc_t<T>;
    const T* x = reinterpret_cast<const T*>(v.ptr);
    T* o = reinterpret_cast<T*>(mdata(out));
    // run takes the function as a template argument, so each operation gets its own loop and the
    // switch is not evaluated per element.
    auto run = [&](auto f) {
      auto body = [&](size_t s, size_t e) {
        for (size_t i = s; i < e; ++i) o[i] = convert_value<T>(f(static_cast<A>(ld(x + i))));
      };
      if (n >= kParallelMin) {
        parallel_for(n, 8192, body);
      } else {
        body(0, n);
      }
    };
    // Compiled for floating accumulators only. Integer input never needs this branch, because
    // unary() casts it to float32 for these operations.
    if constexpr (std::is_floating_point_v<A>) {
      switch (op) {
        case Un::exp: run([](A y) { return std::exp(y); }); break;
        case Un::log: run([](A y) { return std::log(y); }); break;
        // At y = 0 this gives 1 / (1 + 1) = 0.5. For a very negative y, exp(-y) overflows to
        // infinity and the quotient becomes 0, not NaN.
        case Un::sigmoid: run([](A y) { return A(1) / (A(1) + std::exp(-y)); }); break;
        case Un::tanh: run([](A y) { return std::tanh(y); }); break;
        case Un::sqrt: run([](A y) { return std::sqrt(y); }); break;
        case Un::rsqrt: run([](A y) { return A(1) / std::sqrt(y); }); break;
        default: break;
      }
    }
    switch (op) {
      case Un::neg:
        if constexpr (std::is_same_v<A, bool>) {
          // Negating a bool array is reported when the operation is run; the compile-time test
          // keeps the arithmetic negation from being built for bool.
          fail("[negative] The negative operation is not supported for boolean arrays");
        } else {
          // The cast undoes integer promotion, so the value is back in A before it is stored.
          run([](A y) { return static_cast<A>(-y); });
        }
        break;
      case Un::square:
        if constexpr (std::is_same_v<A, bool>) {
          run([](A y) { return y; });
        } else {
          run([](A y) { return static_cast<A>(y * y); });
        }
        break;
      case Un::abs:
        if constexpr (std::is_unsigned_v<A> || std::is_same_v<A, bool>) {
          // Unsigned and bool values are their own magnitude; the y < 0 test is built for the
          // other types only.
          run([](A y) { return y; });
        } else {
          run([](A y) { return y < 0 ? static_cast<A>(-y) : y; });
        }
        break;
      case Un::lnot: run([](A y) { return !y; }); break;
      default: break;
    }
}

// Picks the dtype to compute in, which is also the result's: float32 for a floating-point function
// of integer input, bool for logical_not, and the input's own dtype otherwise.
array unary(const array& a, Un op) {
  Dtype dt = a.dtype();
  if (dt == complex64) fail("complex64 arithmetic is not supported");
  const bool float_op = op == Un::exp || op == Un::log || op == Un::sigmoid || op == Un::tanh || op == Un::sqrt ||
                        op == Un::rsqrt;
  if (float_op && !is_floating_point(dt)) dt = float32;
  if (op == Un::lnot) dt = bool_;
  array ca = cast(a, dt);
  View v = view_of(contiguous(ca));
  array out = make_array(v.shape, dt);
  const size_t n = v.size;
  // bfloat16 sigmoids are offered to the dedicated kernel first. When it returns false, the
  // generic loop below fills the whole output.
  if (op == Un::sigmoid && dt == bfloat16 &&
      sigmoid_bf16(reinterpret_cast<const uint16_t*>(v.ptr), reinterpret_cast<uint16_t*>(mdata(out)),
                   static_cast<int64_t>(n)))
    return out;
  VNX_DISPATCH_REAL(dt, { unary_impl<T>(v, out, n, op); });
  return out;
}

}  // namespace

// The public functions only choose the operation; promotion, broadcasting and the errors for
// unsupported input all come from binary().
array add(const array& a, const array& b) { return binary(a, b, Bin::add); }
array subtract(const array& a, const array& b) { return binary(a, b, Bin::sub); }
array multiply(const array& a, const array& b) { return binary(a, b, Bin::mul); }
array divide(const array& a, const array& b) { return binary(a, b, Bin::div); }
array power(const array& a, const array& b) { return binary(a, b, Bin::pow); }
array maximum(const array& a, const array& b) { return binary(a, b, Bin::max); }
array minimum(const array& a, const array& b) { return binary(a, b, Bin::min); }
array equal(const array& a, const array& b) { return binary(a, b, Bin::eq); }
array not_equal(const array& a, const array& b) { return binary(a, b, Bin::ne); }
array greater(const array& a, const array& b) { return binary(a, b, Bin::gt); }
array greater_equal(const array& a, const array& b) { return binary(a, b, Bin::ge); }
array less(const array& a, const array& b) { return binary(a, b, Bin::lt); }
array less_equal(const array& a, const array& b) { return binary(a, b, Bin::le); }
array logical_and(const array& a, const array& b) { return binary(a, b, Bin::land); }
array logical_or(const array& a, const array& b) { return binary(a, b, Bin::lor); }

// These likewise only name the operation for unary(), which decides the result's dtype.
array negative(const array& a) { return unary(a, Un::neg); }
array exp(const array& a) { return unary(a, Un::exp); }
array log(const array& a) { return unary(a, Un::log); }
array sigmoid(const array& a) { return unary(a, Un::sigmoid); }
array tanh(const array& a) { return unary(a, Un::tanh); }
array sqrt(const array& a) { return unary(a, Un::sqrt); }
array rsqrt(const array& a) { return unary(a, Un::rsqrt); }
array square(const array& a) { return unary(a, Un::square); }
array abs(const array& a) { return unary(a, Un::abs); }
array logical_not(const array& a) { return unary(a, Un::lnot); }

// Picks elements by copying their bytes, with no arithmetic, so one loop serves every dtype that x
// and y promote to. The condition's dtype has no part in the result's.
array where(const array& cond, const array& x, const array& y) {
  const Dtype dt = promote_types(x.dtype(), y.dtype());
  // Shapes are joined in two steps, cond with x and then with y: [3, 1], [4] and [4] give [3, 4].
  const Shape shape = broadcast_shapes(broadcast_shapes(cond.shape(), x.shape(), "where"), y.shape(), "where");
  array c = cast(cond, bool_), cx = cast(x, dt), cy = cast(y, dt);
  View vc = view_of(c), vx = view_of(cx), vy = view_of(cy);
  const Strides sc = broadcast_strides(vc, shape), sx = broadcast_strides(vx, shape), sy = broadcast_strides(vy, shape),
                so = row_major_strides(shape);
  array out = make_array(shape, dt);
  const int64_t es = dt.size;
  const bool* pc = reinterpret_cast<const bool*>(vc.ptr);
  char* po = mdata(out);
  // The order condition, x, y, output fixes what indices 0 to 3 of off and in mean in the
  // callback.
  std::array<const Strides*, 4> st4{&sc, &sx, &sy, &so};
  for_each_row<4>(shape, st4, [&](const std::array<int64_t, 4>& off, int64_t n, const std::array<int64_t, 4>& in) {
    for (int64_t i = 0; i < n; ++i) {
      // Offsets count elements. pc is a bool pointer and takes them directly, while the x and y
      // pointers address bytes and need the factor es: element 6 of a two-byte dtype starts at
      // byte 12.
      const char* src = pc[off[0] + i * in[0]] ? vx.ptr + (off[1] + i * in[1]) * es : vy.ptr + (off[2] + i * in[2]) * es;
      std::memcpy(po + (off[3] + i * in[3]) * es, src, es);
    }
  });
  return out;
}

array operator-(const array& a) { return negative(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
// Comparison operators give an element-wise bool array, not a single bool, so the result cannot
// stand for whole-array equality.
array operator==(const array& a, const array& b) { return equal(a, b); }
array operator!=(const array& a, const array& b) { return not_equal(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }
array operator!(const array& a) { return logical_not(a); }
// As overloaded operators, && and || evaluate both operands; there is no short circuit as with the
// built-in ones.
array operator&&(const array& a, const array& b) { return logical_and(a, b); }
array operator||(const array& a, const array& b) { return logical_or(a, b); }

}  // namespace vnxp::mx
