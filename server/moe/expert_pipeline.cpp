/*
 * Runs jobs for a layer's experts on worker threads, hands integer pairs to a background consumer,
 * and ranks experts from a hidden state. In PipePool a mutex guards the publishing of a dispatch,
 * while workers claim items through one atomic word and report through per-item flags that wait
 * polls. PilotRing takes no lock: the producer alone writes the head and the consumer thread alone
 * writes the tail. LookaheadStats compares predicted expert sets with those used.
 */
#include "server/moe/expert_pipeline.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace vnxp {

// The three switches test only for presence, so "0" or an empty value still turns them on. atoi
// gives 0 for text without a leading number, which fails both range checks and leaves the default
// of 8.
MoeAsyncConfig parse_moe_async_config(const char* pipe, const char* workers, const char* pilot, const char* pilot_k,
                                      const char* lookahead) {
  MoeAsyncConfig c;
  c.pipe = pipe != nullptr;
  if (workers != nullptr) {
    const int n = std::atoi(workers);
    if (n >= 1 && n <= 16) c.pipe_workers = n;
  }
  c.pilot = pilot != nullptr;
  if (pilot_k != nullptr) {
    const int k = std::atoi(pilot_k);
    if (k >= 1) c.pilot_k = k;
  }
  c.lookahead = lookahead != nullptr;
  return c;
}

const MoeAsyncConfig& moe_async_config() {
  static const MoeAsyncConfig config =
      parse_moe_async_config(std::getenv("VNXM_MOE_PIPE"), std::getenv("VNXM_MOE_PIPE_WORKERS"),
                             std::getenv("VNXM_MOE_PILOT"), std::getenv("VNXM_MOE_PILOT_K"),
                             std::getenv("VNXM_MOE_LOOKA"));
  return config;
}

PipePool::PipePool(int workers, Job job) : job_(std::move(job)) {
  const int n = std::clamp(workers, 1, 16);
  for (auto& d : done_) d.store(1, std::memory_order_relaxed);
  try {
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
  } catch (...) {
    // A later thread could not start: end the ones that did, then fail.
    stop_.store(true);
    { std::lock_guard lk(mutex_); }
    // Taking the mutex after setting stop_ covers a worker that has tested its predicate but is
    // not yet asleep; without it this wake-up could be missed and the join would hang. The
    // destructor relies on the same order.
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

PipePool::~PipePool() {
  stop_.store(true);
  { std::lock_guard lk(mutex_); }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void PipePool::dispatch(int layer, const std::vector<int>& ids) {
  {
    std::unique_lock lk(mutex_);
    // Workers still draining the previous dispatch read the fields below;
    // they are rewritten only once every worker has left its claim loop.
    idle_cv_.wait(lk, [&] { return active_ == 0; });
    n_items_ = static_cast<int>(std::min<size_t>(ids.size(), kMaxItems));
    layer_ = layer;
    for (int i = 0; i < n_items_; ++i) {
      items_[static_cast<size_t>(i)] = ids[static_cast<size_t>(i)];
      errors_[static_cast<size_t>(i)] = nullptr;
      done_[static_cast<size_t>(i)].store(0, std::memory_order_relaxed);
    }
    const uint64_t s = state_.load();
    // Adds one to the generation and returns the index to 0: generation 3 with index 5 is 773 and
    // becomes 1024. Claims stop at 64 at most, so the index never carries into the generation.
    state_.store((s & ~uint64_t{255}) + 256);
  }
  cv_.notify_all();
}

void PipePool::wait(int index) const {
  if (index < 0 || index >= n_items_)
    throw std::out_of_range("PipePool::wait: item " + std::to_string(index) + " of a dispatch of " +
                            std::to_string(n_items_));
  const auto i = static_cast<size_t>(index);
  while (done_[i].load(std::memory_order_acquire) == 0) sched_yield();
  if (errors_[i]) std::rethrow_exception(errors_[i]);
}

void PipePool::run() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return stop_.load() || (state_.load() >> 8) != seen; });
      if (stop_.load()) return;
      // Counted under the lock that saw the new generation, so dispatch cannot rewrite the items
      // between this wake-up and the first claim.
      ++active_;
    }
    uint64_t v = state_.load(std::memory_order_acquire);
    while (static_cast<int>(v & 255) < n_items_) {
      // A failed exchange reloads v, so the index is checked against n_items_ again. A successful
      // one makes this worker the item's sole owner.
      if (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      const auto i = static_cast<size_t>(v & 255);
      // A job's exception is kept for the waiter: nothing escapes the thread.
      try {
        job_(layer_, items_[i], static_cast<int>(i));
      } catch (...) {
        errors_[i] = std::current_exception();
      }
      done_[i].store(1);
      v = state_.load(std::memory_order_acquire);
    }
    // The generation cannot move while active_ counts this worker, so this records the dispatch
    // just drained and the worker sleeps until a newer one.
    seen = v >> 8;
    {
      std::lock_guard lk(mutex_);
      --active_;
    }
    idle_cv_.notify_all();
  }
}

