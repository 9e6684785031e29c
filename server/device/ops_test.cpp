/*
 * Checks the device ops from the outside, through OpRegistry::dispatch with small tensors built by
 * f32() and f16(). The tests cover name lookup, the grid and constants that last_dispatch()
 * reports, the text of refusals, behaviour with other kernel libraries, and results against
 * references computed on the CPU. They share one process-wide device and registry, so a test that
 * swaps the library does it through LibraryAs, which puts the real one back. Half-precision values
 * pass through to_half() and from_half() on their way in and out.
 */
#include "server/device/ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server/device/metal_device.h"

namespace vnxp {
namespace {

// The kernels come from the source tree's program file.
const bool kLibrarySet = (setenv("VAR_NIX_METALLIB", KERNELS_SOURCE, 1), true);

// Half precision by hand (normal numbers and zero, round to nearest even).
uint16_t to_half(float f) {
  // Works on the bit pattern: the exponent is moved from bias 127 to bias 15 and the mantissa cut
  // from 23 bits to 10. For 1.0f the exponent field 127 becomes 15, giving 0x3C00. Inputs have to
  // lie within half's finite range.
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int exp = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = x & 0x7FFFFF;
  // Magnitudes below 2^-14, the smallest normal half, become zero with the sign kept.
  if (exp <= 0) return static_cast<uint16_t>(sign);
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFF;
  // The 13 dropped bits are compared with half a step, 0x1000, and a tie goes to the even
  // neighbour. A carry out of the mantissa runs into the exponent, which is right: 0x3FFF plus one
  // is 0x4000, or 2.0.
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
  return static_cast<uint16_t>(h);
}

// Widening is exact, so from_half(to_half(x)) is x rounded to half precision; the references below
// use this to start from the numbers the kernel sees.
float from_half(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t mant = h & 0x3FF;
  uint32_t x;
  if (exp == 0) {
    x = sign;  // zero (no subnormals in these tests)
  } else {
    // Bias 15 back to 127: 0x3C00 has exponent 15, which becomes 127, so the result is 1.0f.
    x = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

// The shape decides the element count; values that are not given become zero, so a shape alone
// makes a cleared output.
Tensor f32(std::vector<size_t> shape, const std::vector<float>& values = {}) {
  Tensor t(std::move(shape), DType::F32);
  auto s = t.as_f32();
  for (size_t i = 0; i < s.size(); ++i) s[i] = i < values.size() ? values[i] : 0.0f;
  return t;
}

Tensor f16(std::vector<size_t> shape, const std::vector<float>& values = {}) {
  Tensor t(std::move(shape), DType::F16);
  auto s = t.as_f16();
  for (size_t i = 0; i < s.size(); ++i) s[i] = to_half(i < values.size() ? values[i] : 0.0f);
  return t;
}

// The generator is seeded afresh on every call, so a seed gives the same values each time; the
// tests use different seeds to keep operands distinct.
std::vector<float> random_values(size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Copies rather than casts, since the bytes need not be aligned for uint32_t. A float field comes
// out as its bit pattern.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), w.size() * 4);
  return w;
}

// Returns the refusal's text, or an empty string when the op ran. out is taken by value because
// dispatch() needs a vector it can bind by non-const reference.
std::string run_error(const std::string& name, std::vector<Tensor*> in, std::vector<Tensor*> out) {
  try {
    OpRegistry::instance().dispatch(name, in, out);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Loads the library given for the length of a test, then the real one again.
class LibraryAs {
 public:
  // The device is shared by the whole process, so the swap affects every op until the destructor
  // runs. As a scope guard it also restores the library when a failed ASSERT leaves the test
  // early.
  explicit LibraryAs(const std::string& path) { MetalDevice::instance().reload_library_for_tests(path); }
  ~LibraryAs() { MetalDevice::instance().reload_library_for_tests(KERNELS_SOURCE); }
};

TEST(OpRegistry, NamesAndUnknownOps) {
  for (const char* name : {"attention", "layernorm", "matmul", "rope", "softmax", "q4_0_dequant", "q4_k_dequant",
                           "q8_0_dequant"}) {
    EXPECT_TRUE(OpRegistry::instance().has(name)) << name;
  }
  EXPECT_FALSE(OpRegistry::instance().has("gelu"));
  // The lookup fails before any op is reached, so the message starts with the registry's name, not
  // the op's.
  EXPECT_EQ(run_error("gelu", {}, {}), "OpRegistry: unknown op 'gelu'");
  // The two functions store different numbers, so 2 shows that the second registration replaced
  // the first.
  int which = 0;
  OpRegistry::instance().reg("test_only_op", [&](const auto&, auto&) { which = 1; });
  OpRegistry::instance().reg("test_only_op", [&](const auto&, auto&) { which = 2; });
  std::vector<Tensor*> none;
  OpRegistry::instance().dispatch("test_only_op", none, none);
  EXPECT_EQ(which, 2);
}

// One dispatch per op; the recorded grid and constant block.
TEST(OpGeometry, GroupsThreadsAndConstantsPerCall) {
  // constants lists the leading integer fields; layernorm and attention have a float after them,
  // which is not compared.
  struct Case {
    const char* what;
    const char* op;
    std::vector<std::vector<size_t>> in_shapes;
    DType dtype;
    std::vector<size_t> out_shape;
    DType out_dtype;
    const char* kernel;
    std::array<size_t, 3> groups, threads;
    std::vector<uint32_t> constants;  // the u32 fields
  };
  // The grids follow from the shapes. matmul's 4 × 10 output in 8 × 8 tiles needs 2 × 1 groups;
  // rope has 1 · 2 · 3 = 6 groups of 8 / 2 = 4 threads; q4_0 of 513 needs 257 threads for its
  // pairs, hence 2 groups of 256; q8_0 of 1000 has a thread per element, hence 4. The dequantizers
  // accept F32 inputs here because they check the input's bytes and not its type.
  const Case cases[] = {
      {"matmul", "matmul", {{4, 3}, {3, 10}}, DType::F32, {4, 10}, DType::F32, "matmul_f32", {2, 1, 1}, {8, 8, 1},
       {4, 10, 3}},
      {"layernorm 2D", "layernorm", {{3, 8}, {8}, {8}}, DType::F32, {3, 8}, DType::F32, "layernorm_f32", {3, 1, 1},
       {256, 1, 1}, {3, 8}},
      {"layernorm 3D: every row", "layernorm", {{2, 3, 8}, {8}, {8}}, DType::F32, {2, 3, 8}, DType::F32,
       "layernorm_f32", {6, 1, 1}, {256, 1, 1}, {6, 8}},
      {"softmax", "softmax", {{1000}}, DType::F32, {1000}, DType::F32, "softmax_f32", {1, 1, 1}, {256, 1, 1}, {1000}},
      {"softmax of a scalar: one element", "softmax", {{}}, DType::F32, {}, DType::F32, "softmax_f32", {1, 1, 1},
       {256, 1, 1}, {1}},
      {"q4_0 of 513: the odd last element has its thread", "q4_0_dequant", {{513}}, DType::F32, {513}, DType::F32,
       "q4_0_dequant", {2, 1, 1}, {256, 1, 1}, {513}},
      {"q4_k of 513", "q4_k_dequant", {{513}}, DType::F32, {513}, DType::F32, "q4_k_dequant", {2, 1, 1},
       {256, 1, 1}, {513}},
      {"q4_0 of 1000", "q4_0_dequant", {{1000}}, DType::F32, {1000}, DType::F32, "q4_0_dequant", {2, 1, 1},
       {256, 1, 1}, {1000}},
      {"q4_k of 1000", "q4_k_dequant", {{1000}}, DType::F32, {1000}, DType::F32, "q4_k_dequant", {2, 1, 1},
       {256, 1, 1}, {1000}},
      {"q8_0 of 1000", "q8_0_dequant", {{1000}}, DType::F32, {1000}, DType::F32, "q8_0_dequant", {4, 1, 1},
       {256, 1, 1}, {1000}},
      {"attention", "attention", {{1, 2, 4, 8}, {1, 2, 4, 8}, {1, 2, 4, 8}}, DType::F16, {1, 2, 4, 8}, DType::F16,
       "attention_fused_f16", {2, 1, 1}, {4, 1, 1}, {1, 2, 4, 8}},
      {"rope", "rope", {{1, 2, 3, 8}, {3, 4}, {3, 4}}, DType::F16, {1, 2, 3, 8}, DType::F16, "rope_f16", {6, 1, 1},
       {4, 1, 1}, {1, 2, 3, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Tensor> owned;
    // in and out point into owned, so it must not reallocate while it is filled; the extra place
    // is for the output.
    owned.reserve(c.in_shapes.size() + 1);
    std::vector<Tensor*> in, out;
    for (const auto& s : c.in_shapes) {
      owned.push_back(c.dtype == DType::F32 ? f32(s) : f16(s));
      in.push_back(&owned.back());
    }
    owned.push_back(c.out_dtype == DType::F32 ? f32(c.out_shape) : f16(c.out_shape));
    out.push_back(&owned.back());
    OpRegistry::instance().dispatch(c.op, in, out);
    const DispatchRecord& r = last_dispatch();
    EXPECT_EQ(r.kernel, c.kernel);
    EXPECT_EQ(r.groups, c.groups);
    EXPECT_EQ(r.threads, c.threads);
    const std::vector<uint32_t> w = words(r.constants);
    // Guards the slice below, which would run past the end of a shorter block.
    ASSERT_GE(w.size(), c.constants.size());
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + c.constants.size()), c.constants);
  }
}

TEST(OpRefusals, CountsShapesSizesAndLimits) {
  Tensor a43 = f32({4, 3}), b52 = f32({5, 2}), b310 = f32({3, 10}), c_small = f32({4, 9}), c = f32({4, 10});
  Tensor x = f32({2, 3, 8}), w7 = f32({7}), w8 = f32({8}), y = f32({2, 3, 8});
  // T = 100000 asks for that many threads in one attention group, while a D of 1 keeps the tensors
  // small.
  Tensor q3 = f16({2, 4, 8}), q = f16({1, 1, 100000, 1}), qo = f16({1, 1, 100000, 1});
  // The zero dimension leaves huge_a without elements, so it costs no memory although M takes 33
  // bits. b0's leading zero makes the inner dimensions agree, so the check on M is reached.
  Tensor huge_a = f32({size_t{1} << 32, 0}), b0 = f32({0, 1}), c0 = f32({1});
  Tensor x8 = f32({8}), f16x8 = f16({8});
  struct Case {
    const char* what;
    const char* op;
    std::vector<Tensor*> in, out;
    std::string error;
  };
  // The byte counts are elements times size: 4 × 9 floats are 144 bytes where 4 × 10 need 160, and
  // 7 floats are 28 where 8 need 32. For q8_0, 8 elements still need a whole block of 34 bytes.
  const Case cases[] = {
      {"matmul one input", "matmul", {&a43}, {&c}, "matmul: need 2 inputs, 1 output"},
      {"matmul no output", "matmul", {&a43, &b310}, {}, "matmul: need 2 inputs, 1 output"},
      {"matmul 3D", "matmul", {&x, &b310}, {&c}, "matmul: inputs must be 2D"},
      {"matmul inner dims", "matmul", {&a43, &b52}, {&c}, "matmul: inner dims mismatch"},
      {"matmul small output", "matmul", {&a43, &b310}, {&c_small}, "matmul: the output holds 144 bytes, 160 needed"},
      {"matmul 33-bit M", "matmul", {&huge_a, &b0}, {&c0}, "matmul: M 4294967296 does not fit 32 bits"},
      {"layernorm counts", "layernorm", {&x, &w8}, {&y}, "layernorm: need x, weight, bias"},
      {"layernorm short weight", "layernorm", {&x, &w7, &w8}, {&y}, "layernorm: weight holds 28 bytes, 32 needed"},
      {"softmax dtype", "softmax", {&f16x8}, {&x8}, "softmax: x must be F32"},
      {"softmax counts", "softmax", {&x8}, {}, "softmax: need 1 input, 1 output"},
      {"attention 3D", "attention", {&q3, &q3, &q3}, {&q3}, "attention: Q must be 4D [B,H,T,D]"},
      {"attention T above the group limit", "attention", {&q, &q, &q}, {&qo},
       "attention: 100000 threads per group; the device allows 1 to "},
      {"rope counts", "rope", {&q}, {&qo}, "rope: need x, cos_cache, sin_cache"},
      {"q8_0 short input", "q8_0_dequant", {&x8}, {&x8}, "q8_0_dequant: the input holds 32 bytes, 34 needed"},
      {"q4_k counts", "q4_k_dequant", {}, {&x8}, "q4_k_dequant: need 1 input, 1 output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string err = run_error(c.op, c.in, c.out);
    // Compared as a prefix, because the thread limit at the end of attention's message depends on
    // the device.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    EXPECT_FALSE(err.empty());
  }
  // The output of a refused op is left as it was.
  EXPECT_EQ(c_small.as_f32()[0], 0.0f);
}

TEST(OpRefusals, LibraryMissingOrWithoutTheFunction) {
  Tensor a43 = f32({4, 3}), b52 = f32({5, 2}), q3 = f16({2, 4, 8}), x = f32({3, 8}), w = f32({8}), y = f32({3, 8});
  {
    LibraryAs none("");
    // Shape checks of matmul come first; attention's rank check after the library.
    EXPECT_EQ(run_error("matmul", {&a43, &b52}, {&a43}), "matmul: inner dims mismatch");
    // q3 has the wrong rank as well, so this message shows that attention builds its kernel before
    // it looks at the shape.
    EXPECT_EQ(run_error("attention", {&q3, &q3, &q3}, {&q3}), "attention: metallib not loaded");
    EXPECT_EQ(run_error("layernorm", {&x, &w, &w}, {&y}), "layernorm: metallib not loaded");
  }
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string partial =
      (std::filesystem::temp_directory_path() / ("partial_" + std::to_string(::getpid()) + ".metallib")).string();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the library is loaded from it.
  std::ofstream(partial) << "__kernel void matmul_f32(__global float* a) { a[0] = 1.0f; }\n";
  {
    // This program builds, so the library is present; creating a kernel for a function it lacks is
    // what fails, and that gives the other message.
    LibraryAs only_matmul(partial);
    EXPECT_EQ(run_error("layernorm", {&x, &w, &w}, {&y}), "layernorm: PSO build failed");
    EXPECT_EQ(run_error("softmax", {&x}, {&y}), "softmax: PSO build failed");
  }
  // Opening the file again truncates it. This text does not compile, so no library results and the
  // refusal is the same as for a missing one.
  std::ofstream(partial) << "this is not OpenCL C\n";
  {
    LibraryAs broken(partial);
    EXPECT_EQ(run_error("softmax", {&x}, {&y}), "softmax: metallib not loaded");
  }
  std::filesystem::remove(partial);
}

// Results against plain CPU references.
TEST(OpResults, MatmulLayernormSoftmax) {
  // The dimensions 5, 7 and 9 all differ, so swapped rows and columns or a wrong stride would show
  // in the result.
  const auto av = random_values(5 * 7, 1), bv = random_values(7 * 9, 2);
  Tensor a = f32({5, 7}, av), b = f32({7, 9}, bv), c = f32({5, 9});
  std::vector<Tensor*> out{&c};
  OpRegistry::instance().dispatch("matmul", {&a, &b}, out);
  for (int m = 0; m < 5; ++m) {
    for (int n = 0; n < 9; ++n) {
      // Summed in double, so that the tolerance is spent on the kernel's rounding and not on the
      // reference's.
      double s = 0;
      for (int k = 0; k < 7; ++k) s += double(av[m * 7 + k]) * bv[k * 9 + n];
      EXPECT_NEAR(c.as_f32()[m * 9 + n], s, 1e-5) << m << "," << n;
    }
  }

  const size_t dim = 300;  // more than one pass of 256 threads
  const auto xv = random_values(2 * 3 * dim, 3, 4.0f), wv = random_values(dim, 4), bv2 = random_values(dim, 5);
  Tensor x = f32({2, 3, dim}, xv), w = f32({dim}, wv), bias = f32({dim}, bv2), y = f32({2, 3, dim});
  std::vector<Tensor*> ly{&y};
  OpRegistry::instance().dispatch("layernorm", {&x, &w, &bias}, ly);
  // The leading dimensions 2 × 3 are flattened into 6 rows, as the op does.
  for (size_t r = 0; r < 6; ++r) {
    double mean = 0, var = 0;
    for (size_t i = 0; i < dim; ++i) mean += xv[r * dim + i];
    mean /= dim;
    for (size_t i = 0; i < dim; ++i) var += (xv[r * dim + i] - mean) * (xv[r * dim + i] - mean);
    // Divided by dim, not dim - 1. The 1e-5 added under the root below is the epsilon the op
    // passes to its kernel.
    var /= dim;
    for (size_t i = 0; i < dim; ++i) {
      const double want = (xv[r * dim + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv2[i];
      ASSERT_NEAR(y.as_f32()[r * dim + i], want, 1e-4) << "row " << r << " col " << i;
    }
  }

  const auto sv = random_values(1000, 6, 10.0f);
  Tensor s = f32({10, 100}, sv), so = f32({10, 100});
  std::vector<Tensor*> sout{&so};
  OpRegistry::instance().dispatch("softmax", {&s}, sout);
  // Subtracting the maximum keeps every exponential at or below 1 and cancels in the quotient. The
  // sum runs over all 1000 values, since the op ignores the 10 × 100 shape.
  double mx = -1e30, total = 0;
  for (float v : sv) mx = std::max<double>(mx, v);
  for (float v : sv) total += std::exp(v - mx);
  for (size_t i = 0; i < sv.size(); ++i) ASSERT_NEAR(so.as_f32()[i], std::exp(sv[i] - mx) / total, 1e-6) << i;

  // A scalar is one element, whose softmax is 1.
  Tensor scalar = f32({}, {-3.5f}), scalar_out = f32({}, {-7.0f});
  std::vector<Tensor*> scalar_outs{&scalar_out};
  OpRegistry::instance().dispatch("softmax", {&scalar}, scalar_outs);
  EXPECT_EQ(scalar_out.as_f32()[0], 1.0f);
}

TEST(OpResults, AttentionAndRope) {
  const size_t B = 1, H = 2, T = 5, D = 8;
  const size_t n = B * H * T * D;
  std::vector<float> qv = random_values(n, 7), kv = random_values(n, 8), vv = random_values(n, 9);
  // Rounded to half precision first, so the reference starts from exactly the values stored in the
  // tensors and the tolerance covers the kernel's arithmetic alone.
  for (auto* v : {&qv, &kv, &vv}) {
    for (float& x : *v) x = from_half(to_half(x));
  }
  Tensor q = f16({B, H, T, D}, qv), k = f16({B, H, T, D}, kv), v = f16({B, H, T, D}, vv), o = f16({B, H, T, D});
  std::vector<Tensor*> out{&o};
  OpRegistry::instance().dispatch("attention", {&q, &k, &v}, out);
  // bh counts batch and head together. Element d of position t is at (bh * T + t) * D + d: for bh
  // = 1, t = 2, d = 3 that is (5 + 2) * 8 + 3 = 59.
  for (size_t bh = 0; bh < B * H; ++bh) {
    for (size_t t = 0; t < T; ++t) {
      // One weight per position up to t, which is the causal mask: position 0 sees itself alone,
      // so its output is its own V row.
      std::vector<double> w(t + 1);
      double mx = -1e30, sum = 0;
      for (size_t j = 0; j <= t; ++j) {
        double s = 0;
        for (size_t d = 0; d < D; ++d) s += qv[(bh * T + t) * D + d] * kv[(bh * T + j) * D + d];
        w[j] = s / std::sqrt(double(D));
        mx = std::max(mx, w[j]);
      }
      // Replaces each score by its exponential while summing; the division by sum is left to the
      // loop below.
      for (double& x : w) sum += (x = std::exp(x - mx));
      for (size_t d = 0; d < D; ++d) {
        double want = 0;
        for (size_t j = 0; j <= t; ++j) want += w[j] / sum * vv[(bh * T + j) * D + d];
        EXPECT_NEAR(from_half(o.as_f16()[(bh * T + t) * D + d]), want, 2e-3) << bh << "," << t << "," << d;
      }
    }
  }

  std::vector<float> cv(T * D / 2), sv(T * D / 2);
  for (size_t t = 0; t < T; ++t) {
    for (size_t i = 0; i < D / 2; ++i) {
      // Pair i turns more slowly as i grows: with D = 8, i = 1 divides by 10000^0.25 = 10, so
      // position 3 is turned by 0.3 radians. Position 0 has angle 0 and stays as it is.
      const double angle = t / std::pow(10000.0, 2.0 * i / D);
      cv[t * D / 2 + i] = from_half(to_half(std::cos(angle)));
      sv[t * D / 2 + i] = from_half(to_half(std::sin(angle)));
    }
  }
  Tensor cc = f16({T, D / 2}, cv), sc = f16({T, D / 2}, sv), r = f16({B, H, T, D});
  std::vector<Tensor*> rout{&r};
  OpRegistry::instance().dispatch("rope", {&q, &cc, &sc}, rout);
  // g runs over batch, head and position together, and the tables depend on the position alone:
  // with T = 5, g = 7 is position 2 of the second head.
  for (size_t g = 0; g < B * H * T; ++g) {
    const size_t t = g % T;
    for (size_t i = 0; i < D / 2; ++i) {
      // The partner of element i lies half a row further on, so with D = 8 element 1 is rotated
      // together with element 5.
      const double x1 = qv[g * D + i], x2 = qv[g * D + i + D / 2];
      const double c = cv[t * D / 2 + i], s = sv[t * D / 2 + i];
      EXPECT_NEAR(from_half(r.as_f16()[g * D + i]), x1 * c - x2 * s, 2e-3);
      EXPECT_NEAR(from_half(r.as_f16()[g * D + i + D / 2]), x2 * c + x1 * s, 2e-3);
    }
  }
}

TEST(OpResults, DequantizedBlocks) {
  struct Case {
    const char* op;
    size_t block_bytes, block_weights;
  };
  const Case cases[] = {{"q4_0_dequant", 18, 32}, {"q8_0_dequant", 34, 32}, {"q4_k_dequant", 144, 256}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const size_t blocks = 3;
    // For blocks of 32 this gives 90 weights, so the byte count has to be rounded up to three
    // blocks and the last one stops six weights early.
    const size_t n = blocks * c.block_weights - 6;  // a partial last block
    std::vector<uint8_t> raw(blocks * c.block_bytes);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    std::vector<float> want(n);
    for (size_t blk = 0; blk < blocks; ++blk) {
      uint8_t* b = raw.data() + blk * c.block_bytes;
      // The random bytes at the head of the block are overwritten, since as half-precision scales
      // they could be infinite or NaN. The scales 0.5, 1.5 and 2.5 differ by block, so using
      // another block's scale would show.
      const uint16_t dh = to_half(0.5f + blk), mh = to_half(0.25f + blk);
      std::memcpy(b, &dh, 2);
      if (std::string(c.op) == "q4_k_dequant") std::memcpy(b + 2, &mh, 2);
      const float d = from_half(dh), dmin = from_half(mh);
      for (size_t j = 0; j < c.block_weights && blk * c.block_weights + j < n; ++j) {
        float v = 0;
        if (std::string(c.op) == "q4_0_dequant") {
          // The 16 data bytes hold weights 0 to 15 in their low halves and 16 to 31 in their high
          // halves: weight 20 is the high half of b[6]. Subtracting 8 maps the codes to -8 to 7.
          const int code = j < 16 ? (b[2 + j] & 0xF) : (b[2 + j - 16] >> 4);
          v = (code - 8) * d;
        } else if (std::string(c.op) == "q8_0_dequant") {
          // The cast makes the code signed, -128 to 127, before it is scaled.
          v = static_cast<int8_t>(b[2 + j]) * d;
        } else {
          // A block has 4 chunks of 64 weights, each split into two sub-blocks of 32 with their
          // own scale and minimum. Weight 100 is in chunk 1 with r = 36, so sub is 3 and its code
          // is the high half of b[16 + 32 + 4].
          const size_t chunk = j / 64, r = j % 64, sub = chunk * 2 + (r >= 32);
          const uint8_t* s = b + 4;
          // Eight scales and eight minimums of 6 bits fill the 12 bytes at s. The first four of
          // each sit in the low 6 bits of a byte; the rest take 4 bits from s[8] to s[11] and
          // their top 2 from the spare bits of the earlier bytes. For sub = 5 the scale joins the
          // low half of s[9] with the top bits of s[1], the minimum the high half of s[9] with
          // those of s[5].
          const int sc = sub < 4 ? (s[sub] & 63) : ((s[sub + 4] & 0xF) | ((s[sub - 4] >> 6) << 4));
          const int mn = sub < 4 ? (s[sub + 4] & 63) : ((s[sub + 4] >> 4) | ((s[sub] >> 6) << 4));
          const uint8_t q = b[16 + chunk * 32 + r % 32];
          v = d * sc * (r < 32 ? (q & 0xF) : (q >> 4)) - dmin * mn;
        }
        want[blk * c.block_weights + j] = v;
      }
    }
    // The input's element count is the weight count; its bytes hold the blocks.
    Tensor in = f32({n});
    // Keeps the copy below within the tensor: 90 floats are 360 bytes, well above the 54 of three
    // q4_0 blocks.
    ASSERT_GE(in.nbytes(), raw.size());
    std::memcpy(in.data_ptr(), raw.data(), raw.size());
    // One element more than the op should write. The grid is rounded up to whole groups, so there
    // are threads past n, and the -7 at the end shows whether one of them wrote.
    Tensor out = f32({n + 1}, std::vector<float>(n + 1, -7.0f));
    std::vector<Tensor*> o{&out};
    OpRegistry::instance().dispatch(c.op, {&in}, o);
    // The tolerance grows with the expected value, because q4_k results can reach the thousands.
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(out.as_f32()[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << i;
    EXPECT_EQ(out.as_f32()[n], -7.0f) << "wrote past n";
  }
}

}  // namespace
}  // namespace vnxp
