// Tools for fetching experts ahead of need: a small pool that runs one job
// per expert of a layer in parallel, a single-producer single-consumer
// hand-off ring with its own consumer thread, a CPU predictor of a layer's
// top experts from a hidden state, and recall statistics for it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vnxp {

// Read once from the environment: VNXM_MOE_PIPE (present: missing experts
// of a layer load on a pool), VNXM_MOE_PIPE_WORKERS (1..16, else 8),
// VNXM_MOE_PILOT, VNXM_MOE_PILOT_K (at least 1, else 8), VNXM_MOE_LOOKA.
struct MoeAsyncConfig {
  bool pipe = false;
  int pipe_workers = 8;
  bool pilot = false;
  int pilot_k = 8;
  bool lookahead = false;
};
const MoeAsyncConfig& moe_async_config();
// The same parsing on given values (null: variable absent), for tests.
MoeAsyncConfig parse_moe_async_config(const char* pipe, const char* workers, const char* pilot, const char* pilot_k,
                                      const char* lookahead);

// Runs job(layer, items[i], i) once for each item of a dispatch, on 1 to 16
// worker threads. dispatch and wait are called from one thread.
class PipePool {
 public:
  using Job = std::function<void(int layer, int expert, int index)>;
  static constexpr int kMaxItems = 64;

  PipePool(int workers, Job job);  // workers clamped to 1..16
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // Publishes the first 64 ids as the items of a new dispatch and wakes the
  // workers; returns at once. Waits first for workers still finishing the
  // previous dispatch, so its items are never rewritten under them.
  void dispatch(int layer, const std::vector<int>& ids);
  // Returns once item `index` of the current dispatch has finished; an
  // exception its job threw is rethrown here.
  void wait(int index) const;
  int workers() const { return static_cast<int>(workers_.size()); }
  int items() const { return n_items_; }

 private:
  void run();

  Job job_;
  std::atomic<uint64_t> state_{0};  // low 8 bits: next index; above: generation
  int n_items_ = 0;
  int layer_ = 0;
  std::array<int, kMaxItems> items_{};
  std::array<std::atomic<int>, kMaxItems> done_{};
  std::array<std::exception_ptr, kMaxItems> errors_{};
  std::atomic<bool> stop_{false};
  int active_ = 0;  // workers inside a claim loop (guarded by mutex_)
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::vector<std::thread> workers_;
};

// A fixed ring of 4096 (int, int) pairs from one producer to a consumer
// thread of its own, which calls `consumer` for every pair in offer order.
class PilotRing {
 public:
  using Consumer = std::function<void(int, int)>;
  static constexpr uint32_t kSlots = 4096;

  explicit PilotRing(Consumer consumer);
  // Stops the consumer once every offered pair has been consumed.
  ~PilotRing();
  PilotRing(const PilotRing&) = delete;
  PilotRing& operator=(const PilotRing&) = delete;

  // False (and counted as dropped) when the ring is full; never blocks.
  bool offer(int a, int b);
  uint64_t consumed() const { return consumed_.load(std::memory_order_acquire); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Pairs whose consumer call threw; the thread carries on with the next.
  uint64_t failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  void run();

  std::array<std::pair<int, int>, kSlots> slots_{};
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<bool> stop_{false};
  Consumer consumer_;
  std::thread thread_;
};

// The k experts whose sigmoid router score of the RMS-normalised hidden
// state (plus bias) is highest, best first; the lowest id wins ties.
std::vector<int> lookahead_topk(const float* hidden, const float* norm_weight, const float* router, const float* bias,
                                int dim, int n_experts, int k, float eps);

// How often predicted experts (and, as a baseline, the previous actual set
// of the same layer) contained the experts actually routed.
struct LookaheadStats {
  uint64_t predictor_hits = 0;
  uint64_t baseline_hits = 0;
  uint64_t observed = 0;
  std::unordered_map<int, std::vector<int>> previous;

  void observe(int layer, const std::vector<int>& predicted, const std::vector<int>& actual);
  double predictor_recall() const;
  double baseline_recall() const;
};

}  // namespace vnxp
