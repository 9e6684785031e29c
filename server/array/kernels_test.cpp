// The decode kernels on raw buffers against a double-precision reference,
// for every instruction set this CPU has (the portable and AVX2 paths are
// forced so they stay correct on machines without AVX-512), and the worker
// pool's loop contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/array/half.hpp"
#include "server/array/kernels.hpp"
#include "server/array/mx.hpp"
#include "server/array/test_paths.hpp"
#include "server/array/thread_pool.hpp"

namespace {

using vnxp::mx::detail::ScaleType;

struct Rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  // Uniform in [-1, 1), rounded to bfloat16 so inputs are exact in it.
  float bf16() { return vnxp::mx::bf16_bits_to_float(vnxp::mx::float_to_bf16_bits(unit())); }
  float unit() { return static_cast<float>(next() >> 8) / static_cast<float>(1 << 23) - 1.0f; }
};

// Restores the CPU's own kernels when a test ends.
struct IsaGuard {
  std::string native = vnxp::mx::detail::kernel_isa();
  std::string q4 = vnxp::mx::detail::q4_decode_kernel();
  ~IsaGuard() {
    vnxp::mx::detail::set_kernel_isa(native);
    vnxp::mx::detail::set_q4_decode_kernel(q4);
  }
};

const char* const kIsas[] = {"generic", "avx2", "avx512", "avx512bf16"};

// 4-bit products run every kernel family and, in the newest, both of its
// 4-bit decode kernels.
struct Q4Path {
  const char* isa;
  const char* q4;  // the decode kernel of "avx512bf16"
};
const Q4Path kQ4Paths[] = {{"generic", "digits"},    {"avx2", "digits"},       {"avx512", "digits"},
                           {"avx512bf16", "digits"}, {"avx512bf16", "bf16"}};

bool select_q4_path(const Q4Path& p) {
  if (!vnxp::mx::testing::select_isa(p.isa)) return false;
  return vnxp::mx::detail::set_q4_decode_kernel(p.q4);
}

// Scale or bias values stored in `st`, and the float32 values they stand for.
struct Params {
  std::vector<uint8_t> raw;
  std::vector<float> value;
};

Params make_params(Rng& rng, size_t n, ScaleType st, float lo, float hi) {
  Params p;
  p.raw.resize(n * (st == ScaleType::f32 ? 4 : 2));
  for (size_t i = 0; i < n; ++i) {
    const float v = lo + (hi - lo) * (rng.unit() + 1.0f) / 2.0f;
    if (st == ScaleType::f32) {
      std::memcpy(p.raw.data() + i * 4, &v, 4);
      p.value.push_back(v);
    } else {
      const uint16_t h = st == ScaleType::bf16 ? vnxp::mx::float_to_bf16_bits(v)
                                               : vnxp::mx::float_to_f16_bits(v);
      std::memcpy(p.raw.data() + i * 2, &h, 2);
      p.value.push_back(st == ScaleType::bf16 ? vnxp::mx::bf16_bits_to_float(h)
                                              : vnxp::mx::f16_bits_to_float(h));
    }
  }
  return p;
}

// What the AVX2 4-bit kernel computes for bfloat16 x, in double precision:
// x as round(x / d), d the power of two that puts the row's largest
// magnitude in [2^14, 2^15), the codes' products summed exactly per group and scaled, the
// biases' share from x's exact group sums. `mag` gets the sum of the terms'
// magnitudes, for a tolerance of float32 rounding, and `bound` the most
// the rounding of x can move the result: each element moves by at most
// half the factor.
double q16_emulated(const float* x, const uint32_t* codes, const float* s, const float* b, int K, int gs,
                    double* mag, double* bound) {
  float big = 0;
  for (int k = 0; k < K; ++k) big = std::max(big, std::abs(x[k]));
  int e = 0;
  std::frexp(big, &e);  // big in [2^(e-1), 2^e)
  const int shift = std::clamp(15 - std::max(e, -125), -126, 126);
  const double d = std::ldexp(1.0, -shift), inv = std::ldexp(1.0, shift);
  double total = 0;
  *mag = 0;
  *bound = 0;
  for (int g = 0; g < K / gs; ++g) {
    int64_t dot = 0;
    for (int k = g * gs; k < (g + 1) * gs; ++k) {
      dot += static_cast<int64_t>(codes[k]) * static_cast<int64_t>(std::nearbyint(x[k] * inv));
      *bound += std::abs(static_cast<double>(s[g]) * codes[k]) * d / 2;
    }
    const double term = static_cast<double>(s[g]) * d * static_cast<double>(dot);
    total += term;
    *mag += std::abs(term);
    if (b) {
      double sum = 0;
      for (int k = g * gs; k < (g + 1) * gs; ++k) sum += x[k];
      total += b[g] * sum;
      *mag += std::abs(b[g] * sum);
    }
  }
  return total;
}

