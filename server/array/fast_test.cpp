#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "server/array/amx.hpp"
#include "server/array/half.hpp"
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

}  // namespace

// The sum of squares rms_norm takes: sixteen lanes, lane l summing the
// squares of elements l, l + 16, ... in order, then the lanes added
// pairwise (l with l + 8, l + 4, l + 2, l + 1).
float lane_sum_of_squares(const float* x, int D) {
  float lane[16] = {};
  for (int j = 0; j < D; ++j) lane[j % 16] += x[j] * x[j];
  for (int width = 8; width > 0; width /= 2)
    for (int l = 0; l < width; ++l) lane[l] += lane[l + width];
  return lane[0];
}

// bfloat16 (with a weight and without) and float32 rms_norm against that
// definition, bit for bit:
// many rows, single rows, lengths that are not a multiple of sixteen (odd
// ones too) and rows whose scale spans many binades.
TEST(ArrayNorms, RmsNormMatchesLaneSumDefinition) {
  struct Case {
    mx::Shape shape;
    float eps;
  };
  const Case cases[] = {{{1, 2}, 1e-6f},      {{16, 64}, 1e-5f},    {{17, 30}, 1e-6f}, {{37, 2048}, 1e-5f},
                        {{2, 24, 66}, 1e-6f}, {{1, 2048}, 0.0f},    {{1, 54}, 1e-6f},  {{16, 2050}, 1e-5f},
                        {{3, 33}, 1e-6f}};
  for (const Case& c : cases) {
    const int D = c.shape.back();
    size_t rows = 1;
    for (size_t i = 0; i + 1 < c.shape.size(); ++i) rows *= static_cast<size_t>(c.shape[i]);
    SCOPED_TRACE(testing::Message() << "rows " << rows << " D " << D);
    std::vector<float> xs = vals(noise(c.shape, static_cast<uint32_t>(rows + D)));
    for (size_t r = 0; r < rows; ++r)
      for (int j = 0; j < D; ++j) xs[r * D + j] *= std::ldexp(1.0f, static_cast<int>(r % 29) - 14);
    const mx::array xb = mx::astype(mx::array(xs, c.shape), mx::bfloat16);
    const mx::array wb = mx::astype(noise({D}, 5), mx::bfloat16);
    const mx::array yb = mx::fast::rms_norm(xb, wb, c.eps);
    ASSERT_EQ(yb.dtype(), mx::bfloat16);
    ASSERT_EQ(yb.shape(), c.shape);
    const mx::array x32 = mx::astype(xb, mx::float32), w32 = mx::astype(wb, mx::float32);
    const auto xv = vals(xb), wv = vals(wb), yv = vals(yb), y32 = vals(mx::fast::rms_norm(x32, w32, c.eps));
    const mx::array unweighted = mx::fast::rms_norm(xb, std::nullopt, c.eps);
    ASSERT_EQ(unweighted.dtype(), mx::bfloat16);
    const auto uv = vals(unweighted);
    for (size_t r = 0; r < rows; ++r) {
      const float ss = lane_sum_of_squares(xv.data() + r * D, D);
      const float rr = 1.0f / std::sqrt(ss / static_cast<float>(D) + c.eps);
      for (int j = 0; j < D; ++j) {
        const float want = mx::bfloat16_t(static_cast<float>(mx::bfloat16_t(xv[r * D + j] * rr)) * wv[j]);
        ASSERT_EQ(yv[r * D + j], want) << "row " << r << " column " << j;
        ASSERT_EQ(y32[r * D + j], xv[r * D + j] * rr * wv[j]) << "float32, row " << r << " column " << j;
        ASSERT_EQ(uv[r * D + j], static_cast<float>(mx::bfloat16_t(xv[r * D + j] * rr)))
            << "no weight, row " << r << " column " << j;
      }
    }
  }
}

