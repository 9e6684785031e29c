/*
 * Runs model loads and inference work on one thread while other threads queue work and wait for
 * it. The loop performs the initial load, then alternates between batched rows, which go first,
 * and serial tasks taken in order. Reload and unload refuse new leases, wait for the held ones,
 * then queue a task that replaces the state on the worker thread. The queue mutex guards tasks,
 * pending rows, tickets and completions; the state mutex guards leases, the generation, the model
 * name and the last error. The lifecycle value is atomic, so it can be read without either lock.
 */
#include "server/front/worker.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "server/generate/batch.h"
#include "server/generate/draft_governor.h"
#include "server/generate/prefix_cache.h"
#include "server/kv/tier_store.h"
#include "server/kv/weights_fingerprint.h"
#include "server/generate/session_store.h"
#include "server/kv/prefix_store.h"

namespace vnxp {

const char* lifecycle_name(uint32_t value) {
  switch (value) {
    case 0: return "loading";
    case 1: return "ready";
    case 2: return "unloading";
    case 3: return "not-loaded";
    case 4: return "error";
    default: return "unknown";
  }
}

// Moves tickets from waiting to active in arrival order until the capacity is reached or none
// wait, and returns those moved. With capacity 4, one active ticket and six waiting, three move.
std::vector<int32_t> BatchScheduler::admit() {
  std::vector<int32_t> moved;
  while (static_cast<int32_t>(active.size()) < capacity && !waiting.empty()) {
    moved.push_back(waiting.front());
    active.push_back(waiting.front());
    waiting.pop_front();
  }
  return moved;
}

int32_t max_batch_from_env(const char* value) {
  if (value == nullptr) return 1;
  const char* p = value;
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p - '0');
    // Clamping on each digit keeps n small enough that the next multiplication by ten cannot
    // overflow, however long the digit string is.
    if (n > INT32_MAX) n = INT32_MAX;
    ++p;
  }
  return n < 2 ? 1 : static_cast<int32_t>(n);
}