TEST(ArrayKernels, QuantizedMatrixVectorTailsAndRowGroups) {
  IsaGuard guard;
  struct Case {
    int M, N, K, gs, bits;
    ScaleType st;
    bool biases;
    bool positive_x = false;  // x far from zero mean: the group sums are large
  };
  // K past a multiple of 128 leaves a partial block of 32, 64 or 96 codes;
  // N off a multiple of four leaves rows for the single-row kernel.
  const Case cases[] = {
      {1, 37, 2048, 64, 4, ScaleType::bf16, false, true}, {2, 9, 4096, 32, 4, ScaleType::f32, true, true},
      {1, 37, 2048, 64, 4, ScaleType::bf16, true}, {1, 5, 224, 32, 4, ScaleType::bf16, true},
      {3, 9, 320, 64, 4, ScaleType::f16, true},    {8, 4, 352, 32, 4, ScaleType::f32, false},
      {2, 7, 384, 128, 4, ScaleType::bf16, false}, {1, 1, 32, 32, 4, ScaleType::bf16, true},
      {1, 6, 64, 64, 4, ScaleType::f32, true},     {2, 11, 160, 32, 8, ScaleType::bf16, true},
      {1, 3, 96, 32, 3, ScaleType::f16, true},
      // Biases of 11 groups (a run of 8 and 3 more) for 13 rows (8 and 5).
      {3, 13, 352, 32, 4, ScaleType::bf16, true},
  };
  for (const Q4Path& path : kQ4Paths) {
    if (!select_q4_path(path)) continue;
    const std::string isa = std::string(path.isa) + "/" + path.q4;
    for (const Case& c : cases) {
      for (bool x_bf16 : {true, false}) {
        SCOPED_TRACE(testing::Message() << isa << " M " << c.M << " N " << c.N << " K " << c.K << " gs " << c.gs
                                        << " bits " << c.bits << " st " << static_cast<int>(c.st) << " x_bf16 "
                                        << x_bf16);
        Rng rng{static_cast<uint32_t>(c.N * 131 + c.K)};
        const int groups = c.K / c.gs;
        std::vector<uint32_t> codes(static_cast<size_t>(c.N) * c.K);
        for (auto& q : codes) q = rng.next() >> (32 - c.bits);
        std::vector<uint32_t> packed(static_cast<size_t>(c.N) * c.K * c.bits / 32, 0);
        for (size_t i = 0; i < codes.size(); ++i) {
          const size_t bit = i * c.bits;
          packed[bit / 32] |= codes[i] << (bit % 32);
          if (bit % 32 + c.bits > 32) packed[bit / 32 + 1] |= codes[i] >> (32 - bit % 32);
        }
        Params s = make_params(rng, static_cast<size_t>(c.N) * groups, c.st, 0.001f, 0.05f);
        Params b = make_params(rng, static_cast<size_t>(c.N) * groups, c.st, -0.4f, 0.4f);
        std::vector<float> x(static_cast<size_t>(c.M) * c.K);
        for (auto& v : x) {
          v = x_bf16 ? rng.bf16() : rng.unit();
          if (c.positive_x) v = std::abs(v);
        }
        std::vector<float> y(static_cast<size_t>(c.M) * c.N, -1.0f);
        vnxp::mx::detail::qgemv(x.data(), x_bf16, c.M, packed.data(), s.raw.data(), c.biases ? b.raw.data() : nullptr,
                                c.st, c.N, c.K, c.bits, c.gs, y.data());
        for (int m = 0; m < c.M; ++m)
          for (int n = 0; n < c.N; ++n) {
            double ref = 0, mag = 0;
            for (int k = 0; k < c.K; ++k) {
              const size_t g = static_cast<size_t>(n) * groups + k / c.gs;
              const double w = s.value[g] * codes[static_cast<size_t>(n) * c.K + k] + (c.biases ? b.value[g] : 0.0f);
              ref += w * x[static_cast<size_t>(m) * c.K + k];
              mag += std::abs(w * x[static_cast<size_t>(m) * c.K + k]);
            }
            if (std::string(path.isa) == "avx2" && c.bits == 4 && x_bf16) {
              // 16-bit x: what that arithmetic gives, and within its
              // rounding error of the exact product.
              double emag = 0, bound = 0;
              const double want = q16_emulated(x.data() + static_cast<size_t>(m) * c.K,
                                              codes.data() + static_cast<size_t>(n) * c.K, s.value.data() + n * groups,
                                              c.biases ? b.value.data() + n * groups : nullptr, c.K, c.gs, &emag, &bound);
              ASSERT_NEAR(y[static_cast<size_t>(m) * c.N + n], want, 2e-6 * emag + 1e-6) << "m " << m << " n " << n;
              ASSERT_NEAR(y[static_cast<size_t>(m) * c.N + n], ref, 1.001 * bound + 2e-6 * mag + 1e-6)
                  << "m " << m << " n " << n;
              continue;
            }
            ASSERT_NEAR(y[static_cast<size_t>(m) * c.N + n], ref, 2e-6 * mag + 1e-6) << "m " << m << " n " << n;
          }
        if (x_bf16) {
          // The same x handed over as bfloat16 bits gives the same bits.
          std::vector<uint16_t> xb(x.size());
          for (size_t i = 0; i < x.size(); ++i) xb[i] = vnxp::mx::float_to_bf16_bits(x[i]);
          std::vector<float> yb(y.size(), -1.0f);
          const vnxp::mx::detail::QMatrix mat{packed.data(), s.raw.data(), c.biases ? b.raw.data() : nullptr, c.N,
                                              yb.data()};
          vnxp::mx::detail::qgemv_many_bf16(xb.data(), c.M, &mat, 1, c.st, c.K, c.bits, c.gs);
          for (size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ(vnxp::mx::float_bits(yb[i]), vnxp::mx::float_bits(y[i])) << i;
        }
      }
    }
  }
}

// Rows of bfloat16 x far from the usual range (group size 64), by name.
struct ExtremeRow {
  const char* name;
  float (*x)(int k, Rng& rng);
};
constexpr int kExtremeGs = 64;
const ExtremeRow kExtremeRows[] = {
    {"binades", [](int k, Rng& rng) { return std::ldexp(rng.bf16(), (k * 7) % 61 - 30); }},
    {"one large element per group",
     [](int k, Rng& rng) { return k % kExtremeGs == 5 ? 3.0e4f : rng.bf16() * 1e-6f; }},
    {"zero groups", [](int k, Rng& rng) { return k / kExtremeGs % 2 ? 0.0f : rng.bf16(); }},
    {"all zero", [](int, Rng&) { return 0.0f; }},
    {"subnormals", [](int k, Rng& rng) { return std::ldexp(rng.bf16(), -130 + k % 4); }},
    {"huge", [](int k, Rng& rng) { return std::ldexp(rng.bf16(), 100 + k % 8); }},
    {"infinity", [](int k, Rng& rng) { return k == 77 ? -std::numeric_limits<float>::infinity() : rng.bf16(); }},
    {"nan", [](int k, Rng& rng) { return k == 300 ? std::numeric_limits<float>::quiet_NaN() : rng.bf16(); }},
};

// 4-bit products of bfloat16 inputs far from the usual range: magnitudes
// spread over many binades within one group, zero groups, subnormals and
// huge values stay within float32 rounding of the exact sum; an infinity
// or NaN in x gives what the float32 kernels give (the integer kernel
// cannot carry them).
TEST(ArrayKernels, QuantizedMatrixVectorExtremeInputs) {
  IsaGuard guard;
  constexpr int N = 9, K = 320, gs = kExtremeGs, groups = K / gs;
  Rng rng{17};
  std::vector<uint32_t> packed(static_cast<size_t>(N) * K / 8);
  for (auto& w : packed) w = rng.next();
  auto code = [&](int n, int k) { return (packed[(static_cast<size_t>(n) * K + k) / 8] >> (4 * (k % 8))) & 15u; };
  const Params s = make_params(rng, static_cast<size_t>(N) * groups, ScaleType::bf16, 0.001f, 0.05f);
  const Params b = make_params(rng, static_cast<size_t>(N) * groups, ScaleType::bf16, -0.4f, 0.4f);
  for (const ExtremeRow& c : kExtremeRows) {
    for (const char* q4 : {"digits", "bf16"}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << q4);
      ASSERT_TRUE(vnxp::mx::detail::set_q4_decode_kernel(q4));
      std::vector<float> x(K);
      for (int k = 0; k < K; ++k) x[k] = vnxp::mx::bf16_bits_to_float(vnxp::mx::float_to_bf16_bits(c.x(k, rng)));
      auto product = [&](const char* isa) {
        EXPECT_TRUE(vnxp::mx::detail::set_kernel_isa(isa));
        std::vector<float> y(N, -1.0f);
        vnxp::mx::detail::qgemv(x.data(), true, 1, packed.data(), s.raw.data(), b.raw.data(), ScaleType::bf16, N, K, 4,
                                gs, y.data());
        return y;
      };
      if (!vnxp::mx::detail::set_kernel_isa("avx512bf16")) GTEST_SKIP() << "no AVX512_BF16 here";
      const std::vector<float> y = product("avx512bf16");
      bool finite = true;
      for (float v : x) finite = finite && std::isfinite(v);
      if (!finite) {
        const std::vector<float> want = product("avx512");
        for (int n = 0; n < N; ++n) {
          EXPECT_FALSE(std::isfinite(y[n])) << n;
          EXPECT_EQ(std::isnan(y[n]), std::isnan(want[n])) << n;
          if (std::isinf(want[n])) {
            EXPECT_EQ(y[n], want[n]) << n;
          }
        }
        continue;
      }
      for (int n = 0; n < N; ++n) {
        double ref = 0, mag = 0;
        for (int k = 0; k < K; ++k) {
          const size_t g = static_cast<size_t>(n) * groups + k / gs;
          const double w = static_cast<double>(s.value[g]) * code(n, k) + b.value[g];
          ref += w * x[k];
          mag += std::abs(w * x[k]);
        }
        EXPECT_NEAR(y[n], ref, 1e-6 * mag + 1e-37) << n;
      }
    }
  }
}

