#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "server/array/amx.hpp"
#include "server/array/kernels.hpp"
#include "server/array/mx.hpp"
#include "server/array/test_paths.hpp"

namespace mx = vnxp::mx;

namespace {

std::vector<float> vals(const mx::array& a) {
  mx::array f = mx::astype(a, mx::float32);
  const float* p = f.data<float>();
  return std::vector<float>(p, p + f.size());
}

// Deterministic pseudo-random floats in [-1, 1).
mx::array noise(const mx::Shape& shape, uint32_t seed, mx::Dtype dt = mx::float32) {
  size_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1 << 23) - 1.0f;
  }
  return mx::astype(mx::array(v, shape), dt);
}

// Codes packed into a little-endian bit stream by hand: the reference the
// C++ packer and the Python fixtures must both agree with.
std::vector<uint32_t> pack_reference(const std::vector<uint32_t>& codes, int bits) {
  std::vector<uint32_t> words(codes.size() * bits / 32, 0);
  for (size_t k = 0; k < codes.size(); ++k)
    for (int b = 0; b < bits; ++b)
      if ((codes[k] >> b) & 1u) {
        const size_t bit = k * bits + b;
        words[bit / 32] |= 1u << (bit % 32);
      }
  return words;
}

}  // namespace

TEST(ArrayQuantize, PinnedFourBitPacking) {
  // Codes 0..15 at 4 bits with scale 1 and bias 0 (a group of 32 holding
  // 0..15 twice) pack into 0x76543210 and 0xFEDCBA98.
  std::vector<float> w;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 16; ++i) w.push_back(static_cast<float>(i));
  auto q = mx::quantize(mx::array(w, {1, 32}), 32, 4);
  ASSERT_EQ(q[0].shape(), (mx::Shape{1, 4}));
  const uint32_t* words = q[0].data<uint32_t>();
  EXPECT_EQ(words[0], 0x76543210u);
  EXPECT_EQ(words[1], 0xFEDCBA98u);
  EXPECT_EQ(words[2], 0x76543210u);
  EXPECT_EQ(words[3], 0xFEDCBA98u);
  EXPECT_EQ(q[1].item<float>(), 1.0f);
  EXPECT_EQ(q[2].item<float>(), 0.0f);
  // And the other way round: the hand-packed words dequantize to 0..15.
  const uint32_t hand[2] = {0x76543210u, 0xFEDCBA98u};
  mx::array packed(hand, {1, 2}, mx::uint32);
  mx::array wq = mx::concatenate({packed, packed}, 1);
  auto deq = vals(mx::dequantize(wq, mx::ones({1, 1}), mx::zeros({1, 1}), 32, 4));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(deq[i], static_cast<float>(i % 16));
}

TEST(ArrayQuantize, EveryBitWidthPacksAndRoundTrips) {
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int gs : {32, 64, 128}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " group " << gs);
      const int K = 256, N = 3;
      // Exact packing: a matrix whose groups span 0 .. 2^bits-1 exactly.
      const uint32_t levels = (1u << bits) - 1;
      std::vector<float> w(N * K);
      std::vector<uint32_t> codes(N * K);
      for (int n = 0; n < N; ++n)
        for (int k = 0; k < K; ++k) {
          uint32_t c = static_cast<uint32_t>((k * 7 + n * 3) % (levels + 1));
          if (k % gs == 0) c = 0;
          if (k % gs == 1) c = levels;
          codes[n * K + k] = c;
          w[n * K + k] = static_cast<float>(c) * 0.5f - 2.0f;
        }
      auto q = mx::quantize(mx::array(w, {N, K}), gs, bits);
      ASSERT_EQ(q[0].dtype(), mx::uint32);
      ASSERT_EQ(q[0].shape(), (mx::Shape{N, K * bits / 32}));
      ASSERT_EQ(q[1].shape(), (mx::Shape{N, K / gs}));
      ASSERT_EQ(q[2].shape(), (mx::Shape{N, K / gs}));
      for (int n = 0; n < N; ++n) {
        std::vector<uint32_t> row(codes.begin() + n * K, codes.begin() + (n + 1) * K);
        auto ref = pack_reference(row, bits);
        const uint32_t* got = q[0].data<uint32_t>() + n * (K * bits / 32);
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(got[i], ref[i]) << "row " << n << " word " << i;
      }
      auto back = vals(mx::dequantize(q[0], q[1], q[2], gs, bits));
      for (int i = 0; i < N * K; ++i) ASSERT_NEAR(back[i], w[i], 1e-5f) << i;

      // Round trip of arbitrary values stays within half a step.
      mx::array r = noise({4, K}, bits * 100 + gs);
      auto rq = mx::quantize(r, gs, bits);
      auto rv = vals(r), dv = vals(mx::dequantize(rq[0], rq[1], rq[2], gs, bits));
      auto sv = vals(rq[1]);
      for (int i = 0; i < 4 * K; ++i) {
        const float step = sv[(i / K) * (K / gs) + (i % K) / gs];
        ASSERT_LE(std::abs(rv[i] - dv[i]), step * 0.5f + 1e-6f) << i;
      }
    }
  }
}

