// Tests that run a kernel path only some CPUs have say so on their output
// when this CPU lacks it, so that a green run on an older machine does not
// pass for a run that checked that path. The note is not gtest's
// "[  SKIPPED ]" marker: CTest reads that as a skipped test, while the test's
// other paths did run and pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "server/array/amx.hpp"
#include "server/array/kernels.hpp"
#include "server/array/mx.hpp"

namespace vnxp::mx::testing {

inline void note_skipped_path(const std::string& path, const char* why) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::printf("[ NOT RUN  ] %s.%s: the %s path was not run (%s)\n", info ? info->test_suite_name() : "?",
              info ? info->name() : "?", path.c_str(), why);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("skipped_path_" + path, why);
}

// Selects a kernel family for the current test; false (and a note on the
// output) when this CPU cannot run it.
inline bool select_isa(const char* isa) {
  if (detail::set_kernel_isa(isa)) return true;
  note_skipped_path(isa, "this CPU lacks it");
  return false;
}

// Turns the AMX tile path on or off; false (and a note) when it is asked
// for on a CPU without AMX tiles, where the fallback would run instead.
inline bool select_amx(bool amx) {
  detail::set_amx_enabled(amx);
  if (amx && !detail::amx_available()) {
    note_skipped_path("amx", "this CPU has no AMX tiles");
    return false;
  }
  return true;
}

// 4-bit products on AVX2 take bfloat16 x as 16-bit integers, each row in
// steps of the power of two that puts its largest magnitude in
// [2^14, 2^15): each element moves by at most half a step. For such a product (bits 4, x bfloat16, the AVX2 kernels selected,
// outside AMX tiles), the most that rounding moves each result of x [.., K] times the
// matrix: sum_k |scale * code| times half of its row's step; zeros
// otherwise.
inline std::vector<float> q16_bound(const array& x, const array& wq, const array& scales, int gs, int bits) {
  const int64_t K = x.shape(-1), M = static_cast<int64_t>(x.size()) / K;
  const int64_t N = static_cast<int64_t>(wq.size()) / wq.shape(-1);
  const bool integers = bits == 4 && x.dtype() == bfloat16 && std::string(detail::kernel_isa()) == "avx2" &&
                        !(M > kPromptRows - 1 && detail::amx_available());
  if (!integers) return std::vector<float>(static_cast<size_t>(M * N), 0.0f);
  const array xf = astype(x, float32);
  const std::vector<float> xv(xf.data<float>(), xf.data<float>() + xf.size());
  std::vector<float> half(xv.size());
  for (int64_t m = 0; m < M; ++m) {
    float big = 0;
    for (int64_t k = 0; k < K; ++k) big = std::max(big, std::abs(xv[m * K + k]));
    int e = 0;
    std::frexp(big, &e);
    const float step = std::ldexp(1.0f, -std::clamp(15 - std::max(e, -125), -126, 126));
    for (int64_t k = 0; k < K; ++k) half[m * K + k] = step / 2.0f;
  }
  const array sc =
      reshape(dequantize(wq, scales, std::nullopt, gs, bits, "affine", float32), {-1, static_cast<int32_t>(K)});
  const array rb = matmul(array(half.begin(), {static_cast<int32_t>(M), static_cast<int32_t>(K)}, float32),
                          transpose(abs(sc)));
  std::vector<float> out(rb.data<float>(), rb.data<float>() + rb.size());
  for (float& v : out) v *= 1.001f;
  return out;
}

}  // namespace vnxp::mx::testing