// The AVX2 integer kernel on bfloat16 rows far from the usual range:
// magnitudes spread over many binades, one large element, zero groups,
// subnormals and huge values give what its arithmetic gives and stay
// within its rounding bound of the exact sum; a row holding an infinity or
// NaN gives what the dequantized weights give, and the rows beside it in
// the same product keep the bits they have alone.
TEST(ArrayKernels, IntegerKernelExtremeRowsAndRowsBesideThem) {
  IsaGuard guard;
  if (!vnxp::mx::testing::select_isa("avx2")) return;
  constexpr int N = 9, K = 320, gs = kExtremeGs, groups = K / gs;
  Rng rng{23};
  std::vector<uint32_t> packed(static_cast<size_t>(N) * K / 8);
  for (auto& w : packed) w = rng.next();
  std::vector<uint32_t> codes(static_cast<size_t>(N) * K);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = (packed[i / 8] >> (4 * (i % 8))) & 15u;
  const Params s = make_params(rng, static_cast<size_t>(N) * groups, ScaleType::bf16, 0.001f, 0.05f);
  const Params b = make_params(rng, static_cast<size_t>(N) * groups, ScaleType::bf16, -0.4f, 0.4f);
  // An ordinary row on either side of the case's row.
  std::vector<float> plain(K);
  for (float& v : plain) v = rng.bf16();
  auto product = [&](const std::vector<float>& x, int M) {
    std::vector<float> y(static_cast<size_t>(M) * N, -1.0f);
    vnxp::mx::detail::qgemv(x.data(), true, M, packed.data(), s.raw.data(), b.raw.data(), ScaleType::bf16, N, K, 4,
                            gs, y.data());
    return y;
  };
  const std::vector<float> alone = product(plain, 1);
  for (const ExtremeRow& c : kExtremeRows) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(K);
    for (int k = 0; k < K; ++k) x[k] = vnxp::mx::bf16_bits_to_float(vnxp::mx::float_to_bf16_bits(c.x(k, rng)));
    std::vector<float> rows(plain);
    rows.insert(rows.end(), x.begin(), x.end());
    rows.insert(rows.end(), plain.begin(), plain.end());
    const std::vector<float> y = product(rows, 3);
    for (int n = 0; n < N; ++n) {
      ASSERT_EQ(vnxp::mx::float_bits(y[n]), vnxp::mx::float_bits(alone[n])) << "row before, column " << n;
      ASSERT_EQ(vnxp::mx::float_bits(y[2 * N + n]), vnxp::mx::float_bits(alone[n])) << "row after, column " << n;
      double ref = 0, mag = 0;
      for (int k = 0; k < K; ++k) {
        const size_t g = static_cast<size_t>(n) * groups + k / gs;
        const double w = static_cast<double>(s.value[g]) * codes[static_cast<size_t>(n) * K + k] + b.value[g];
        ref += w * x[k];
        mag += std::abs(w * x[k]);
      }
      const float got = y[N + n];
      if (!std::isfinite(ref)) {
        EXPECT_EQ(std::isnan(got), std::isnan(ref)) << n;
        if (std::isinf(ref)) {
          EXPECT_EQ(got, ref) << n;
        }
        continue;
      }
      double emag = 0, bound = 0;
      const double want = q16_emulated(x.data(), codes.data() + static_cast<size_t>(n) * K,
                                       s.value.data() + n * groups, b.value.data() + n * groups, K, gs, &emag, &bound);
      EXPECT_NEAR(got, want, 2e-6 * emag + 1e-37) << n;
      EXPECT_NEAR(got, ref, 1.001 * bound + 2e-6 * mag + 1e-37) << n;
    }
  }
}

TEST(ArrayKernels, Bfloat16MatrixVectorTailsAndStrides) {
  IsaGuard guard;
  struct Case {
    int M, N, K, ldw;
  };
  // K off a multiple of 64 (and below 32) takes the masked tail; ldw > K
  // reads rows of a wider matrix. Several rows of x are taken two at a time
  // against each group of weight rows, an odd last one alone; each row of x
  // gives the bits it gives alone.
  const Case cases[] = {{1, 33, 200, 200}, {2, 4, 64, 64},   {1, 7, 31, 40},    {3, 9, 2048 + 17, 2100},
                        {8, 1, 1, 1},      {5, 13, 2048, 2048}, {7, 6, 160, 160}, {4, 11, 96 + 31, 130}};
  for (const Q4Path& path : kQ4Paths) {
    if (!select_q4_path(path)) continue;
    const std::string isa = std::string(path.isa) + "/" + path.q4;
    for (const Case& c : cases) {
      for (bool x_bf16 : {true, false}) {
        SCOPED_TRACE(testing::Message() << isa << " M " << c.M << " N " << c.N << " K " << c.K << " ldw " << c.ldw
                                        << " x_bf16 " << x_bf16);
        Rng rng{static_cast<uint32_t>(c.K * 7 + c.N)};
        std::vector<uint16_t> w(static_cast<size_t>(c.N) * c.ldw);
        for (auto& v : w) v = vnxp::mx::float_to_bf16_bits(rng.unit());
        std::vector<float> x(static_cast<size_t>(c.M) * c.K);
        for (auto& v : x) v = x_bf16 ? rng.bf16() : rng.unit();
        std::vector<float> y(static_cast<size_t>(c.M) * c.N, -1.0f);
        vnxp::mx::detail::gemv_bf16(x.data(), x_bf16, c.M, w.data(), c.N, c.K, c.ldw, y.data());
        for (int m = 0; m < c.M; ++m)
          for (int n = 0; n < c.N; ++n) {
            double ref = 0, mag = 0;
            for (int k = 0; k < c.K; ++k) {
              const double p = static_cast<double>(vnxp::mx::bf16_bits_to_float(
                                   w[static_cast<size_t>(n) * c.ldw + k])) *
                               x[static_cast<size_t>(m) * c.K + k];
              ref += p;
              mag += std::abs(p);
            }
            ASSERT_NEAR(y[static_cast<size_t>(m) * c.N + n], ref, 2e-6 * mag + 1e-6) << "m " << m << " n " << n;
          }
        for (int m = 0; m < c.M && c.M > 1; ++m) {
          std::vector<float> alone(static_cast<size_t>(c.N), -1.0f);
          vnxp::mx::detail::gemv_bf16(x.data() + static_cast<size_t>(m) * c.K, x_bf16, 1, w.data(), c.N, c.K, c.ldw,
                                      alone.data());
          for (int n = 0; n < c.N; ++n)
            ASSERT_EQ(vnxp::mx::float_bits(y[static_cast<size_t>(m) * c.N + n]), vnxp::mx::float_bits(alone[n]))
                << "m " << m << " n " << n;
        }
      }
    }
  }
}