TEST(ArrayQuantize, DtypesBiasesAndErrors) {
  mx::array w = noise({8, 64}, 3, mx::bfloat16);
  auto q = mx::quantize(w, 64, 4);
  EXPECT_EQ(q[1].dtype(), mx::bfloat16);
  EXPECT_EQ(mx::dequantize(q[0], q[1], q[2], 64, 4).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::dequantize(q[0], q[1], q[2], 64, 4, "affine", mx::float32).dtype(), mx::float32);
  // Missing biases count as zero.
  auto no_bias = vals(mx::dequantize(q[0], q[1], std::nullopt, 64, 4, "affine", mx::float32));
  auto with_zero = vals(mx::dequantize(q[0], q[1], mx::zeros({8, 1}, mx::bfloat16), 64, 4, "affine", mx::float32));
  EXPECT_EQ(no_bias, with_zero);
  // 3-D stacks dequantize per matrix.
  mx::array stack = noise({2, 4, 64}, 9);
  auto qs = mx::quantize(stack, 32, 8);
  EXPECT_EQ(mx::dequantize(qs[0], qs[1], qs[2], 32, 8).shape(), (mx::Shape{2, 4, 64}));

  try {
    mx::quantize(w, 64, 4, "mxfp4");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("mxfp4"), std::string::npos);
  }
  try {
    mx::quantized_matmul(mx::ones({1, 64}), q[0], q[1], q[2], true, 64, 4, "nvfp4");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("nvfp4"), std::string::npos);
  }
  EXPECT_THROW(mx::quantize(w, 48, 4), std::invalid_argument);
  EXPECT_THROW(mx::quantize(w, 64, 7), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({64}), 64, 4), std::invalid_argument);
  EXPECT_THROW(mx::quantize(mx::ones({2, 96}), 64, 4), std::invalid_argument);
  EXPECT_THROW(mx::dequantize(q[0], q[1], q[2], 32, 4), std::invalid_argument);  // scales mismatch
  EXPECT_THROW(mx::dequantize(mx::astype(q[0], mx::int32), q[1], q[2], 64, 4), std::invalid_argument);
  EXPECT_THROW(mx::dequantize(mx::reshape(q[0], {-1}), mx::reshape(q[1], {-1}), std::nullopt, 64, 4),
               std::invalid_argument);
  EXPECT_THROW(mx::quantized_matmul(mx::ones({1, 32}), q[0], q[1], q[2], true, 64, 4), std::invalid_argument);
}

TEST(ArrayQuantizedMatmul, MatchesDequantizedProduct) {
  const std::string native = vnxp::mx::detail::kernel_isa();
  // The kernels of each instruction set; prompt sizes on AMX tiles have
  // their own test below.
  vnxp::mx::detail::set_amx_enabled(false);
  for (const char* isa : {"generic", "avx2", "avx512", "avx512bf16"}) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    SCOPED_TRACE(isa);
    struct Case {
      int M, N, K, gs, bits;
      mx::Dtype dt;
      bool biases;
    };
    const Case cases[] = {
        {1, 37, 256, 64, 4, mx::float32, true},   {1, 64, 128, 32, 8, mx::bfloat16, true},
        {3, 20, 384, 128, 2, mx::float32, true},  {1, 9, 96, 32, 3, mx::float32, true},
        {2, 16, 160, 32, 5, mx::float16, true},   {1, 5, 192, 64, 6, mx::bfloat16, false},
        {40, 70, 256, 64, 4, mx::bfloat16, true}, {17, 600, 128, 32, 4, mx::float32, true},
        {1, 1100, 64, 64, 4, mx::float32, false}, {2, 48, 256, 32, 4, mx::bfloat16, true},
        {1, 40, 512, 128, 4, mx::bfloat16, true}, {1, 16, 128, 64, 4, mx::bfloat16, false},
        {3, 16, 128, 64, 4, mx::float16, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "M " << c.M << " N " << c.N << " K " << c.K << " gs " << c.gs << " bits "
                                      << c.bits << " " << mx::dtype_name(c.dt));
      mx::array w = noise({c.N, c.K}, c.N + c.K, c.dt);
      auto q = mx::quantize(w, c.gs, c.bits);
      std::optional<mx::array> b;
      if (c.biases) b = q[2];
      mx::array x = noise({c.M, c.K}, c.M * 7 + 1, c.dt);
      mx::array got = mx::quantized_matmul(x, q[0], q[1], b, true, c.gs, c.bits);
      EXPECT_EQ(got.dtype(), c.dt);
      EXPECT_EQ(got.shape(), (mx::Shape{c.M, c.N}));
      mx::array wd = mx::dequantize(q[0], q[1], b, c.gs, c.bits, "affine", mx::float32);
      mx::array ref = mx::matmul(mx::astype(x, mx::float32), mx::transpose(wd));
      auto g = vals(got), r = vals(ref);
      const float rel = c.dt == mx::float32 ? 1e-5f : 1e-2f;
      const auto q16 = mx::testing::q16_bound(x, q[0], q[1], c.gs, c.bits);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], r[i], rel * (std::abs(r[i]) + 1.0f) + q16[i]) << i;
    }
    // bfloat16 weights in decode-size products use the same kernels.
    mx::array wb = noise({33, 200}, 21, mx::bfloat16);
    mx::array xb = noise({2, 200}, 22, mx::bfloat16);
    auto gb = vals(mx::matmul(xb, mx::transpose(wb)));
    auto rb = vals(mx::matmul(mx::astype(xb, mx::float32), mx::transpose(mx::astype(wb, mx::float32))));
    for (size_t i = 0; i < gb.size(); ++i) ASSERT_NEAR(gb[i], rb[i], 1e-2f * (std::abs(rb[i]) + 1.0f)) << i;
  }
  vnxp::mx::detail::set_amx_enabled(true);
  vnxp::mx::detail::set_kernel_isa(native);
  // A batched left operand keeps its leading axes; transpose=false takes [K, N].
  mx::array w = noise({16, 64}, 5);
  auto q = mx::quantize(w, 32, 4);
  mx::array x3 = noise({2, 3, 64}, 6);
  EXPECT_EQ(mx::quantized_matmul(x3, q[0], q[1], q[2], true, 32, 4).shape(), (mx::Shape{2, 3, 16}));
  mx::array wk = noise({64, 32}, 8);
  auto qk = mx::quantize(wk, 32, 4);
  mx::array ynt = mx::quantized_matmul(noise({2, 64}, 4), qk[0], qk[1], qk[2], false, 32, 4);
  EXPECT_EQ(ynt.shape(), (mx::Shape{2, 32}));
  auto rnt = vals(mx::matmul(noise({2, 64}, 4), mx::dequantize(qk[0], qk[1], qk[2], 32, 4)));
  auto gnt = vals(ynt);
  for (size_t i = 0; i < gnt.size(); ++i) EXPECT_NEAR(gnt[i], rnt[i], 1e-4f);
}

