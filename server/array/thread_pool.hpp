// The array layer's own small pool of worker threads for parallel kernels.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace vnxp::mx::detail {

// A non-owning reference to a callable void(size_t, size_t); cheaper than
// std::function for the many short loops of decoding (no allocation).
class RangeFn {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeFn>>>
  RangeFn(F&& f)  // NOLINT(google-explicit-constructor): passed lambdas convert implicitly
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, size_t b, size_t e) { (*static_cast<std::remove_reference_t<F>*>(o))(b, e); }) {}
  void operator()(size_t b, size_t e) const { call_(obj_, b, e); }

 private:
  void* obj_;
  void (*call_)(void*, size_t, size_t);
};

// Number of threads a parallel loop uses (workers plus the caller).
size_t pool_size();

// Runs fn(begin, end) over [0, n) split into chunks of at least `grain`
// items, on the pool's workers and the calling thread; returns when all
// chunks are done. Each thread works through its own contiguous share of
// the range a chunk at a time and then takes over chunks from the end of
// the others' shares, so a worker the system has paused does not hold up
// the others; the last chunks of a share are smaller (down to `grain`), so
// the threads finish close together. Nested calls run on the calling thread
// alone. The first exception thrown by fn is rethrown.
void parallel_for(size_t n, size_t grain, RangeFn fn);

// A loop whose chunks compute their results into scratch and then write
// them out (commit), once per chunk. On a shared host the hypervisor
// pauses a processor now and then for tens to hundreds of microseconds,
// and a loop waits for a chunk its paused thread holds; here an idle worker
// computes such a chunk again once it is well overdue, and whichever copy
// finishes first commits it (the other is dropped). So a paused thread may
// still be computing after the loop has returned: compute must read only
// the loop object and what that keeps alive, write only `results`, give
// the same results on every run, and not throw.
class ReplicableLoop {
 public:
  virtual ~ReplicableLoop() = default;
  // Results of items [begin, end) into `results` (the loop's bytes per
  // item for each).
  virtual void compute(size_t begin, size_t end, void* results) const noexcept = 0;
  // Writes out a chunk's results; runs once per chunk, before
  // parallel_for_replicable returns.
  virtual void commit(size_t begin, size_t end, const void* results) const noexcept = 0;
};

// Runs `loop` over [0, n) in chunks as parallel_for does. With `replicate`
// false no chunk runs twice (for loops that cannot keep their inputs alive
// past the call).
void parallel_for_replicable(size_t n, size_t grain, size_t result_bytes_per_item,
                             std::shared_ptr<const ReplicableLoop> loop, bool replicate);

}  // namespace vnxp::mx::detail