// Products sharing one input in one pass give each matrix exactly what its
// own product gives, whatever the chunk boundaries across the stacked rows.
TEST(ArrayKernels, FusedProductsMatchSeparateOnes) {
  IsaGuard guard;
  const int K = 320, gs = 64;
  const std::vector<int> rows = {5, 64, 3, 130};
  for (const char* isa : kIsas) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    for (int M : {1, 3}) {
      SCOPED_TRACE(testing::Message() << isa << " M " << M);
      Rng rng{static_cast<uint32_t>(M + 11)};
      std::vector<float> x(static_cast<size_t>(M) * K);
      for (auto& v : x) v = rng.bf16();
      std::vector<std::vector<uint32_t>> w;
      std::vector<Params> s, b;
      std::vector<std::vector<uint16_t>> wb;
      for (int N : rows) {
        w.emplace_back(static_cast<size_t>(N) * K / 8);
        for (auto& v : w.back()) v = rng.next();
        s.push_back(make_params(rng, static_cast<size_t>(N) * K / gs, ScaleType::bf16, 0.001f, 0.05f));
        b.push_back(make_params(rng, static_cast<size_t>(N) * K / gs, ScaleType::bf16, -0.4f, 0.4f));
        wb.emplace_back(static_cast<size_t>(N) * K);
        for (auto& v : wb.back()) v = vnxp::mx::float_to_bf16_bits(rng.unit());
      }
      std::vector<std::vector<float>> fused_q, fused_b;
      std::vector<vnxp::mx::detail::QMatrix> qm;
      std::vector<vnxp::mx::detail::Bf16Matrix> bm;
      for (size_t i = 0; i < rows.size(); ++i) {
        fused_q.emplace_back(static_cast<size_t>(M) * rows[i]);
        fused_b.emplace_back(static_cast<size_t>(M) * rows[i]);
      }
      for (size_t i = 0; i < rows.size(); ++i) {
        qm.push_back({w[i].data(), s[i].raw.data(), i == 2 ? nullptr : b[i].raw.data(), rows[i], fused_q[i].data()});
        bm.push_back({wb[i].data(), rows[i], K, fused_b[i].data()});
      }
      vnxp::mx::detail::qgemv_many(x.data(), true, M, qm.data(), qm.size(), ScaleType::bf16, K, 4, gs);
      vnxp::mx::detail::gemv_bf16_many(x.data(), true, M, bm.data(), bm.size(), K);
      for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<float> one_q(fused_q[i].size()), one_b(fused_b[i].size());
        vnxp::mx::detail::qgemv(x.data(), true, M, w[i].data(), s[i].raw.data(), i == 2 ? nullptr : b[i].raw.data(),
                                ScaleType::bf16, rows[i], K, 4, gs, one_q.data());
        vnxp::mx::detail::gemv_bf16(x.data(), true, M, wb[i].data(), rows[i], K, K, one_b.data());
        EXPECT_EQ(fused_q[i], one_q) << "matrix " << i;
        EXPECT_EQ(fused_b[i], one_b) << "matrix " << i;
      }
    }
  }
}

// The array-level forms: fused for decode-size inputs, one shared pass on
// AMX tiles for prompt-size bfloat16 inputs, one product each otherwise
// (other weight dtypes), same results as the single products either way.
// A row of x in a product of several rows (a batched step, a verification
// of drafts) gives the bits it gives alone, for every kernel family: the
// 4-bit kernel shares each block of codes among the rows but keeps each
// row's sums in its own order. Codes of 15 against x at the top of its
// group's range reach the largest integer sums the byte dot-product kernel
// forms.
TEST(ArrayKernels, QuantizedRowsInABatchEqualRowsAlone) {
  IsaGuard guard;
  struct Case {
    int M, N, K, gs;
    ScaleType st;
    bool biases;
    bool extreme = false;  // every code 15, x of the largest bfloat16 mantissa
  };
  const Case cases[] = {
      {2, 9, 256, 64, ScaleType::bf16, true},   {3, 5, 352, 32, ScaleType::f32, true},
      {4, 8, 384, 128, ScaleType::f16, false},  {5, 13, 2048, 64, ScaleType::bf16, true},
      {7, 6, 160, 32, ScaleType::bf16, false},  {8, 17, 1024, 64, ScaleType::bf16, true},
      {6, 4, 512, 64, ScaleType::bf16, true, true},
  };
  for (const Q4Path& path : kQ4Paths) {
    if (!select_q4_path(path)) continue;
    const std::string isa = std::string(path.isa) + "/" + path.q4;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << isa << " M " << c.M << " N " << c.N << " K " << c.K << " gs " << c.gs
                                      << " st " << static_cast<int>(c.st) << " extreme " << c.extreme);
      Rng rng{static_cast<uint32_t>(c.M * 977 + c.K)};
      const int groups = c.K / c.gs;
      std::vector<uint32_t> packed(static_cast<size_t>(c.N) * c.K / 8);
      for (auto& w : packed) w = c.extreme ? 0xffffffffu : rng.next();
      const Params s = make_params(rng, static_cast<size_t>(c.N) * groups, c.st, 0.001f, 0.05f);
      const Params b = make_params(rng, static_cast<size_t>(c.N) * groups, c.st, -0.4f, 0.4f);
      std::vector<uint16_t> x(static_cast<size_t>(c.M) * c.K);
      for (size_t i = 0; i < x.size(); ++i) {
        const float v = c.extreme ? (i % 3 ? 0.99609375f : -0.99609375f) * static_cast<float>(1 + i / c.K) : rng.unit();
        x[i] = vnxp::mx::float_to_bf16_bits(v);
      }
      auto product = [&](const uint16_t* xr, int M) {
        std::vector<float> y(static_cast<size_t>(M) * c.N, -1.0f);
        const vnxp::mx::detail::QMatrix mat{packed.data(), s.raw.data(), c.biases ? b.raw.data() : nullptr, c.N,
                                            y.data()};
        vnxp::mx::detail::qgemv_many_bf16(xr, M, &mat, 1, c.st, c.K, 4, c.gs);
        return y;
      };
      const std::vector<float> all = product(x.data(), c.M);
      for (int m = 0; m < c.M; ++m) {
        const std::vector<float> alone = product(x.data() + static_cast<size_t>(m) * c.K, 1);
        for (int n = 0; n < c.N; ++n) {
          ASSERT_EQ(vnxp::mx::float_bits(all[static_cast<size_t>(m) * c.N + n]), vnxp::mx::float_bits(alone[n]))
              << "m " << m << " n " << n;
          if (!c.extreme) continue;
          // Every weight is 15 * scale + bias: the exact sum over the row.
          double ref = 0, mag = 0;
          for (int k = 0; k < c.K; ++k) {
            const size_t g = static_cast<size_t>(n) * groups + k / c.gs;
            const double w = 15.0 * s.value[g] + (c.biases ? b.value[g] : 0.0f);
            const double xv = vnxp::mx::bf16_bits_to_float(x[static_cast<size_t>(m) * c.K + k]);
            ref += w * xv;
            mag += std::abs(w * xv);
          }
          ASSERT_NEAR(alone[n], ref, 2e-6 * mag) << "m " << m << " n " << n;
        }
      }
    }
  }
}

