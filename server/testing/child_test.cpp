#include "server/testing/child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vnxp::testing_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// This process's stdin replaced by a pipe whose writing end stays open, for
// one scope: a child that inherited it would wait for input for ever.
class OpenPipeOnStdin {
 public:
  OpenPipeOnStdin() {
    saved_ = dup(STDIN_FILENO);
    if (pipe(fds_) == 0) dup2(fds_[0], STDIN_FILENO);
  }
  ~OpenPipeOnStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// Whether the process is still running: neither gone nor a zombie that
// nobody reaped yet.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
  const char state = text[close_paren + 2];
  return state != 'Z' && state != 'X';
}

TEST(RunChild, ReportsHowTheChildEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int want;
  };
  const std::vector<Case> cases = {
      {"success", {"/bin/true"}, 0},
      {"exit status", {"/bin/sh", "-c", "exit 3"}, 3},
      {"skip status", {"/bin/sh", "-c", "exit 77"}, 77},
      {"missing program", {"/nonexistent/vnxp-no-such-program"}, kChildNotStarted},
      {"empty argv", {}, kChildNotStarted},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
      // Field 5 of /proc/PID/stat is the process group, 6 the session: both
      // are the child's own pid.
      {"own session and group",
       {"/bin/sh", "-c", "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && [ \"$6\" = $$ ] || exit 4"},
       0},
      // With an open pipe on the test's stdin, only /dev/null gives the
      // child's read an end of input at once.
      {"stdin at end of input", {"/bin/sh", "-c", "read x; [ $? -ne 0 ] || exit 5"}, 0},
  };
  OpenPipeOnStdin pipe_on_stdin;
  for (const auto& c : cases) EXPECT_EQ(run_child(c.argv, seconds(5)), c.want) << c.what;
}

// The output file and the working folder apply to the child alone; a name
// without a slash is looked up in PATH only when asked.
TEST(RunChild, OptionsSetOutputFolderAndLookup) {
  const fs::path dir = fs::temp_directory_path() / ("vnxp_child_options_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "work");
  const fs::path out = dir / "out.txt";
  const fs::path before = fs::current_path();
  ChildOptions options;
  options.stdout_path = out.string();
  options.working_dir = (dir / "work").string();
  EXPECT_EQ(run_child({"/bin/sh", "-c", "pwd; echo made > here"}, seconds(5), options), 0);
  std::string line;
  std::ifstream(out) >> line;
  EXPECT_EQ(fs::path(line), fs::canonical(dir / "work")) << "the child's stdout or folder";
  EXPECT_TRUE(fs::exists(dir / "work" / "here"));
  EXPECT_EQ(fs::current_path(), before) << "the test's own folder moved";

  EXPECT_EQ(run_child({"sh", "-c", "exit 6"}, seconds(5)), kChildNotStarted) << "looked up without asking";
  ChildOptions lookup;
  lookup.search_path = true;
  EXPECT_EQ(run_child({"sh", "-c", "exit 6"}, seconds(5), lookup), 6);
  fs::remove_all(dir);
}

TEST(RunChild, DescribesEachResult) {
  const std::vector<std::pair<int, std::string>> cases = {
      {kChildTimedOut, "timed out; its process group was killed"},
      {kChildNotStarted, "could not be started"},
      {128 + 9, "ended by signal 9"},
      {3, "exited with status 3"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(child_status_text(status), want) << status;
}

// A child that outlives its limit is killed with the group it started: the
// background grandchild is gone too, and the call returns soon after the limit.
TEST(RunChild, KillsTheWholeGroupAtTheLimit) {
  const fs::path file = fs::temp_directory_path() / ("vnxp_child_test_" + std::to_string(getpid()));
  fs::remove(file);
  const auto start = std::chrono::steady_clock::now();
  const int got = run_child({"/bin/sh", "-c", "sleep 30 & echo $! > '" + file.string() + "'; sleep 30"}, seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, kChildTimedOut);
  EXPECT_LT(took, seconds(20)) << "the wait ended only with the child";

  pid_t grandchild = 0;
  std::ifstream(file) >> grandchild;
  fs::remove(file);
  ASSERT_GT(grandchild, 0) << "the child wrote no pid";
  // SIGKILL is delivered asynchronously: allow the grandchild a moment to end.
  for (int i = 0; i < 200 && running(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool left = running(grandchild);
  if (left) kill(grandchild, SIGKILL);
  EXPECT_FALSE(left) << "the grandchild outlived the time-out";
}

}  // namespace
}  // namespace vnxp::testing_support
