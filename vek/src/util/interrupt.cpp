/*
 * Carries an interrupt to the stop source of the one open turn. A signal handler only sets an
 * atomic flag; deliver_pending, on an ordinary thread, turns it into a request under the mutex.
 * Apart from that, each thread has its own bound token, which BindStop swaps in and puts back.
 */
#include "util/interrupt.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace vek::util::interrupt {

namespace {

struct Slot {
  std::mutex m;
  std::optional<std::stop_source> open;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::atomic<bool> g_signal_pending{false};
thread_local std::stop_token tl_bound;

}  // namespace

OpenTurn::OpenTurn(std::stop_source source) {
  auto& s = slot();
  std::lock_guard l(s.m);
  // registered_ stays false here, so this object's destructor leaves the other turn open.
  if (s.open) return;
  // A press made before the turn opened belongs to no moment of it.
  g_signal_pending.store(false);
  s.open = std::move(source);
  registered_ = true;
}

OpenTurn::~OpenTurn() {
  if (!registered_) return;
  auto& s = slot();
  std::lock_guard l(s.m);
  s.open.reset();
}

void request() {
  auto& s = slot();
  std::lock_guard l(s.m);
  if (s.open) s.open->request_stop();
}

bool requested() {
  // Must run before the lock is taken: it may call request(), which locks the same non-recursive
  // mutex.
  deliver_pending();
  auto& s = slot();
  std::lock_guard l(s.m);
  return s.open && s.open->stop_requested();
}

void raise_from_signal() { g_signal_pending.store(true); }

void deliver_pending() {
  if (!g_signal_pending.load(std::memory_order_relaxed)) return;
  // With several threads polling, the exchange lets just one deliver a given press.
  if (g_signal_pending.exchange(false)) request();
}

std::stop_token bound() { return tl_bound; }

BindStop::BindStop(std::stop_token token) : previous_(std::move(tl_bound)) { tl_bound = std::move(token); }
BindStop::~BindStop() { tl_bound = std::move(previous_); }

void flush_stdin() {
  if (::isatty(STDIN_FILENO)) (void)::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace vek::util::interrupt