TEST(ArrayKernels, ManyProductsEqualSingleProducts) {
  namespace mx = vnxp::mx;
  mx::random::seed(5);
  std::vector<mx::QuantizedMatrix> qm;
  std::vector<mx::array> wb, wf;
  for (int n : {48, 16, 16}) {
    auto q = mx::quantize(mx::random::uniform(-1, 1, {n, 128}, mx::bfloat16), 64, 4);
    qm.push_back({q[0], q[1], n == 48 ? std::optional<mx::array>() : q[2]});
    wb.push_back(mx::transpose(mx::random::uniform(-1, 1, {n, 128}, mx::bfloat16)));
    wf.push_back(mx::transpose(mx::random::uniform(-1, 1, {n, 128}, mx::float32)));
  }
  auto same = [](const mx::array& a, const mx::array& b) {
    EXPECT_EQ(a.dtype(), b.dtype());
    EXPECT_EQ(a.shape(), b.shape());
    mx::array fa = mx::astype(a, mx::float32), fb = mx::astype(b, mx::float32);
    EXPECT_EQ(std::vector<float>(fa.data<float>(), fa.data<float>() + fa.size()),
              std::vector<float>(fb.data<float>(), fb.data<float>() + fb.size()));
  };
  for (int M : {1, 5, 12, 70, 300}) {
    SCOPED_TRACE(M);
    const mx::array x = mx::random::uniform(-1, 1, {M, 128}, mx::bfloat16);
    const auto q = mx::quantized_matmul_many(x, qm, 64, 4);
    const auto b = mx::matmul_many(x, wb);
    const auto f = mx::matmul_many(x, wf);
    ASSERT_EQ(q.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      same(q[i], mx::quantized_matmul(x, qm[i].w, qm[i].scales, qm[i].biases, true, 64, 4));
      same(b[i], mx::matmul(x, wb[i]));
      same(f[i], mx::matmul(x, wf[i]));
    }
  }
}

// A warm prompt computes only its tail: each row of a product must be what
// the whole prompt's product gives that row, whatever the number of rows
// (float32 weights down to one row; bfloat16 and 4-bit weights from
// mx::kPromptRows rows on, where the prompt kernels take over), also for
// prompts longer than a block of rows of the panel kernels.
TEST(ArrayKernels, PromptProductRowsEqualTheSameRowsOfShorterPrompts) {
  namespace mx = vnxp::mx;
  IsaGuard guard;
  struct Case {
    const char* weights;  // "f32", "bf16" or "q4"
    int M, N, K;
    std::vector<int> tails;  // rows computed alone at the end
    bool generic;            // the portable kernels keep this too
  };
  const Case cases[] = {
      {"f32", 600, 40, 100, {1, 2, 5, 9, 37, 88}, true},  // K not a multiple of 8
      {"f32", 70, 33, 128, {1, 3, 4, 17}, true},
      {"bf16", 600, 40, 128, {9, 13, 88, 100}, false},
      {"q4", 1100, 24, 128, {9, 40, 588}, false},
  };
  for (const char* isa : kIsas) {
    if (!mx::testing::select_isa(isa)) continue;
    for (const Case& c : cases) {
      if (std::string(isa) == "generic" && !c.generic) continue;
      SCOPED_TRACE(testing::Message() << isa << " " << c.weights << " M " << c.M << " N " << c.N << " K " << c.K);
      mx::random::seed(static_cast<uint64_t>(c.M + c.K));
      const mx::array x = mx::random::uniform(-1, 1, {c.M, c.K}, mx::float32);
      const std::string kind = c.weights;
      const mx::array w = mx::random::uniform(-1, 1, {c.N, c.K}, kind == "bf16" ? mx::bfloat16 : mx::float32);
      std::vector<mx::array> q;
      if (kind == "q4") q = mx::quantize(w, 64, 4);
      auto product = [&](const mx::array& rows) {
        const mx::array y = kind == "q4" ? mx::quantized_matmul(rows, q[0], q[1], q[2], true, 64, 4)
                                         : mx::matmul(rows, mx::transpose(w));
        const mx::array f = mx::astype(y, mx::float32);
        return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
      };
      const std::vector<float> all = product(x);
      ASSERT_EQ(all.size(), static_cast<size_t>(c.M) * c.N);
      if (kind == "f32") {
        // Against a double-precision sum.
        const mx::array xf = mx::astype(x, mx::float32), wf = mx::astype(w, mx::float32);
        for (int m = 0; m < c.M; m += 97)
          for (int n = 0; n < c.N; ++n) {
            double ref = 0, mag = 0;
            for (int k = 0; k < c.K; ++k) {
              const double t = double(xf.data<float>()[m * c.K + k]) * wf.data<float>()[n * c.K + k];
              ref += t;
              mag += std::abs(t);
            }
            ASSERT_NEAR(all[static_cast<size_t>(m) * c.N + n], ref, 1e-6 * mag) << "m " << m << " n " << n;
          }
      }
      for (int t : c.tails) {
        const std::vector<float> tail = product(mx::slice(x, {c.M - t, 0}, {c.M, c.K}));
        const size_t from = static_cast<size_t>(c.M - t) * c.N;
        for (size_t i = 0; i < tail.size(); ++i)
          ASSERT_EQ(mx::float_bits(tail[i]), mx::float_bits(all[from + i])) << "tail " << t << " element " << i;
      }
    }
  }
}

TEST(ArrayKernels, AttentionRowLengthsWidthsAndLargeScores) {
  IsaGuard guard;
  struct Case {
    int T, D, Dv;
    float spread;  // size of the scores: large values test the max shift
    bool q_bf16 = false;  // a query exact in bfloat16 takes the bfloat16 dot products
  };
  // Key counts around the four-key steps and the 16-lane softmax; head
  // widths with tails; value rows wider than one 128-column pass.
  const Case cases[] = {{0, 64, 64, 1},          {1, 64, 64, 1},        {3, 64, 64, 1},
                        {4, 64, 64, 1},          {5, 80, 16, 1},        {33, 7, 130, 1},
                        {600, 64, 64, 1},        {17, 128, 128, 60},    {40, 64, 64, 400},
                        {600, 64, 64, 1, true},  {7, 96, 64, 1, true},  {0, 64, 64, 1, true},
                        {17, 128, 128, 60, true}, {40, 32, 64, 400, true}, {9, 80, 64, 1, true}};
  for (const char* isa : kIsas) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << isa << " T " << c.T << " D " << c.D << " Dv " << c.Dv << " spread "
                                      << c.spread << " q_bf16 " << c.q_bf16);
      Rng rng{static_cast<uint32_t>(c.T * 3 + c.D)};
      std::vector<float> q(static_cast<size_t>(c.D));
      for (auto& v : q) {
        v = rng.unit() * c.spread;
        if (c.q_bf16) v = vnxp::mx::bf16_bits_to_float(vnxp::mx::float_to_bf16_bits(v));
      }
      std::vector<uint16_t> k(static_cast<size_t>(c.T) * c.D), v(static_cast<size_t>(c.T) * c.Dv);
      for (auto& e : k) e = vnxp::mx::float_to_bf16_bits(rng.unit());
      for (auto& e : v) e = vnxp::mx::float_to_bf16_bits(rng.unit());
      std::vector<float> scores(static_cast<size_t>(c.T) + 1), out(static_cast<size_t>(c.Dv), -7.0f);
      const float scale = 0.125f;
      vnxp::mx::detail::attend_row_bf16(q.data(), k.data(), v.data(), c.T, c.D, c.Dv, scale, scores.data(),
                                        out.data());
      std::vector<double> s(static_cast<size_t>(c.T));
      double m = -INFINITY, total = 0;
      for (int j = 0; j < c.T; ++j) {
        double d = 0;
        for (int i = 0; i < c.D; ++i) d += double{q[i]} * vnxp::mx::bf16_bits_to_float(k[j * c.D + i]);
        s[j] = d * scale;
        m = std::max(m, s[j]);
      }
      for (int j = 0; j < c.T; ++j) total += s[j] = std::exp(s[j] - m);
      for (int i = 0; i < c.Dv; ++i) {
        double want = 0;
        for (int j = 0; j < c.T; ++j) want += s[j] / total * vnxp::mx::bf16_bits_to_float(v[j * c.Dv + i]);
        ASSERT_NEAR(out[i], want, 2e-5) << "column " << i;
      }
    }
  }
}

