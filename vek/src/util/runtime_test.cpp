#include "util/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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
  // pool down must exit normally, not abort in a static destructor. The
  // parent's workers do not survive the fork, so the pool starts empty.
  Runtime::shutdown();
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

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, StartsWorkersOnFirstTaskAndJoinsThemOnShutdown) {
  // In a fresh child (only the forking thread survives a fork), with the
  // pool shut down beforehand so its state carries no workers over.
  Runtime::shutdown();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (thread_count() != 1) std::_Exit(2);
    std::atomic<bool> ran{false};
    Runtime::spawn([&] { ran = true; });
    while (!ran) std::this_thread::yield();
    if (thread_count() < 3) std::_Exit(3);
    if (thread_count() == 1) std::_Exit(5);
    Runtime::shutdown();
    if (thread_count() != 1) std::_Exit(4);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: threads before any task, 3: no workers, 4: workers left";
}

}  // namespace
}  // namespace vek::util
