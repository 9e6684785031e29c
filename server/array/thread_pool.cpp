#include "server/array/thread_pool.hpp"

#include "server/array/scratch.hpp"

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
// while that is frequent, idle threads sleep at once. The bar is per pool
// thread: with every core spinning, the system's own housekeeping preempts
// them too (on an otherwise idle 8-CPU virtual machine about 100 times a
// second per thread; with as many busy processes as cores beside them
// 230 and more), and waking sleeping workers for every product of a decode
// step costs that machine 7-13 % of its decode speed.
constexpr std::chrono::milliseconds kPolicyPeriod{50};
constexpr double kBusyPreemptionsPerThreadSecond = 150;
// Even then a few microseconds of polling catch the chunks that end within
// the time a sleep and wake-up would take.
constexpr std::chrono::microseconds kBusySpin{3};

// Each thread owns a contiguous region of a loop's range and takes its
// chunks from the front; a thread whose region is used up takes chunks from
// the back of the region with the most left. A thread's chunks then follow
// one another in memory, and each claim is a compare-and-swap on its own
// region's word, not on one word all threads contend for (an empty loop of
// 128 items took 4.5 us with one shared counter, most of it the claims).
//
// Chunks per region before the shrinking tail: more chunks even out the
// load when the host slows one of the threads down, fewer cost less to hand
// out and commit (decode products, switched per token: 8 about 4 % faster
// than 4, 6 and 16 about as fast as 4, 2 10-18 % slower).
constexpr size_t kChunksPerThread = 8;
// A region's pieces are at least this part of it, so it has at most a
// dozen chunks (kMaxRegionChunks bounds the table of them).
constexpr size_t kLeastPiece = 32;
constexpr size_t kMaxRegionChunks = 64;

// A replicable loop's chunk is run again once it has been running for
// twice what the helping thread's own chunks of the loop took per item,
// plus this much (a chunk's time varies with the memory's, and running a
// chunk twice costs bandwidth the other threads need).
constexpr int64_t kOverdueSlackNs = 10'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// Polls `done` until it returns true or the time budget runs out (the
// clock read every 32 polls); returns the last answer.
template <typename Done>
bool poll_until(Done done, std::chrono::microseconds budget) {
  if (done()) return true;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned spin = 1;; ++spin) {
    cpu_relax();
    if (done()) return true;
    if ((spin & 31) == 0 && std::chrono::steady_clock::now() > until) return false;
  }
}

// Polls `word` until it differs from `seen` or the time budget runs out;
// returns the last value read.
uint32_t spin_while_equal(const std::atomic<uint32_t>& word, uint32_t seen, std::chrono::microseconds budget) {
  uint32_t v = seen;
  poll_until([&] { return (v = word.load(std::memory_order_acquire)) != seen; }, budget);
  return v;
}

// A chunk of a replicable loop. Its claimant fills in the range and start
// before it marks the chunk running; the first copy to move it from running
// to committing writes it out.
struct Slot {
  static constexpr uint32_t kRunning = 1, kCommitting = 2, kDone = 3;
  std::atomic<uint32_t> state{0};
  std::atomic<uint32_t> replicas{0};
  size_t begin = 0, end = 0;
  int64_t started_ns = 0;
};

// A replicable loop's shared state. Every thread working on it holds a
// reference, so a thread paused in one of its chunks finds it intact when
// it resumes, whenever that is. The thread that drops the last reference
// frees it; the caller waits a moment for the workers to let go first, so
// that it is usually the caller (see Pool::run).
struct Job {
  std::atomic<uint32_t> refs{1};
  std::shared_ptr<const ReplicableLoop> body;
  size_t bytes_per_item = 0;
  bool replicate = false;
  uint32_t count = 0;
  size_t slots_per_region = 0;
  std::unique_ptr<Slot[]> slots;
  alignas(64) std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> caller_sleeping{0};
};

// A thread's time per item in the chunks it ran of one loop.
struct Pace {
  int64_t ns = 0;
  size_t items = 0;
  void add(int64_t t, size_t n) {
    ns += t;
    items += n;
  }
  // How long a chunk of n items may run before it counts as held up.
  int64_t overdue_after(size_t n) const {
    return 2 * static_cast<int64_t>(static_cast<double>(ns) / static_cast<double>(items) * static_cast<double>(n)) +
           kOverdueSlackNs;
  }
};