// Products without AMX tiles over the sizes of decoding (M <= 8), short
// prompts, an agent's next turn and a prompt long enough to be taken in
// two blocks of rows, against a float64 product of the dequantized weights.
// Each kernel family runs the same table; M and N leave partial tiles and
// panels. The bound scales with sum |x * w|, the
// error a float32 sum may make.
TEST(ArrayQuantizedMatmul, PromptSizesMatchFloat64Reference) {
  const std::string native = vnxp::mx::detail::kernel_isa();
  vnxp::mx::detail::set_amx_enabled(false);
  struct Case {
    int N, K, gs, bits;
    mx::Dtype dt;
    bool biases;
  };
  const Case cases[] = {
      {37, 256, 64, 4, mx::float32, true},  {70, 128, 32, 8, mx::float32, true},  {16, 384, 128, 4, mx::bfloat16, true},
      {19, 96, 32, 4, mx::float32, false},  {33, 512, 128, 8, mx::float16, true}, {5, 64, 64, 4, mx::bfloat16, false},
      // Widths whose codes cross words or fill them partly.
      {24, 192, 64, 3, mx::float32, true},  {40, 160, 32, 6, mx::bfloat16, true}, {9, 64, 32, 2, mx::float32, true},
  };
  for (const char* isa : {"generic", "avx2", "avx512", "avx512bf16"}) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    for (const int M : {1, 8, 9, 12, 13, 17, 64, 111, 300, 2100}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << isa << " M " << M << " N " << c.N << " K " << c.K << " gs " << c.gs
                                        << " bits " << c.bits << " " << mx::dtype_name(c.dt));
        auto q = mx::quantize(noise({c.N, c.K}, c.N * 3 + c.K, c.dt), c.gs, c.bits);
        std::optional<mx::array> b;
        if (c.biases) b = q[2];
        // float32 weights multiply float32 rows; the others rows of their dtype.
        mx::array x = noise({M, c.K}, M * 7 + c.N, c.dt);
        mx::array got = mx::quantized_matmul(x, q[0], q[1], b, true, c.gs, c.bits);
        ASSERT_EQ(got.shape(), (mx::Shape{M, c.N}));
        ASSERT_EQ(got.dtype(), c.dt);
        // The weights from the codes' bit stream, apart from any kernel.
        const auto g = vals(got), xv = vals(x), sv = vals(q[1]);
        const auto bv = c.biases ? vals(q[2]) : std::vector<float>(sv.size(), 0.0f);
        const uint32_t* words = q[0].data<uint32_t>();
        std::vector<double> wv(static_cast<size_t>(c.N) * c.K);
        for (int n = 0; n < c.N; ++n)
          for (int k = 0; k < c.K; ++k) {
            const uint64_t bit = (static_cast<uint64_t>(n) * c.K + k) * c.bits;
            const uint64_t pair = words[bit / 32] | (bit / 32 + 1 < q[0].size() ? uint64_t{words[bit / 32 + 1]} << 32 : 0);
            const double code = static_cast<double>((pair >> (bit % 32)) & ((1u << c.bits) - 1));
            const size_t grp = static_cast<size_t>(n) * (c.K / c.gs) + k / c.gs;
            wv[static_cast<size_t>(n) * c.K + k] = static_cast<double>(sv[grp]) * code + bv[grp];
          }
        // Results of 16-bit dtypes are rounded to 8 or 11 significant bits.
        const double rel = c.dt == mx::float32 ? 1e-5 : c.dt == mx::float16 ? 2e-3 : 1e-2;
        const auto q16 = mx::testing::q16_bound(x, q[0], q[1], c.gs, c.bits);
        for (int m = 0; m < M; ++m)
          for (int n = 0; n < c.N; ++n) {
            double ref = 0, mag = 0;
            for (int k = 0; k < c.K; ++k) {
              const double t = static_cast<double>(xv[m * c.K + k]) * wv[static_cast<size_t>(n) * c.K + k];
              ref += t;
              mag += std::abs(t);
            }
            ASSERT_NEAR(g[m * c.N + n], ref, rel * mag + 1e-6 + q16[m * c.N + n]) << "row " << m << " column " << n;
          }
      }
    }
  }
  vnxp::mx::detail::set_kernel_isa(native);
  vnxp::mx::detail::set_amx_enabled(true);
}

