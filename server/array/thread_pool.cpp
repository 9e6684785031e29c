#include "server/array/thread_pool.hpp"

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vnxp::mx::detail {

namespace {

thread_local bool t_in_parallel = false;

// How long an idle thread polls before it sleeps in the kernel: long enough
// to bridge the gaps between the products of one decode step (a sleeping
// worker takes tens of microseconds to wake), short enough that idle
// workers do not compete with other work for long.
constexpr std::chrono::microseconds kWorkerSpin{300};
constexpr std::chrono::microseconds kCallerSpin{100};

// When other processes keep the cores busy, a spinning thread only takes
// time from the threads doing the work (and the scheduler then preempts
// those): the pool watches how often the system preempts its threads and,
// while that is frequent, idle threads sleep at once.
constexpr std::chrono::milliseconds kPolicyPeriod{50};
constexpr double kBusyPreemptionsPerSecond = 200;
// Even then a few microseconds of polling catch the chunks that end within
// the time a sleep and wake-up would take.
constexpr std::chrono::microseconds kBusySpin{3};

// Chunks per thread before the shrinking tail: more chunks even out the
// load when the system pauses one of the threads (other processes), fewer
// cost less to hand out and restart each thread's reads less often (decode
// products: 4 about 2 % faster than 8, 2 slower).
constexpr size_t kChunksPerThread = 4;
// Shrinking chunks at the end of a loop, at most.
constexpr size_t kMaxTail = 512;
// With the tail below 0xffff: claims past the end count on in the state
// word's 16 bits.
constexpr size_t kMaxChunks = 0xf000;

inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Polls `word` until it differs from `seen` or the time budget runs out;
// returns the last value read.
uint32_t spin_while_equal(const std::atomic<uint32_t>& word, uint32_t seen, std::chrono::microseconds budget) {
  uint32_t v = word.load(std::memory_order_acquire);
  if (v != seen) return v;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned spin = 1;; ++spin) {
    cpu_relax();
    v = word.load(std::memory_order_acquire);
    if (v != seen) return v;
    if ((spin & 31) == 0 && std::chrono::steady_clock::now() > until) return v;
  }
}

// One parallel loop at a time. The loop's progress is a single word
// (generation | next chunk | chunk count), so a worker that wakes late can
// tell from one compare-and-swap whether the chunk it wants still belongs
// to the loop it saw announced; the caller waits for the chunks to be done,
// not for every worker to check in.
class Pool {
 public:
  Pool() {
    size_t n = std::thread::hardware_concurrency();
    if (const char* env = std::getenv("VNXM_ARRAY_THREADS")) {
      const long v = std::strtol(env, nullptr, 10);
      if (v > 0) n = static_cast<size_t>(v);
    }
    n = std::clamp<size_t>(n, 1, 256);
    for (size_t i = 1; i < n; ++i) workers_.emplace_back([this] { loop(); });
  }
  size_t size() const { return workers_.size() + 1; }

  void run(size_t n, size_t grain, const RangeFn& fn) {
    std::lock_guard run_lock(run_mu_);
    update_spin_policy();
    const size_t threads = size();
    const size_t least = std::max(grain, (n + kMaxChunks - 1) / kMaxChunks);
    const size_t chunk = std::max(least, (n + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
    // The last two rounds' worth of work goes out in chunks that shrink
    // with what is left (down to `least`), so the threads finish within a
    // small chunk of each other instead of up to a whole one (a 4-bit
    // decode product spent about 5 % of its time with threads waiting for
    // the last chunks, 2-3 % with the shrinking tail).
    size_t main_chunks = (n + chunk - 1) / chunk, tail = 0;
    if (chunk > least && n > 2 * threads * chunk) {
      main_chunks = (n - 2 * threads * chunk) / chunk;
      size_t at = main_chunks * chunk;
      tail_[0] = at;
      while (at < n && tail + 1 < kMaxTail) {
        const size_t size = std::clamp((n - at + 2 * threads - 1) / (2 * threads), least, chunk);
        at = std::min(n, at + size);
        tail_[++tail] = at;
      }
      if (at < n) tail_[tail] = n;  // table full: the last chunk takes the rest
    }
    const uint32_t count = static_cast<uint32_t>(main_chunks + tail);
    const uint32_t gen = ++gen_value_;
    fn_.store(&fn, std::memory_order_relaxed);
    n_.store(n, std::memory_order_relaxed);
    chunk_.store(chunk, std::memory_order_relaxed);
    main_chunks_.store(main_chunks, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    state_.store(pack(gen, 0, count), std::memory_order_release);
    gen_word_.store(gen, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&gen_word_);

    t_in_parallel = true;
    work();
    t_in_parallel = false;

    uint32_t d = spin_until_done(count, spin_ok_.load(std::memory_order_relaxed) ? kCallerSpin : kBusySpin);
    if (d != count) {
      caller_sleeping_.store(1, std::memory_order_seq_cst);
      while ((d = done_.load(std::memory_order_seq_cst)) != count) futex_wait(&done_, d);
      caller_sleeping_.store(0, std::memory_order_relaxed);
    }
    fn_.store(nullptr, std::memory_order_relaxed);
    if (error_) {
      std::exception_ptr e = std::exchange(error_, nullptr);
      std::rethrow_exception(e);
    }
  }

 private:
  void update_spin_policy() {
    const auto now = std::chrono::steady_clock::now();
    if (now - policy_checked_ < kPolicyPeriod) return;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return;
    const double seconds = std::chrono::duration<double>(now - policy_checked_).count();
    const double rate = static_cast<double>(ru.ru_nivcsw - preemptions_) / seconds;
    spin_ok_.store(rate < kBusyPreemptionsPerSecond, std::memory_order_relaxed);
    policy_checked_ = now;
    preemptions_ = ru.ru_nivcsw;
  }

  static uint64_t pack(uint32_t gen, uint32_t next, uint32_t count) {
    return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(next) << 16) | count;
  }

  uint32_t spin_until_done(uint32_t count, std::chrono::microseconds budget) {
    uint32_t d = done_.load(std::memory_order_acquire);
    if (d == count) return d;
    const auto until = std::chrono::steady_clock::now() + budget;
    for (unsigned spin = 1;; ++spin) {
      cpu_relax();
      d = done_.load(std::memory_order_acquire);
      if (d == count) return d;
      if ((spin & 31) == 0 && std::chrono::steady_clock::now() > until) return d;
    }
  }

  // Claims and runs chunks of the current loop until none are left, then
  // counts them done in one step (one contended atomic per thread and loop,
  // not per chunk). A claim is one fetch-and-add on the state word, which
  // never has to be retried: whatever loop it lands in is the current one,
  // and a claim past the end only tells the thread to stop (the word has
  // room for those extra counts: a thread makes one per call of work(), a
  // couple per loop at most).
  void work() {
    uint32_t ran = 0, count = 0;
    while (true) {
      // Look before claiming, so threads that find the loop finished do
      // not keep pushing its counter.
      const uint64_t seen = state_.load(std::memory_order_acquire);
      if (((seen >> 16) & 0xffff) >= (seen & 0xffff)) break;
      const uint64_t s = state_.fetch_add(uint64_t{1} << 16, std::memory_order_acq_rel);
      const uint32_t next = static_cast<uint32_t>(s >> 16) & 0xffff, c = s & 0xffff;
      if (next >= c) break;
      // A loop cannot end while this thread holds chunks it has not
      // counted, so every claim of this call is in the same loop, and the
      // loop's function and sizes stay put until the chunk is done.
      count = c;
      const RangeFn* fn = fn_.load(std::memory_order_relaxed);
      const size_t n = n_.load(std::memory_order_relaxed), chunk = chunk_.load(std::memory_order_relaxed);
      const size_t main_chunks = main_chunks_.load(std::memory_order_relaxed);
      const size_t b = next < main_chunks ? next * chunk : tail_[next - main_chunks];
      const size_t e = next < main_chunks ? std::min(n, b + chunk) : tail_[next - main_chunks + 1];
      try {
        (*fn)(b, e);
      } catch (...) {
        std::lock_guard lk(err_mu_);
        if (!error_) error_ = std::current_exception();
      }
      ++ran;
    }
    if (ran > 0 && done_.fetch_add(ran, std::memory_order_seq_cst) + ran == count &&
        caller_sleeping_.load(std::memory_order_seq_cst))
      futex_wake_all(&done_);
  }

  void loop() {
    t_in_parallel = true;
    uint32_t seen = 0;
    while (true) {
      uint32_t g =
          spin_while_equal(gen_word_, seen, spin_ok_.load(std::memory_order_relaxed) ? kWorkerSpin : kBusySpin);
      if (g == seen) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while ((g = gen_word_.load(std::memory_order_seq_cst)) == seen) futex_wait(&gen_word_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      seen = g;
      work();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex run_mu_;
  std::chrono::steady_clock::time_point policy_checked_{};  // guarded by run_mu_
  long preemptions_ = 0;                                     // guarded by run_mu_
  std::atomic<bool> spin_ok_{true};
  uint32_t gen_value_ = 0;  // guarded by run_mu_
  alignas(64) std::atomic<uint64_t> state_{0};
  std::atomic<const RangeFn*> fn_{nullptr};
  std::atomic<size_t> n_{0};
  std::atomic<size_t> chunk_{1};
  // Chunks [0, main_chunks_) are `chunk_` long; chunk main_chunks_ + i
  // is [tail_[i], tail_[i + 1]). The caller writes tail_ before it
  // announces a loop and only after the last one is done.
  std::atomic<size_t> main_chunks_{0};
  size_t tail_[kMaxTail + 1] = {};
  alignas(64) std::atomic<uint32_t> gen_word_{0};
  std::atomic<uint32_t> sleepers_{0};
  alignas(64) std::atomic<uint32_t> done_{0};
  std::atomic<uint32_t> caller_sleeping_{0};
  alignas(64) std::mutex err_mu_;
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

void parallel_for(size_t n, size_t grain, RangeFn fn) {
  if (n == 0) return;
  grain = std::max<size_t>(1, grain);
  if (t_in_parallel || n <= grain || pool().size() == 1) {
    fn(0, n);
    return;
  }
  pool().run(n, grain, fn);
}

}  // namespace vnxp::mx::detail
