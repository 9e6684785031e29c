// A native tensor: a shaped, typed block of bytes owned by one handle.
//
// The safetensors reader of the weights layer produces these rather than
// arrays. On this machine the bytes live in ordinary host memory, which the
// CPU and every kernel of the server can read directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vnxp {

enum class DType : uint8_t { F32 = 0, F16 = 1, BF16 = 2, Q4_0 = 3, Q8_0 = 4, Q4_K = 5 };

// Bytes per element: 4, 2, 2, then 1 for the quantized types (their byte
// count equals their element count); 4 for any other value.
size_t dtype_size(DType t);

class Tensor {
 public:
  std::vector<size_t> shape;
  DType dtype = DType::F32;

  // Allocates element count × dtype_size bytes (contents unspecified).
  Tensor(std::vector<size_t> shape, DType dtype);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  // Product of the dimensions; an empty shape gives 0.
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
