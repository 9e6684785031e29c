// The reference of the decode benchmarks' bandwidth fractions: the read
// bandwidth (bytes/s) of all cores summing a buffer far larger than the
// caches, with the fastest read loop this CPU runs: 512-bit loads where the
// CPU has AVX-512 (else 256-bit), each pass tried with and without software
// prefetch ahead of the loads, over a buffer on 2 MiB pages (on 4 KiB pages
// the page walks cost a quarter of the bandwidth here, 80 against 110 GB/s).
//
// The threads are started once, outside the timing, and wait on a flag: a
// pass is timed from the moment the flag is raised until the last thread is
// done. Blocks are handed out one at a time, so a thread the system pauses
// (other processes) does not hold the others up and the probe measures the
// memory, not the scheduler.
//
// A fraction above 100 % of this probe means the probe is wrong, not that
// the products beat the memory: the benchmarks print the probe of each run
// beside the run's figures so such a run shows.
#pragma once

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vnxp::bench {

namespace detail {

// Bytes read ahead of the loads by software prefetch: a few pages, far
// enough for the memory latency at full bandwidth.
constexpr size_t kPrefetchAhead = 2048;

// Eight independent accumulators keep eight loads in flight per core.
template <bool kPrefetch>
__attribute__((target("avx512f"))) inline float sum_avx512(const float* p, size_t n) {
  __m512 acc[8];
  for (auto& a : acc) a = _mm512_setzero_ps();
  const char* ahead = reinterpret_cast<const char*>(p) + kPrefetchAhead;
  for (size_t i = 0; i < n; i += 128, ahead += 512) {
    if constexpr (kPrefetch) {
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 64, _MM_HINT_T0);
    _mm_prefetch(ahead + 128, _MM_HINT_T0);
    _mm_prefetch(ahead + 192, _MM_HINT_T0);
    _mm_prefetch(ahead + 256, _MM_HINT_T0);
    _mm_prefetch(ahead + 320, _MM_HINT_T0);
    _mm_prefetch(ahead + 384, _MM_HINT_T0);
    _mm_prefetch(ahead + 448, _MM_HINT_T0);
    }
    for (int k = 0; k < 8; ++k) acc[k] = _mm512_add_ps(acc[k], _mm512_load_ps(p + i + 16 * k));
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm512_add_ps(acc[0], acc[k]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc[0]);
  float s = 0;
  for (float v : lanes) s += v;
  return s;
}

template <bool kPrefetch>
__attribute__((target("avx2"))) inline float sum_avx2(const float* p, size_t n) {
  __m256 acc[8];
  for (auto& a : acc) a = _mm256_setzero_ps();
  const char* ahead = reinterpret_cast<const char*>(p) + kPrefetchAhead;
  for (size_t i = 0; i < n; i += 64, ahead += 256) {
    if constexpr (kPrefetch) {
      _mm_prefetch(ahead, _MM_HINT_T0);
      _mm_prefetch(ahead + 64, _MM_HINT_T0);
      _mm_prefetch(ahead + 128, _MM_HINT_T0);
      _mm_prefetch(ahead + 192, _MM_HINT_T0);
    }
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_load_ps(p + i + 8 * k));
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm256_add_ps(acc[0], acc[k]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc[0]);
  float s = 0;
  for (float v : lanes) s += v;
  return s;
}

template <bool kPrefetch>
inline float sum_sse(const float* p, size_t n) {
  __m128 acc[8];
  for (auto& a : acc) a = _mm_setzero_ps();
  for (size_t i = 0; i < n; i += 32) {
    if constexpr (kPrefetch) {
      _mm_prefetch(reinterpret_cast<const char*>(p + i) + kPrefetchAhead, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + i) + kPrefetchAhead + 64, _MM_HINT_T0);
    }
    for (int k = 0; k < 8; ++k) acc[k] = _mm_add_ps(acc[k], _mm_load_ps(p + i + 4 * k));
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm_add_ps(acc[0], acc[k]);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc[0]);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace detail

// A buffer far larger than the caches, written once, that all cores read
// again and again: measure() gives the best read bandwidth (bytes/s) of
// `passes` passes, an estimate of what the memory delivers at this moment.
class ReadProbe {
 public:
  explicit ReadProbe(size_t bytes) : blocks_(std::max<size_t>(1, bytes / sizeof(float) / kBlock)) {
    __builtin_cpu_init();
    loop_ = __builtin_cpu_supports("avx512f") ? Loop::avx512 : __builtin_cpu_supports("avx2") ? Loop::avx2 : Loop::sse;
    buf_ = static_cast<float*>(std::aligned_alloc(kHugePage, blocks_ * kBlock * sizeof(float)));
    ::madvise(buf_, blocks_ * kBlock * sizeof(float), MADV_HUGEPAGE);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    sums_.resize(n);
    for (unsigned t = 0; t < n; ++t) workers_.emplace_back([this, t] { work(t); });
    pass(true);
  }

  ~ReadProbe() {
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (auto& th : workers_) th.join();
    std::free(buf_);
  }

  ReadProbe(const ReadProbe&) = delete;
  ReadProbe& operator=(const ReadProbe&) = delete;

  // Each pass runs the loop with and without software prefetch.
  double measure(int passes = 5) {
    double best = 0;
    for (int i = 0; i < passes; ++i) {
      for (bool prefetch : {false, true}) {
        prefetch_ = prefetch;
        const auto t0 = std::chrono::steady_clock::now();
        pass(false);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double bw = static_cast<double>(blocks_ * kBlock * sizeof(float)) / s;
        if (bw > best) {
          best = bw;
          best_prefetch_ = prefetch;
        }
      }
    }
    return best;
  }

  // The loop of the best pass so far: "avx512", "avx2" or "sse", with
  // "+prefetch" when software prefetch made it faster.
  std::string loop_name() const {
    return std::string(loop_ == Loop::avx512 ? "avx512" : loop_ == Loop::avx2 ? "avx2" : "sse") +
           (best_prefetch_ ? "+prefetch" : "");
  }

 private:
  enum class Loop { avx512, avx2, sse };
  static constexpr size_t kBlock = size_t{1} << 20;  // floats per block (4 MiB)
  static constexpr size_t kHugePage = size_t{2} << 20;

  // One pass over the buffer by every worker; returns when all are done.
  void pass(bool init) {
    init_ = init;
    next_.store(0);
    done_.store(0);
    generation_.fetch_add(1);
    generation_.notify_all();
    const size_t n = workers_.size();
    for (size_t d; (d = done_.load()) < n;) done_.wait(d);
    volatile float sink = 0;
    for (float s : sums_) sink = sink + s;
  }

  void work(unsigned t) {
    unsigned seen = 0;
    for (;;) {
      generation_.wait(seen);
      seen = generation_.load();
      if (stop_.load()) return;
      float s = 0;
      for (size_t b; (b = next_.fetch_add(1)) < blocks_;) {
        float* p = buf_ + b * kBlock;
        if (init_) {
          for (size_t i = 0; i < kBlock; ++i) p[i] = static_cast<float>(i & 7);
          continue;
        }
        switch (loop_) {
          case Loop::avx512: s += prefetch_ ? detail::sum_avx512<true>(p, kBlock) : detail::sum_avx512<false>(p, kBlock); break;
          case Loop::avx2: s += prefetch_ ? detail::sum_avx2<true>(p, kBlock) : detail::sum_avx2<false>(p, kBlock); break;
          case Loop::sse: s += prefetch_ ? detail::sum_sse<true>(p, kBlock) : detail::sum_sse<false>(p, kBlock); break;
        }
      }
      sums_[t] = s;
      done_.fetch_add(1);
      done_.notify_one();
    }
  }

  size_t blocks_;
  Loop loop_ = Loop::sse;
  float* buf_ = nullptr;
  bool init_ = false;
  bool prefetch_ = false;
  bool best_prefetch_ = false;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  std::atomic<unsigned> generation_{0};
  std::atomic<bool> stop_{false};
  std::vector<float> sums_;
  std::vector<std::thread> workers_;
};

// The median of a list of run figures (the mean of the middle two for an
// even count); 0 for an empty list.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The CPU's model name from /proc/cpuinfo, for the figures' records.
inline std::string cpu_name() {
  std::FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return "unknown CPU";
  char line[512];
  std::string name = "unknown CPU";
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    if (l.rfind("model name", 0) == 0) {
      const size_t colon = l.find(':');
      if (colon != std::string::npos) {
        name = l.substr(colon + 1);
        name.erase(0, name.find_first_not_of(" \t"));
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      }
      break;
    }
  }
  std::fclose(f);
  return name;
}

// The CPU features that decide which kernels run, as one text.
inline std::string cpu_features() {
  __builtin_cpu_init();
  std::string s;
  auto add = [&](bool has, const char* name) {
    if (!has) return;
    if (!s.empty()) s += ' ';
    s += name;
  };
  add(__builtin_cpu_supports("avx2"), "avx2");
  add(__builtin_cpu_supports("avx512f"), "avx512f");
  add(__builtin_cpu_supports("avx512bf16"), "avx512bf16");
  add(__builtin_cpu_supports("avx512vnni"), "avx512vnni");
  return s.empty() ? "sse" : s;
}

}  // namespace vnxp::bench
