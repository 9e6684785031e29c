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

// A buffer far larger than the caches, written once, that can be read
// with all cores again and again: measure() gives the best read bandwidth
// (bytes/s) of `reps` passes.
class ReadProbe {
 public:
  explicit ReadProbe(size_t bytes)
      : blocks_(std::max<size_t>(1, bytes / sizeof(float) / kBlock)),
        buf_(new float[blocks_ * kBlock]),
        threads_(std::max(1u, std::thread::hardware_concurrency())) {
    run(true);
  }

  double measure(int reps = 8) {
    double best = 0;
    for (int rep = 0; rep < reps; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      run(false);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(blocks_ * kBlock * sizeof(float)) / s);
    }
    return best;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;  // floats per block (4 MiB)

  void run(bool init) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    std::vector<float> sums(threads_);
    for (unsigned t = 0; t < threads_; ++t)
      pool.emplace_back([&, t] {
        // Eight independent 16-byte accumulators keep the loads streaming.
        using v4 = float __attribute__((vector_size(16)));
        v4 acc[8] = {};
        for (size_t b; (b = next.fetch_add(1)) < blocks_;) {
          float* p = buf_.get() + b * kBlock;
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
  }

  size_t blocks_;
  std::unique_ptr<float[]> buf_;
  unsigned threads_;
};

inline double read_bandwidth(size_t bytes, int reps = 8) { return ReadProbe(bytes).measure(reps); }

}  // namespace vnxp::bench
