/*
 * Tests the packed weight formats from the byte layout up to the matrix products and the codec
 * registry. Small rows with hand-worked bytes pin down rounding, offsets and padding, and the dot
 * products are checked against codes decoded by hand. The products are then compared with a plain
 * dequantize-and-multiply reference, and the two kernel variants with each other. Environment
 * changes and registry edits are undone, since both are shared by the whole process.
 */
#include "server/quant/subquant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vnxp {
namespace {

TEST(SubquantLayout, RowBytes) {
  struct Case {
    int cols, i4, i2;
  };
  // Partial bytes count as whole ones: 5 columns need 3 bytes at two per byte and 2 bytes at four
  // per byte.
  const Case cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 3, 2}, {4096, 2048, 1024}, {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(row_bytes_i4(c.cols), c.i4) << c.cols;
    EXPECT_EQ(row_bytes_i2(c.cols), c.i2) << c.cols;
  }
}

// Packed bytes, scales and the values that come back, for both formats.
TEST(SubquantPack, BytesScalesAndRoundTrip) {
  struct Case {
    const char* what;
    bool int4;
    std::vector<float> row;
    std::vector<uint8_t> bytes;
    float scale;
    std::vector<float> unpacked;
  };
  // In the first int2 row the scale is 2, so the quotients 1, -1, 0.45, 0.2, 0.5 round to 1, -1,
  // 0, 0, 0. Stored with the offset they are 3, 1, 2, 2 and 2; the first four make 0xA7 from the
  // lowest bits up, and the last one alone makes 0x02.
  const Case cases[] = {
      {"int4 ties to even", true, {7, -7, 3.5f, 0}, {0x1F, 0x8C}, 1.0f, {7, -7, 4, 0}},
      {"int4 odd row fills 8", true, {1, -2, 7}, {0x69, 0x8F}, 1.0f, {1, -2, 7}},
      {"int4 zeros", true, {0, 0, 0}, {0x88, 0x88}, 1e-8f, {0, 0, 0}},
      {"int4 2.5 rounds to 2", true, {7, 2.5f}, {0xAF}, 1.0f, {7, 2}},
      {"int2 ties to even", false, {2, -2, 0.9f, 0.4f, 1}, {0xA7, 0x02}, 2.0f, {2, -2, 0, 0, 0}},
      {"int2 zeros", false, {0, 0, 0, 0, 0}, {0xAA, 0x02}, 1e-8f, {0, 0, 0, 0, 0}},
      {"int2 nan never wins amax", false, {4, NAN}, {0x0B}, 4.0f, {4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int cols = static_cast<int>(c.row.size());
    // Filled with a nonzero pattern to prove that the packer clears old bits instead of ORing into
    // them.
    std::vector<uint8_t> packed(c.bytes.size(), 0x55);
    float scale = 0;
    if (c.int4) {
      pack_int4(c.row.data(), packed.data(), &scale, 1, cols, 4);
    } else {
      pack_int2(c.row.data(), packed.data(), &scale, 1, cols, 2);
    }
    EXPECT_EQ(packed, c.bytes);
    EXPECT_FLOAT_EQ(scale, c.scale);
    // One extra element acts as a guard; it must still be -99 after unpacking.
    std::vector<float> out(cols + 1, -99.0f);
    if (c.int4) {
      unpack_int4(packed.data(), &scale, out.data(), 1, cols);
    } else {
      unpack_int2(packed.data(), &scale, out.data(), 1, cols);
    }
    EXPECT_EQ(out.back(), -99.0f) << "unpack wrote past the row";
    out.pop_back();
    for (int i = 0; i < cols; ++i) EXPECT_NEAR(out[i], c.unpacked[i], 1e-6f) << i;
  }
}

TEST(SubquantPack, EmptyColumnsSetMinimumScales) {
  float scales[2] = {5, 5};
  uint8_t byte = 0x33;
  // With no columns the weights are never read, so null is allowed, and the packed byte must keep
  // its value.
  pack_int4(nullptr, &byte, scales, 2, 0, 4);
  EXPECT_FLOAT_EQ(scales[0], 1e-8f);
  EXPECT_FLOAT_EQ(scales[1], 1e-8f);
  EXPECT_EQ(byte, 0x33);
}

TEST(SubquantInt8, RowQuantizers) {
  const float row[] = {-254, 0, 127};
  int8_t q[3];
  EXPECT_FLOAT_EQ(qrow_i8(row, q, 3), 2.0f);
  EXPECT_EQ(q[0], -127);
  EXPECT_EQ(q[1], 0);
  EXPECT_EQ(q[2], 64);
  // A length of 0 returns the minimum scale before the row is looked at.
  EXPECT_FLOAT_EQ(qrow_i8(row, q, 0), 1e-8f);

  struct Case {
    int bits;
    std::vector<float> row;
    std::vector<int8_t> q;
    float scale;
  };
  // The 4-bit row shows both directions of ties to even: 3.5 goes up to 4 and 2.5 goes down to 2.
  const Case cases[] = {
      {8, {-127, 127, 63.5f}, {-127, 127, 64}, 1.0f},
      {8, {-1, 0.5f}, {-127, 64}, 1.0f / 127},  // 63.5 -> 64
      {4, {-7, 3.5f, 2.5f}, {-7, 4, 2}, 1.0f},
      {2, {-1, 0.4f}, {-1, 0}, 1.0f},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.row.size());
    std::vector<int8_t> out(n);
    float s = 0;
    quant_rows_i8(c.row.data(), out.data(), &s, 1, n, c.bits);
    EXPECT_EQ(out, c.q) << c.bits;
    EXPECT_FLOAT_EQ(s, c.scale) << c.bits;
  }
}

TEST(SubquantDot, DecodedCodesTimesBytes) {
  // int4 codes of -8..7 and an odd n: the last element is the low nibble.
  const uint8_t i4[] = {0x0F, 0x98, 0x7A};  // values 7, -8, 0, 1, 2, (-1 unused)
  const int8_t b[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(dot_i4i8(i4, b, 5), 7 * 1 + -8 * 2 + 0 * 3 + 1 * 4 + 2 * 5);
  EXPECT_EQ(dot_i4i8(i4, b, 6), 7 * 1 + -8 * 2 + 0 * 3 + 1 * 4 + 2 * 5 + -1 * 6);
  EXPECT_EQ(dot_i4i8(i4, b, 0), 0);
  const uint8_t i2[] = {0xE4, 0x03};  // codes 0,1,2,3 -> -2,-1,0,1; then 3 -> 1
  // Five elements cover one whole byte through the four-at-a-time loop and one through the tail
  // loop.
  EXPECT_EQ(dot_i2i8(i2, b, 5), -2 * 1 + -1 * 2 + 0 + 1 * 4 + 1 * 5);
  const int8_t a[] = {-128, 127, -1};
  const int8_t c[] = {-128, -128, 5};
  EXPECT_EQ(dot_i8i8(a, c, 3), 16384 - 16256 - 5);
  // A negative length behaves like an empty one, as the loop never starts.
  EXPECT_EQ(dot_i8i8(a, c, -1), 0);
}

// Reference: dequantize then multiply in double.
std::vector<float> reference(const std::vector<float>& x, const std::vector<float>& w, int M, int K, int N) {
  std::vector<float> out(static_cast<size_t>(M) * N);
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      // Summed in double so that the reference adds hardly any rounding error of its own.
      double s = 0;
      for (int k = 0; k < K; ++k) s += double(x[m * K + k]) * w[n * K + k];
      out[m * N + n] = static_cast<float>(s);
    }
  }
  return out;
}

