#include "server/array/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vnxp::mx::detail {

namespace {

thread_local bool t_in_parallel = false;

// How long an idle worker polls for the next loop before sleeping: long
// enough to bridge the gaps between the products of one decode step, short
// enough not to compete with other work (OpenBLAS's threads, other
// processes) when the array layer is idle.
constexpr std::chrono::microseconds kSpin{100};

// Workers spin briefly on a generation counter before sleeping, because
// decoding issues many short parallel loops back to back and a sleeping
// worker takes tens of microseconds to wake.
class Pool {
 public:
  Pool() {
    size_t n = std::thread::hardware_concurrency();
    if (const char* env = std::getenv("VNXM_ARRAY_THREADS")) {
      const long v = std::strtol(env, nullptr, 10);
      if (v > 0) n = static_cast<size_t>(v);
    }
    n = std::max<size_t>(1, n);
    for (size_t i = 1; i < n; ++i) workers_.emplace_back([this] { loop(); });
  }
  size_t size() const { return workers_.size() + 1; }

  void run(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
    std::lock_guard run_lock(run_mu_);
    const size_t threads = size();
    size_t chunk = std::max<size_t>(grain, (n + threads * 4 - 1) / (threads * 4));
    fn_ = &fn;
    n_ = n;
    chunk_ = chunk;
    next_.store(0);
    error_ = nullptr;
    pending_.store(workers_.size());
    {
      std::lock_guard lk(mu_);
      gen_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    work();
    while (pending_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    fn_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work() {
    t_in_parallel = true;
    while (true) {
      const size_t b = next_.fetch_add(chunk_);
      if (b >= n_) break;
      const size_t e = std::min(n_, b + chunk_);
      try {
        (*fn_)(b, e);
      } catch (...) {
        std::lock_guard lk(err_mu_);
        if (!error_) error_ = std::current_exception();
      }
    }
    t_in_parallel = false;
  }

  void loop() {
    uint64_t seen = 0;
    while (true) {
      uint64_t g = gen_.load(std::memory_order_acquire);
      if (g == seen) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (int spin = 0; g == seen; ++spin) {
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
          g = gen_.load(std::memory_order_acquire);
          if ((spin & 63) == 63 && std::chrono::steady_clock::now() > until) break;
        }
      }
      if (g == seen) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return gen_.load() != seen; });
        g = gen_.load();
      }
      seen = g;
      work();
      pending_.fetch_sub(1, std::memory_order_release);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> gen_{0};
  const std::function<void(size_t, size_t)>* fn_ = nullptr;
  size_t n_ = 0;
  size_t chunk_ = 1;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> pending_{0};
  std::mutex err_mu_;
  std::exception_ptr error_;
};

// Never destroyed: a thread still running array operations while the
// program ends must not find the pool gone (its workers end with the
// process).
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

size_t pool_size() { return pool().size(); }

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  grain = std::max<size_t>(1, grain);
  if (t_in_parallel || n <= grain || pool().size() == 1) {
    fn(0, n);
    return;
  }
  pool().run(n, grain, fn);
}

}  // namespace vnxp::mx::detail
