/*
 * Routes trace lines to two process-wide destinations, an in-memory console buffer and the current
 * sink, each behind its own mutex. emit reads the switches first, then pushes a shortened line to
 * the buffer, appends the full one to the sink, or does both. The buffer is emptied by drain,
 * while the sink stays until set_sink swaps it.
 */
#include "log/trace.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::log::console {
namespace {

struct Buffer {
  std::mutex mu;
  std::vector<std::string> lines;
};

Buffer& buffer() {
  static Buffer b;
  return b;
}

}  // namespace

void push(std::string line) {
  auto& b = buffer();
  std::lock_guard g(b.mu);
  if (b.lines.size() >= kCapacity) return;
  b.lines.push_back(std::move(line));
}

std::vector<std::string> drain() {
  auto& b = buffer();
  std::lock_guard g(b.mu);
  std::vector<std::string> out;
  // Swapping empties the buffer in constant time, so threads that push are held up only briefly.
  out.swap(b.lines);
  return out;
}

}  // namespace vek::log::console

namespace vek::log::trace {
namespace {

struct Slot {
  std::mutex mu;
  sink::SharedSink sink;
};

Slot& slot() {
  static Slot s;
  return s;
}

bool category_on(TraceCategory c) {
  switch (c) {
    case TraceCategory::Provider: return debug_flag::PROVIDER.load(std::memory_order_relaxed);
    case TraceCategory::Tools: return debug_flag::TOOLS.load(std::memory_order_relaxed);
    case TraceCategory::Backend: return debug_flag::BACKEND.load(std::memory_order_relaxed);
  }
  return false;
}

}  // namespace

void set_sink(sink::SharedSink s) {
  sink::SharedSink old;
  {
    auto& sl = slot();
    std::lock_guard g(sl.mu);
    old = std::exchange(sl.sink, std::move(s));
  }
  // The previous handle is released outside the lock.
}

std::string console_detail(std::string_view detail) {
  constexpr size_t kMax = 60;
  if (util::utf8::count(detail) <= kMax) return std::string(detail);
  return std::string(util::utf8::first(detail, kMax - 1)) + "…";
}

void emit(TraceCategory category, std::string_view component, std::string_view event, std::string_view detail) {
  bool to_sink = debug_flag::DEBUG.load(std::memory_order_relaxed) && category_on(category);
  // The console ignores DEBUG and the category: with only CONSOLE on, a line of any category still
  // reaches the buffer.
  bool to_console = console::CONSOLE.load(std::memory_order_relaxed);
  if (!to_sink && !to_console) return;
  if (to_console) console::push(fmt::format("{} · {} · {}", component, event, console_detail(detail)));
  if (to_sink) {
    auto& sl = slot();
    // Held through the append, so set_sink waits until a line in progress has gone to the old
    // sink.
    std::lock_guard g(sl.mu);
    if (sl.sink) {
      (void)sl.sink->append(LogEvent{LogEvent::Trace{std::string(component), std::string(event), std::string(detail)}});
    }
  }
}

}  // namespace vek::log::trace