// A scaled norm equals multiply(scale, rms_norm(x)) bit for bit: bfloat16
// rows side by side, rows that lie apart in a wider array (a slice of a
// projection, viewed as heads), tails shorter than sixteen, enough rows for
// the worker pool, and float32 x (the two operations themselves).
TEST(ArrayNorms, ScaledNormEqualsScaleTimesNorm) {
  struct Case {
    const char* why;
    mx::Shape shape;  // of the wider array the rows are sliced from
    int from, to;     // the slice of its last axis
    mx::Shape heads;  // the slice viewed as these
    mx::Dtype dtype;
  };
  const Case cases[] = {
      {"contiguous rows", {4, 128}, 0, 128, {4, 128}, mx::bfloat16},
      {"query heads of a projection", {3, 96}, 0, 32, {3, 2, 16}, mx::bfloat16},
      {"key heads in the middle", {5, 6144}, 2048, 4096, {5, 16, 128}, mx::bfloat16},
      {"rows of 30", {7, 100}, 10, 70, {7, 2, 30}, mx::bfloat16},
      {"many rows", {512, 8192}, 0, 2048, {512, 16, 128}, mx::bfloat16},
      {"float32", {3, 96}, 32, 64, {3, 2, 16}, mx::float32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const mx::array wide = noise(c.shape, 17, c.dtype);
    const int rows = c.shape[0];
    const mx::array x = mx::reshape(mx::slice(wide, {0, c.from}, {rows, c.to}), c.heads);
    for (const float scale : {1.0f / std::sqrt(128.0f), 0.0078125f, 3.0f}) {
      const mx::array want = mx::multiply(mx::array(scale), mx::fast::rms_norm(x, std::nullopt, 1e-6f));
      const mx::array got = mx::fast::rms_norm_scaled(x, 1e-6f, scale);
      ASSERT_EQ(got.shape(), want.shape());
      ASSERT_EQ(got.dtype(), want.dtype());
      const auto gv = vals(got), wv = vals(want);
      for (size_t i = 0; i < gv.size(); ++i) ASSERT_EQ(gv[i], wv[i]) << "scale " << scale << " element " << i;
    }
  }
}

TEST(ArrayNorms, RmsAndLayerNorm) {
  mx::array x = mx::array({1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.0f, 1.0f, 2.0f}, {2, 4});
  mx::array w = mx::array({1.0f, 0.5f, 2.0f, 1.0f});
  auto y = vals(mx::fast::rms_norm(x, w, 1e-5f));
  const float r0 = 1.0f / std::sqrt((1 + 4 + 9 + 16) / 4.0f + 1e-5f);
  EXPECT_NEAR(y[0], 1 * r0, 1e-6f);
  EXPECT_NEAR(y[1], 2 * r0 * 0.5f, 1e-6f);
  EXPECT_NEAR(y[2], 3 * r0 * 2.0f, 1e-6f);
  auto nw = vals(mx::fast::rms_norm(x, std::nullopt, 1e-5f));
  EXPECT_NEAR(nw[2], 3 * r0, 1e-6f);
  // bfloat16: normalised in float32, cast, then scaled (two roundings).
  mx::array xb = mx::astype(noise({3, 64}, 1), mx::bfloat16);
  mx::array wb = mx::astype(noise({64}, 2), mx::bfloat16);
  mx::array yb = mx::fast::rms_norm(xb, wb, 1e-6f);
  EXPECT_EQ(yb.dtype(), mx::bfloat16);
  auto xv = vals(xb), wv = vals(wb), yv = vals(yb);
  for (int r = 0; r < 3; ++r) {
    float ss = 0;
    for (int j = 0; j < 64; ++j) ss += xv[r * 64 + j] * xv[r * 64 + j];
    const float rr = 1.0f / std::sqrt(ss / 64 + 1e-6f);
    for (int j = 0; j < 64; ++j) {
      const float n = mx::bfloat16_t(xv[r * 64 + j] * rr);
      const float want = mx::bfloat16_t(n * wv[j]);
      EXPECT_EQ(yv[r * 64 + j], want) << r << "," << j;
    }
  }
  EXPECT_EQ(mx::fast::rms_norm(xb, mx::astype(wb, mx::float32), 1e-6f).dtype(), mx::float32);
  EXPECT_THROW(mx::fast::rms_norm(x, mx::ones({3}), 1e-5f), std::invalid_argument);

  auto ln = vals(mx::fast::layer_norm(x, std::nullopt, mx::array({1.0f, 1.0f, 1.0f, 1.0f}), 0.0f));
  const float sd = std::sqrt(1.25f);
  EXPECT_NEAR(ln[0], -1.5f / sd + 1.0f, 1e-5f);
  EXPECT_NEAR(ln[3], 1.5f / sd + 1.0f, 1e-5f);
  auto lw = vals(mx::fast::layer_norm(x, w, std::nullopt, 1e-5f));
  EXPECT_NEAR(lw[2], 0.5f / std::sqrt(1.25f + 1e-5f) * 2.0f, 1e-5f);
}

TEST(ArrayRope, BothLayoutsOffsetScaleAndPartialRotation) {
  struct Case {
    bool traditional;
    int dims;
    float scale;
    int offset;
    bool freqs;
    float base = 10000.0f;
  };
  // Consecutive cases switch the base under the same dims and back, as
  // two models in one process would.
  const Case cases[] = {{false, 8, 1.0f, 0, false}, {true, 8, 1.0f, 3, false}, {false, 4, 1.0f, 5, false},
                        {true, 4, 0.5f, 2, false},  {false, 8, 1.0f, 1, true},  {true, 6, 1.0f, 7, true},
                        {false, 8, 1.0f, 4, false, 500.0f}, {false, 8, 1.0f, 5, false, 10000.0f},
                        {false, 8, 1.0f, 6, false, 500.0f}};
  const int B = 1, H = 2, T = 3, D = 8;
  const float base = 10000.0f;
  mx::array x = noise({B, H, T, D}, 4);
  auto xv = vals(x);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "traditional " << c.traditional << " dims " << c.dims << " offset " << c.offset
                                    << " base " << c.base);
    std::vector<float> f(c.dims / 2);
    for (int j = 0; j < c.dims / 2; ++j) f[j] = 1.5f + static_cast<float>(j) * 3.0f;
    mx::array y = c.freqs ? mx::fast::rope(x, c.dims, c.traditional, std::nullopt, c.scale, c.offset, mx::array(f, {c.dims / 2}))
                          : mx::fast::rope(x, c.dims, c.traditional, c.base, c.scale, c.offset);
    auto yv = vals(y);
    for (int h = 0; h < H; ++h)
      for (int t = 0; t < T; ++t) {
        const float* xr = xv.data() + (h * T + t) * D;
        const float* yr = yv.data() + (h * T + t) * D;
        const float pos = static_cast<float>(c.offset + t) * c.scale;
        for (int j = 0; j < c.dims / 2; ++j) {
          const float theta = c.freqs ? pos / f[j] : pos * std::pow(c.base, -2.0f * j / c.dims);
          const int i1 = c.traditional ? 2 * j : j, i2 = c.traditional ? 2 * j + 1 : j + c.dims / 2;
          EXPECT_NEAR(yr[i1], xr[i1] * std::cos(theta) - xr[i2] * std::sin(theta), 1e-5f);
          EXPECT_NEAR(yr[i2], xr[i1] * std::sin(theta) + xr[i2] * std::cos(theta), 1e-5f);
        }
        for (int j = c.dims; j < D; ++j) EXPECT_EQ(yr[j], xr[j]);
      }
  }
  EXPECT_EQ(mx::fast::rope(mx::astype(x, mx::bfloat16), 8, false, base, 1.0f, 0).dtype(), mx::bfloat16);
  EXPECT_EQ(vals(mx::fast::rope(x, 8, false, base, 1.0f, mx::array(2, mx::int32))),
            vals(mx::fast::rope(x, 8, false, base, 1.0f, 2)));
  EXPECT_THROW(mx::fast::rope(x, 9, false, base, 1.0f, 0), std::invalid_argument);
  EXPECT_THROW(mx::fast::rope(x, 8, false, base, 1.0f, 0, mx::ones({4})), std::invalid_argument);
}