// Scratch for a chunk's results on this thread.
void* result_scratch(size_t bytes) {
  thread_local Scratch scratch;
  return scratch.get(std::max<size_t>(bytes, 1));
}

// One parallel loop at a time. Each region's progress is one word
// (generation | next chunk from the front | end of the chunks left), so a
// worker that wakes late can tell from one compare-and-swap whether the
// chunk it wants still belongs to the loop it saw announced; the caller
// waits for the chunks to be done, not for every worker to check in.
class Pool {
 public:
  Pool() {
    size_t n = std::thread::hardware_concurrency();
    if (const char* env = std::getenv("VNXM_ARRAY_THREADS")) {
      const long v = std::strtol(env, nullptr, 10);
      if (v > 0) n = static_cast<size_t>(v);
    }
    threads_ = std::clamp<size_t>(n, 1, 256);
    regions_ = std::make_unique<Region[]>(threads_);
    for (size_t i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { loop(i); });
  }
  size_t size() const { return threads_; }

  // Takes over the caller's reference to `job` (null for a plain loop).
  void run(size_t n, size_t grain, const RangeFn* fn, Job* job) {
    std::lock_guard run_lock(run_mu_);
    update_spin_policy();
    const size_t threads = size();
    uint32_t active = 0;
    const uint32_t count = plan(n, grain, active);
    const uint32_t gen = ++gen_value_;
    if (job) {
      job->count = count;
      job->slots_per_region = chunks_per_region_;
      job->slots = std::make_unique<Slot[]>(threads * chunks_per_region_);
    }
    job_.store(job, std::memory_order_relaxed);
    fn_.store(fn, std::memory_order_relaxed);
    n_.store(n, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    used_up_.store(threads - active, std::memory_order_relaxed);
    for (size_t r = 0; r < threads; ++r) regions_[r].word.store(pack(gen, 0, counts_[r]), std::memory_order_release);
    gen_word_.store(gen, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&gen_word_);

    t_in_parallel = true;
    work(0, false);
    t_in_parallel = false;

    const auto budget = spin_ok_.load(std::memory_order_relaxed) ? kCallerSpin : kBusySpin;
    if (job) {
      // Every chunk commits once, whoever computed it; a thread still
      // computing a copy holds its own reference to the job.
      wait_for_count(job->done, job->caller_sleeping, count, budget);
      job_.store(nullptr, std::memory_order_relaxed);
      fn_.store(nullptr, std::memory_order_relaxed);
      // The workers let go of the job within a microsecond or two of its
      // last chunk; freed by the caller, what the caller's thread allocated
      // goes back to its own malloc arena. Freed on a worker, it went back
      // under that arena's lock, which the caller meanwhile took for its
      // own arrays: a 4-bit decode step waited there in thousands of system
      // calls a second. A worker the system holds up in a chunk frees the
      // job itself when it resumes.
      poll_until([&] { return job->refs.load(std::memory_order_acquire) <= 1; }, budget);
      release(job);
      return;
    }
    wait_for_count(done_, caller_sleeping_, count, budget);
    fn_.store(nullptr, std::memory_order_relaxed);
    if (error_) {
      std::exception_ptr e = std::exchange(error_, nullptr);
      std::rethrow_exception(e);
    }
  }

 private:
  // A region's word, on its own cache line.
  struct alignas(64) Region {
    std::atomic<uint64_t> word{0};
  };

  // Lays out a loop of n items: regions of at least `grain` items, one per
  // thread while there are enough items, and their chunks. Returns the
  // number of chunks, and in `active` the regions that have any.
  uint32_t plan(size_t n, size_t grain, uint32_t& active) {
    const size_t threads = size();
    const size_t regions = std::clamp<size_t>(n / grain, 1, threads);
    const size_t len = (n + regions - 1) / regions;
    // Chunks of a region from its front: `chunk` long, then the last two
    // chunks' worth in pieces that halve (none below `least`, a remainder
    // below it joins the piece before), so the threads, taking over each
    // other's last pieces, finish within a small piece of each other (a
    // 4-bit decode product spent about 5 % of its time with threads
    // waiting for the last chunks before shrinking tails, 2-3 % with them).
    const size_t least = std::max(grain, len / kLeastPiece);
    const size_t chunk = std::max(least, (len + kChunksPerThread - 1) / kChunksPerThread);
    size_t per = 0;
    offsets_[0] = 0;
    for (size_t at = 0; at < len;) {
      const size_t left = len - at;
      size_t size = std::min(left, left > 2 * chunk ? chunk : std::clamp((left + 1) / 2, least, chunk));
      if (left - size < least) size = left;
      at += size;
      offsets_[++per] = at;
    }
    chunks_per_region_ = per;
    region_len_ = len;
    uint32_t count = 0;
    active = 0;
    counts_.resize(threads);
    for (size_t r = 0; r < threads; ++r) {
      // The last regions may be shorter, or empty.
      const size_t start = std::min(n, r * len), end = std::min(n, start + len);
      uint32_t c = 0;
      while (c < per && offsets_[c] < end - start) ++c;
      counts_[r] = c;
      count += c;
      active += c > 0;
    }
    count_ = count;
    return count;
  }

  void update_spin_policy() {
    const auto now = std::chrono::steady_clock::now();
    if (now - policy_checked_ < kPolicyPeriod) return;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return;
    const double seconds = std::chrono::duration<double>(now - policy_checked_).count();
    const double rate = static_cast<double>(ru.ru_nivcsw - preemptions_) / seconds;
    spin_ok_.store(rate < kBusyPreemptionsPerThreadSecond * static_cast<double>(threads_), std::memory_order_relaxed);
    policy_checked_ = now;
    preemptions_ = ru.ru_nivcsw;
  }

  // Drops a reference to a job; the last one frees it.
  static void release(Job* job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
  }


  static uint64_t pack(uint32_t gen, uint32_t front, uint32_t back) {
    return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(front) << 16) | back;
  }
  static uint32_t front_of(uint64_t w) { return static_cast<uint32_t>(w >> 16) & 0xffff; }
  static uint32_t back_of(uint64_t w) { return static_cast<uint32_t>(w) & 0xffff; }