PilotRing::PilotRing(Consumer consumer) : consumer_(std::move(consumer)) {
  thread_ = std::thread([this] { run(); });
}

PilotRing::~PilotRing() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool PilotRing::offer(int a, int b) {
  const uint32_t h = head_.load(std::memory_order_relaxed);
  // Unsigned subtraction gives the fill level even after the counters wrap, and 4096 divides 2^32,
  // so slot numbers stay in sequence too.
  if (h - tail_.load(std::memory_order_acquire) >= kSlots) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  slots_[h % kSlots] = {a, b};
  head_.store(h + 1);
  return true;
}

void PilotRing::run() {
  for (;;) {
    const uint32_t t = tail_.load(std::memory_order_relaxed);
    if (t != head_.load(std::memory_order_acquire)) {
      const auto [a, b] = slots_[t % kSlots];
      try {
        consumer_(a, b);
      } catch (...) {
        failed_.fetch_add(1, std::memory_order_release);
      }
      // Moved only after the consumer returns, so the pair in hand still occupies its slot.
      // consumed_ grows last: a caller that sees it grow can rely on the slot being free.
      tail_.store(t + 1);
      consumed_.fetch_add(1, std::memory_order_release);
      continue;
    }
    if (stop_.load()) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::vector<int> lookahead_topk(const float* hidden, const float* norm_weight, const float* router, const float* bias,
                                int dim, int n_experts, int k, float eps) {
  double ss = 0;
  for (int i = 0; i < dim; ++i) ss += static_cast<double>(hidden[i]) * hidden[i];
  std::vector<float> score(static_cast<size_t>(std::max(n_experts, 0)));
  for (int e = 0; e < n_experts; ++e) {
    float s = 0.5f;
    if (dim >= 1) {
      const double r = 1.0 / std::sqrt(static_cast<double>(eps) + ss / dim);
      double d = 0;
      const float* row = router + static_cast<size_t>(e) * static_cast<size_t>(dim);
      for (int i = 0; i < dim; ++i) d += r * hidden[i] * norm_weight[i] * row[i];
      s = static_cast<float>(1.0 / (1.0 + std::exp(-d)));
    }
    // The bias is added after the sigmoid, so it shifts the score itself and not the sigmoid's
    // input.
    score[static_cast<size_t>(e)] = s + bias[e];
  }
  const int m = std::min(k, n_experts);
  if (m < 0) throw std::length_error("lookahead_topk: negative expert count");
  std::vector<int> out;
  out.reserve(static_cast<size_t>(m));
  std::vector<bool> taken(score.size(), false);
  for (int round = 0; round < m; ++round) {
    float best = -1e30f;
    int pick = -1;
    // The strict comparison leaves a tie with the lowest id. NaN never compares greater, so a
    // round in which only NaN scores remain yields -1.
    for (int e = 0; e < n_experts; ++e)
      if (!taken[static_cast<size_t>(e)] && score[static_cast<size_t>(e)] > best) {
        best = score[static_cast<size_t>(e)];
        pick = e;
      }
    if (pick >= 0) taken[static_cast<size_t>(pick)] = true;
    out.push_back(pick);
  }
  return out;
}

void LookaheadStats::observe(int layer, const std::vector<int>& predicted, const std::vector<int>& actual) {
  // A layer's first call creates an empty set here, so its experts count as observed but cannot be
  // baseline hits.
  std::vector<int>& prev = previous[layer];
  for (int e : actual) {
    if (std::find(predicted.begin(), predicted.end(), e) != predicted.end()) ++predictor_hits;
    if (std::find(prev.begin(), prev.end(), e) != prev.end()) ++baseline_hits;
    ++observed;
  }
  prev = actual;
}

double LookaheadStats::predictor_recall() const {
  return observed == 0 ? 0.0 : static_cast<double>(predictor_hits) / static_cast<double>(observed);
}

double LookaheadStats::baseline_recall() const {
  return observed == 0 ? 0.0 : static_cast<double>(baseline_hits) / static_cast<double>(observed);
}

}  // namespace vnxp
