// The sub-quantization codecs' matrix products (int4 and int2, float and
// integer-dot variants) at a decode shape: one activation row through the
// 8192 × 2048 feed-forward matrix of a 1B Llama, beside the array layer's
// 4-bit product (group 64) of the same shape. The codec kernels run on one
// thread; run with VNXM_ARRAY_THREADS=1 to compare the array layer on one
// core too. Reports billions of weights per second; there is no target.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "server/array/kernels.hpp"
#include "server/array/mx.hpp"
#include "server/quant/subquant.h"

namespace mx = vnxp::mx;

namespace {

constexpr int kRows = 8192, kCols = 2048;

struct Packed {
  std::vector<uint8_t> bytes;
  std::vector<float> scales;
};

const Packed& packed(bool int4) {
  static Packed p4, p2;
  Packed& p = int4 ? p4 : p2;
  if (p.bytes.empty()) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    std::vector<float> w(static_cast<size_t>(kRows) * kCols);
    for (float& v : w) v = d(rng);
    const int rb = int4 ? vnxp::row_bytes_i4(kCols) : vnxp::row_bytes_i2(kCols);
    p.bytes.resize(static_cast<size_t>(kRows) * rb);
    p.scales.resize(kRows);
    if (int4) {
      vnxp::pack_int4(w.data(), p.bytes.data(), p.scales.data(), kRows, kCols, 4);
    } else {
      vnxp::pack_int2(w.data(), p.bytes.data(), p.scales.data(), kRows, kCols, 2);
    }
  }
  return p;
}

using Kernel = void (*)(float*, const float*, const uint8_t*, const float*, int, int, int);

void run_codec(benchmark::State& state, bool int4, Kernel kernel) {
  const Packed& p = packed(int4);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(kCols), out(kRows);
  for (float& v : x) v = d(rng);
  for (auto _ : state) {
    kernel(out.data(), x.data(), p.bytes.data(), p.scales.data(), 1, kCols, kRows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["Gweights/s"] = benchmark::Counter(
      1e-9 * kRows * kCols * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Int4Float(benchmark::State& s) { run_codec(s, true, vnxp::matmul_i4); }
void BM_Int4IntegerDot(benchmark::State& s) { run_codec(s, true, vnxp::matmul_i4_idot); }
void BM_Int2Float(benchmark::State& s) { run_codec(s, false, vnxp::matmul_i2); }
void BM_Int2IntegerDot(benchmark::State& s) { run_codec(s, false, vnxp::matmul_i2_idot); }

void BM_ArrayQ4(benchmark::State& state) {
  mx::random::seed(3);
  auto q = mx::quantize(mx::random::uniform(-0.05f, 0.05f, {kRows, kCols}, mx::bfloat16), 64, 4);
  mx::array x = mx::random::uniform(-1, 1, {1, kCols}, mx::bfloat16);
  for (auto _ : state) {
    mx::array y = mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4);
    benchmark::DoNotOptimize(y.data<void>());
  }
  state.counters["Gweights/s"] = benchmark::Counter(
      1e-9 * kRows * kCols * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(vnxp::mx::detail::kernel_isa());
}

}  // namespace

BENCHMARK(BM_Int4Float)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Int4IntegerDot)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Int2Float)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Int2IntegerDot)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ArrayQ4)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