// Several queries of one key/value head at once give each query the bits
// it gets alone (groups of up to four, column passes, masked tails).
TEST(ArrayKernels, AttentionRowsEqualSingleRows) {
  IsaGuard guard;
  struct Case {
    int rows, T, D, Dv;
    bool q_bf16;
  };
  const Case cases[] = {{1, 9, 64, 64, true},  {4, 600, 64, 64, true}, {5, 33, 64, 80, true},
                        {3, 0, 64, 64, true},  {8, 17, 96, 130, false}, {2, 5, 7, 16, false}};
  for (const char* isa : kIsas) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << isa << " rows " << c.rows << " T " << c.T << " D " << c.D << " Dv " << c.Dv);
      Rng rng{static_cast<uint32_t>(c.rows * 7 + c.T)};
      std::vector<float> q(static_cast<size_t>(c.rows) * c.D);
      for (auto& v : q) v = c.q_bf16 ? rng.bf16() * 3 : rng.unit() * 3;
      std::vector<uint16_t> k(static_cast<size_t>(c.T) * c.D), v(static_cast<size_t>(c.T) * c.Dv);
      for (auto& e : k) e = vnxp::mx::float_to_bf16_bits(rng.unit());
      for (auto& e : v) e = vnxp::mx::float_to_bf16_bits(rng.unit());
      std::vector<float> scratch(static_cast<size_t>(4 * c.T) + 4);
      std::vector<float> together(static_cast<size_t>(c.rows) * c.Dv, -7.0f), alone(together.size(), -7.0f);
      vnxp::mx::detail::attend_rows_bf16(q.data(), c.rows, k.data(), v.data(), c.T, c.D, c.Dv, 0.125f, scratch.data(),
                                         together.data());
      for (int r = 0; r < c.rows; ++r)
        vnxp::mx::detail::attend_row_bf16(q.data() + r * c.D, k.data(), v.data(), c.T, c.D, c.Dv, 0.125f,
                                          scratch.data(), alone.data() + r * c.Dv);
      for (size_t i = 0; i < alone.size(); ++i)
        ASSERT_EQ(vnxp::mx::float_bits(together[i]), vnxp::mx::float_bits(alone[i])) << i;
    }
  }
}

// The in-place gate equals sigmoid, multiply and multiply as separate
// bfloat16 operations, bit for bit, for short and pool-sized vectors and
// for saturating, signed-zero, infinite and NaN gates.
TEST(ArrayKernels, GatedActivationMatchesSeparateOperations) {
  namespace mx = vnxp::mx;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, 1.0f, -1.0f, 20.0f, -20.0f, 100.0f, -100.0f, inf, -inf, NAN};
  IsaGuard guard;
  // The last size holds every bfloat16 gate once: the vector kernels must
  // give the scalar roundings for all of them.
  constexpr size_t kEveryGate = size_t{1} << 16;
  for (const char* isa : kIsas)
    for (size_t n : {size_t{0}, size_t{1}, size_t{11}, size_t{4096 + 37}, kEveryGate}) {
      if (!vnxp::mx::testing::select_isa(isa)) continue;
      SCOPED_TRACE(testing::Message() << isa << " n " << n);
      Rng rng{static_cast<uint32_t>(n + 3)};
      std::vector<float> g(n), u(n);
      for (size_t i = 0; i < n; ++i) {
        g[i] = n == kEveryGate       ? mx::bf16_bits_to_float(static_cast<uint16_t>(i))
               : i < special.size() ? special[i]
                                    : 8.0f * rng.bf16();
        u[i] = 4.0f * rng.bf16();
      }
      const int len = static_cast<int>(n);
      const mx::array ga(g, {len}, mx::bfloat16);
      const mx::array ua(u, {len}, mx::bfloat16);
      const mx::array want = mx::multiply(mx::multiply(ga, mx::sigmoid(ga)), ua);
      std::vector<uint16_t> got(n), ub(n);
      for (size_t i = 0; i < n; ++i) {
        got[i] = mx::float_to_bf16_bits(g[i]);
        ub[i] = mx::float_to_bf16_bits(u[i]);
      }
      mx::detail::silu_mul_bf16(got.data(), ub.data(), static_cast<int64_t>(n));
      const uint16_t* w = want.data<uint16_t>();
      auto is_nan = [](uint16_t b) { return (b & 0x7fff) > 0x7f80; };
      for (size_t i = 0; i < n; ++i) {
        // Among all gates, NaN payloads of either sign stand for one NaN.
        if (n == kEveryGate && is_nan(w[i])) {
          EXPECT_TRUE(is_nan(got[i])) << "element " << i;
          continue;
        }
        EXPECT_EQ(got[i], w[i]) << "element " << i << " gate " << g[i];
      }
    }
}

