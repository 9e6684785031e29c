#include "server/array/kernels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "server/array/half.hpp"
#include "server/array/thread_pool.hpp"

namespace vnxp::mx::detail {

namespace {

inline uint32_t code_at(const uint32_t* row, int64_t k, int bits) {
  const uint64_t bit = static_cast<uint64_t>(k) * bits;
  const uint64_t word = bit >> 5;
  const unsigned shift = bit & 31;
  uint64_t v = row[word] >> shift;
  if (shift + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << (32 - shift);
  return static_cast<uint32_t>(v & ((1u << bits) - 1));
}

void dequant_row(const uint32_t* row, const float* s, const float* b, int64_t K, int bits, int gs, float* out) {
  for (int64_t k = 0; k < K; ++k) {
    const int64_t g = k / gs;
    out[k] = s[g] * static_cast<float>(code_at(row, k, bits)) + (b ? b[g] : 0.0f);
  }
}

}  // namespace

const char* kernel_isa() { return "generic"; }

float dot_f32(const float* a, const float* b, int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float s = 0;
  for (; i < n; ++i) s += a[i] * b[i];
  for (int j = 0; j < 8; ++j) s += acc[j];
  return s;
}

void axpy_f32(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void gemv_bf16(const float* x, int64_t M, const uint16_t* w, int64_t N, int64_t K, int64_t ldw, float* y) {
  parallel_for(static_cast<size_t>(N), 16, [&](size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) {
      const uint16_t* row = w + n * ldw;
      for (int64_t m = 0; m < M; ++m) {
        const float* xm = x + m * K;
        float acc = 0;
        for (int64_t k = 0; k < K; ++k) acc += xm[k] * bf16_bits_to_float(row[k]);
        y[m * N + n] = acc;
      }
    }
  });
}

void qgemv(const float* x, int64_t M, const uint32_t* w, const float* scales, const float* biases, int64_t N,
           int64_t K, int bits, int group_size, float* y) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  parallel_for(static_cast<size_t>(N), 16, [&](size_t n0, size_t n1) {
    std::vector<float> row(K);
    for (size_t n = n0; n < n1; ++n) {
      dequant_row(w + n * words, scales + n * groups, biases ? biases + n * groups : nullptr, K, bits, group_size,
                  row.data());
      for (int64_t m = 0; m < M; ++m) {
        const float* xm = x + m * K;
        float acc = 0;
        for (int64_t k = 0; k < K; ++k) acc += xm[k] * row[k];
        y[m * N + n] = acc;
      }
    }
  });
}

void dequantize_rows(const uint32_t* w, const float* scales, const float* biases, int64_t rows, int64_t K, int bits,
                     int group_size, float* out) {
  const int64_t words = K * bits / 32, groups = K / group_size;
  parallel_for(static_cast<size_t>(rows), 8, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r)
      dequant_row(w + r * words, scales + r * groups, biases ? biases + r * groups : nullptr, K, bits, group_size,
                  out + r * K);
  });
}

}  // namespace vnxp::mx::detail
