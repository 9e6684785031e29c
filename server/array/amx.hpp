// bfloat16 matrix products on Intel AMX tiles (prefill of bfloat16 models).
#pragma once

#include <cstdint>

namespace vnxp::mx::detail {

// True when the CPU has AMX-BF16 and the kernel granted this process the
// tile state (asked once).
bool amx_available();
// Turns the AMX path off or back on (tests use it to cover the fallback).
void set_amx_enabled(bool on);

// C[M, N] = A[M, K] * W[N, K]^T with A and W bfloat16 bits (row strides lda,
// ldw in elements) and C float32 (row stride ldc). Products accumulate in
// float32. Requires amx_available().
void gemm_bf16_amx(const uint16_t* A, int64_t lda, const uint16_t* W, int64_t ldw, float* C, int64_t ldc, int64_t M,
                   int64_t N, int64_t K);

}  // namespace vnxp::mx::detail