  // Claims a chunk for thread `me`: the front chunk of its own region, or
  // else the back chunk of the region with the most chunks left. Gives the
  // chunk's number (region * chunks_per_region_ + its place) and the
  // generation of the loop it belongs to. A claim in a region word of
  // generation g is a chunk of loop g, which cannot end before the chunk is
  // done, so the loop's sizes and function stay put until then.
  bool claim(size_t me, uint32_t& chunk, uint32_t& gen) {
    Region& own = regions_[me];
    uint64_t w = own.word.load(std::memory_order_acquire);
    while (front_of(w) < back_of(w)) {
      if (own.word.compare_exchange_weak(w, w + (uint64_t{1} << 16), std::memory_order_acq_rel)) {
        if (front_of(w) + 1 == back_of(w)) used_up_.fetch_add(1, std::memory_order_relaxed);
        gen = static_cast<uint32_t>(w >> 32);
        chunk = static_cast<uint32_t>(me * chunks_per_region_) + front_of(w);
        return true;
      }
    }
    const size_t threads = size();
    // Nothing to take over once every region is used up (one shared read
    // instead of one per region).
    while (used_up_.load(std::memory_order_relaxed) < threads) {
      size_t best = threads;
      uint32_t most = 0;
      for (size_t r = 0; r < threads; ++r) {
        const uint64_t v = regions_[r].word.load(std::memory_order_relaxed);
        if (back_of(v) > front_of(v) && back_of(v) - front_of(v) > most) {
          most = back_of(v) - front_of(v);
          best = r;
          w = v;
        }
      }
      if (best == threads) return false;
      if (regions_[best].word.compare_exchange_strong(w, w - 1, std::memory_order_acq_rel)) {
        if (front_of(w) + 1 == back_of(w)) used_up_.fetch_add(1, std::memory_order_relaxed);
        gen = static_cast<uint32_t>(w >> 32);
        chunk = static_cast<uint32_t>(best * chunks_per_region_) + back_of(w) - 1;
        return true;
      }
    }
    return false;
  }

