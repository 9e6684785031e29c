#include "util/idle.hpp"

#include <utility>
#include <vector>

namespace vek::util::idle {

namespace {

thread_local std::vector<std::function<void()>> t_queued;

}  // namespace

void when_waiting(std::function<void()> work) { t_queued.push_back(std::move(work)); }

void run() {
  if (t_queued.empty()) return;
  // Taken out first: a piece of work may queue more, for the next wait.
  auto queued = std::exchange(t_queued, {});
  for (auto& work : queued) {
    try {
      work();
    } catch (...) {
      // Only a head start on later work: that work does it again if needed.
    }
  }
}

}  // namespace vek::util::idle