// Scoped change of one environment variable: a null value unsets it, and the destructor puts back
// the earlier value or unsets it again if there was none. The name is not copied, so it must
// outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs both codecs through the registry's pack and unpack, so the reference uses the weights after
// quantization. What is compared is therefore the kernels alone, not the loss from packing.
TEST(SubquantMatmul, VariantsAgreeWithDequantizedProducts) {
  using Fn = void (*)(float*, const float*, const uint8_t*, const float*, int, int, int);
  struct Case {
    const char* codec;
    Fn flt, idot, select;
  };
  const Case cases[] = {{"int4", matmul_i4, matmul_i4_idot, matmul_i4_select},
                        {"int2", matmul_i2, matmul_i2_idot, matmul_i2_select}};
  // For int2, 37 is nine whole bytes and one column left over, so its tail loop runs too.
  const int M = 3, K = 37, N = 5;  // odd K covers the int4 pair tail
  std::mt19937 rng(7);
  // Integer activations with every row's largest magnitude exactly 127: the
  // integer-dot variant is then exact, and so equal to the float one.
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<float> x(M * K);
  for (auto& v : x) v = static_cast<float>(d(rng));
  // Makes the activation scale 127 / 127 = 1, so the integer activations pass through int8
  // unchanged.
  for (int m = 0; m < M; ++m) x[m * K + m] = (m % 2) ? -127.0f : 127.0f;
  std::normal_distribution<float> nd;
  std::vector<float> w(N * K);
  for (auto& v : w) v = nd(rng);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const SubquantCodec* codec = SubquantRegistry::instance().get(c.codec);
    // Has to stop the test here, as the pointer is dereferenced below.
    ASSERT_NE(codec, nullptr);
    std::vector<uint8_t> packed(static_cast<size_t>(N) * codec->row_bytes(K));
    std::vector<float> scales(N), deq(N * K);
    codec->pack(w.data(), packed.data(), scales.data(), N, K);
    codec->unpack(packed.data(), scales.data(), deq.data(), N, K);
    const std::vector<float> want = reference(x, deq, M, K, N);

    std::vector<float> flt(M * N), idot(M * N), sel(M * N);
    c.flt(flt.data(), x.data(), packed.data(), scales.data(), M, K, N);
    c.idot(idot.data(), x.data(), packed.data(), scales.data(), M, K, N);
    for (int i = 0; i < M * N; ++i) {
      EXPECT_NEAR(flt[i], want[i], 1e-3f * (1 + std::fabs(want[i]))) << i;
      // Exact equality is justified: the sums are whole numbers of at most 37 × 127 × 8 = 37592 in
      // magnitude, which a float holds exactly, and both variants then multiply by the same scale.
      EXPECT_EQ(idot[i], flt[i]) << i;
    }
    for (const char* v : {"1", "off"}) {
      EnvVar env("VNXM_SUBQUANT_IDOT", v);
      c.select(sel.data(), x.data(), packed.data(), scales.data(), M, K, N);
      EXPECT_EQ(sel, idot) << v;
    }
    // The cast gives the list a single element type; a bare nullptr next to string literals would
    // not deduce.
    for (const char* v : {static_cast<const char*>(nullptr), "", "0"}) {
      EnvVar env("VNXM_SUBQUANT_IDOT", v);
      c.select(sel.data(), x.data(), packed.data(), scales.data(), M, K, N);
      EXPECT_EQ(sel, flt);
    }
  }
}