// The same without AMX tiles for bfloat16 weights, one matrix at a time
// and several sharing one pass over x (q/k/v, gate/up), with x of each
// float type: M leaves partial tiles of rows, N partial panels, K partial
// blocks of columns (or, not a multiple of 8, the fallback to sgemm).
// Several matrices give each its own product.
TEST(ArrayQuantizedMatmul, Bfloat16PromptProductsMatchFloat64Reference) {
  const std::string native = vnxp::mx::detail::kernel_isa();
  vnxp::mx::detail::set_amx_enabled(false);
  struct Case {
    int K;
    std::vector<int> Ns;
    mx::Dtype xdt;
  };
  const Case cases[] = {
      {256, {37}, mx::bfloat16},          // one block of columns, a partial panel
      {600, {64, 16, 40}, mx::bfloat16},  // a shared pass; blocks of columns with a tail
      {520, {130}, mx::float32},          // float32 x: float32 results
      {1032, {33, 70}, mx::float16},      // float16 x
      {100, {20, 9}, mx::bfloat16},       // K not a multiple of 8
  };
  for (const char* isa : {"generic", "avx2", "avx512", "avx512bf16"}) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    for (const int M : {9, 12, 13, 64, 111, 300, 2100}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << isa << " M " << M << " K " << c.K << " matrices " << c.Ns.size() << " "
                                        << mx::dtype_name(c.xdt));
        const mx::array x = noise({M, c.K}, M * 5 + c.K, c.xdt);
        std::vector<mx::array> ws, bs;
        for (const int N : c.Ns) {
          ws.push_back(noise({N, c.K}, N * 11 + c.K, mx::bfloat16));
          bs.push_back(mx::transpose(ws.back()));
        }
        const std::vector<mx::array> got = c.Ns.size() == 1 ? std::vector<mx::array>{mx::matmul(x, bs[0])}
                                                            : mx::matmul_many(x, bs);
        ASSERT_EQ(got.size(), c.Ns.size());
        const mx::Dtype dt = mx::promote_types(c.xdt, mx::bfloat16);
        const double rel = dt == mx::float32 ? 1e-5 : dt == mx::float16 ? 2e-3 : 1e-2;
        const auto xv = vals(x);
        for (size_t i = 0; i < c.Ns.size(); ++i) {
          const int N = c.Ns[i];
          ASSERT_EQ(got[i].shape(), (mx::Shape{M, N}));
          ASSERT_EQ(got[i].dtype(), dt);
          const auto g = vals(got[i]), wv = vals(ws[i]);
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < N; ++n) {
              double ref = 0, mag = 0;
              for (int k = 0; k < c.K; ++k) {
                const double t = static_cast<double>(xv[m * c.K + k]) * wv[static_cast<size_t>(n) * c.K + k];
                ref += t;
                mag += std::abs(t);
              }
              ASSERT_NEAR(g[m * N + n], ref, rel * mag + 1e-6) << "matrix " << i << " row " << m << " column " << n;
            }
        }
      }
    }
  }
  vnxp::mx::detail::set_kernel_isa(native);
  vnxp::mx::detail::set_amx_enabled(true);
}