  // Items [b, e) of chunk i of the current loop.
  void range_of(uint32_t i, size_t& b, size_t& e) const {
    const size_t per = chunks_per_region_, start = i / per * region_len_, j = i % per;
    const size_t n = n_.load(std::memory_order_relaxed);
    b = start + offsets_[j];
    e = std::min(n, start + offsets_[j + 1]);
  }

  // Waits until a done count reaches `count`: polls it for `budget`, then
  // sleeps in the kernel with `sleeping` raised, so that the thread that
  // completes the count wakes it (count_done).
  static void wait_for_count(std::atomic<uint32_t>& done, std::atomic<uint32_t>& sleeping, uint32_t count,
                             std::chrono::microseconds budget) {
    if (poll_until([&] { return done.load(std::memory_order_acquire) == count; }, budget)) return;
    uint32_t d = 0;
    sleeping.store(1, std::memory_order_seq_cst);
    while ((d = done.load(std::memory_order_seq_cst)) != count) futex_wait(&done, d);
    sleeping.store(0, std::memory_order_relaxed);
  }

  // Adds n to a done count and wakes a caller sleeping in wait_for_count
  // when that completes it.
  static void count_done(std::atomic<uint32_t>& done, const std::atomic<uint32_t>& sleeping, uint32_t n,
                         uint32_t count) {
    if (done.fetch_add(n, std::memory_order_seq_cst) + n == count && sleeping.load(std::memory_order_seq_cst))
      futex_wake_all(&done);
  }

  // Runs chunk i, [b, e), of a replicable loop and commits it unless a copy
  // did first.
  static void run_chunk(Job& job, uint32_t i, size_t b, size_t e, Pace& pace) {
    Slot& slot = job.slots[i];
    slot.begin = b;
    slot.end = e;
    slot.started_ns = now_ns();
    slot.state.store(Slot::kRunning, std::memory_order_release);
    void* out = result_scratch(job.bytes_per_item * (e - b));
    job.body->compute(b, e, out);
    pace.add(now_ns() - slot.started_ns, e - b);
    commit(job, slot, out);
  }

  static void commit(Job& job, Slot& slot, const void* out) {
    uint32_t running = Slot::kRunning;
    if (!slot.state.compare_exchange_strong(running, Slot::kCommitting, std::memory_order_acq_rel)) return;
    job.body->commit(slot.begin, slot.end, out);
    slot.state.store(Slot::kDone, std::memory_order_release);
    count_done(job.done, job.caller_sleeping, 1, job.count);
  }

  // A worker with nothing left to claim in a replicable loop waits for its
  // end and meanwhile computes again the longest-running chunk that is
  // overdue (by this thread's own pace), one copy per chunk.
  void help(Job& job, const Pace& pace) {
    if (!job.replicate || pace.items == 0) return;
    const std::chrono::microseconds budget = spin_ok_.load(std::memory_order_relaxed) ? kWorkerSpin : kBusySpin;
    int64_t until = now_ns() + std::chrono::nanoseconds(budget).count();
    const size_t slots = size() * job.slots_per_region;
    while (job.done.load(std::memory_order_acquire) != job.count) {
      const int64_t now = now_ns();
      Slot* pick = nullptr;
      for (size_t i = 0; i < slots; ++i) {
        Slot& s = job.slots[i];
        if (s.state.load(std::memory_order_acquire) != Slot::kRunning || s.replicas.load(std::memory_order_relaxed))
          continue;
        if (now - s.started_ns > pace.overdue_after(s.end - s.begin) && (!pick || s.started_ns < pick->started_ns))
          pick = &s;
      }
      uint32_t none = 0;
      if (pick && pick->replicas.compare_exchange_strong(none, 1, std::memory_order_relaxed)) {
        void* out = result_scratch(job.bytes_per_item * (pick->end - pick->begin));
        job.body->compute(pick->begin, pick->end, out);
        commit(job, *pick, out);
        until = now_ns() + std::chrono::nanoseconds(budget).count();
        continue;
      }
      if (now > until) return;
      for (int k = 0; k < 32; ++k) cpu_relax();
    }
  }