// bfloat16 rotary embedding on the vector path gives the portable loop's
// results bit for bit: contiguous rows and a transposed view of a
// product's result, partial rotation, a tail shorter than a vector, and
// offsets and scales that change from call to call.
TEST(ArrayRope, Bfloat16VectorPathMatchesPortableLoop) {
  struct Case {
    int H, T, D, dims, offset;
    float scale;
    bool transposed;
  };
  const Case cases[] = {{2, 5, 64, 64, 0, 1.0f, false}, {4, 9, 64, 64, 0, 1.0f, true}, {4, 9, 64, 64, 3, 1.0f, true},
                        {3, 7, 80, 80, 1, 1.0f, false}, {2, 9, 64, 32, 3, 0.5f, true}, {2, 1, 64, 64, 40, 1.0f, false},
                        {32, 300, 64, 64, 0, 1.0f, true}};
  const std::string native = vnxp::mx::detail::kernel_isa();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "T " << c.T << " D " << c.D << " dims " << c.dims << " offset " << c.offset
                                    << " transposed " << c.transposed);
    mx::array x = mx::astype(noise({c.T, c.H, c.D}, static_cast<uint32_t>(c.T * c.D)), mx::bfloat16);
    x = c.transposed ? mx::reshape(mx::transpose(x, {1, 0, 2}), {1, c.H, c.T, c.D})
                     : mx::reshape(x, {1, c.H, c.T, c.D});
    auto run = [&] { return mx::fast::rope(x, c.dims, false, 10000.0f, c.scale, c.offset); };
    const mx::array fast = run();
    ASSERT_TRUE(vnxp::mx::detail::set_kernel_isa("generic"));
    const mx::array portable = run();
    vnxp::mx::detail::set_kernel_isa(native);
    ASSERT_EQ(fast.dtype(), mx::bfloat16);
    ASSERT_EQ(fast.shape(), portable.shape());
    const uint16_t* a = fast.data<uint16_t>();
    const uint16_t* b = portable.data<uint16_t>();
    for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(a[i], b[i]) << "element " << i;
  }
}