// Products of more than a few bfloat16 rows: on AMX tiles (weights
// dequantized to bfloat16 a panel at a time) and on the float32 fallback.
TEST(ArrayQuantizedMatmul, PrefillSizeProducts) {
  struct Case {
    int M, N, K, gs, bits;
    mx::Dtype wdt;  // dtype of the quantized weights' scales
    bool biases;
  };
  const Case cases[] = {
      {9, 16, 64, 64, 4, mx::bfloat16, true},      // one tile of rows past the decode size
      {40, 70, 256, 64, 4, mx::bfloat16, true},    // row and column tails of 32-blocks
      {100, 600, 1024, 32, 4, mx::bfloat16, true}, // several weight panels
      {300, 24, 96, 32, 4, mx::bfloat16, false},   // few panels: rows split over threads; k tail
      {33, 50, 128, 128, 8, mx::bfloat16, true},   // 8-bit codes
      {20, 30, 192, 64, 3, mx::bfloat16, true},    // codes across word boundaries
      {17, 40, 160, 32, 6, mx::float16, true},     // float16 scales
      {64, 48, 128, 64, 4, mx::float32, true},     // float32 scales
      {2100, 20, 64, 64, 4, mx::bfloat16, true},   // a long prompt, taken in blocks of rows
  };
  for (bool amx : {true, false}) {
    if (!vnxp::mx::testing::select_amx(amx)) continue;
    SCOPED_TRACE(amx ? "amx" : "fallback");
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "M " << c.M << " N " << c.N << " K " << c.K << " gs " << c.gs << " bits "
                                      << c.bits << " " << mx::dtype_name(c.wdt));
      auto q = mx::quantize(noise({c.N, c.K}, c.N * 3 + c.K, c.wdt), c.gs, c.bits);
      std::optional<mx::array> b;
      if (c.biases) b = q[2];
      mx::array x = noise({c.M, c.K}, c.M + 5, mx::bfloat16);
      mx::array got = mx::quantized_matmul(x, q[0], q[1], b, true, c.gs, c.bits);
      EXPECT_EQ(got.dtype(), mx::promote_types(mx::bfloat16, c.wdt));
      // Against the float32 product of the dequantized weights: the kernels
      // keep the weights' precision and x's to 2^-14 of each group's
      // largest element (4-bit codes on byte dot products), so the error
      // is the output's rounding (one unit in the last place of bfloat16)
      // and a few millionths of the sum of the terms' magnitudes.
      mx::array wd = mx::dequantize(q[0], q[1], b, c.gs, c.bits, "affine", mx::float32);
      // On AMX tiles 4- and 8-bit weights are multiplied rounded to
      // bfloat16 (the activations' precision): against those, the same
      // bound holds.
      if (amx && (c.bits == 4 || c.bits == 8)) wd = mx::astype(mx::astype(wd, mx::bfloat16), mx::float32);
      auto r = vals(mx::astype(mx::matmul(mx::astype(x, mx::float32), mx::transpose(wd)), got.dtype()));
      auto mag = vals(mx::matmul(mx::abs(mx::astype(x, mx::float32)), mx::transpose(mx::abs(wd))));
      auto g = vals(got);
      const auto q16 = mx::testing::q16_bound(x, q[0], q[1], c.gs, c.bits);
      for (size_t i = 0; i < g.size(); ++i)
        ASSERT_NEAR(g[i], r[i], 8e-3f * std::abs(r[i]) + 1e-4f + 4e-6f * mag[i] + q16[i]) << i;
      // Stacked experts give each picked matrix's own product.
      mx::array xs = mx::stack({x, x * mx::array(0.5f, mx::bfloat16)});
      mx::array stack_w = mx::stack({q[0], q[0]}), stack_s = mx::stack({q[1], q[1] * mx::array(2.0f, c.wdt)});
      std::optional<mx::array> stack_b;
      if (b) stack_b = mx::stack({*b, *b});
      mx::array y = mx::gather_qmm(xs, stack_w, stack_s, stack_b, std::nullopt, mx::array({1, 0}, mx::int32), true,
                                   c.gs, c.bits);
      mx::array y1 = mx::quantized_matmul(xs, stack_w, stack_s, stack_b, true, c.gs, c.bits);
      ASSERT_EQ(y.shape(), (mx::Shape{2, c.M, c.N}));
      auto e0 = vals(mx::quantized_matmul(x, q[0], mx::take(stack_s, 1, 0), b, true, c.gs, c.bits));
      auto yv = vals(y);
      for (size_t i = 0; i < e0.size(); ++i) ASSERT_NEAR(yv[i], e0[i], 1e-2f * (std::abs(e0[i]) + 1.0f)) << i;
      auto e1 = vals(mx::quantized_matmul(x * mx::array(0.5f, mx::bfloat16), q[0], q[1], b, true, c.gs, c.bits));
      for (size_t i = 0; i < e1.size(); ++i)
        ASSERT_NEAR(yv[e0.size() + i], e1[i], 1e-2f * (std::abs(e1[i]) + 1.0f)) << i;
      EXPECT_EQ(y1.shape(), (mx::Shape{2, c.M, c.N}));
    }
  }
  vnxp::mx::detail::set_amx_enabled(true);
}

// An infinity or NaN in x reaches exactly the results it touches, on every
// path of prompt-size products (the integer kernels cannot carry them and
// hand such inputs to the float32 ones).
TEST(ArrayQuantizedMatmul, PrefillNonFiniteInputs) {
  const int M = 20, N = 40, K = 128;
  auto q = mx::quantize(noise({N, K}, 11, mx::bfloat16), 64, 4);
  std::vector<float> xv = vals(noise({M, K}, 12));
  xv[3 * K + 5] = std::numeric_limits<float>::infinity();
  xv[7 * K + 100] = std::numeric_limits<float>::quiet_NaN();
  const mx::array x = mx::astype(mx::array(xv.begin(), {M, K}, mx::float32), mx::bfloat16);
  for (bool amx : {true, false}) {
    if (!vnxp::mx::testing::select_amx(amx)) continue;
    SCOPED_TRACE(amx ? "amx" : "fallback");
    // The tiles multiply the weights rounded to bfloat16.
    mx::array wd = mx::dequantize(q[0], q[1], q[2], 64, 4, "affine", amx ? mx::bfloat16 : mx::float32);
    const auto r = vals(mx::matmul(mx::astype(x, mx::float32), mx::transpose(mx::astype(wd, mx::float32))));
    const auto g = vals(mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4));
    // Rows with an infinity or NaN take float32 kernels; bound the others.
    std::vector<float> finite = xv;
    for (float& v : finite) v = std::isfinite(v) ? v : 0.0f;
    const auto q16 =
        mx::testing::q16_bound(mx::astype(mx::array(finite.begin(), {M, K}, mx::float32), mx::bfloat16), q[0], q[1], 64, 4);
    for (int i = 0; i < M * N; ++i) {
      SCOPED_TRACE(testing::Message() << "row " << i / N << " column " << i % N);
      if (std::isnan(r[i])) {
        ASSERT_TRUE(std::isnan(g[i]));
      } else if (std::isinf(r[i])) {
        ASSERT_EQ(g[i], r[i]);
      } else {
        ASSERT_NEAR(g[i], r[i], 8e-3f * std::abs(r[i]) + 1e-2f + q16[i]);
      }
    }
  }
  vnxp::mx::detail::set_amx_enabled(true);
}

