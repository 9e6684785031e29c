// The array layer's own small pool of worker threads for parallel kernels.
#pragma once

#include <cstddef>
#include <functional>

namespace vnxp::mx::detail {

// Number of threads a parallel loop uses (workers plus the caller).
size_t pool_size();

// Runs fn(begin, end) over [0, n) split into chunks of at least `grain`
// items, on the pool's workers and the calling thread; returns when all
// chunks are done. Nested calls run on the calling thread alone.
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

}  // namespace vnxp::mx::detail