namespace {

// Plain attention over float32 values with the mask already applied as
// additive scores (-inf removes a key).
std::vector<float> naive_attention(const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, int B, int Hq, int Hkv, int Tq, int Tk, int D,
                                   float scale, const std::function<float(int, int, int, int)>& bias) {
  std::vector<float> out(static_cast<size_t>(B) * Hq * Tq * D, 0.0f);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < Hq; ++h) {
      const int hk = h / (Hq / Hkv);
      for (int i = 0; i < Tq; ++i) {
        std::vector<double> s(Tk);
        double m = -INFINITY;
        for (int j = 0; j < Tk; ++j) {
          double d = 0;
          for (int e = 0; e < D; ++e)
            d += q[((b * Hq + h) * Tq + i) * D + e] * k[((b * Hkv + hk) * Tk + j) * D + e];
          s[j] = d * scale + bias(b, h, i, j);
          m = std::max(m, s[j]);
        }
        double z = 0;
        for (int j = 0; j < Tk; ++j) z += std::exp(s[j] - m);
        for (int e = 0; e < D; ++e) {
          double acc = 0;
          for (int j = 0; j < Tk; ++j) acc += std::exp(s[j] - m) / z * v[((b * Hkv + hk) * Tk + j) * D + e];
          out[((b * Hq + h) * Tq + i) * D + e] = static_cast<float>(acc);
        }
      }
    }
  return out;
}

}  // namespace

namespace {

// An attention shape: batch, query and key/value heads, query and key
// lengths, head size, mask mode.
struct AttentionCase {
  const char* name;
  int B, Hq, Hkv, Tq, Tk, D;
  std::string mode;
};

}  // namespace

TEST(ArrayAttention, ModesAndGroupedHeads) {
  const AttentionCase cases[] = {
      {"plain", 1, 2, 2, 3, 3, 8, ""},          {"decode_gqa", 1, 8, 2, 1, 7, 16, ""},
      {"causal_square", 2, 4, 2, 5, 5, 8, "causal"}, {"causal_chunk", 1, 4, 1, 3, 8, 8, "causal"},
      {"mask_bool", 1, 2, 1, 2, 4, 4, "array"}, {"mask_float", 1, 2, 2, 2, 3, 4, "array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mx::array q = noise({c.B, c.Hq, c.Tq, c.D}, 1), k = noise({c.B, c.Hkv, c.Tk, c.D}, 2),
              v = noise({c.B, c.Hkv, c.Tk, c.D}, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    std::optional<mx::array> mask;
    std::function<float(int, int, int, int)> bias = [](int, int, int, int) { return 0.0f; };
    if (c.mode == "causal") {
      bias = [&](int, int, int i, int j) { return j <= i + c.Tk - c.Tq ? 0.0f : -INFINITY; };
    } else if (std::string(c.name) == "mask_bool") {
      // [Tq, Tk] mask broadcast over batch and heads.
      mask = mx::array({true, false, true, true, false, true, true, false}, {c.Tq, c.Tk});
      bias = [](int, int, int i, int j) {
        static const bool keep[2][4] = {{true, false, true, true}, {false, true, true, false}};
        return keep[i][j] ? 0.0f : -INFINITY;
      };
    } else if (std::string(c.name) == "mask_float") {
      mask = mx::array({0.5f, -1.0f, 0.0f, 2.0f, 0.0f, -3.0f}, {1, 1, c.Tq, c.Tk});
      bias = [](int, int, int i, int j) {
        static const float add[2][3] = {{0.5f, -1.0f, 0.0f}, {2.0f, 0.0f, -3.0f}};
        return add[i][j];
      };
    }
    mx::array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, c.mode, mask);
    ASSERT_EQ(got.shape(), (mx::Shape{c.B, c.Hq, c.Tq, c.D}));
    auto want = naive_attention(vals(q), vals(k), vals(v), c.B, c.Hq, c.Hkv, c.Tq, c.Tk, c.D, scale, bias);
    auto g = vals(got);
    for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 1e-5f) << i;
    // Native grouped heads equal explicitly repeated keys and values.
    if (c.Hq != c.Hkv) {
      const int G = c.Hq / c.Hkv;
      auto rep = vals(mx::fast::scaled_dot_product_attention(q, mx::repeat(k, G, 1), mx::repeat(v, G, 1), scale,
                                                             c.mode, mask));
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], rep[i], 1e-6f);
    }
  }
  mx::array q = noise({1, 2, 1, 4}, 1, mx::bfloat16);
  EXPECT_EQ(mx::fast::scaled_dot_product_attention(q, q, q, 0.5f).dtype(), mx::bfloat16);
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(q, q, q, 0.5f, "sliding"), std::invalid_argument);
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(q, q, q, 0.5f, "array"), std::invalid_argument);
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(q, noise({1, 3, 1, 4}, 2), noise({1, 3, 1, 4}, 2), 0.5f),
               std::invalid_argument);
  EXPECT_THROW(mx::fast::scaled_dot_product_attention(mx::reshape(q, {2, 4}), q, q, 0.5f), std::invalid_argument);
}

