#include "util/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vek::util {
namespace {

TEST(Runtime, RunsSpawnedTasks) {
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) Runtime::spawn([&] { ++done; });
  for (int i = 0; i < 500 && done < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(done.load(), 16);
}

TEST(Runtime, ProgramMayEndWithoutShutdown) {
  // A child that spawns tasks and returns from its work without shutting the
  // pool down must exit normally, not abort in a static destructor.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> ran{false};
    Runtime::spawn([&] { ran = true; });
    while (!ran) std::this_thread::yield();
    std::exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vek::util
