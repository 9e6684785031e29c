// A native tensor: a shaped, typed block of bytes owned by one handle.
//
// The safetensors reader of the weights layer produces these rather than
// arrays. On this machine the bytes live in ordinary host memory, which the
// CPU and every kernel of the server can read directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vnxp {

enum class DType : uint8_t { F32 = 0, F16 = 1, BF16 = 2, Q4_0 = 3, Q8_0 = 4, Q4_K = 5 };

// Bytes per element: 4, 2, 2, then 1 for the quantized types; 4 for any
// other value. A tensor's byte count comes from dtype_block instead.
size_t dtype_size(DType t);

// How a dtype is stored: elements per block and bytes per block. F32 (1, 4),
// F16 and BF16 (1, 2), and the GGML block formats Q4_0 (32, 18), Q8_0
// (32, 34), Q4_K (256, 144); any other value as F32.
struct DTypeBlock {
  size_t elements;
  size_t bytes;
};
DTypeBlock dtype_block(DType t);
// Bytes `count` elements take: whole blocks, the last one rounded up;
// nothing when that does not fit in size_t.
std::optional<size_t> dtype_nbytes(DType t, size_t count);

class Tensor {
 public:
  std::vector<size_t> shape;
  DType dtype = DType::F32;

  // Allocates dtype_nbytes(dtype, element count) bytes (contents
  // unspecified); throws std::length_error when the element count or the
  // byte count overflows.
  Tensor(std::vector<size_t> shape, DType dtype);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  // Product of the dimensions; the empty shape of a scalar gives 1.
  size_t numel() const;
  size_t nbytes() const { return nbytes_; }
  // Null when the tensor was moved from or holds no bytes.
  void* data_ptr() { return buffer_.get(); }
  const void* data_ptr() const { return buffer_.get(); }
  // Views of the elements; throw std::runtime_error ("dtype is not F32",
  // "dtype is not F16/BF16") for other dtypes.
  std::span<float> as_f32();
  std::span<uint16_t> as_f16();

 private:
  std::unique_ptr<std::byte[]> buffer_;
  size_t nbytes_ = 0;
};

}  // namespace vnxp