// One decoded position with bfloat16 queries, keys and values gives the
// float32-query result rounded to bfloat16, bit for bit: query heads per
// key/value head below, at and above the four that share a pass, two
// batches, keys read from a cache buffer longer than the view, and a cache
// long enough to be cut into segments.
TEST(ArrayAttention, DecodeBfloat16QueriesRoundLikeFloatQueries) {
  struct Case {
    int B, Hq, Hkv, Tk, D;
  };
  const Case cases[] = {{1, 8, 2, 37, 64}, {2, 4, 2, 5, 64}, {1, 12, 2, 70, 64}, {1, 6, 1, 300, 128}, {1, 4, 1, 3000, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Hq " << c.Hq << " Hkv " << c.Hkv << " Tk " << c.Tk << " D " << c.D);
    const mx::array q = noise({c.B, c.Hq, 1, c.D}, 11, mx::bfloat16);
    const mx::array kbuf = noise({c.B, c.Hkv, c.Tk + 9, c.D}, 12, mx::bfloat16);
    const mx::array vbuf = noise({c.B, c.Hkv, c.Tk + 9, c.D}, 13, mx::bfloat16);
    const mx::array k = mx::slice(kbuf, {0, 0, 0, 0}, {c.B, c.Hkv, c.Tk, c.D});
    const mx::array v = mx::slice(vbuf, {0, 0, 0, 0}, {c.B, c.Hkv, c.Tk, c.D});
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    const mx::array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, "");
    const mx::array want =
        mx::astype(mx::fast::scaled_dot_product_attention(mx::astype(q, mx::float32), k, v, scale, ""), mx::bfloat16);
    ASSERT_EQ(got.dtype(), mx::bfloat16);
    ASSERT_EQ(got.shape(), want.shape());
    const uint16_t* a = got.data<uint16_t>();
    const uint16_t* b = want.data<uint16_t>();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(a[i], b[i]) << "element " << i;
  }
}