// The gated norm's gate in one loop equals the separate float32 sigmoid,
// products and cast, bit for bit: every bfloat16 gate once (against
// random, tiny, huge and non-finite normed values), short and pool-sized
// vectors, products next to a rounding boundary, and types the loop does
// not take (float32 and mixed).
TEST(ArrayKernels, GatedNormGateMatchesSeparateOperations) {
  namespace mx = vnxp::mx;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special_r = {0.0f, -0.0f, 1e-38f, -3e38f, 3e38f, inf, -inf, NAN, 1.0f, -1.0f};
  IsaGuard guard;
  constexpr size_t kEveryGate = size_t{1} << 16;
  auto reference = [](const mx::array& z, const mx::array& r) {
    const mx::array zf = mx::astype(z, mx::float32);
    return mx::astype(mx::multiply(mx::multiply(zf, mx::sigmoid(zf)), mx::astype(r, mx::float32)), r.dtype());
  };
  for (const char* isa : kIsas)
    for (size_t n : {size_t{0}, size_t{1}, size_t{11}, size_t{2048 + 37}, kEveryGate}) {
      if (!vnxp::mx::testing::select_isa(isa)) continue;
      SCOPED_TRACE(testing::Message() << isa << " n " << n);
      Rng rng{static_cast<uint32_t>(n + 5)};
      std::vector<float> z(n), r(n);
      for (size_t i = 0; i < n; ++i) {
        z[i] = n == kEveryGate ? mx::bf16_bits_to_float(static_cast<uint16_t>(i)) : 16.0f * rng.bf16();
        r[i] = i % 97 < special_r.size() ? special_r[i % 97] : 4.0f * rng.bf16();
      }
      const int len = static_cast<int>(n);
      const mx::array za(z, {len}, mx::bfloat16), ra(r, {len}, mx::bfloat16);
      const mx::array got = mx::fast::silu_gate(za, ra), want = reference(za, ra);
      ASSERT_EQ(got.dtype(), mx::bfloat16);
      const uint16_t *g = got.data<uint16_t>(), *w = want.data<uint16_t>();
      auto is_nan = [](uint16_t b) { return (b & 0x7fff) > 0x7f80; };
      for (size_t i = 0; i < n; ++i) {
        if (is_nan(w[i])) {
          EXPECT_TRUE(is_nan(g[i])) << "element " << i;
          continue;
        }
        EXPECT_EQ(g[i], w[i]) << "element " << i << " gate " << z[i] << " normed " << r[i];
      }
    }
  // Gates whose vector sigmoid is a unit in the last place off, with normed
  // values that put the product next to a bfloat16 rounding boundary (bits).
  const std::vector<std::pair<uint16_t, uint16_t>> boundary = {
      {0x33c0, 0x3f1f}, {0x33c0, 0x4066}, {0x33c0, 0xc056}, {0x33c0, 0x3d97}, {0x33c0, 0xc00b}};
  for (const char* isa : kIsas) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    std::vector<float> z, r;
    for (int copy = 0; copy < 5; ++copy)  // each pair at several lane positions
      for (const auto& [zb, rb] : boundary) {
        z.push_back(mx::bf16_bits_to_float(zb));
        r.push_back(mx::bf16_bits_to_float(rb));
      }
    const int len = static_cast<int>(z.size());
    const mx::array za(z, {len}, mx::bfloat16), ra(r, {len}, mx::bfloat16);
    const mx::array got = mx::fast::silu_gate(za, ra), want = reference(za, ra);
    for (int i = 0; i < len; ++i)
      EXPECT_EQ(got.data<uint16_t>()[i], want.data<uint16_t>()[i]) << isa << " element " << i;
  }
  // Other types take the separate operations.
  const mx::array zf = mx::array({-2.0f, 0.5f, 3.0f}, {3}, mx::float32);
  const mx::array rb = mx::array({1.5f, -2.0f, 0.25f}, {3}, mx::bfloat16);
  for (const auto& [z, r] : {std::pair{zf, rb}, std::pair{zf, zf}, std::pair{rb, zf}}) {
    const mx::array got = mx::fast::silu_gate(z, r), want = reference(z, r);
    ASSERT_EQ(got.dtype(), r.dtype());
    ASSERT_EQ(got.nbytes(), want.nbytes());
    EXPECT_EQ(std::memcmp(got.data<char>(), want.data<char>(), got.nbytes()), 0);
  }
}

// The delta-rule layer's convolution and SiLU in one loop equals the
// separate bfloat16 products, sums in tap order, sigmoid and product, bit
// for bit: one new row and several, a window of one row and of three,
// column counts around the vector width, a pool-sized prompt, several
// sequences each over its own window (a batched decode step, and rows that
// a worker's range cuts inside a sequence), and saturating, infinite and
// NaN inputs.
TEST(ArrayKernels, ConvolutionAndSiluMatchSeparateOperations) {
  namespace mx = vnxp::mx;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, 30.0f, -30.0f, 100.0f, -100.0f, inf, -inf, NAN};
  struct Case {
    int K, T, C, S;
  };
  const Case cases[] = {{4, 1, 6144, 1}, {4, 5, 37, 1}, {2, 3, 16, 1}, {4, 1, 1, 1}, {4, 9, 4000, 1},
                        {4, 1, 8192, 4}, {4, 3, 37, 3}, {4, 7, 5000, 2}};
  IsaGuard guard;
  for (const char* isa : kIsas)
    for (const Case& c : cases) {
      if (!vnxp::mx::testing::select_isa(isa)) continue;
      SCOPED_TRACE(testing::Message() << isa << " K " << c.K << " T " << c.T << " C " << c.C << " S " << c.S);
      Rng rng{static_cast<uint32_t>(c.T * 131 + c.C + c.S)};
      const int R = c.K - 1 + c.T;
      std::vector<float> x(static_cast<size_t>(c.S) * R * c.C), w(static_cast<size_t>(c.K) * c.C);
      for (size_t i = 0; i < x.size(); ++i) x[i] = i % 97 < special.size() ? special[i % 97] : 6.0f * rng.bf16();
      for (float& v : w) v = 2.0f * rng.bf16();
      const mx::array xa(x, {c.S, R, c.C}, mx::bfloat16);
      const mx::array wa(w, {c.K, c.C}, mx::bfloat16);
      std::optional<mx::array> acc;
      for (int j = 0; j < c.K; ++j) {
        const mx::array term = mx::multiply(mx::slice(xa, {0, j, 0}, {c.S, j + c.T, c.C}),
                                            mx::reshape(mx::slice(wa, {j, 0}, {j + 1, c.C}), {c.C}));
        acc = acc ? mx::add(*acc, term) : term;
      }
      const mx::array want = mx::multiply(*acc, mx::sigmoid(*acc));
      const mx::array got = mx::fast::conv_silu(xa, wa);
      ASSERT_EQ(got.shape(), (mx::Shape{c.S, c.T, c.C}));
      const uint16_t* g = got.data<uint16_t>();
      const uint16_t* e = want.data<uint16_t>();
      auto is_nan = [](uint16_t b) { return (b & 0x7fff) > 0x7f80; };
      for (size_t i = 0; i < want.size(); ++i) {
        if (is_nan(e[i])) {
          EXPECT_TRUE(is_nan(g[i])) << "element " << i;
          continue;
        }
        ASSERT_EQ(g[i], e[i]) << "element " << i;
      }
    }
  // No channels, and no sequences: empty results of the right shape.
  for (const vnxp::mx::Dtype dt : {vnxp::mx::bfloat16, vnxp::mx::float32}) {
    EXPECT_EQ(vnxp::mx::fast::conv_silu(vnxp::mx::zeros({2, 5, 0}, dt), vnxp::mx::zeros({4, 0}, dt)).shape(),
              (vnxp::mx::Shape{2, 2, 0}));
    EXPECT_EQ(vnxp::mx::fast::conv_silu(vnxp::mx::zeros({0, 5, 8}, dt), vnxp::mx::zeros({4, 8}, dt)).shape(),
              (vnxp::mx::Shape{0, 2, 8}));
  }
  EXPECT_THROW(vnxp::mx::fast::conv_silu(vnxp::mx::zeros({1, 2, 8}, vnxp::mx::bfloat16),
                                         vnxp::mx::zeros({4, 8}, vnxp::mx::bfloat16)),
               std::invalid_argument);
}

