// Shared steps of the device ops (internal to the device library).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/device/ops.h"
#include "server/weights/tensor.h"

struct _cl_kernel;

namespace vnxp::opsupport {

// A built kernel, released on destruction.
class Kernel {
 public:
  Kernel(const char* op, const char* function);  // steps: library present, pipeline built
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  // Largest threads per group this kernel may run with on the device.
  size_t max_threads() const { return max_threads_; }

  struct Binding {
    Tensor* tensor;
    bool output;
  };
  // Binds the tensors at indices 0.., the constant block at the next index,
  // dispatches groups × threads, waits, and copies the outputs back.
  void run(const std::vector<Binding>& buffers, const void* constants, size_t constants_size,
           std::array<size_t, 3> groups, std::array<size_t, 3> threads);

 private:
  std::string op_;
  std::string function_;
  _cl_kernel* kernel_ = nullptr;
  size_t max_threads_ = 0;
};

// Throws "<op>: <message>".
[[noreturn]] void refuse(const char* op, const std::string& message);
// A dimension or count as the kernels' 32-bit value, refused beyond 2^32 - 1.
uint32_t u32(const char* op, uint64_t v, const char* what);
uint64_t ceil_div(uint64_t a, uint64_t b);
// The tensor's element count, refused beyond 2^32 - 1 (the kernels index
// with 32-bit integers).
uint64_t elements(const char* op, const Tensor& t, const char* what);
void require_dtype(const char* op, const Tensor& t, DType dtype, const char* what);
void require_bytes(const char* op, const Tensor& t, uint64_t bytes, const char* what);
void require_threads(const char* op, const Kernel& k, uint64_t threads);

}  // namespace vnxp::opsupport
