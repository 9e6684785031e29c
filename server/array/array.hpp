// The array type of the server's CPU array layer.
//
// An `array` is an immutable, reference-counted handle: copies share the
// same data and no operation changes its inputs. Operations run eagerly on
// the CPU, so `eval` has nothing left to do. Arrays loaded from safetensors
// files point into the memory-mapped file until an operation reads them.
// Views (reshape, transpose, slice, broadcast) share their source's data;
// `data<T>()` always returns row-major contiguous elements, copying a view
// into its own buffer the first time it is asked for.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "server/array/half.hpp"

namespace vnxp::mx {

struct Dtype {
  // The numeric codes are stored in KV cache pages and must never change.
  enum class Val : uint8_t {
    bool_ = 0,
    uint8 = 1,
    uint16 = 2,
    uint32 = 3,
    uint64 = 4,
    int8 = 5,
    int16 = 6,
    int32 = 7,
    int64 = 8,
    float16 = 9,
    float32 = 10,
    float64 = 11,
    bfloat16 = 12,
    complex64 = 13,
  };
  Val val;
  uint8_t size;
  constexpr Dtype(Val v, uint8_t s) : val(v), size(s) {}
  constexpr operator Val() const { return val; }
  constexpr bool operator==(const Dtype& o) const { return val == o.val; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_, 1};
inline constexpr Dtype uint8{Dtype::Val::uint8, 1};
inline constexpr Dtype uint16{Dtype::Val::uint16, 2};
inline constexpr Dtype uint32{Dtype::Val::uint32, 4};
inline constexpr Dtype uint64{Dtype::Val::uint64, 8};
inline constexpr Dtype int8{Dtype::Val::int8, 1};
inline constexpr Dtype int16{Dtype::Val::int16, 2};
inline constexpr Dtype int32{Dtype::Val::int32, 4};
inline constexpr Dtype int64{Dtype::Val::int64, 8};
inline constexpr Dtype float16{Dtype::Val::float16, 2};
inline constexpr Dtype float32{Dtype::Val::float32, 4};
inline constexpr Dtype float64{Dtype::Val::float64, 8};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, 2};
inline constexpr Dtype complex64{Dtype::Val::complex64, 8};

using complex64_t = std::complex<float>;

inline constexpr size_t size_of(Dtype t) { return t.size; }
// The stable numeric code of a dtype (0 bool ... 13 complex64).
inline constexpr uint8_t dtype_code(Dtype t) { return static_cast<uint8_t>(t.val); }
// The dtype of a numeric code; throws std::invalid_argument for unknown codes.
Dtype dtype_from_code(int code);
// Lower-case name, for example "bfloat16".
const char* dtype_name(Dtype t);

bool is_floating_point(Dtype t);  // float16, bfloat16, float32, float64
bool is_integral(Dtype t);        // bool and the integer types
bool is_unsigned(Dtype t);        // bool and the unsigned integer types
// The dtype two operands are computed in: any float beats any integer,
// float16 with bfloat16 gives float32, integers widen as needed.
Dtype promote_types(Dtype a, Dtype b);

template <typename T>
struct TypeToDtype;
template <> struct TypeToDtype<bool> { static constexpr Dtype value = bool_; };
template <> struct TypeToDtype<uint8_t> { static constexpr Dtype value = uint8; };
template <> struct TypeToDtype<uint16_t> { static constexpr Dtype value = uint16; };
template <> struct TypeToDtype<uint32_t> { static constexpr Dtype value = uint32; };
template <> struct TypeToDtype<unsigned long> { static constexpr Dtype value = uint64; };
template <> struct TypeToDtype<unsigned long long> { static constexpr Dtype value = uint64; };
template <> struct TypeToDtype<int8_t> { static constexpr Dtype value = int8; };
template <> struct TypeToDtype<int16_t> { static constexpr Dtype value = int16; };
template <> struct TypeToDtype<int32_t> { static constexpr Dtype value = int32; };
template <> struct TypeToDtype<long> { static constexpr Dtype value = int64; };
template <> struct TypeToDtype<long long> { static constexpr Dtype value = int64; };
template <> struct TypeToDtype<float16_t> { static constexpr Dtype value = float16; };
template <> struct TypeToDtype<float> { static constexpr Dtype value = float32; };
template <> struct TypeToDtype<double> { static constexpr Dtype value = float64; };
template <> struct TypeToDtype<bfloat16_t> { static constexpr Dtype value = bfloat16; };
template <> struct TypeToDtype<complex64_t> { static constexpr Dtype value = complex64; };

template <typename T>
inline constexpr Dtype dtype_of = TypeToDtype<std::remove_cv_t<T>>::value;

using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;

namespace detail {
struct ArrayDesc;
}

class array {
 public:
  // An empty one-dimensional float32 array (shape {0}).
  array();

