#pragma once

#include <functional>

namespace vek::util {

// The one process-wide worker pool that carries the program's background
// tasks (one worker per processor core). Blocking code runs on its threads;
// cancellation travels through std::stop_token, not through the pool.
class Runtime {
 public:
  // Starts the workers; calling it again does nothing.
  static void start();
  // Finishes the queued tasks and joins the workers.
  static void shutdown();
  // Queues a task; starts the pool on first use.
  static void spawn(std::function<void()> task);
};

}  // namespace vek::util