// A residual added to a product gives bit for bit what the separate
// addition gives, whether the addition is made as the product writes its
// results (decode-size bfloat16) or falls back to the two operations.
TEST(ArrayQuantizedMatmul, ResidualAddMatchesSeparateAddition) {
  struct Case {
    const char* name;
    int M, N, K;
    mx::Dtype x_dtype, residual_dtype;
    bool biases;
  };
  for (const Case& c : {Case{"decode", 1, 96, 256, mx::bfloat16, mx::bfloat16, true},
                        Case{"decode, no biases", 3, 40, 128, mx::bfloat16, mx::bfloat16, false},
                        Case{"float32 residual", 1, 96, 256, mx::bfloat16, mx::float32, true},
                        Case{"float32 input", 1, 96, 256, mx::float32, mx::bfloat16, true},
                        Case{"prompt", 20, 64, 128, mx::bfloat16, mx::bfloat16, true}}) {
    SCOPED_TRACE(c.name);
    auto q = mx::quantize(noise({c.N, c.K}, 5, mx::bfloat16), 64, 4);
    const std::optional<mx::array> b = c.biases ? std::optional<mx::array>(q[2]) : std::nullopt;
    const mx::array x = noise({c.M, c.K}, 6, c.x_dtype);
    // Large residual values, so the product's rounding before the addition shows.
    const mx::array r = mx::astype(mx::multiply(noise({c.M, c.N}, 7), mx::array(40.0f)), c.residual_dtype);
    const mx::array want = mx::add(r, mx::quantized_matmul(x, q[0], q[1], b, true, 64, 4));
    const mx::array got = mx::quantized_matmul_add(r, x, q[0], q[1], b, 64, 4);
    ASSERT_EQ(got.dtype(), want.dtype());
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_EQ(std::memcmp(got.data<void>(), want.data<void>(), got.nbytes()), 0);
  }
  // A residual of another shape is an error, as for the separate addition.
  auto q = mx::quantize(noise({32, 64}, 8, mx::bfloat16), 64, 4);
  EXPECT_THROW(mx::quantized_matmul_add(noise({1, 31}, 9, mx::bfloat16), noise({1, 64}, 9, mx::bfloat16), q[0], q[1],
                                        q[2], 64, 4),
               std::invalid_argument);
}

