// Micro-benchmarks of the CPU array layer on the matrix shapes of a
// 1B-parameter Llama (hidden 2048, 16 layers, 32 heads, 8 key/value heads,
// intermediate 8192, vocabulary 128256, tied embeddings).
//
// Decode benchmarks run every matrix-vector product of one token and report
// tokens/s and the fraction of the machine's read bandwidth they reach
// (weight bytes per token x tokens/s / bandwidth measured with all cores
// right before the same run). They run five times: the figure to quote is
// the median row, with every run's own probe printed beside it.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/read_bandwidth.hpp"
#include "server/array/amx.hpp"
#include "server/array/custom_kernel.hpp"
#include "server/array/kernels.hpp"
#include "server/array/mx.hpp"
#include "server/array/thread_pool.hpp"

namespace mx = vnxp::mx;

namespace {

constexpr int kHidden = 2048, kLayers = 16, kHeads = 32, kKvHeads = 8, kInter = 8192, kVocab = 128256;
constexpr int kHeadDim = kHidden / kHeads;

// The read probe: every core summing a 2 GiB buffer. Made once; each run
// measures it again right before its own timing.
vnxp::bench::ReadProbe& probe() {
  static vnxp::bench::ReadProbe p(size_t{2} << 30);
  return p;
}

double read_bandwidth() { return probe().measure(3); }

struct Linear {
  int out, in;
};

std::vector<Linear> token_linears() {
  std::vector<Linear> l;
  const int kv = kKvHeads * kHeadDim;
  for (int i = 0; i < kLayers; ++i) {
    l.push_back({kHidden, kHidden});
    l.push_back({kv, kHidden});
    l.push_back({kv, kHidden});
    l.push_back({kHidden, kHidden});
    l.push_back({kInter, kHidden});
    l.push_back({kInter, kHidden});
    l.push_back({kHidden, kInter});
  }
  l.push_back({kVocab, kHidden});
  return l;
}

mx::array random_matrix(int rows, int cols, mx::Dtype dt) {
  return mx::random::uniform(-0.05f, 0.05f, {rows, cols}, dt);
}

struct Model {
  std::vector<mx::array> w, scales, biases;
  double bytes = 0;
};

// Weights are generated once per format and shared by the benchmarks.
const Model& model(bool quantized) {
  static Model bf16, q4;
  Model& m = quantized ? q4 : bf16;
  if (!m.w.empty()) return m;
  mx::random::seed(7);
  for (const auto& l : token_linears()) {
    if (quantized) {
      // Quantize in slices to bound the float32 scratch memory.
      mx::array f = random_matrix(l.out, l.in, mx::bfloat16);
      auto q = mx::quantize(f, 64, 4);
      m.w.push_back(q[0]);
      m.scales.push_back(q[1]);
      m.biases.push_back(q[2]);
      m.bytes += q[0].nbytes() + q[1].nbytes() + q[2].nbytes();
    } else {
      m.w.push_back(random_matrix(l.out, l.in, mx::bfloat16));
      m.bytes += m.w.back().nbytes();
    }
  }
  return m;
}

void report(benchmark::State& state, double bytes_per_token, double bw) {
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["GB/token"] = bytes_per_token / 1e9;
  state.counters["read_GB/s"] = bw / 1e9;
  state.counters["bw_fraction"] = benchmark::Counter(bytes_per_token / bw * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.SetLabel(vnxp::mx::detail::kernel_isa());
}

void BM_ReadBandwidth(benchmark::State& state) {
  double bw = 0;
  for (auto _ : state) bw = read_bandwidth();
  state.counters["read_GB/s"] = bw / 1e9;
  state.SetLabel(probe().loop_name());
  state.counters["threads"] = static_cast<double>(vnxp::mx::detail::pool_size());
}

// One token's matrix-vector products with bfloat16 weights.
void BM_DecodeBf16(benchmark::State& state) {
  const Model& m = model(false);
  const int M = static_cast<int>(state.range(0));
  mx::array x = mx::random::uniform(-1, 1, {M, kHidden}, mx::bfloat16);
  mx::array xi = mx::random::uniform(-1, 1, {M, kInter}, mx::bfloat16);
  const double bw = read_bandwidth();
  for (auto _ : state) {
    for (const auto& w : m.w) {
      mx::array y = mx::matmul(w.shape(1) == kHidden ? x : xi, mx::transpose(w));
      benchmark::DoNotOptimize(y.data<void>());
    }
  }
  report(state, m.bytes, bw);
  state.counters["rows_tok/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * M, benchmark::Counter::kIsRate);
}

// One token's matrix-vector products with 4-bit affine weights (group 64).
// The argument is the rows of x: 1 for a decoded token, more for a batched
// step of several streams or a verification of drafts (`rows_tok/s` counts
// every row's token).
void BM_DecodeQ4(benchmark::State& state) {
  const Model& m = model(true);
  const int M = static_cast<int>(state.range(0));
  mx::array x = mx::random::uniform(-1, 1, {M, kHidden}, mx::bfloat16);
  mx::array xi = mx::random::uniform(-1, 1, {M, kInter}, mx::bfloat16);
  const double bw = read_bandwidth();
  for (auto _ : state) {
    for (size_t i = 0; i < m.w.size(); ++i) {
      const bool wide = m.w[i].shape(1) * 8 == kInter;
      mx::array y = mx::quantized_matmul(wide ? xi : x, m.w[i], m.scales[i], m.biases[i], true, 64, 4);
      benchmark::DoNotOptimize(y.data<void>());
    }
  }
  report(state, m.bytes, bw);
  state.counters["rows_tok/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * M, benchmark::Counter::kIsRate);
}

// Runs one product per iteration and reports `per_iteration` units (in
// billions) per second under `counter`.
template <typename Product>
void product_rate(benchmark::State& state, const char* counter, double per_iteration, Product product) {
  for (auto _ : state) {
    mx::array y = product();
    benchmark::DoNotOptimize(y.data<void>());
  }
  state.counters[counter] = benchmark::Counter(per_iteration * 1e-9 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.SetLabel(vnxp::mx::detail::kernel_isa());
}

// One matrix-vector product small enough to stay in the caches: the
// kernels' arithmetic speed without the memory (run with
// VNXM_ARRAY_THREADS=1 for one core). The third argument is the rows of x
// (a batched step or a verification); the rate counts each weight once per
// row of x.
void BM_GemvCachedQ4(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  const int M = static_cast<int>(state.range(2));
  mx::random::seed(3);
  auto q = mx::quantize(random_matrix(rows, cols, mx::bfloat16), 64, 4);
  mx::array x = mx::random::uniform(-1, 1, {M, cols}, mx::bfloat16);
  product_rate(state, "Gweights/s", static_cast<double>(rows) * cols * M,
               [&] { return mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4); });
}

// A prompt of M tokens through one 4-bit matrix of the feed-forward block
// (8192 x 2048, group 64): the products of a short prompt or of an agent's
// next turn. Run with VNXM_ARRAY_AMX=0 for the path of CPUs without AMX.
void BM_PromptQ4(benchmark::State& state) {
  const int M = static_cast<int>(state.range(0));
  mx::random::seed(3);
  auto q = mx::quantize(random_matrix(kInter, kHidden, mx::bfloat16), 64, 4);
  mx::array x = mx::random::uniform(-1, 1, {M, kHidden}, mx::bfloat16);
  product_rate(state, "GFLOP/s", 2.0 * M * kInter * kHidden,
               [&] { return mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4); });
  state.SetLabel(vnxp::mx::detail::kernel_isa());
}

// The same prompt through the bfloat16 matrix (the panel kernels without
// AMX, as for 4-bit weights).
void BM_PromptBf16(benchmark::State& state) {
  const int M = static_cast<int>(state.range(0));
  mx::random::seed(3);
  mx::array w = random_matrix(kInter, kHidden, mx::bfloat16);
  mx::array x = mx::random::uniform(-1, 1, {M, kHidden}, mx::bfloat16);
  product_rate(state, "GFLOP/s", 2.0 * M * kInter * kHidden, [&] { return mx::matmul(x, mx::transpose(w)); });
}

// float32 multiply-adds per second of one core: independent chains of
// 512-bit FMAs, the reference for the prompt kernel below. Measured for
// `seconds` on the calling thread.
__attribute__((target("avx512f,fma"))) double fma_peak_gflops(double seconds) {
  constexpr int kChains = 16, kSteps = 4096;
  __m512 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.001f);
  const auto t0 = std::chrono::steady_clock::now();
  double flops = 0, elapsed = 0;
  while (elapsed < seconds) {
    for (int s = 0; s < kSteps; ++s)
#pragma GCC unroll 16
      for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
    flops += 2.0 * 16 * kChains * kSteps;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  for (int i = 0; i < kChains; ++i) benchmark::DoNotOptimize(acc[i]);
  return flops / elapsed / 1e9;
}

// The prompt products' float32 tile kernel alone on one core, its tile of
// x and panel of weights in cache (k = 256 columns, as the products take
// them), beside the FMA chains' rate measured right before: `of_peak` is
// the fraction of the core's multiply-add peak the kernel reaches.
void BM_PanelKernel(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("no AVX-512");
    return;
  }
  const int64_t k = state.range(0), reps = 1000;
  const double peak = fma_peak_gflops(0.2);
  int64_t madds = 0;
  for (auto _ : state) madds += vnxp::mx::detail::panel_kernel_bench(k, reps);
  if (madds == 0) {
    state.SkipWithError("the kernels have no such kernel (VNXM_KERNEL_ISA?)");
    return;
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(madds) * 1e-9, benchmark::Counter::kIsRate);
  state.counters["fma_peak_GFLOP/s"] = peak;
  state.counters["of_peak"] =
      benchmark::Counter(2.0 * static_cast<double>(madds) * 1e-9 / peak, benchmark::Counter::kIsRate);
}

void BM_GemvCachedBf16(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  const int M = static_cast<int>(state.range(2));
  mx::random::seed(3);
  mx::array w = random_matrix(rows, cols, mx::bfloat16);
  mx::array x = mx::random::uniform(-1, 1, {M, cols}, mx::bfloat16);
  product_rate(state, "Gweights/s", static_cast<double>(rows) * cols * M,
               [&] { return mx::matmul(x, mx::transpose(w)); });
}

// Cost of handing one empty parallel loop to the pool and waiting for it.
void BM_PoolDispatch(benchmark::State& state) {
  std::vector<std::atomic<int>> hits(vnxp::mx::detail::pool_size() * 16);
  for (auto _ : state)
    vnxp::mx::detail::parallel_for(hits.size(), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
    });
}

// The same with an empty body, for 1 to 64 items per thread: what handing
// out the chunks costs.
void BM_PoolDispatchEmpty(benchmark::State& state) {
  const size_t n = vnxp::mx::detail::pool_size() * static_cast<size_t>(state.range(0));
  for (auto _ : state)
    vnxp::mx::detail::parallel_for(n, 1, [&](size_t b, size_t e) { benchmark::DoNotOptimize(b + e); });
}

// Prefill of one decoder layer's products for a 512-token prompt.
void BM_PrefillLayerBf16(benchmark::State& state) {
  const Model& m = model(false);
  const int T = 512;
  mx::array x = mx::random::uniform(-1, 1, {T, kHidden}, mx::bfloat16);
  mx::array xi = mx::random::uniform(-1, 1, {T, kInter}, mx::bfloat16);
  double flops = 0;
  for (int i = 0; i < 7; ++i) flops += 2.0 * T * m.w[i].shape(0) * m.w[i].shape(1);
  for (auto _ : state) {
    for (int i = 0; i < 7; ++i) {
      mx::array y = mx::matmul(m.w[i].shape(1) == kHidden ? x : xi, mx::transpose(m.w[i]));
      benchmark::DoNotOptimize(y.data<void>());
    }
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}

void BM_PrefillLayerQ4(benchmark::State& state) {
  const Model& m = model(true);
  const int T = 512;
  mx::array x = mx::random::uniform(-1, 1, {T, kHidden}, mx::bfloat16);
  mx::array xi = mx::random::uniform(-1, 1, {T, kInter}, mx::bfloat16);
  double flops = 0;
  for (int i = 0; i < 7; ++i) flops += 2.0 * T * m.w[i].shape(0) * m.w[i].shape(1) * 8;
  for (auto _ : state) {
    for (int i = 0; i < 7; ++i) {
      const bool wide = m.w[i].shape(1) * 8 == kInter;
      mx::array y = mx::quantized_matmul(wide ? xi : x, m.w[i], m.scales[i], m.biases[i], true, 64, 4);
      benchmark::DoNotOptimize(y.data<void>());
    }
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}

// Prefill of one decoder layer's products for a T-token prompt the way the
// forward makes them: q/k/v and gate/up each in one shared pass over their
// input.
void prefill_products(benchmark::State& state, bool quantized) {
  const Model& m = model(quantized);
  const int T = static_cast<int>(state.range(0));
  mx::array x = mx::random::uniform(-1, 1, {T, kHidden}, mx::bfloat16);
  mx::array xi = mx::random::uniform(-1, 1, {T, kInter}, mx::bfloat16);
  // Single products go through matmul / quantized_matmul, as the forward's
  // linear layers do.
  auto one = [&](const mx::array& in, size_t i) {
    if (quantized) return mx::quantized_matmul(in, m.w[i], m.scales[i], m.biases[i], true, 64, 4);
    return mx::matmul(in, mx::transpose(m.w[i], {1, 0}));
  };
  auto many = [&](const mx::array& in, size_t first, size_t count) {
    if (quantized) {
      std::vector<mx::QuantizedMatrix> q;
      for (size_t i = first; i < first + count; ++i) q.push_back({m.w[i], m.scales[i], m.biases[i]});
      return mx::quantized_matmul_many(in, q, 64, 4);
    }
    std::vector<mx::array> bs;
    for (size_t i = first; i < first + count; ++i) bs.push_back(mx::transpose(m.w[i], {1, 0}));
    return mx::matmul_many(in, bs);
  };
  double flops = 0;
  const double kv = kKvHeads * kHeadDim, outs[7] = {kHidden, kv, kv, kHidden, kInter, kInter, kHidden};
  for (int i = 0; i < 7; ++i) flops += 2.0 * T * outs[i] * (i == 6 ? kInter : kHidden);
  for (auto _ : state) {
    for (const auto& y : many(x, 0, 3)) benchmark::DoNotOptimize(y.data<void>());
    benchmark::DoNotOptimize(one(x, 3).data<void>());
    for (const auto& y : many(x, 4, 2)) benchmark::DoNotOptimize(y.data<void>());
    benchmark::DoNotOptimize(one(xi, 6).data<void>());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
  state.counters["tok/s"] =
      benchmark::Counter(static_cast<double>(T) * static_cast<double>(state.iterations()) / kLayers,
                         benchmark::Counter::kIsRate);
  state.SetLabel(vnxp::mx::detail::kernel_isa());
}

void BM_PrefillProductsBf16(benchmark::State& state) { prefill_products(state, false); }
void BM_PrefillProductsQ4(benchmark::State& state) { prefill_products(state, true); }

// One whole decode step of the model (norms, rotary embedding, attention
// against a 512-token cache, gated MLP, output projection) built from the
// array operations the way the Llama forward uses them.
void decode_step(benchmark::State& state, bool quantized) {
  const Model& m = model(quantized);
  const int T = 512, kv = kKvHeads * kHeadDim;
  std::vector<mx::array> kc, vc;
  for (int i = 0; i < kLayers; ++i) {
    kc.push_back(mx::random::uniform(-1, 1, {1, kKvHeads, T + 1, kHeadDim}, mx::bfloat16));
    vc.push_back(mx::random::uniform(-1, 1, {1, kKvHeads, T + 1, kHeadDim}, mx::bfloat16));
  }
  const mx::array norm = mx::ones({kHidden}, mx::bfloat16);
  auto linear = [&](const mx::array& x, size_t i) {
    if (quantized) return mx::quantized_matmul(x, m.w[i], m.scales[i], m.biases[i], true, 64, 4);
    return mx::matmul(x, mx::transpose(m.w[i], {1, 0}));
  };
  // Products that read the same input share one pass, as in the forward.
  auto linears = [&](const mx::array& x, size_t first, size_t count) {
    if (quantized) {
      std::vector<mx::QuantizedMatrix> q;
      for (size_t i = first; i < first + count; ++i) q.push_back({m.w[i], m.scales[i], m.biases[i]});
      return mx::quantized_matmul_many(x, q, 64, 4);
    }
    std::vector<mx::array> bs;
    for (size_t i = first; i < first + count; ++i) bs.push_back(mx::transpose(m.w[i], {1, 0}));
    return mx::matmul_many(x, bs);
  };
  mx::array h0 = mx::random::uniform(-1, 1, {1, kHidden}, mx::bfloat16);
  const double bw = read_bandwidth();
  for (auto _ : state) {
    mx::array h = h0;
    for (int l = 0; l < kLayers; ++l) {
      const size_t b = static_cast<size_t>(l) * 7;
      mx::array n = mx::fast::rms_norm(h, norm, 1e-5f);
      const std::vector<mx::array> qkv = linears(n, b, 3);
      mx::array q = mx::reshape(qkv[0], {1, kHeads, 1, kHeadDim});
      mx::array k = mx::reshape(qkv[1], {1, kKvHeads, 1, kHeadDim});
      mx::array v = mx::reshape(qkv[2], {1, kKvHeads, 1, kHeadDim});
      q = mx::fast::rope(q, kHeadDim, false, 500000.0f, 1.0f, T);
      k = mx::fast::rope(k, kHeadDim, false, 500000.0f, 1.0f, T);
      // The forward writes the new position into a cache with room to
      // grow; here the caches already hold it.
      benchmark::DoNotOptimize(k.data<void>());
      benchmark::DoNotOptimize(v.data<void>());
      const mx::array &keys = kc[l], &values = vc[l];
      mx::array o = mx::fast::scaled_dot_product_attention(q, keys, values, 0.125f, "");
      h = h + linear(mx::reshape(o, {1, kHidden}), b + 3);
      n = mx::fast::rms_norm(h, norm, 1e-5f);
      const std::vector<mx::array> gu = linears(n, b + 4, 2);
      const mx::array &g = gu[0], &u = gu[1];
      h = h + linear(g * mx::sigmoid(g) * u, b + 6);
      mx::async_eval(h);
    }
    mx::array logits = linear(mx::fast::rms_norm(h, norm, 1e-5f), m.w.size() - 1);
    benchmark::DoNotOptimize(mx::argmax(logits).item<uint32_t>());
    (void)kv;
  }
  report(state, m.bytes, bw);
}

void BM_DecodeStepBf16(benchmark::State& state) { decode_step(state, false); }
void BM_DecodeStepQ4(benchmark::State& state) { decode_step(state, true); }

// Attention of one decode step against a 512-token cache, all heads.
void BM_AttentionDecode(benchmark::State& state) {
  const int T = static_cast<int>(state.range(0));
  mx::array q = mx::random::uniform(-1, 1, {1, kHeads, 1, kHeadDim}, mx::bfloat16);
  mx::array k = mx::random::uniform(-1, 1, {1, kKvHeads, T, kHeadDim}, mx::bfloat16);
  mx::array v = mx::random::uniform(-1, 1, {1, kKvHeads, T, kHeadDim}, mx::bfloat16);
  for (auto _ : state) {
    mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, 0.125f);
    benchmark::DoNotOptimize(o.data<void>());
  }
}

// The same with the cache out of every cache level, as in a model, where a
// layer's keys and values were last read a whole decode step (hundreds of
// megabytes of weights) ago: the calls cycle through enough caches to
// overflow the last-level cache.
void BM_AttentionDecodeCold(benchmark::State& state) {
  const int T = static_cast<int>(state.range(0));
  const size_t sets = (size_t{512} << 20) / (size_t{4} * kKvHeads * T * kHeadDim);
  mx::array q = mx::random::uniform(-1, 1, {1, kHeads, 1, kHeadDim}, mx::bfloat16);
  const mx::array k0 = mx::random::uniform(-1, 1, {1, kKvHeads, T, kHeadDim}, mx::bfloat16);
  std::vector<mx::array> ks, vs;
  for (size_t i = 0; i < sets; ++i) {
    ks.push_back(mx::add(k0, mx::array(0.001f * static_cast<float>(i), mx::bfloat16)));
    vs.push_back(mx::add(k0, mx::array(-0.001f * static_cast<float>(i), mx::bfloat16)));
  }
  size_t i = 0;
  for (auto _ : state) {
    mx::array o = mx::fast::scaled_dot_product_attention(q, ks[i], vs[i], 0.125f);
    benchmark::DoNotOptimize(o.data<void>());
    i = (i + 1) % sets;
  }
}

// One decode step of a gated delta-rule layer (16 heads of 128 x 128, the
// hybrid 1B model's) for B rows, on the plain kernel; the states of 18
// layers take turns, as a model's do, and each call's new state replaces
// its layer's. `GB/s` counts the states read and written.
void BM_GatedDeltaDecode(benchmark::State& state) {
  const int B = static_cast<int>(state.range(0));
  constexpr int kLayers = 18, H = 16, D = 128;
  const mx::fast::CustomKernelFn kernel = mx::fast::metal_kernel(
      "gated_delta_step", {"q", "k", "v", "g", "beta", "state_in", "T"}, {"y", "state_out"}, "");
  std::vector<mx::array> states;
  for (int l = 0; l < kLayers; ++l)
    states.push_back(mx::multiply(mx::random::uniform(-1, 1, {B, H, D, D}), mx::array(0.1f)));
  const mx::array q = mx::random::uniform(-1, 1, {B, 1, H, D}, mx::bfloat16);
  const mx::array k = mx::random::uniform(-1, 1, {B, 1, H, D}, mx::bfloat16);
  const mx::array v = mx::random::uniform(-1, 1, {B, 1, H, D}, mx::bfloat16);
  const mx::array g = mx::random::uniform(0.5, 1, {B, 1, H});
  const mx::array beta = mx::random::uniform(0, 1, {B, 1, H});
  int l = 0;
  for (auto _ : state) {
    std::vector<mx::array> out =
        kernel({q, k, v, g, beta, states[l], mx::array(int32_t{1})}, {{B, 1, H, D}, {B, H, D, D}},
               {mx::bfloat16, mx::float32}, {32, D, H * B}, {32, 4, 1},
               {{"InT", mx::bfloat16}, {"StT", mx::float32}, {"Dk", D}, {"Dv", D}, {"Hk", H}, {"Hv", H}},
               std::nullopt, false);
    states[l] = out[1];
    l = (l + 1) % kLayers;
  }
  state.counters["GB/s"] = benchmark::Counter(2.0 * B * H * D * D * 4 * 1e-9 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void BM_AttentionPrefill(benchmark::State& state) {
  const int T = static_cast<int>(state.range(0));
  mx::array q = mx::random::uniform(-1, 1, {1, kHeads, T, kHeadDim}, mx::bfloat16);
  mx::array k = mx::random::uniform(-1, 1, {1, kKvHeads, T, kHeadDim}, mx::bfloat16);
  for (auto _ : state) {
    mx::array o = mx::fast::scaled_dot_product_attention(q, k, k, 0.125f, "causal");
    benchmark::DoNotOptimize(o.data<void>());
  }
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBf16)->Arg(1)->Arg(2)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_DecodeQ4)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_DecodeStepBf16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_DecodeStepQ4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_GemvCachedQ4)->Args({1024, 2048, 1})->Args({1024, 2048, 2})->Args({1024, 2048, 4})->Args({1024, 2048, 8})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PromptQ4)->Arg(1)->Arg(4)->Arg(8)->Arg(9)->Arg(17)->Arg(111)->Arg(300)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PromptBf16)->Arg(111)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PanelKernel)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrefillProductsBf16)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrefillProductsQ4)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GemvCachedBf16)->Args({512, 2048, 1})->Args({512, 2048, 2})->Args({512, 2048, 8})->Args({128256, 2048, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PoolDispatchEmpty)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PoolDispatch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PrefillLayerBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrefillLayerQ4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttentionDecode)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AttentionDecodeCold)->Arg(600)->Arg(8192)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatedDeltaDecode)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AttentionPrefill)->Arg(512)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cpu", vnxp::bench::cpu_name());
  benchmark::AddCustomContext("cpu_features", vnxp::bench::cpu_features() +
                                                  (vnxp::mx::detail::amx_available() ? " amx" : ""));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
