// The reference of the decode benchmarks' bandwidth fractions: the best read
// bandwidth (bytes/s) of all cores summing a buffer far larger than the
// caches. Blocks are handed out one at a time, so a thread the system pauses
// (other processes) does not hold the others up and the probe measures the
// memory, not the scheduler.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vnxp::bench {

inline double read_bandwidth(size_t bytes, int reps = 8) {
  constexpr size_t kBlock = size_t{1} << 20;  // floats per block (4 MiB)
  const size_t blocks = std::max<size_t>(1, bytes / sizeof(float) / kBlock);
  const size_t n = blocks * kBlock;
  std::unique_ptr<float[]> buf(new float[n]);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  auto run = [&](bool init) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    std::vector<float> sums(threads);
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Eight independent 16-byte accumulators keep the loads streaming.
        using v4 = float __attribute__((vector_size(16)));
        v4 acc[8] = {};
        for (size_t b; (b = next.fetch_add(1)) < blocks;) {
          float* p = buf.get() + b * kBlock;
          if (init) {
            for (size_t i = 0; i < kBlock; ++i) p[i] = static_cast<float>(i & 7);
            continue;
          }
          for (size_t i = 0; i < kBlock; i += 32)
            for (int k = 0; k < 8; ++k) {
              v4 x;
              std::memcpy(&x, p + i + 4 * k, sizeof x);
              acc[k] += x;
            }
        }
        float s = 0;
        for (const v4& a : acc) s += a[0] + a[1] + a[2] + a[3];
        sums[t] = s;
      });
    for (auto& th : pool) th.join();
    volatile float sink = 0;
    for (float s : sums) sink = sink + s;
  };
  run(true);
  double best = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    run(false);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(n * sizeof(float)) / s);
  }
  return best;
}

}  // namespace vnxp::bench