TEST(ArrayThreadPool, EveryIndexOnceNestingErrorsAndConcurrentCallers) {
  using vnxp::mx::detail::parallel_for;
  struct Case {
    size_t n, grain;
  };
  // Large loops end in shrinking chunks, none below the grain but the one
  // that ends the range.
  for (const Case& c :
       {Case{1, 1}, Case{7, 1}, Case{1000, 16}, Case{100000, 1}, Case{300, 5000}, Case{1 << 20, 64}, Case{3072, 16}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " grain " << c.grain);
    std::vector<std::atomic<int>> hits(c.n);
    std::atomic<size_t> smallest{c.n}, largest{0};
    parallel_for(c.n, c.grain, [&](size_t b, size_t e) {
      ASSERT_LT(b, e);
      ASSERT_LE(e, c.n);
      if (e < c.n) {
        ASSERT_GE(e - b, c.grain);
        for (size_t v = smallest.load(); e - b < v && !smallest.compare_exchange_weak(v, e - b);) {
        }
        for (size_t v = largest.load(); e - b > v && !largest.compare_exchange_weak(v, e - b);) {
        }
      }
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    if (c.n >= 1000 * c.grain && vnxp::mx::detail::pool_size() > 1) {
      EXPECT_LT(smallest.load(), largest.load());
    }
  }
  // A loop inside a loop runs on the calling thread and still covers its range.
  std::atomic<size_t> inner{0};
  parallel_for(64, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) parallel_for(100, 1, [&](size_t ib, size_t ie) { inner += ie - ib; });
  });
  EXPECT_EQ(inner.load(), 6400u);
  // The first error reaches the caller once every chunk has ended, and the
  // pool keeps working afterwards.
  std::atomic<size_t> ran{0};
  EXPECT_THROW(parallel_for(1000, 1,
                            [&](size_t b, size_t e) {
                              ran += e - b;
                              if (b == 0) throw std::runtime_error("chunk failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 1000u);
  // Loops from several threads at once each get their own results.
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int rep = 0; rep < 200; ++rep) {
        std::vector<int> out(513, 0);
        parallel_for(out.size(), 8, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) out[i] = static_cast<int>(i) * t;
        });
        for (size_t i = 0; i < out.size(); ++i)
          if (out[i] != static_cast<int>(i) * t) ++wrong;
      }
    });
  for (auto& th : callers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A plain loop whose first chunk on a worker is held up: the other threads
// (the caller at least) take over the rest of that worker's share, so the
// held worker runs only that chunk, and every item runs once. The worker is
// held until every other item has run (not for a fixed time, which a loaded
// host can outlast), with a bound so a pool that never takes over fails
// instead of hanging.
TEST(ArrayThreadPool, HeldUpWorkersShareIsTakenOver) {
  using vnxp::mx::detail::parallel_for;
  if (vnxp::mx::detail::pool_size() == 1) GTEST_SKIP() << "one thread";
  constexpr size_t kItems = 4096;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> by(kItems);
  std::vector<std::atomic<int>> hits(kItems);
  std::atomic<size_t> ran{0};
  std::atomic<bool> holding{false};
  std::thread::id held;
  size_t held_items = 0;
  parallel_for(kItems, 1, [&](size_t b, size_t e) {
    // On a loaded host the workers may wake only after the caller has run
    // everything: the caller waits (bounded) until a worker holds a chunk.
    if (std::this_thread::get_id() == caller) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!holding.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (size_t i = b; i < e; ++i) {
      by[i] = std::this_thread::get_id();
      hits[i].fetch_add(1);
    }
    ran.fetch_add(e - b);
    if (std::this_thread::get_id() != caller && !holding.exchange(true)) {
      held = std::this_thread::get_id();
      held_items = e - b;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ran.load() < kItems && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(holding.load());
  size_t ran_by_held = 0;
  for (size_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(hits[i].load(), 1) << i;
    ran_by_held += by[i] == held;
  }
  EXPECT_EQ(ran_by_held, held_items);
}

// A loop whose first chunk on a worker thread is held up (as when the host
// pauses that processor): every item is committed exactly once with its
// value; with replication another worker computes the held chunk again and
// the loop ends without waiting for the held copy, whose late result is
// dropped, and the loop object lives until that copy is done with it.
TEST(ArrayThreadPool, ReplicableLoopCommitsOnceAndRunsHeldUpChunksAgain) {
  using vnxp::mx::detail::ReplicableLoop;
  constexpr size_t kItems = 20000;
  struct HeldLoop final : ReplicableLoop {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<int>* out = nullptr;
    std::vector<std::atomic<int>>* commits = nullptr;
    std::atomic<int> computes_of_held{0};
    mutable std::atomic<bool> holding{false}, hold_over{false};
    mutable std::atomic<size_t> held_begin{kItems};
    void compute(size_t b, size_t e, void* results) const noexcept override {
      if (std::this_thread::get_id() != caller && !holding.exchange(true)) {
        held_begin = b;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        hold_over = true;
      }
      if (b == held_begin.load()) const_cast<HeldLoop*>(this)->computes_of_held.fetch_add(1);
      for (size_t i = b; i < e; ++i) static_cast<int*>(results)[i - b] = static_cast<int>(3 * i + 1);
    }
    void commit(size_t b, size_t e, const void* results) const noexcept override {
      for (size_t i = b; i < e; ++i) {
        (*out)[i] = static_cast<const int*>(results)[i - b];
        (*commits)[i].fetch_add(1);
      }
    }
  };
  // One run of the loop; returns whether another thread's copy of the held
  // chunk let the loop end during the hold.
  auto attempt = [&](bool replicate) {
    std::vector<int> out(kItems, -1);
    std::vector<std::atomic<int>> commits(kItems);
    auto loop = std::make_shared<HeldLoop>();
    loop->out = &out;
    loop->commits = &commits;
    std::weak_ptr<HeldLoop> alive = loop;
    vnxp::mx::detail::parallel_for_replicable(kItems, 16, sizeof(int), loop, replicate);
    const bool copied = loop->holding.load() && !loop->hold_over.load();
    for (size_t i = 0; i < kItems; ++i) {
      EXPECT_EQ(out[i], static_cast<int>(3 * i + 1)) << i;
      EXPECT_EQ(commits[i].load(), 1) << i;
      if (testing::Test::HasFailure()) return copied;
    }
    // The copy, and later the held run when it resumes.
    if (copied) {
      EXPECT_EQ(loop->computes_of_held.load(), 1);
    }
    if (!replicate) {
      EXPECT_LE(loop->computes_of_held.load(), 1);
    }
    // The held run ends, commits nothing, and lets go of the loop.
    while (loop->holding.load() && !loop->hold_over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    loop.reset();
    for (int wait = 0; !alive.expired() && wait < 1000; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(alive.expired());
    for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(commits[i].load(), 1) << i;
    return copied;
  };
  {
    SCOPED_TRACE("plain");
    EXPECT_FALSE(attempt(false));
  }
  // Helping needs a worker besides the held one, and idle workers that
  // poll (on a system the pool finds busy they sleep at once), so a few
  // tries.
  SCOPED_TRACE("replicated");
  bool copied = false;
  for (int i = 0; i < 40 && !copied && !HasFailure(); ++i) copied = attempt(true);
  if (vnxp::mx::detail::pool_size() >= 3) {
    EXPECT_TRUE(copied);
  }
}

}  // namespace