  // Claims and runs chunks of the current loop until none are left, as
  // thread `me` (the caller is 0). A plain loop's chunks are counted done in
  // one step at the end (one contended atomic per thread and loop, not per
  // chunk); a replicable loop's are counted as each commits. All of a plain
  // loop's claims in one call are in the same loop (it cannot end before
  // they are counted); after a replicable loop's chunk the next claim may
  // land in a later loop. Workers (`may_help`) then help a replicable loop
  // with its overdue chunks.
  void work(size_t me, bool may_help) {
    uint32_t ran = 0, count = 0;
    Job* held = nullptr;  // the replicable loop this thread last ran a chunk of (a reference)
    uint32_t held_gen = 0;
    Pace pace;  // this thread's pace in `held`
    while (true) {
      uint32_t i = 0, gen = 0;
      if (!claim(me, i, gen)) {
        if (may_help && held && held_gen == gen_word_.load(std::memory_order_acquire)) help(*held, pace);
        break;
      }
      size_t b = 0, e = 0;
      range_of(i, b, e);
      // The loop of the chunk just claimed cannot end before the chunk is
      // done, so its job is still the caller's and alive.
      if (Job* job = job_.load(std::memory_order_relaxed)) {
        if (!held || held_gen != gen) {
          if (held) release(held);
          job->refs.fetch_add(1, std::memory_order_relaxed);
          held = job;
          held_gen = gen;
          pace = Pace{};
        }
        run_chunk(*held, i, b, e, pace);
        continue;
      }
      count = count_;
      const RangeFn* fn = fn_.load(std::memory_order_relaxed);
      try {
        (*fn)(b, e);
      } catch (...) {
        std::lock_guard lk(err_mu_);
        if (!error_) error_ = std::current_exception();
      }
      ++ran;
    }
    if (held) release(held);
    if (ran > 0) count_done(done_, caller_sleeping_, ran, count);
  }

  void loop(size_t me) {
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
      work(me, true);
    }
  }

  size_t threads_ = 1;
  std::vector<std::thread> workers_;
  std::unique_ptr<Region[]> regions_;
  std::mutex run_mu_;
  std::chrono::steady_clock::time_point policy_checked_{};  // guarded by run_mu_
  long preemptions_ = 0;                                     // guarded by run_mu_
  std::atomic<bool> spin_ok_{true};
  uint32_t gen_value_ = 0;  // guarded by run_mu_
  std::vector<uint32_t> counts_;  // guarded by run_mu_
  // The current loop's shape, written by the caller before it announces a
  // loop and only after the last one is done: region r covers items
  // [r * region_len_, (r + 1) * region_len_), its chunk j the offsets
  // [offsets_[j], offsets_[j + 1]) within it; count_ chunks in all.
  size_t region_len_ = 0;
  size_t chunks_per_region_ = 1;
  uint32_t count_ = 0;
  size_t offsets_[kMaxRegionChunks + 1] = {};
  std::atomic<const RangeFn*> fn_{nullptr};
  // The current loop's job when it is replicable. Written by the caller
  // before it announces a loop and after the loop is done; read by a thread
  // just after it claims a chunk of the loop.
  std::atomic<Job*> job_{nullptr};
  std::atomic<size_t> n_{0};
  // Regions with no chunk left to claim in the current loop (a hint: a
  // late thread of an earlier loop may read the next loop's count).
  alignas(64) std::atomic<size_t> used_up_{0};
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
  pool().run(n, grain, &fn, nullptr);
}

void parallel_for_replicable(size_t n, size_t grain, size_t result_bytes_per_item,
                             std::shared_ptr<const ReplicableLoop> loop, bool replicate) {
  if (n == 0) return;
  grain = std::max<size_t>(1, grain);
  if (t_in_parallel || n <= grain || pool().size() == 1) {
    // Its own scratch: this may run inside a chunk of another loop, whose
    // results are in result_scratch.
    thread_local Scratch inline_scratch;
    void* out = inline_scratch.get(std::max<size_t>(result_bytes_per_item * n, 1));
    loop->compute(0, n, out);
    loop->commit(0, n, out);
    return;
  }
  auto* job = new Job;
  job->body = std::move(loop);
  job->bytes_per_item = result_bytes_per_item;
  job->replicate = replicate;
  pool().run(n, grain, nullptr, job);
}

}  // namespace vnxp::mx::detail