// Expert products as a mixture-of-experts layer makes them, one row of x
// per (row, expert) pair and all pairs in few passes over the worker pool:
// every result row has the bits of that row's own product with its expert
// (the product gather_qmm used to make one pair at a time), for each kernel
// family, bit width and dtype. The inputs of the down-projection shape span
// more rows than one pass takes, and explicit lhs indices come out of order.
TEST(ArrayQuantizedMatmul, ExpertRowProductsEqualEachPairsOwnProduct) {
  const std::string native = vnxp::mx::detail::kernel_isa();
  struct Case {
    int E, N, K, gs, bits;
    mx::Dtype dt;
    bool biases;
  };
  const Case cases[] = {
      {6, 40, 256, 64, 4, mx::bfloat16, true},  // bfloat16 x: the byte-digit kernel where the CPU has it
      {5, 33, 128, 32, 4, mx::float32, true},   // float32 x: the float kernels
      {4, 20, 128, 64, 4, mx::bfloat16, false}, {4, 24, 192, 64, 8, mx::bfloat16, true},
      {3, 9, 96, 32, 3, mx::float16, true},
  };
  const int T = 7, k = 3;  // 21 down-projection rows
  for (const char* isa : {"generic", "avx2", "avx512", "avx512bf16"}) {
    if (!vnxp::mx::testing::select_isa(isa)) continue;
    SCOPED_TRACE(isa);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "E " << c.E << " N " << c.N << " K " << c.K << " gs " << c.gs << " bits "
                                      << c.bits << " " << mx::dtype_name(c.dt) << (c.biases ? "" : " no biases"));
      auto q = mx::quantize(noise({c.E, c.N, c.K}, c.N + c.bits, c.dt), c.gs, c.bits);
      std::optional<mx::array> b;
      if (c.biases) b = q[2];
      auto expert = [&](int e) {
        return mx::QuantizedMatrix{mx::take(q[0], e, 0), mx::take(q[1], e, 0),
                                   b ? std::optional<mx::array>(mx::take(*b, e, 0)) : std::nullopt};
      };
      // Row r of x [R, K] times expert e on its own.
      auto own = [&](const mx::array& x, int r, int e) {
        const mx::QuantizedMatrix m = expert(e);
        return vals(mx::quantized_matmul(mx::slice(x, {r, 0}, {r + 1, c.K}), m.w, m.scales, m.biases, true, c.gs,
                                         c.bits));
      };
      auto expect_rows = [&](const mx::array& got, const mx::array& x, const std::vector<int>& rows,
                             const std::vector<int>& ids, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(got.dtype(), c.dt);
        const auto g = vals(got);
        ASSERT_EQ(g.size(), rows.size() * c.N);
        for (size_t i = 0; i < rows.size(); ++i) {
          const auto r = own(x, rows[i], ids[i]);
          for (int n = 0; n < c.N; ++n) ASSERT_EQ(g[i * c.N + n], r[n]) << "pair " << i << " column " << n;
        }
      };
      std::vector<int> ids(T * k), tok(T * k), pair(T * k);
      for (int i = 0; i < T * k; ++i) {
        ids[i] = (i * 5 + i / k) % c.E;
        tok[i] = i / k;
        pair[i] = i;
      }
      const mx::array idx(ids, {T, k}, mx::int32);
      // Gate and up shape: every token's row goes to its k experts.
      const mx::array x = noise({T, 1, 1, c.K}, 31, c.dt);
      const mx::array xr = mx::reshape(x, {T, c.K});
      mx::array y = mx::gather_qmm(x, q[0], q[1], b, std::nullopt, idx, true, c.gs, c.bits);
      ASSERT_EQ(y.shape(), (mx::Shape{T, k, 1, c.N}));
      expect_rows(y, xr, tok, ids, "gather, shared rows");
      // Down shape: each pair has a row of its own.
      const mx::array xd = noise({T, k, 1, c.K}, 32, c.dt);
      const mx::array xdr = mx::reshape(xd, {T * k, c.K});
      expect_rows(mx::gather_qmm(xd, q[0], q[1], b, std::nullopt, idx, true, c.gs, c.bits), xdr, pair, ids,
                  "gather, own rows");
      // Explicit lhs indices far apart and out of order.
      const std::vector<int> lhs = {20, 0, 13, 0, 19}, rhs = {1, 2, 0, 1, 2};
      expect_rows(mx::gather_qmm(mx::reshape(xdr, {T * k, 1, c.K}), q[0], q[1], b, mx::array(lhs, {5}, mx::int32),
                                 mx::array(rhs, {5}, mx::int32), true, c.gs, c.bits),
                  xdr, lhs, rhs, "gather, lhs indices");
      // The list form over views of the stack: gate and up rows in one call.
      std::vector<mx::QuantizedMatrix> mats;
      std::vector<int32_t> rows;
      for (int i = 0; i < T * k; ++i) {
        mats.push_back(expert(ids[i]));
        rows.push_back(tok[i]);
      }
      expect_rows(mx::quantized_matmul_rows(xr, mats, rows, c.gs, c.bits), xr, tok, ids, "list, shared rows");
      for (int i = 0; i < T * k; ++i) rows[i] = pair[i];
      expect_rows(mx::quantized_matmul_rows(xdr, mats, rows, c.gs, c.bits), xdr, pair, ids, "list, own rows");
      // The stacked form: matrices picked from the stack itself, and from
      // stacks of one (the first half of the pairs) in the same call.
      const std::vector<mx::QuantizedMatrix> stacks = {mx::QuantizedMatrix{q[0], q[1], b}, expert(0), expert(1)};
      std::vector<mx::StackedRow> picks;
      for (int i = 0; i < T * k; ++i) picks.push_back(mx::StackedRow{0, ids[i], tok[i]});
      expect_rows(mx::quantized_matmul_stacked_rows(xr, stacks, picks, c.gs, c.bits), xr, tok, ids,
                  "stacked, shared rows");
      for (int i = 0; i < T * k; ++i) {
        picks[i].row = pair[i];
        if (i < T * k / 2 && ids[i] < 2) picks[i] = mx::StackedRow{1 + ids[i], 0, pair[i]};
      }
      expect_rows(mx::quantized_matmul_stacked_rows(xdr, stacks, picks, c.gs, c.bits), xdr, pair, ids,
                  "stacked, own rows");
    }
  }
  vnxp::mx::detail::set_kernel_isa(native);
  // The list form refuses what it cannot multiply.
  auto q = mx::quantize(noise({2, 16, 64}, 3), 32, 4);
  auto q2 = mx::quantize(noise({8, 64}, 4), 32, 4);
  const mx::QuantizedMatrix a{mx::take(q[0], 0, 0), mx::take(q[1], 0, 0), mx::take(q[2], 0, 0)};
  const mx::QuantizedMatrix other_n{q2[0], q2[1], q2[2]};
  const mx::QuantizedMatrix f16_scales{a.w, mx::astype(a.scales, mx::float16), mx::astype(*a.biases, mx::float16)};
  const mx::array x = noise({2, 64}, 5);
  struct Bad {
    std::vector<mx::QuantizedMatrix> mats;
    std::vector<int32_t> rows;
    const char* why;
  };
  const Bad bad[] = {
      {{a, a}, {0}, "fewer rows than matrices"},
      {{}, {}, "no matrices"},
      {{a}, {2}, "row past x"},
      {{a}, {-1}, "negative row"},
      {{a, other_n}, {0, 1}, "matrices of different N"},
      {{a, f16_scales}, {0, 1}, "scales of different dtypes"},
      {{mx::QuantizedMatrix{q[0], q[1], q[2]}}, {0}, "a stack, not a matrix"},
  };
  for (const auto& c : bad)
    EXPECT_THROW(mx::quantized_matmul_rows(x, c.mats, c.rows, 32, 4), std::invalid_argument) << c.why;
  EXPECT_THROW(mx::quantized_matmul_rows(noise({2, 32}, 6), {a}, {0}, 32, 4), std::invalid_argument) << "K";
  // The stacked form refuses picks outside its stacks and rows.
  const mx::QuantizedMatrix stack{q[0], q[1], q[2]};
  struct BadPick {
    std::vector<mx::QuantizedMatrix> stacks;
    mx::StackedRow pick;
    const char* why;
  };
  const BadPick bad_picks[] = {
      {{stack}, {0, 2, 0}, "matrix past the stack"},
      {{stack}, {0, -1, 0}, "negative matrix"},
      {{a}, {0, 1, 0}, "second matrix of a stack of one"},
      {{stack}, {1, 0, 0}, "stack past the list"},
      {{stack}, {0, 0, 2}, "row past x"},
      {{stack, other_n}, {0, 0, 0}, "stacks of different N"},
      {{stack, f16_scales}, {0, 0, 0}, "scales of different dtypes"},
      {{mx::QuantizedMatrix{mx::reshape(q[0], {1, 2, 16, 8}), mx::reshape(q[1], {1, 2, 16, 2}),
                            mx::reshape(q[2], {1, 2, 16, 2})}},
       {0, 0, 0},
       "four dimensions"},
  };
  for (const auto& c : bad_picks)
    EXPECT_THROW(mx::quantized_matmul_stacked_rows(x, c.stacks, {c.pick}, 32, 4), std::invalid_argument) << c.why;
  EXPECT_THROW(mx::quantized_matmul_stacked_rows(x, {stack}, {}, 32, 4), std::invalid_argument) << "no products";
}