// Rows of a batched decode step, each against its own cache of its own
// length (views into longer buffers, as caches are), give what each row's
// own call gives, bit for bit: caches long enough to be cut into segments,
// a row with one key, grouped heads of 4 and 8, and the cases that go row by
// row (one query head per key/value head, float32 queries or caches).
TEST(ArrayAttention, DecodeRowsOfDifferentLengthsEqualTheirOwnCalls) {
  struct Case {
    const char* name;
    int Hq, Hkv, D;
    std::vector<int> lengths;
    mx::Dtype q_dt = mx::bfloat16, kv_dt = mx::bfloat16;
  };
  const Case cases[] = {
      {"grouped, segmented rows beside short ones", 8, 2, 64, {2100, 1, 37, 1500}},
      {"groups of eight", 16, 2, 128, {600, 4100}},
      {"one row", 8, 2, 64, {1025}},
      {"one query head per key/value head", 4, 4, 64, {30, 1200}},
      {"float32 queries", 8, 2, 64, {30, 1200}, mx::float32},
      {"float32 caches", 8, 2, 64, {30, 1200}, mx::bfloat16, mx::float32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto B = static_cast<int>(c.lengths.size());
    const mx::array q = noise({B, c.Hq, 1, c.D}, 21, c.q_dt);
    std::vector<mx::array> ks, vs;
    for (int b = 0; b < B; ++b) {
      const int T = c.lengths[static_cast<size_t>(b)];
      const mx::array kbuf = noise({1, c.Hkv, T + 7, c.D}, 30 + b, c.kv_dt);
      const mx::array vbuf = noise({1, c.Hkv, T + 7, c.D}, 60 + b, c.kv_dt);
      ks.push_back(mx::slice(kbuf, {0, 0, 0, 0}, {1, c.Hkv, T, c.D}));
      vs.push_back(mx::slice(vbuf, {0, 0, 0, 0}, {1, c.Hkv, T, c.D}));
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    const mx::array got = mx::fast::decode_attention_rows(q, ks, vs, scale);
    ASSERT_EQ(got.shape(), (mx::Shape{B, c.Hq, 1, c.D}));
    for (int b = 0; b < B; ++b) {
      SCOPED_TRACE(testing::Message() << "row " << b);
      const mx::array qb = mx::slice(q, {b, 0, 0, 0}, {b + 1, c.Hq, 1, c.D});
      const mx::array want = mx::fast::scaled_dot_product_attention(qb, ks[static_cast<size_t>(b)],
                                                                     vs[static_cast<size_t>(b)], scale, "");
      const mx::array row = mx::slice(got, {b, 0, 0, 0}, {b + 1, c.Hq, 1, c.D});
      ASSERT_EQ(row.dtype(), want.dtype());
      const std::vector<float> g = vals(row), w = vals(want);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(mx::float_bits(g[i]), mx::float_bits(w[i])) << "element " << i;
    }
  }
  // Lists that disagree are refused.
  const mx::array q = noise({2, 8, 1, 64}, 1, mx::bfloat16);
  const mx::array k = noise({1, 2, 5, 64}, 2, mx::bfloat16);
  EXPECT_THROW(mx::fast::decode_attention_rows(q, {k}, {k}, 0.125f), std::invalid_argument);
  EXPECT_THROW(mx::fast::decode_attention_rows(q, {k, k}, {k}, 0.125f), std::invalid_argument);
  EXPECT_THROW(mx::fast::decode_attention_rows(q, {k, noise({1, 2, 5, 32}, 3, mx::bfloat16)}, {k, k}, 0.125f),
               std::invalid_argument);
}

// A causal block of fewer than kPromptRows query positions (a speculative
// verification, a short next turn): each position's result equals the
// one-position call over the keys it sees (with a window, the last
// `window` of them, as a decode step slices them), bit for bit, also where
// that call splits a long cache into segments.
TEST(ArrayAttention, ShortCausalBlockRowsEqualOnePositionCalls) {
  struct Case {
    const char* name;
    int Hq, Hkv, D, Tq, Tk;
    mx::Dtype q_dt = mx::bfloat16;
    int window = 0;
  };
  const Case cases[] = {
      {"grouped heads, short cache", 8, 2, 64, 5, 40},
      {"grouped heads, segmented cache", 8, 2, 64, 5, 1100},
      {"eight positions past two thousand keys", 16, 2, 128, 8, 2100},
      {"one query head per key/value head", 4, 4, 64, 3, 1300},
      {"two positions, the block is the whole cache", 8, 2, 64, 2, 2},
      {"float32 queries", 8, 2, 64, 4, 1200, mx::float32},
      {"a window of 1100 keys past 1500", 8, 2, 64, 5, 1500, mx::bfloat16, 1100},
      {"a window shorter than the block", 8, 2, 64, 6, 300, mx::bfloat16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array q = noise({1, c.Hq, c.Tq, c.D}, 41, c.q_dt) * mx::array(3.0f, c.q_dt);
    const mx::array kbuf = noise({1, c.Hkv, c.Tk + 9, c.D}, 42, mx::bfloat16);
    const mx::array vbuf = noise({1, c.Hkv, c.Tk + 9, c.D}, 43, mx::bfloat16);
    const mx::array k = mx::slice(kbuf, {0, 0, 0, 0}, {1, c.Hkv, c.Tk, c.D});
    const mx::array v = mx::slice(vbuf, {0, 0, 0, 0}, {1, c.Hkv, c.Tk, c.D});
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    const mx::array got =
        mx::fast::scaled_dot_product_attention(q, k, v, scale, "causal", std::nullopt, std::nullopt, c.window);
    ASSERT_EQ(got.shape(), (mx::Shape{1, c.Hq, c.Tq, c.D}));
    for (int i = 0; i < c.Tq; ++i) {
      SCOPED_TRACE(testing::Message() << "position " << i);
      const int last = c.Tk - c.Tq + i + 1;
      const int first = c.window > 0 ? std::max(last - c.window, 0) : 0;
      const mx::array qi = mx::slice(q, {0, 0, i, 0}, {1, c.Hq, i + 1, c.D});
      const mx::array want =
          mx::fast::scaled_dot_product_attention(qi, mx::slice(k, {0, 0, first, 0}, {1, c.Hkv, last, c.D}),
                                                 mx::slice(v, {0, 0, first, 0}, {1, c.Hkv, last, c.D}), scale, "");
      const mx::array row = mx::slice(got, {0, 0, i, 0}, {1, c.Hq, i + 1, c.D});
      ASSERT_EQ(row.dtype(), want.dtype());
      const std::vector<float> g = vals(row), w = vals(want);
      for (size_t e = 0; e < g.size(); ++e) ASSERT_EQ(mx::float_bits(g[e]), mx::float_bits(w[e])) << "element " << e;
    }
  }
}

// Prompt-size bfloat16 attention (on AMX tiles where the CPU has them, and
// on the fallback): block tails of queries and keys, chunked prompts,
// queries that see no key, grouped heads, wider heads.
TEST(ArrayAttention, PromptSizeBfloat16) {
  const AttentionCase cases[] = {
      {"causal_gqa", 1, 4, 2, 40, 40, 64, "causal"},  {"chunk_tails", 2, 2, 1, 17, 50, 64, "causal"},
      {"unmasked", 1, 3, 3, 9, 23, 64, ""},           {"wide_heads", 1, 2, 1, 33, 33, 128, "causal"},
      {"sees_nothing", 1, 2, 2, 33, 20, 64, "causal"}, {"no_keys", 1, 2, 1, 9, 0, 64, ""},
  };
  for (bool amx : {true, false}) {
    if (!vnxp::mx::testing::select_amx(amx)) continue;
    SCOPED_TRACE(amx ? "amx" : "fallback");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      mx::array q = noise({c.B, c.Hq, c.Tq, c.D}, 4, mx::bfloat16) * mx::array(3.0f, mx::bfloat16),
                k = noise({c.B, c.Hkv, c.Tk, c.D}, 5, mx::bfloat16), v = noise({c.B, c.Hkv, c.Tk, c.D}, 6, mx::bfloat16);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
      std::function<float(int, int, int, int)> bias = [](int, int, int, int) { return 0.0f; };
      if (c.mode == "causal") bias = [&](int, int, int i, int j) { return j <= i + c.Tk - c.Tq ? 0.0f : -INFINITY; };
      mx::array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, c.mode);
      ASSERT_EQ(got.dtype(), mx::bfloat16);
      ASSERT_EQ(got.shape(), (mx::Shape{c.B, c.Hq, c.Tq, c.D}));
      auto want = naive_attention(vals(q), vals(k), vals(v), c.B, c.Hq, c.Hkv, c.Tq, c.Tk, c.D, scale, bias);
      auto g = vals(got);
      // The result is rounded to bfloat16: one unit in its last place. A
      // query that sees no key gives zeros (the naive softmax gives NaN).
      for (size_t i = 0; i < g.size(); ++i) {
        const float w = std::isnan(want[i]) ? 0.0f : want[i];
        ASSERT_NEAR(g[i], w, 8e-3f * std::abs(w) + 1e-5f) << i;
      }
    }
  }
  vnxp::mx::detail::set_amx_enabled(true);
}

// A sliding window is built into the attention (no mask in memory): each
// query sees the `window` keys that end at its diagonal, on the blocked
// prompt kernel (bfloat16, nine rows or more, windows inside one block of
// keys and across several), the decode-size row kernel and the float32
// loop, with a cached prefix (more keys than queries).
TEST(ArrayAttention, SlidingWindowWithoutAMask) {
  struct Case {
    const char* name;
    int Hq, Hkv, Tq, Tk, window;
    mx::Dtype dt;
  } cases[] = {
      {"blocked, small window", 4, 2, 40, 40, 5, mx::bfloat16},
      {"blocked, window across blocks", 2, 1, 150, 150, 70, mx::bfloat16},
      {"blocked, cached prefix", 2, 2, 33, 200, 64, mx::bfloat16},
      {"blocked, many heads per task", 8, 1, 20, 90, 17, mx::bfloat16},
      {"row kernel", 2, 1, 3, 50, 7, mx::bfloat16},
      {"float32", 2, 1, 12, 30, 6, mx::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int D = 64;
    mx::array q = noise({1, c.Hq, c.Tq, D}, 4, c.dt) * mx::array(3.0f, c.dt), k = noise({1, c.Hkv, c.Tk, D}, 5, c.dt),
              v = noise({1, c.Hkv, c.Tk, D}, 6, c.dt);
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    const int shift = c.Tk - c.Tq, w = c.window;
    const std::function<float(int, int, int, int)> bias = [&](int, int, int i, int j) {
      return j <= i + shift && j > i + shift - w ? 0.0f : -INFINITY;
    };
    const mx::array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, "causal", std::nullopt, std::nullopt, w);
    ASSERT_EQ(got.shape(), (mx::Shape{1, c.Hq, c.Tq, D}));
    const auto want = naive_attention(vals(q), vals(k), vals(v), 1, c.Hq, c.Hkv, c.Tq, c.Tk, D, scale, bias);
    const auto g = vals(got);
    for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 8e-3f * std::abs(want[i]) + 1e-5f) << i;
  }
}

