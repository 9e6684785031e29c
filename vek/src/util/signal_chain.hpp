#pragma once

#include <signal.h>

namespace vek::util {

// From inside a signal handler: lets the signal go on as it would have
// without ours, to the handler installed before (`prev`), or, when there was
// none, to its default action (restored, unblocked and raised again).
// Async-signal-safe.
void chain_signal(int sig, const struct sigaction& prev, siginfo_t* info, void* ctx);

}  // namespace vek::util