TEST(ArrayQuantizedMatmul, GatherOverExpertStacks) {
  const int E = 4, N = 12, K = 64;
  mx::array w = noise({E, N, K}, 11);
  auto q = mx::quantize(w, 32, 4);
  // Tokens [T, 1, 1, K] routed to k experts each: output [T, k, 1, N].
  const int T = 3, k = 2;
  mx::array x = noise({T, 1, 1, K}, 12);
  for (mx::Dtype idt : {mx::int32, mx::uint32}) {
    mx::array idx = mx::astype(mx::array({3, 1, 0, 0, 2, 3}, {T, k}, mx::int32), idt);
    mx::array y = mx::gather_qmm(x, q[0], q[1], q[2], std::nullopt, idx, true, 32, 4);
    ASSERT_EQ(y.shape(), (mx::Shape{T, k, 1, N}));
    auto yv = vals(y);
    const int ids[T * k] = {3, 1, 0, 0, 2, 3};
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < k; ++j) {
        mx::array we = mx::dequantize(mx::take(q[0], ids[t * k + j], 0), mx::take(q[1], ids[t * k + j], 0),
                                      mx::take(q[2], ids[t * k + j], 0), 32, 4);
        mx::array xt = mx::reshape(mx::take(x, t, 0), {1, K});
        auto r = vals(mx::matmul(xt, mx::transpose(we)));
        const auto q16 = mx::testing::q16_bound(xt, mx::take(q[0], ids[t * k + j], 0), mx::take(q[1], ids[t * k + j], 0), 32, 4);
        for (int n = 0; n < N; ++n) ASSERT_NEAR(yv[(t * k + j) * N + n], r[n], 1e-4f + q16[n]);
      }
  }
  // Explicit lhs indices pick x's matrices; shapes broadcast.
  mx::array xs = noise({2, 5, K}, 13);
  mx::array y2 = mx::gather_qmm(xs, q[0], q[1], q[2], mx::array({1, 0, 1}, mx::uint32), mx::array({2, 2, 0}, mx::int32),
                                true, 32, 4);
  EXPECT_EQ(y2.shape(), (mx::Shape{3, 5, N}));
  EXPECT_THROW(mx::gather_qmm(x, q[0], q[1], q[2], std::nullopt, mx::array({4}, mx::int32), true, 32, 4),
               std::invalid_argument);
  EXPECT_THROW(mx::gather_qmm(x, q[0], q[1], q[2], std::nullopt, mx::array({1.0f}), true, 32, 4),
               std::invalid_argument);
  // Packed uint32 weights can be indexed with take, as embedding rows are.
  mx::array rows = mx::take(q[0], mx::array({2}, mx::uint32), 0);
  EXPECT_EQ(rows.shape(), (mx::Shape{1, N, K / 8}));
}
