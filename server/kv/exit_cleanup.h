// Files the server made for itself alone (its disk tier's slot files) are
// removed when it exits: at a normal exit and at SIGTERM or SIGINT, which
// otherwise end the process without running any destructor.
#pragma once

#include <cstdint>
#include <functional>

namespace vnxp {

// Registers `cleanup` to run once at exit; returns the id to drop it with.
// Cleanups run on the thread that handles the exit and must touch nothing
// another thread may be changing (they work on file descriptors of their
// own).
uint64_t add_exit_cleanup(std::function<void()> cleanup);
void drop_exit_cleanup(uint64_t id);
// Runs every registered cleanup once (later calls do nothing).
void run_exit_cleanups();

// From now on SIGTERM and SIGINT run the cleanups and then end the process
// by the same signal; a normal exit runs them too. The handler only passes
// the signal through a pipe to a thread of its own, which does the work.
void handle_exit_signals();

}  // namespace vnxp
