#include "engine/interrupt.hpp"

#include <atomic>

#include "util/interrupt.hpp"

namespace vek::engine::interrupt {

namespace {
std::atomic<BlockingNotice> g_blocking_notice{nullptr};
}  // namespace

void set_blocking_notice(BlockingNotice notice) { g_blocking_notice.store(notice); }
void before_blocking_work() {
  if (auto notice = g_blocking_notice.load()) notice();
}

void request_interrupt() { util::interrupt::request(); }
bool interrupt_requested() { return util::interrupt::requested(); }

void flush_stdin() { util::interrupt::flush_stdin(); }

}  // namespace vek::engine::interrupt
