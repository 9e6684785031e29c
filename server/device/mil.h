// Small MIL (Core ML intermediate language) programs for the Neural Engine:
// half-precision, four-dimensional tensors with 1 as the third dimension,
// no weight blobs.
#pragma once

#include <cstddef>
#include <string>

namespace vnxp::mil {

// a + b, both [1, A, 1, B].
std::string elementwise_add(size_t a, size_t b);
// x [1, B, 1, A] times weight w [C, B, 1, 1] as a 1 × 1 convolution: [1, C, 1, A].
std::string matmul_as_conv(size_t a, size_t b, size_t c);
// scores [A, C, 1, C] = q · kᵀ for q, k [A, B, 1, C].
std::string qk_attention(size_t a, size_t b, size_t c);
// out [A, C, 1, B] = scores [A, B, 1, B] · v [A, C, 1, B].
std::string values_matmul(size_t a, size_t b, size_t c);

}  // namespace vnxp::mil
