#include "util/idle.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vek::util::idle {
namespace {

TEST(Idle, QueuedWorkRunsOnceInOrderOnTheThreadThatQueuedIt) {
  std::vector<std::string> done;
  when_waiting([&] { done.push_back("a"); });
  when_waiting([&] { throw std::runtime_error("a head start that failed"); });
  when_waiting([&] {
    done.push_back("b");
    // Queued while running: kept for the next wait, not run now.
    when_waiting([&] { done.push_back("c"); });
  });
  // Another thread's waits do not run this thread's work.
  std::thread([] { run(); }).join();
  EXPECT_TRUE(done.empty());

  run();
  EXPECT_EQ(done, (std::vector<std::string>{"a", "b"}));
  run();
  EXPECT_EQ(done, (std::vector<std::string>{"a", "b", "c"}));
  run();
  EXPECT_EQ(done.size(), 3u) << "each piece runs once";
}

}  // namespace
}  // namespace vek::util::idle