namespace {

// Attention in float64 over bfloat16 queries, keys and values (as float32
// values), value heads of their own width: [B, Hq, Tq, Dv]. A row that sees
// no key gives zeros.
std::vector<double> attention_f64(const std::vector<float>& q, const std::vector<float>& k,
                                  const std::vector<float>& v, int B, int Hq, int Hkv, int Tq, int Tk, int D, int Dv,
                                  double scale, bool causal) {
  std::vector<double> out(static_cast<size_t>(B) * Hq * Tq * Dv, 0.0);
  std::vector<double> s(static_cast<size_t>(Tk));
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < Hq; ++h) {
      const int hk = h / (Hq / Hkv);
      for (int i = 0; i < Tq; ++i) {
        const int seen = causal ? std::clamp(i + Tk - Tq + 1, 0, Tk) : Tk;
        double m = -INFINITY;
        for (int j = 0; j < seen; ++j) {
          double d = 0;
          for (int e = 0; e < D; ++e)
            d += static_cast<double>(q[((b * Hq + h) * Tq + i) * D + e]) * k[((b * Hkv + hk) * Tk + j) * D + e];
          s[j] = d * scale;
          m = std::max(m, s[j]);
        }
        double z = 0;
        for (int j = 0; j < seen; ++j) z += std::exp(s[j] - m);
        double* o = &out[((static_cast<size_t>(b) * Hq + h) * Tq + i) * Dv];
        for (int j = 0; j < seen; ++j) {
          const double p = std::exp(s[j] - m) / z;
          for (int e = 0; e < Dv; ++e) o[e] += p * v[((b * Hkv + hk) * Tk + j) * Dv + e];
        }
      }
    }
  return out;
}

