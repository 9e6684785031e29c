// The one inference worker thread: it owns the loaded model and runs every
// array operation (load, reload, unload and generation tasks). HTTP threads
// take a state lease, submit work and wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "server/arch/registry.h"
#include "server/front/model_load.h"

namespace vnxp {

enum class Lifecycle : uint32_t { Loading = 0, Ready = 1, Unloading = 2, NotLoaded = 3, Error = 4 };

// "loading", "ready", "unloading", "not-loaded", "error"; "unknown" otherwise.
const char* lifecycle_name(uint32_t value);
inline const char* lifecycle_name(Lifecycle l) { return lifecycle_name(static_cast<uint32_t>(l)); }

// The ticket book of serial tasks: how many are admitted and how many wait.
struct BatchScheduler {
  int32_t capacity = 1;
  std::deque<int32_t> waiting;
  std::vector<int32_t> active;
  std::vector<int32_t> admit();
};

// VNXM_MAX_BATCH read as the worker reads it: leading decimal digits, 1 when
// absent, any value below 2 gives 1.
int32_t max_batch_from_env(const char* value);

class InferenceWorker;
struct BatchSeq;

// Keeps the worker's state from being replaced while held.
class StateLease {
 public:
  StateLease() = default;
  explicit StateLease(InferenceWorker* owner) : owner_(owner) {}
  StateLease(StateLease&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  StateLease& operator=(StateLease&& o) noexcept;
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;
  ~StateLease() { release(); }
  void release();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  InferenceWorker* owner_ = nullptr;
};

struct ReloadResult {
  bool ok = false;
  std::string error;
  uint64_t generation = 0;
  std::string state;
};

struct WorkerMetrics {
  uint64_t queue_depth = 0;
  int32_t active = 0;
  int32_t capacity = 1;
  int32_t slots_free = 1;
};

struct ModelInstance {
  std::string id;
  std::string state;
  uint64_t generation = 0;
};

// The model loader the worker calls; replaceable so tests can run the worker
// without model files.
using ModelLoader = std::function<ServerState(const std::string&)>;

class InferenceWorker {
 public:
  static InferenceWorker& instance();
  explicit InferenceWorker(ModelLoader loader = load_and_warmup);
  ~InferenceWorker();
  InferenceWorker(const InferenceWorker&) = delete;
  InferenceWorker& operator=(const InferenceWorker&) = delete;

  // Creates the worker thread, which loads `model`; returns when that load
  // has ended, successfully or not.
  void start(const std::string& model);
  void submit(std::function<void()> task);
  // Runs `task` on the worker thread and waits; returns the failure text
  // (empty on success). Never call it on the worker thread.
  std::string run_on_worker_sync(const std::function<void()>& task);

  StateLease acquire_state();
  void release_lease();
  uint64_t generation() const;
  std::string last_error() const;
  // The folder name of the current state, readable without a lease.
  std::string model_name() const;
  std::vector<ModelInstance> instances() const;
  ReloadResult reload(const std::string& path);
  ReloadResult unload();
  std::string shut_and_drain();
  WorkerMetrics metrics() const;

  // Batched decode. submit_batch queues a row and returns a future that is
  // ready once the row has finished or was retired by a failed pass (then
  // its `failed` is set and `failure` holds the message).
  std::future<void> submit_batch(std::shared_ptr<BatchSeq> row);
  // One pass: admit pending rows up to `row_limit`, prefill each, then one
  // shared step over every active row. Worker thread only.
  void serve_batch();
  // Retires the active rows and those admitted in the failing pass.
  void fail_batch(const std::string& message);
  void complete_batch(BatchSeq* row);
  // Rows waiting for admission and rows in the shared decode.
  size_t pending_row_count() const;
  size_t active_row_count() const { return active_rows_.size(); }
  // Ends the worker thread after the running task (tests only; the server
  // never stops it).
  void stop();

  std::atomic<uint32_t> lifecycle{static_cast<uint32_t>(Lifecycle::Loading)};
  const BatchForwardFn* batch_fn = nullptr;
  int32_t vocab_size = 0;
  int32_t row_limit = 1;
  // The loaded model. Replaced only on the worker thread, after leases drained.
  ServerState state;

 private:
  void loop(std::string model);
  void set_state(ServerState next);
  void set_lifecycle(Lifecycle l) { lifecycle.store(static_cast<uint32_t>(l)); }
  Lifecycle current() const { return static_cast<Lifecycle>(lifecycle.load()); }

  ModelLoader loader_;
  std::thread thread_;
  mutable std::mutex queue_mutex_;
  std::condition_variable work_cv_;
  std::condition_variable ready_cv_;
  struct Entry {
    uint64_t ticket;
    std::function<void()> task;
  };
  std::deque<Entry> tasks_;
  uint64_t next_ticket_ = 0;
  BatchScheduler scheduler_;
  bool stopping_ = false;
  // Batch rows: pending (guarded by queue_mutex_), active and admitted in
  // the running pass (worker thread only), and each row's completion.
  std::deque<std::shared_ptr<BatchSeq>> pending_rows_;
  std::vector<std::shared_ptr<BatchSeq>> active_rows_;
  std::vector<std::shared_ptr<BatchSeq>> admitted_rows_;
  std::unordered_map<BatchSeq*, std::promise<void>> completions_;

  mutable std::mutex state_mutex_;
  std::condition_variable lease_cv_;
  int32_t leases_ = 0;
  uint64_t generation_count_ = 0;
  std::string last_error_text_;
  std::string model_name_;
  std::mutex reload_mutex_;
};

}  // namespace vnxp
