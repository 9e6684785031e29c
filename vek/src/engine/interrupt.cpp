#include "engine/interrupt.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace vek::engine::interrupt {

namespace {
std::atomic<bool> g_interrupt_requested{false};
std::atomic<BlockingNotice> g_blocking_notice{nullptr};
}  // namespace

void set_blocking_notice(BlockingNotice notice) { g_blocking_notice.store(notice); }
void before_blocking_work() {
  if (auto notice = g_blocking_notice.load()) notice();
}

void request_interrupt() { g_interrupt_requested.store(true); }
void clear_interrupt() { g_interrupt_requested.store(false); }
bool take_interrupt() { return g_interrupt_requested.exchange(false); }
bool interrupt_requested() { return g_interrupt_requested.load(); }

void flush_stdin() {
  if (::isatty(STDIN_FILENO)) (void)::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace vek::engine::interrupt
