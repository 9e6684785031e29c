/*
 * Keeps one process-wide notice in an atomic; it is loaded once, so a concurrent reset cannot null
 * it before the call.
 */
#include "engine/interrupt.hpp"

#include <atomic>

namespace vek::engine::interrupt {

namespace {
std::atomic<BlockingNotice> g_blocking_notice{nullptr};
}  // namespace

void set_blocking_notice(BlockingNotice notice) { g_blocking_notice.store(notice); }
void before_blocking_work() {
  if (auto notice = g_blocking_notice.load()) notice();
}

}  // namespace vek::engine::interrupt
