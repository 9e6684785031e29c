// Cross-checks against torch: the test writes inputs, a small Python script
// (testdata/torch_reference.py, run with Debian's /usr/bin/python3) computes
// the reference results, and the test compares. Skipped when python3 with
// torch is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "server/array/mx.hpp"
#include "server/array/test_paths.hpp"
#include "server/testing/child.h"

namespace mx = vnxp::mx;
namespace fs = std::filesystem;

namespace {

// The sequence depends only on the seed and relies on uint32_t arithmetic wrapping modulo 2^32, so
// every run uses the same inputs.
mx::array noise(const mx::Shape& shape, uint32_t seed) {
  size_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly. Dividing by 2^23 gives [0, 2) and subtracting 1 gives
    // [-1, 1): s >> 8 == 8388608 becomes 0.0.
    x = static_cast<float>(s >> 8) / static_cast<float>(1 << 23) - 1.0f;
  }
  return mx::array(v, shape);
}

std::vector<float> vals(const mx::array& a) {
  // Bfloat16 results and integer indices become float32 so that one comparison serves every case;
  // f has to outlive the copy made from its buffer.
  mx::array f = mx::astype(a, mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

}  // namespace

TEST(ArrayTorchReference, MatchesTorch) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0 || vnxp::testing_support::run_child({python, "-c", "import torch, numpy"},
                                                                            vnxp::testing_support::kFixtureLimit) != 0)
    GTEST_SKIP() << "python3 with torch and numpy is not installed";
  const fs::path dir = fs::temp_directory_path() / ("vnxp-array-ref-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.safetensors").string(), out = (dir / "out.safetensors").string();

  std::unordered_map<std::string, mx::array> inputs;
  mx::array x = noise({3, 64}, 1) * 3.0f;
  mx::array w = noise({64}, 2);
  // q has 4 heads and k and v have 2, so each key/value head serves two query heads. The scale
  // 0.125 passed below is 1/sqrt(64), for the head width of 64.
  mx::array q = noise({1, 4, 6, 64}, 3), k = noise({1, 2, 8, 64}, 4), v = noise({1, 2, 8, 64}, 5);
  // The batch dimensions {2, 1} and {3} broadcast, so the product has shape {2, 3, 5, 4}.
  mx::array a = noise({2, 1, 5, 7}, 6), b = noise({3, 7, 4}, 7);
  mx::array qx = noise({2, 128}, 8);
  inputs = {{"x", x}, {"w", w}, {"q", q}, {"k", k}, {"v", v}, {"a", a}, {"b", b}, {"qx", qx}};
  std::unordered_map<std::string, std::vector<mx::array>> quant;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    // A row of 128 holds two groups of 64, or four of 32 for 3 bits. The dequantize and
    // quantized_matmul calls further down must pass the same group size to match codes with their
    // scales.
    auto qs = mx::quantize(noise({6, 128}, 10 + bits), bits == 3 ? 32 : 64, bits);
    inputs.emplace("qw" + std::to_string(bits), qs[0]);
    inputs.emplace("qs" + std::to_string(bits), qs[1]);
    inputs.emplace("qb" + std::to_string(bits), qs[2]);
    quant[std::to_string(bits)] = qs;
  }
  mx::save_safetensors(in, inputs);
  ASSERT_EQ(vnxp::testing_support::run_child({python, VNXP_ARRAY_TESTDATA "/torch_reference.py", in, out},
                                             vnxp::testing_support::kFixtureLimit), 0);
  auto ref = mx::load_safetensors(out).first;

  struct Case {
    std::string name;
    mx::array got;
    float tol;
  };
  // Bfloat16 keeps 8 significant bits: just above 1 its values lie 1/128, about 0.0078, apart, so
  // these cases need a far wider tolerance than float32.
  const mx::array xb = mx::astype(x, mx::bfloat16), wb = mx::astype(w, mx::bfloat16), qb = mx::astype(q, mx::bfloat16);
  // argsort has tolerance 0 because its indices must agree exactly. sdpa_decode passes only the
  // last of the six query positions, without a mask.
  std::vector<Case> cases = {
      {"rms_f32", mx::fast::rms_norm(x, w, 1e-5f), 1e-5f},
      {"rms_bf16", mx::fast::rms_norm(xb, wb, 1e-5f), 1e-2f},
      {"rope_half", mx::fast::rope(q, 48, false, 10000.0f, 1.0f, 5), 1e-5f},
      {"rope_trad", mx::fast::rope(q, 64, true, 500000.0f, 1.0f, 3), 1e-5f},
      {"rope_bf16", mx::fast::rope(qb, 32, false, 10000.0f, 1.0f, 9), 1e-2f},
      {"sdpa_causal", mx::fast::scaled_dot_product_attention(q, k, v, 0.125f, "causal"), 1e-5f},
      {"sdpa_decode", mx::fast::scaled_dot_product_attention(mx::slice(q, {0, 0, 5, 0}, {1, 4, 6, 64}), k, v, 0.125f), 1e-5f},
      {"sdpa_bf16",
       mx::fast::scaled_dot_product_attention(qb, mx::astype(k, mx::bfloat16), mx::astype(v, mx::bfloat16), 0.125f,
                                              "causal"),
       1e-2f},
      {"matmul", mx::matmul(a, b), 1e-5f},
      {"softmax", mx::softmax(x, -1), 1e-6f},
      {"cumsum", mx::cumsum(x, -1), 1e-4f},
      {"argsort", mx::argsort(x, -1), 0.0f},
  };
  // What 16-bit x may add to the error of a product (AVX2 4-bit kernels).
  std::unordered_map<std::string, std::vector<float>> bounds;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    const auto& qs = quant[std::to_string(bits)];
    const int gs = bits == 3 ? 32 : 64;
    cases.push_back({"deq" + std::to_string(bits), mx::dequantize(qs[0], qs[1], qs[2], gs, bits), 1e-6f});
    cases.push_back({"qmm" + std::to_string(bits), mx::quantized_matmul(qx, qs[0], qs[1], qs[2], true, gs, bits), 1e-4f});
    // The key must equal the case name, since the comparison loop looks the per-element allowance
    // up by it.
    bounds["qmm" + std::to_string(bits)] = mx::testing::q16_bound(qx, qs[0], qs[1], gs, bits);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ref.count(c.name));
    const mx::array& r = ref.at(c.name);
    ASSERT_EQ(r.shape(), c.got.shape());
    auto g = vals(c.got), want = vals(r);
    const auto q16 = bounds.count(c.name) ? bounds.at(c.name) : std::vector<float>(g.size(), 0.0f);
    // The factor 1 + |want| keeps the limit absolute near zero and relative for large values: tol
    // 1e-5 and want 3 allow 4e-5, plus the q16 allowance.
    for (size_t i = 0; i < g.size(); ++i)
      ASSERT_NEAR(g[i], want[i], c.tol * (1.0f + std::abs(want[i])) + q16[i]) << "element " << i;
  }
  fs::remove_all(dir);
}
