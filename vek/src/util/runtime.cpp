/*
 * Runs queued tasks on one lazily created set of threads. A spawn adds its task to the shared
 * deque under the mutex and wakes a worker, which runs it unlocked. Shutdown drains the queue and
 * joins the workers; a later spawn starts a new set.
 */
#include "util/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::util {
namespace {

struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> workers;
  bool stopping = false;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return stopping || !tasks.empty(); });
        // An empty queue gets past the wait only when stopping, so tasks already queued run first.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

// Never destroyed: a program that ends without calling shutdown() must not
// meet joinable worker threads in a static destructor.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void start_locked(Pool& p) {
  if (!p.workers.empty()) return;
  p.stopping = false;
  // The core count may be reported as 0 when unknown; 0 or 1 gives 2 workers.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) p.workers.emplace_back([&p] { p.run(); });
}

}  // namespace

void Runtime::start() {
  Pool& p = pool();
  std::lock_guard l(p.m);
  start_locked(p);
}

void Runtime::shutdown() {
  Pool& p = pool();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(p.m);
    p.stopping = true;
    // Joining waits until the lock is released, because workers need the mutex to see `stopping`
    // and leave.
    workers.swap(p.workers);
  }
  p.cv.notify_all();
  for (auto& t : workers) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  Pool& p = pool();
  {
    std::lock_guard l(p.m);
    start_locked(p);
    p.tasks.push_back(std::move(task));
  }
  p.cv.notify_one();
}

}  // namespace vek::util