// The lease already held is given back before the new one is taken over, otherwise its count would
// stay up and a reload would wait forever. The self-move check keeps a lease from releasing
// itself.
StateLease& StateLease::operator=(StateLease&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void StateLease::release() {
  if (owner_ == nullptr) return;
  InferenceWorker* w = owner_;
  // Cleared before the call, so a repeated release or the destructor after an explicit release
  // does not lower the count twice.
  owner_ = nullptr;
  w->release_lease();
}

InferenceWorker& InferenceWorker::instance() {
  // Never destroyed: the worker thread runs until the process ends.
  static InferenceWorker* worker = new InferenceWorker();
  return *worker;
}

// The environment is read once, here; changing the variable later does not affect this worker.
InferenceWorker::InferenceWorker(ModelLoader loader) : loader_(std::move(loader)) {
  scheduler_.capacity = max_batch_from_env(std::getenv("VNXM_MAX_BATCH"));
}

InferenceWorker::~InferenceWorker() { stop(); }

// Sets the flag under the queue lock so the waiting loop cannot miss it, then joins. The loop
// returns only when no task or row is left, so work already queued still runs first. A second call
// finds nothing to join.
void InferenceWorker::stop() {
  {
    std::lock_guard lk(queue_mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InferenceWorker::start(const std::string& model) {
  thread_ = std::thread([this, model] { loop(model); });
  std::unique_lock lk(queue_mutex_);
  // The predicate is tested before sleeping, so a load that has already ended does not leave the
  // caller waiting.
  ready_cv_.wait(lk, [&] {
    const Lifecycle l = current();
    return l == Lifecycle::Ready || l == Lifecycle::Error;
  });
}

void InferenceWorker::set_state(ServerState next) {
  // Taken before next is moved into state below; an empty state gives an empty name.
  const std::string name = folder_name(next.model_dir);
  // Cached keys and values and session snapshots belong to the model that
  // made them: every load, reload and unload drops them all. The identity
  // mixed into new page keys names the folder, this load and the weights'
  // fingerprint, so pages a persisted disk tier kept for other weights in
  // the same folder never match.
  static uint64_t loads = 0;
  PrefixCacheOptions options;
  // Hashing every byte of the weights is only worth it for a disk tier
  // whose pages outlive the process.
  options.weights_fingerprint = next.model_dir.empty() || !kv_persistence_requested()
                                    ? std::string()
                                    : weights_fingerprint(next.model_dir);
  PrefixCache::instance().reset(fmt::format("{}#{}#{}", next.model_dir, ++loads, options.weights_fingerprint),
                                std::move(options));
  SessionStore::instance().clear();
  PrefixKVStore::instance().reset();
  *arch_reset_flag() = true;
  // Emptying the state (an unload, or the first step of a reload) releases
  // the families' state tied to the old weights before they go.
  if (next.weights.empty()) arch_release_model();
  state = std::move(next);
  // Only the name needs the lock, because it can be read without a lease. The state itself is
  // swapped outside it and relies on leases having drained.
  std::lock_guard lk(state_mutex_);
  model_name_ = name;
}

// Body of the worker thread. A failed initial load does not end it: it goes on serving the queue,
// so a later reload can still bring a model up.
void InferenceWorker::loop(std::string model) {
  claim_stream_owner();
  std::string error;
  bool failed = false;
  try {
    set_state(loader_(model));
    if (std::getenv("VNXM_NO_BATCH") != nullptr) {
      batch_fn = nullptr;
      std::fprintf(stderr, "[varnix] batching DISABLED (VNXM_NO_BATCH) \u2014 serial decode path\n");
    } else {
      batch_fn = arch_batch_fn(state.config.architecture);
    }
    vocab_size = state.config.vocab_size;
    // The same limit bounds serial tickets and rows in the shared decode.
    row_limit = scheduler_.capacity;
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown error during initial load";
  }
  // The log says why before /health reports the error.
  if (failed) std::fprintf(stderr, "[worker] initial load FAILED: %s\n", error.c_str());
  {
    // The queue lock is held because start() waits on it: changing the lifecycle under it means
    // the wakeup cannot fall between that wait's check and its sleep. The state lock covers the
    // error text and the generation.
    std::lock_guard q(queue_mutex_);
    std::lock_guard s(state_mutex_);
    if (failed) {
      set_lifecycle(Lifecycle::Error);
      last_error_text_ = error;
    } else {
      set_lifecycle(Lifecycle::Ready);
      ++generation_count_;
    }
  }
  ready_cv_.notify_all();

  for (;;) {
    Entry entry;
    {
      std::unique_lock lk(queue_mutex_);
      work_cv_.wait(lk, [&] { return !tasks_.empty() || !pending_rows_.empty() || !active_rows_.empty() || stopping_; });
      if (!pending_rows_.empty() || !active_rows_.empty()) {
        // Batch rows go first; serial tasks wait until none is left.
        lk.unlock();
        // An exception here must not leave the thread function, as that would end the process. It
        // retires the rows involved and the loop carries on.
        try {
          serve_batch();
        } catch (const std::exception& e) {
          fail_batch(e.what());
        } catch (...) {
          fail_batch("unknown exception in batch step");
        }
        continue;
      }
      // Reached with no rows left, so an empty task queue means the wakeup came from stop().
      if (tasks_.empty()) return;
      entry = std::move(tasks_.front());
      tasks_.pop_front();
      // Admits up to the capacity although one task runs at a time, so active counts tasks that
      // are running or next in line. The task just popped has the oldest ticket, so it is among
      // the active ones.
      scheduler_.admit();
    }
    // Runs without the queue lock, so other threads can submit or read metrics meanwhile.
    entry.task();
    std::lock_guard lk(queue_mutex_);
    // The same narrowing as in submit(), so the values compare equal.
    const auto t = static_cast<int32_t>(entry.ticket);
    for (auto it = scheduler_.active.begin(); it != scheduler_.active.end(); ++it) {
      if (*it == t) {
        scheduler_.active.erase(it);
        break;
      }
    }
  }
}

// Queues a task without waiting for it. The ticket and the task are added under one lock, which
// keeps both queues in the same order. The task must not throw, since the loop does not catch its
// exceptions.
void InferenceWorker::submit(std::function<void()> task) {
  {
    std::lock_guard lk(queue_mutex_);
    const uint64_t ticket = next_ticket_++;
    scheduler_.waiting.push_back(static_cast<int32_t>(ticket));
    tasks_.push_back({ticket, std::move(task)});
  }
  work_cv_.notify_one();
}

// Wraps the task so that its exception comes back as text. Capturing locals by reference works
// because this call stays blocked until the promise is set, which happens after failure is
// written. On the worker thread it would wait for itself.
std::string InferenceWorker::run_on_worker_sync(const std::function<void()>& task) {
  std::promise<void> done;
  std::future<void> fut = done.get_future();
  std::string failure;
  submit([&] {
    try {
      task();
    } catch (const std::exception& e) {
      failure = e.what();
      // An empty text means success to the caller, so an exception without a message needs a
      // substitute.
      if (failure.empty()) failure = "unknown error";
    } catch (...) {
      failure = "unknown error";
    }
    done.set_value();
  });
  fut.wait();
  return failure;
}

// Registers the completion before the row becomes visible to the worker, both under one lock, so
// the row cannot finish without a promise to fulfil. A row must not be queued again while its
// completion is outstanding: taking a second future from the same promise throws.
std::future<void> InferenceWorker::submit_batch(std::shared_ptr<BatchSeq> row) {
  std::future<void> fut;
  {
    std::lock_guard lk(queue_mutex_);
    BatchSeq* key = row.get();
    fut = completions_[key].get_future();
    pending_rows_.push_back(std::move(row));
  }
  work_cv_.notify_one();
  return fut;
}

size_t InferenceWorker::pending_row_count() const {
  std::lock_guard lk(queue_mutex_);
  return pending_rows_.size();
}

void InferenceWorker::serve_batch() {
  admitted_rows_.clear();
  {
    std::lock_guard lk(queue_mutex_);
    // Active rows count against the limit: with a limit of 4 and 3 active, one pending row is
    // admitted. A limit below 1 is treated as 1.
    while (admitted_rows_.size() + active_rows_.size() < static_cast<size_t>(std::max(row_limit, 1)) &&
           !pending_rows_.empty()) {
      admitted_rows_.push_back(std::move(pending_rows_.front()));
      pending_rows_.pop_front();
    }
  }
  if (batch_fn == nullptr && (!admitted_rows_.empty() || !active_rows_.empty()))
    throw std::runtime_error("the loaded model has no batched forward");
  const size_t admitted = admitted_rows_.size();
  // A row leaves the admitted list once it is active, so a failed prefill
  // retires exactly the row that failed and those after it.
  while (!admitted_rows_.empty()) {
    BatchSeq& row = *admitted_rows_.front();
    batch_prefill(row, *batch_fn, state.weights, state.config, state.tokenizer, vocab_size);
    active_rows_.push_back(std::move(admitted_rows_.front()));
    admitted_rows_.erase(admitted_rows_.begin());
  }
  if (active_rows_.empty()) return;
  if (admitted > 0)
    std::fprintf(stderr, "[varnix] batch: +%zu admitted -> %zu active in shared forward\n", admitted,
                 active_rows_.size());
  std::vector<BatchSeq*> live;
  live.reserve(active_rows_.size());
  // These raw pointers stay valid because active_rows_ still owns the rows.
  for (const auto& r : active_rows_) live.push_back(r.get());
  const std::vector<BatchSeq*> finished = batch_step(live, *batch_fn, state.weights, state.config, vocab_size);
  if (finished.empty()) return;
  std::vector<std::shared_ptr<BatchSeq>> kept;
  kept.reserve(live.size());
  // What remains in live after the step decides which rows stay active and in what order.
  for (BatchSeq* p : live)
    for (auto& r : active_rows_)
      if (r.get() == p) {
        kept.push_back(r);
        break;
      }
  // Keeps the finished rows alive until their completions, which are looked up by raw pointer,
  // have been signalled.
  std::vector<std::shared_ptr<BatchSeq>> old = std::move(active_rows_);
  active_rows_ = std::move(kept);
  for (BatchSeq* p : finished) complete_batch(p);
}

// Erasing the entry ensures a promise is set once; a row without an entry is ignored.
void InferenceWorker::complete_batch(BatchSeq* row) {
  std::lock_guard lk(queue_mutex_);
  auto it = completions_.find(row);
  if (it == completions_.end()) return;
  it->second.set_value();
  completions_.erase(it);
}

// Pending rows are not touched and are tried in the next pass.
void InferenceWorker::fail_batch(const std::string& message) {
  std::vector<std::shared_ptr<BatchSeq>> retired = std::move(active_rows_);
  for (auto& r : admitted_rows_) retired.push_back(std::move(r));
  active_rows_.clear();
  admitted_rows_.clear();
  std::fprintf(stderr, "[varnix] batch step FAILED (%zu row(s) retired): %s\n", retired.size(), message.c_str());
  for (auto& r : retired) {
    // A retired row is an error for its request, never a finished answer;
    // a row that had already finished in the failing step (its sink ended
    // it) keeps its complete answer, and one that failed on its own keeps
    // its own error.
    if (!r->ended && !r->failed.load()) {
      r->failure = message.empty() ? "batch step failed" : message;
      // Stored after the message, so a thread that sees the flag can read the text.
      r->failed.store(true);
    }
    // Released before completion, so the waiting thread wakes after the row has been cleaned up.
    batch_release(*r);
    complete_batch(r.get());
  }
}

// Checks the lifecycle under the lock that shut_and_drain() holds when it leaves Ready, so no
// lease can slip in once draining has begun. The result is empty in other lifecycles.
StateLease InferenceWorker::acquire_state() {
  std::lock_guard lk(state_mutex_);
  if (current() != Lifecycle::Ready) return StateLease{};
  ++leases_;
  return StateLease{this};
}

void InferenceWorker::release_lease() {
  bool drained = false;
  {
    std::lock_guard lk(state_mutex_);
    drained = --leases_ == 0;
  }
  if (drained) lease_cv_.notify_all();
}

uint64_t InferenceWorker::generation() const {
  std::lock_guard lk(state_mutex_);
  return generation_count_;
}

std::string InferenceWorker::last_error() const {
  std::lock_guard lk(state_mutex_);
  return last_error_text_;
}

std::string InferenceWorker::model_name() const {
  std::lock_guard lk(state_mutex_);
  return model_name_;
}

std::vector<ModelInstance> InferenceWorker::instances() const {
  std::lock_guard lk(state_mutex_);
  if (current() != Lifecycle::Ready) return {};
  return {ModelInstance{model_name_, "loaded", generation_count_}};
}

// Returns a refusal text, or empty once the last lease is gone. The wait has no timeout and gives
// up the state lock so leases can be returned; a caller holding a lease itself would block
// forever. The lifecycle stays Unloading for the caller to settle.
std::string InferenceWorker::shut_and_drain() {
  std::unique_lock lk(state_mutex_);
  if (current() == Lifecycle::Loading) return "model is still loading; reload refused";
  set_lifecycle(Lifecycle::Unloading);
  lease_cv_.wait(lk, [&] { return leases_ == 0; });
  return {};
}

ReloadResult InferenceWorker::reload(const std::string& path) {
  std::unique_lock rl(reload_mutex_, std::try_to_lock);
  if (!rl.owns_lock()) return {false, "another reload is already in progress", generation(), lifecycle_name(lifecycle)};
  if (std::string refusal = shut_and_drain(); !refusal.empty())
    return {false, refusal, generation(), lifecycle_name(lifecycle)};
  set_lifecycle(Lifecycle::Loading);
  const std::string failure = run_on_worker_sync([&] {
    // Drops the old model first, so this worker does not hold two at once. If the loader then
    // throws, the state stays empty.
    set_state(ServerState{});
    batch_fn = nullptr;
    vocab_size = 0;
    set_state(loader_(path));
    batch_fn = arch_batch_fn(state.config.architecture);
    vocab_size = state.config.vocab_size;
  });
  // Draft sources judged on the old model get another chance on the new one.
  DraftGovernor::instance().rearm("model reload");
  std::lock_guard lk(state_mutex_);
  if (!failure.empty()) {
    set_lifecycle(Lifecycle::Error);
    last_error_text_ = failure;
    return {false, failure, generation_count_, "error"};
  }
  // Only a successful load counts, so a failed reload reports the previous generation.
  ++generation_count_;
  last_error_text_.clear();
  set_lifecycle(Lifecycle::Ready);
  return {true, "", generation_count_, "ready"};
}

// Also succeeds when nothing is loaded, and leaves the generation unchanged.
ReloadResult InferenceWorker::unload() {
  std::unique_lock rl(reload_mutex_, std::try_to_lock);
  if (!rl.owns_lock()) return {false, "another reload is already in progress", generation(), lifecycle_name(lifecycle)};
  if (std::string refusal = shut_and_drain(); !refusal.empty())
    return {false, refusal, generation(), lifecycle_name(lifecycle)};
  const std::string failure = run_on_worker_sync([&] {
    set_state(ServerState{});
    batch_fn = nullptr;
    vocab_size = 0;
  });
  std::lock_guard lk(state_mutex_);
  if (!failure.empty()) {
    set_lifecycle(Lifecycle::Error);
    last_error_text_ = failure;
  } else {
    set_lifecycle(Lifecycle::NotLoaded);
  }
  return {failure.empty(), failure, generation_count_, lifecycle_name(lifecycle)};
}

// Covers serial tasks only; batch rows do not hold tickets.
WorkerMetrics InferenceWorker::metrics() const {
  std::lock_guard lk(queue_mutex_);
  WorkerMetrics m;
  m.queue_depth = scheduler_.waiting.size();
  m.active = static_cast<int32_t>(scheduler_.active.size());
  m.capacity = scheduler_.capacity;
  m.slots_free = m.capacity - m.active;
  return m;
}

}  // namespace vnxp