  // A 0-d array holding one value.
  template <typename T>
    requires std::is_arithmetic_v<T> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t> ||
             std::is_same_v<T, complex64_t>
  explicit array(T val, Dtype dtype = dtype_of<T>) : array(&val, dtype_of<T>, Shape{}, dtype) {}

  // Elements from an iterator, converted to `dtype`, laid out in `shape`.
  template <typename It>
    requires std::input_iterator<It>
  array(It first, Shape shape, Dtype dtype = dtype_of<typename std::iterator_traits<It>::value_type>)
      : array(collect<It>(first, shape), shape, dtype) {}

  template <typename T>
  array(const std::vector<T>& values, Shape shape, Dtype dtype = dtype_of<T>)
      : array(from_values(values, std::move(shape), dtype)) {}

  template <typename T>
  array(std::initializer_list<T> values, Shape shape, Dtype dtype = dtype_of<T>)
      : array(std::vector<T>(values), std::move(shape), dtype) {}

  // One-dimensional arrays from a list.
  array(std::initializer_list<float> values);
  array(std::initializer_list<int> values, Dtype dtype);

  // A copy of `nbytes(shape, dtype)` raw bytes (no conversion).
  static array from_bytes(const void* bytes, Shape shape, Dtype dtype);

  Dtype dtype() const;
  const Shape& shape() const;
  // The size of one axis; negative axes count from the end. Out of range
  // throws std::out_of_range("SmallVector out of range.").
  int32_t shape(int dim) const;
  size_t ndim() const;
  size_t size() const;
  size_t nbytes() const;
  size_t itemsize() const { return size_of(dtype()); }
  // Identity of the handle's data; copies of a handle share it.
  std::uintptr_t id() const;

  // Row-major contiguous elements (the array's own dtype; no conversion).
  template <typename T>
  T* data() {
    return static_cast<T*>(raw_data());
  }
  template <typename T>
  const T* data() const {
    return static_cast<const T*>(raw_data());
  }

  // The single element converted to T; throws std::invalid_argument
  // ("item can only be called on arrays of size 1.") for other sizes.
  template <typename T>
  T item() const {
    T out{};
    item_into(&out, dtype_of<T>);
    return out;
  }

  // Nothing to do for an eagerly computed array; kept for the graph API.
  void eval() const {}

  // Layer internals (used by the operation implementations).
  explicit array(std::shared_ptr<detail::ArrayDesc> desc) : desc_(std::move(desc)) {}
  const std::shared_ptr<detail::ArrayDesc>& desc() const { return desc_; }
  void* raw_data() const;

 private:
  array(const void* src, Dtype src_dtype, Shape shape, Dtype dtype);
  template <typename It>
  static std::vector<typename std::iterator_traits<It>::value_type> collect(It first, const Shape& shape) {
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(d < 0 ? 0 : d);
    std::vector<typename std::iterator_traits<It>::value_type> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i, ++first) out.push_back(*first);
    return out;
  }
  static Shape checked(size_t count, Shape shape);
  template <typename T>
  static array from_values(const std::vector<T>& values, Shape shape, Dtype dtype) {
    if constexpr (std::is_same_v<T, bool>) {
      std::vector<uint8_t> bytes(values.begin(), values.end());
      return array(bytes.data(), uint8, checked(bytes.size(), std::move(shape)), dtype);
    } else {
      return array(values.data(), dtype_of<T>, checked(values.size(), std::move(shape)), dtype);
    }
  }
  void item_into(void* out, Dtype as) const;

  std::shared_ptr<detail::ArrayDesc> desc_;
};

// Evaluation hooks of the graph API: arrays are computed when created.
void eval(const std::vector<array>& arrays);
void async_eval(const std::vector<array>& arrays);
template <typename... Arrays>
  requires(std::is_convertible_v<Arrays, const array&> && ...)
void eval(const Arrays&...) {}
template <typename... Arrays>
  requires(std::is_convertible_v<Arrays, const array&> && ...)
void async_eval(const Arrays&...) {}

}  // namespace vnxp::mx