// Restores the kernel family and the AMX switch a test changed.
struct PathGuard {
  std::string isa = vnxp::mx::detail::kernel_isa();
  ~PathGuard() {
    vnxp::mx::detail::set_kernel_isa(isa);
    vnxp::mx::detail::set_amx_enabled(true);
  }
};

}  // namespace

// bfloat16 attention of prompts and of decoded positions on every path
// this CPU runs (AMX tiles, the blocked AVX-512 kernel, the AVX2 and
// portable loops) against float64: query lengths around the blocks of rows
// and keys, cached prefixes (more keys than queries), rows that see no key,
// query heads per key/value head from 1 to 8 (and more than one task's
// rows), head sizes 64, 128, odd and unequal for keys and values, batches,
// keys and values read from a longer cache buffer, and decode caches long
// enough to be cut into segments.
TEST(ArrayAttention, Bfloat16PathsMatchFloat64Reference) {
  struct Case {
    const char* name;
    int B, Hq, Hkv, Tq, Tk, D, Dv;
    bool causal, in_buffer;
  };
  const Case cases[] = {
      {"square_gqa4", 1, 8, 2, 100, 100, 64, 64, true, false},
      {"one_block", 1, 4, 1, 9, 9, 64, 64, true, false},
      {"prefix", 2, 4, 2, 37, 230, 64, 64, true, true},
      {"mha_unmasked", 1, 3, 3, 70, 129, 64, 64, false, false},
      {"gqa8_wide", 1, 16, 2, 20, 75, 128, 128, true, false},
      {"gqa3_uneven_rows", 1, 6, 2, 23, 23, 32, 48, true, false},
      {"many_heads_per_kv", 1, 40, 1, 11, 40, 16, 16, true, false},
      {"sees_nothing", 1, 2, 1, 90, 30, 64, 64, true, false},
      {"odd_heads", 1, 4, 2, 19, 19, 24, 40, true, false},
      {"odd_head_size", 1, 2, 1, 12, 12, 63, 63, true, false},
      {"batch_unmasked", 3, 4, 1, 16, 65, 64, 32, false, true},
      {"decode_long_cache", 1, 4, 1, 1, 3000, 64, 64, false, true},
      {"decode_segments_batch", 2, 8, 2, 1, 4100, 64, 64, false, false},
  };
  PathGuard guard;
  struct Path {
    const char* isa;
    bool amx;
  };
  for (const Path path : {Path{"avx512bf16", true}, Path{"avx512bf16", false}, Path{"avx512", false},
                          Path{"avx2", false}, Path{"generic", false}}) {
    if (!vnxp::mx::testing::select_isa(path.isa) || !vnxp::mx::testing::select_amx(path.amx)) continue;
    SCOPED_TRACE(std::string(path.isa) + (path.amx ? " amx" : ""));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const mx::array q = noise({c.B, c.Hq, c.Tq, c.D}, 21, mx::bfloat16) * mx::array(3.0f, mx::bfloat16);
      const int extra = c.in_buffer ? 7 : 0;
      const mx::array kbuf = noise({c.B, c.Hkv, c.Tk + extra, c.D}, 22, mx::bfloat16);
      const mx::array vbuf = noise({c.B, c.Hkv, c.Tk + extra, c.Dv}, 23, mx::bfloat16);
      const mx::array k = mx::slice(kbuf, {0, 0, 0, 0}, {c.B, c.Hkv, c.Tk, c.D});
      const mx::array v = mx::slice(vbuf, {0, 0, 0, 0}, {c.B, c.Hkv, c.Tk, c.Dv});
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
      const mx::array got = mx::fast::scaled_dot_product_attention(q, k, v, scale, c.causal ? "causal" : "");
      ASSERT_EQ(got.dtype(), mx::bfloat16);
      ASSERT_EQ(got.shape(), (mx::Shape{c.B, c.Hq, c.Tq, c.Dv}));
      const auto want = attention_f64(vals(q), vals(k), vals(v), c.B, c.Hq, c.Hkv, c.Tq, c.Tk, c.D, c.Dv, scale,
                                      c.causal);
      const auto g = vals(got);
      // Rounded to bfloat16 at the end: within one unit in its last place.
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 8e-3 * std::abs(want[i]) + 1e-5) << i;
    }
  }
}
