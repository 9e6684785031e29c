/*
 * Sizes and owns a tensor's storage. The constructor checks the element count for overflow,
 * converts it to whole storage blocks and allocates that many bytes. The typed views reinterpret
 * that one buffer, and a move hands it over and leaves the source without bytes.
 */
#include "server/weights/tensor.h"

#include <cstdint>
#include <stdexcept>

namespace vnxp {

size_t dtype_size(DType t) {
  switch (t) {
    case DType::F32: return 4;
    case DType::F16:
    case DType::BF16: return 2;
    case DType::Q4_0:
    case DType::Q8_0:
    case DType::Q4_K: return 1;
  }
  return 4;
}

DTypeBlock dtype_block(DType t) {
  switch (t) {
    case DType::F32: return {1, 4};
    case DType::F16:
    case DType::BF16: return {1, 2};
    case DType::Q4_0: return {32, 18};
    case DType::Q8_0: return {32, 34};
    case DType::Q4_K: return {256, 144};
  }
  return {1, 4};
}

std::optional<size_t> dtype_nbytes(DType t, size_t count) {
  const DTypeBlock b = dtype_block(t);
  // Rounds up without adding to count first, which could wrap near SIZE_MAX: 33 Q4_0 elements give
  // 33 / 32 = 1 block plus 1 for the remainder, so 36 bytes.
  const size_t blocks = count / b.elements + (count % b.elements != 0 ? 1 : 0);
  if (blocks > SIZE_MAX / b.bytes) return std::nullopt;
  return blocks * b.bytes;
}

namespace {
// The element count (1 for the empty shape of a scalar); nothing when a
// partial product overflows.
std::optional<size_t> checked_count(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (auto d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n;
}
// Relies on the constructor having refused shapes whose product wraps. The shape is public, so
// code that changes it must keep that true.
size_t count(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}
}  // namespace

Tensor::Tensor(std::vector<size_t> s, DType t) : shape(std::move(s)), dtype(t) {
  const std::optional<size_t> elements = checked_count(shape);
  if (!elements) throw std::length_error("tensor element count overflows");
  const std::optional<size_t> n = dtype_nbytes(dtype, *elements);
  if (!n) throw std::length_error("tensor byte count overflows");
  nbytes_ = *n;
  if (nbytes_ > 0) buffer_ = std::make_unique_for_overwrite<std::byte[]>(nbytes_);
}

Tensor::Tensor(Tensor&& o) noexcept
    : shape(std::move(o.shape)), dtype(o.dtype), buffer_(std::move(o.buffer_)), nbytes_(o.nbytes_) {
  o.shape.clear();
  // A move only copies a plain number, so it is reset by hand to agree with the emptied buffer.
  o.nbytes_ = 0;
}

Tensor& Tensor::operator=(Tensor&& o) noexcept {
  if (this != &o) {
    shape = std::move(o.shape);
    dtype = o.dtype;
    buffer_ = std::move(o.buffer_);
    nbytes_ = o.nbytes_;
    o.shape.clear();
    o.nbytes_ = 0;
  }
  return *this;
}

Tensor::~Tensor() = default;

size_t Tensor::numel() const { return count(shape); }

std::span<float> Tensor::as_f32() {
  if (dtype != DType::F32) throw std::runtime_error("dtype is not F32");
  // A moved-from tensor has an empty shape, for which numel() is 1, so the length depends on the
  // buffer being there.
  return {reinterpret_cast<float*>(buffer_.get()), buffer_ ? numel() : 0};
}

std::span<uint16_t> Tensor::as_f16() {
  if (dtype != DType::F16 && dtype != DType::BF16) throw std::runtime_error("dtype is not F16/BF16");
  return {reinterpret_cast<uint16_t*>(buffer_.get()), buffer_ ? numel() : 0};
}

}  // namespace vnxp
