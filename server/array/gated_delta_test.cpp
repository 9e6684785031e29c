/*
 * Checks the gated delta kernels through the public kernel call. A seeded case becomes a set of
 * random inputs, a kernel picked by name runs on them, and the outputs are held against a
 * double-precision recurrence within a tolerance or against another kernel path byte for byte.
 * Byte equality is demanded only between float32 paths that add in the same order. Launches the
 * kernels cannot serve must throw with a telling message.
 */
#include "server/array/gated_delta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "server/array/custom_kernel.hpp"
#include "server/array/kernels.hpp"
#include "server/array/ops.hpp"

namespace vnxp::mx {
namespace {

struct Case {
  const char* label;
  // The case tables fill these by position: 37, 1, 2, 32, 32 means 37 steps, one key head, two
  // value heads, 32 key positions and 32 state rows per head.
  int T, Hk, Hv, Dk, Dv;
  // Type of q, k, v, beta and the output y; the state stays float32 whatever is chosen here.
  Dtype in_type;
  bool unit_gate;  // g = 1 and beta = 0: the state passes through unchanged
};

// Values are drawn as float32 and then cast, so any rounding to bfloat16 happens before the kernel
// or the reference sees them, and both start from the same numbers.
array random_array(const Shape& shape, std::mt19937& rng, float lo, float hi, Dtype dt = float32) {
  std::uniform_real_distribution<float> d(lo, hi);
  size_t n = 1;
  for (int s : shape) n *= static_cast<size_t>(s);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return astype(array(v, shape), dt);
}

std::vector<float> floats(const array& a) {
  const array f = astype(a, float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

struct Launch {
  std::vector<array> inputs;
  int B, T, Hk, Hv, Dk, Dv;
  Dtype in_type;
};

// One generator feeds the inputs in push order, so a case and seed always give the same launch,
// and reordering the pushes changes the data. The order must also match kInputs, and reference()
// picks inputs by index.
Launch make_launch(const Case& c, uint32_t seed, int B = 1) {
  std::mt19937 rng(seed);
  Launch l{{}, B, c.T, c.Hk, c.Hv, c.Dk, c.Dv, c.in_type};
  // Bounds each entry of q and k by 1/sqrt(Dk), so a dot product of two such rows stays within
  // about 1 in magnitude for any Dk.
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.Dk));
  l.inputs.push_back(random_array({B, c.T, c.Hk, c.Dk}, rng, -scale, scale, c.in_type));  // q
  l.inputs.push_back(random_array({B, c.T, c.Hk, c.Dk}, rng, -scale, scale, c.in_type));  // k
  l.inputs.push_back(random_array({B, c.T, c.Hv, c.Dv}, rng, -1.0f, 1.0f, c.in_type));    // v
  l.inputs.push_back(c.unit_gate ? ones({B, c.T, c.Hv}) : random_array({B, c.T, c.Hv}, rng, 0.5f, 1.0f));
  l.inputs.push_back(c.unit_gate ? zeros({B, c.T, c.Hv}, c.in_type)
                                 : random_array({B, c.T, c.Hv}, rng, 0.0f, 1.0f, c.in_type));
  l.inputs.push_back(random_array({B, c.Hv, c.Dv, c.Dk}, rng, -0.5f, 0.5f));  // state_in
  // The kernel refuses the launch unless this scalar equals the time axis of q.
  l.inputs.push_back(array(c.T));
  return l;
}

const std::vector<std::string> kInputs = {"q", "k", "v", "g", "beta", "state_in", "T"};

std::vector<array> run(const std::string& name, const Launch& l) {
  // The name selects the implementation; the source text passed here holds no kernel code.
  fast::CustomKernelFn fn = fast::metal_kernel(name, kInputs, {"y", "state_out"}, "/* source */");
  fast::TemplateArgs targs = {{"InT", l.in_type}, {"Dk", l.Dk}, {"Dv", l.Dv}, {"Hk", l.Hk}, {"Hv", l.Hv}};
  return fn(l.inputs, {{l.B, l.T, l.Hv, l.Dv}, {l.B, l.Hv, l.Dv, l.Dk}}, {l.in_type, float32}, {32, l.Dv, l.B * l.Hv},
            {32, 4, 1}, targs, std::nullopt, false);
}

// The recurrence written out plainly in double precision.
void reference(const Launch& l, std::vector<double>& y, std::vector<double>& S) {
  const auto q = floats(l.inputs[0]), k = floats(l.inputs[1]), v = floats(l.inputs[2]), g = floats(l.inputs[3]),
             beta = floats(l.inputs[4]), s0 = floats(l.inputs[5]);
  S.assign(s0.begin(), s0.end());
  y.assign(static_cast<size_t>(l.T) * l.Hv * l.Dv, 0.0);
  for (int hv = 0; hv < l.Hv; ++hv) {
    // With Hv = 4 and Hk = 2, value heads 0 and 1 read key head 0, and heads 2 and 3 read key head
    // 1.
    const int hk = hv / (l.Hv / l.Hk);
    for (int t = 0; t < l.T; ++t) {
      const double gt = g[t * l.Hv + hv], bt = beta[t * l.Hv + hv];
      for (int r = 0; r < l.Dv; ++r) {
        double* row = S.data() + (static_cast<size_t>(hv) * l.Dv + r) * l.Dk;
        const float* kt = k.data() + (static_cast<size_t>(t) * l.Hk + hk) * l.Dk;
        const float* qt = q.data() + (static_cast<size_t>(t) * l.Hk + hk) * l.Dk;
        double m = 0;
        // The assignment inside the sum decays the entry first, so the read with k sees the
        // decayed state; the q read below likewise sees the updated one.
        for (int d = 0; d < l.Dk; ++d) m += (row[d] *= gt) * kt[d];
        const double delta = (v[(static_cast<size_t>(t) * l.Hv + hv) * l.Dv + r] - m) * bt;
        double o = 0;
        for (int d = 0; d < l.Dk; ++d) o += (row[d] += kt[d] * delta) * qt[d];
        y[(static_cast<size_t>(t) * l.Hv + hv) * l.Dv + r] = o;
      }
    }
  }
}

// Every kernel variant against the plain recurrence, and the time-tiled
// variants against the plain kernel bit for bit (tiles of 16 over 37 steps
// end in a partial one of 5).
TEST(GatedDeltaKernels, TiledEqualsPlainBitForBitAndBothFollowTheRecurrence) {
  const Case cases[] = {
      {"one step", 1, 2, 2, 64, 16, float32, false},
      {"37 steps, shared key heads", 37, 1, 2, 32, 32, float32, false},
      {"37 steps, bfloat16 inputs", 37, 2, 4, 128, 16, bfloat16, false},
      {"pass-through gate", 5, 1, 1, 32, 16, float32, true},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Launch l = make_launch(c, seed++);
    const std::vector<array> plain = run("gated_delta_step", l);
    ASSERT_EQ(plain[0].dtype(), c.in_type);
    ASSERT_EQ(plain[1].dtype(), float32);
    std::vector<double> y, S;
    reference(l, y, S);
    const auto py = floats(plain[0]), ps = floats(plain[1]);
    // A bfloat16 y is rounded on output and needs the looser bound; the state is float32 in every
    // case and keeps 1e-5.
    const double tol = c.in_type == float32 ? 1e-5 : 1e-2;
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(py[i], y[i], tol * (1 + std::abs(y[i]))) << "y " << i;
    for (size_t i = 0; i < S.size(); ++i) ASSERT_NEAR(ps[i], S[i], 1e-5 * (1 + std::abs(S[i]))) << "state " << i;
    if (c.unit_gate) {
      const auto s0 = floats(l.inputs[5]);
      // Multiplying by 1 and adding k times zero changes no bits here, so the comparison can be
      // exact.
      EXPECT_EQ(0, std::memcmp(ps.data(), s0.data(), s0.size() * sizeof(float)));
    }
    for (int tb : {8, 16, 32}) {
      const std::vector<array> tiled = run("gated_delta_step_blocked_tb" + std::to_string(tb), l);
      EXPECT_EQ(0, std::memcmp(plain[0].data<char>(), tiled[0].data<char>(), plain[0].nbytes())) << "tile " << tb;
      EXPECT_EQ(0, std::memcmp(plain[1].data<char>(), tiled[1].data<char>(), plain[1].nbytes())) << "tile " << tb;
    }
  }
}

// Where the CPU has them, the plain kernel runs 16 state rows at a time on
// vector lanes; its bits equal the row-by-row loop's, with several
// sequences and key heads shared by value heads, over one step and many.
TEST(GatedDeltaKernels, SixteenRowPathEqualsRowByRowLoop) {
  const std::string native = detail::kernel_isa();
  // A prefix test: any ISA name starting with avx512 goes on.
  if (native.rfind("avx512", 0) != 0) GTEST_SKIP() << "no 16-row path on " << native;
  struct Batch {
    Case c;
    int B;
  };
  // Each Dv is a multiple of 16, without which the plain kernel would take the row-by-row loop in
  // both runs; 48 gives three blocks per head.
  const Batch cases[] = {
      {{"one step, three sequences", 1, 2, 4, 128, 32, bfloat16, false}, 3},
      {{"37 steps, Dk 64", 37, 1, 2, 64, 16, float32, false}, 2},
      {{"pass-through gate", 5, 1, 1, 32, 48, float32, true}, 1},
  };
  uint32_t seed = 40;
  for (const Batch& b : cases) {
    SCOPED_TRACE(b.c.label);
    const Launch l = make_launch(b.c, seed++, b.B);
    const std::vector<array> vec = run("gated_delta_step", l);
    ASSERT_TRUE(detail::set_kernel_isa("generic"));
    std::vector<array> rows;
    // The ISA setting outlives this call, so it is restored on the exception path too, and before
    // the comparisons below.
    try {
      rows = run("gated_delta_step", l);
    } catch (...) {
      detail::set_kernel_isa(native);
      throw;
    }
    detail::set_kernel_isa(native);
    EXPECT_EQ(0, std::memcmp(vec[0].data<char>(), rows[0].data<char>(), vec[0].nbytes())) << "y";
    EXPECT_EQ(0, std::memcmp(vec[1].data<char>(), rows[1].data<char>(), vec[1].nbytes())) << "state";
  }
}

// Head sizes the lanes cannot divide and launches that do not fit their
// declared shapes are refused with the reason, never computed.
TEST(GatedDeltaKernels, RefusesGeometriesTheLanesCannotServe) {
  struct Bad {
    const char* label;
    Case c;
    std::string kernel;
    // Text the message must contain, so that a refusal for some other reason does not pass.
    const char* needle;
  };
  // The sizes miss by a remainder: 48 leaves 16 over 32, 3 leaves 1 over 2, 24 leaves 8 over 16.
  // The last case has a valid geometry and fails only on the 12 parsed from the kernel name.
  const Bad bads[] = {
      {"Dk not a multiple of 32", {"", 2, 1, 1, 48, 16, float32, false}, "gated_delta_step", "Dk"},
      {"Hv not a multiple of Hk", {"", 2, 2, 3, 32, 16, float32, false}, "gated_delta_step", "Hk"},
      {"tiled rows not a multiple of 16", {"", 2, 1, 1, 32, 24, float32, false}, "gated_delta_step_blocked_tb16",
       "Dv"},
      {"tile size not offered", {"", 2, 1, 1, 32, 16, float32, false}, "gated_delta_step_blocked_tb12", "tile"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.label);
    const Launch l = make_launch(b.c, 1);
    try {
      run(b.kernel, l);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.needle), std::string::npos) << e.what();
    }
  }
  // An unknown name is refused when the kernel is created, before any inputs are given.
  EXPECT_THROW(fast::metal_kernel("no_such_kernel", kInputs, {"y"}, ""), std::invalid_argument);
}

}  // namespace
}  // namespace vnxp::mx