TEST(SubquantMatmul, IntegerDotQuantizesActivations) {
  // Non-integer activations: the integer-dot result differs from the float
  // one by the 8-bit rounding of x, and stays close.
  const float x[] = {0.3f, -1.7f, 2.2f, 0.01f};
  const float w[] = {1, -1, 0.5f, 0.25f, -0.75f, 0.1f, 0.9f, -0.2f};
  std::vector<uint8_t> packed(2 * row_bytes_i4(4));
  float scales[2];
  pack_int4(w, packed.data(), scales, 2, 4, 4);
  float a[2], b[2];
  // The largest activation is 2.2, so the int8 step is 2.2 / 127, about 0.0173. The value 0.3
  // becomes 17 steps, about 0.2945, and errors of this size are what separate b from a.
  matmul_i4(a, x, packed.data(), scales, 1, 4, 2);
  matmul_i4_idot(b, x, packed.data(), scales, 1, 4, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(a[i], b[i], 0.05f);
    EXPECT_NE(a[i], b[i]);
  }
  // The selection follows the environment on every call.
  float sel[2];
  struct Case {
    const char* value;
    const float* want;
  };
  // The values for a and b differ, so each case shows which kernel ran. "false" selects the
  // integer one, as does any text other than "0" or the empty string.
  const Case cases[] = {{nullptr, a}, {"0", a}, {"", a}, {"1", b}, {"false", b}};
  for (const Case& c : cases) {
    EnvVar env("VNXM_SUBQUANT_IDOT", c.value);
    matmul_i4_select(sel, x, packed.data(), scales, 1, 4, 2);
    EXPECT_EQ(sel[0], c.want[0]) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(sel[1], c.want[1]) << (c.value ? c.value : "(unset)");
  }
}

TEST(SubquantRegistry, HoldsTheTwoCodecsAndReplacesByName) {
  SubquantRegistry& r = SubquantRegistry::instance();
  EXPECT_EQ(r.names(), (std::vector<std::string>{"int2", "int4"}));
  EXPECT_FALSE(r.has("int8"));
  EXPECT_EQ(r.get("int8"), nullptr);
  ASSERT_TRUE(r.has("int4"));
  EXPECT_EQ(r.get("int4")->bits, 4);
  EXPECT_EQ(r.get("int2")->row_bytes(5), 2);

  // A copy, not the pointer from get, because registering under the same name overwrites the entry
  // it points to.
  const SubquantCodec saved = *r.get("int4");
  SubquantCodec other = saved;
  other.bits = 3;
  r.reg(other);
  EXPECT_EQ(r.get("int4")->bits, 3);
  // The list is unchanged, so the second registration replaced the codec and did not add one.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"int2", "int4"}));
  // The registry lives as long as the process, so the original must go back for other tests that
  // look up "int4".
  r.reg(saved);
}

}  // namespace
}  // namespace vnxp
