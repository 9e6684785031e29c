#pragma once

#include <functional>

// Work a thread can do while it would otherwise only wait for a peer. A
// one-shot turn sits idle while the model's server prepares its answer;
// what must follow the answer (saving the conversation) can be made ready
// meanwhile instead of after it.
namespace vek::util::idle {

// Queues `work` for the calling thread's next wait on a peer (see run()).
// The work must be safe to skip and to run early: a thread that never
// waits drops it when it ends, and a failure in it is ignored.
void when_waiting(std::function<void()> work);

// Runs, in the order queued, and forgets what the calling thread queued.
// Called by code about to block on a peer; nothing to do costs a check.
void run();

}  // namespace vek::util::idle
