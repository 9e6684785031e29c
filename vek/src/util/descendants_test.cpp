#include "util/descendants.hpp"

#include <dirent.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/process.hpp"
#include "util/tool_child.hpp"

namespace vek::util {
namespace {

using namespace std::chrono_literals;

// The processes whose command line holds `mark` (a zombie's is empty, but
// the call reaps what it adopted).
std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream text;
    text << f.rdbuf();
    std::string line = text.str();
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(mark) != std::string::npos && line.find("bash -c") == std::string::npos)
      found.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return found;
}

int count_marked(const std::string& mark) { return static_cast<int>(marked(mark).size()); }

// Ends what a failed case left, so later cases and tests are not confused.
void end_marked(const std::string& mark) {
  for (pid_t pid : marked(mark)) ::kill(pid, SIGKILL);
}

// A distinct sleep length per case, so the scan sees only its own processes.
std::string mark_for(int n) { return fmt::format("41.{}{}", ::getpid() % 1000, n); }

// Whatever form a command detaches its helper in, nothing is left running
// once the call ended, timed out or was stopped.
TEST(Descendants, NothingOutlivesTheCall) {
  ASSERT_TRUE(descendants::become_reaper());
  struct Case {
    const char* name;
    std::string script;  // {} is the marked sleep
    std::optional<std::chrono::milliseconds> timeout;
    bool stop;
  };
  const Case cases[] = {
      {"new session, timed out", "setsid sleep {} & sleep 5", 1000ms, false},
      {"new session, parent left at once", "(setsid sleep {} &)", std::nullopt, false},
      {"daemon forking twice", "( (setsid sleep {} >/dev/null 2>&1 </dev/null &) & ); exit 0", std::nullopt, false},
      {"nohup in its own group", "set -m; nohup sleep {} >/dev/null 2>&1 & sleep 0.1", std::nullopt, false},
      {"new session, stopped", "setsid sleep {} & sleep 5", std::nullopt, true},
      {"session and group hopping chain", "setsid bash -c 'set -m; (setsid sleep {} &); sleep 3' & sleep 0.3",
       std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = mark_for(++n);
    std::string script = c.script;
    script.replace(script.find("{}"), 2, mark);
    std::stop_source stopper;
    std::jthread later;
    if (c.stop) later = std::jthread([&] { std::this_thread::sleep_for(500ms); stopper.request_stop(); });
    ProcessSpec spec{.argv = {"bash", "-c", script}};
    tool_child::prepare(spec);
    spec.timeout = c.timeout;
    spec.stop = stopper.get_token();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_EQ(count_marked(mark), 0);
    end_marked(mark);
  }
}

// A call that ends leaves alone what another running call started, even
// when it started during the ending call (a background command keeps its
// server until its own end).
TEST(Descendants, AnotherRunningCallKeepsItsOwn) {
  ASSERT_TRUE(descendants::become_reaper());
  const std::string background = mark_for(7), foreground = mark_for(8);
  std::stop_source monitor;
  std::jthread running([&] {
    ProcessSpec spec{.argv = {"bash", "-c", "sleep 0.4; (setsid sleep " + background + " & sleep 0.2); sleep 30"}};
    tool_child::prepare(spec);
    spec.stop = monitor.get_token();
    (void)run_process(spec);
  });
  std::this_thread::sleep_for(50ms);
  ProcessSpec spec{.argv = {"bash", "-c", "setsid sleep " + foreground + " & sleep 1"}};
  tool_child::prepare(spec);
  ASSERT_TRUE(run_process(spec));
  EXPECT_EQ(count_marked(foreground), 0);
  EXPECT_EQ(count_marked(background), 1);
  monitor.request_stop();
  running.join();
  EXPECT_EQ(count_marked(background), 0);
  end_marked(background);
  end_marked(foreground);
}

TEST(Descendants, TreeListsEveryLevel) {
  ProcessSpec spec{.argv = {"bash", "-c", "sleep 3 & (sleep 3 & wait) & wait"}};
  std::vector<pid_t> seen;
  static pid_t root = 0;
  spec.on_start = [](pid_t pid) { root = pid; };
  spec.timeout = 300ms;
  std::jthread looker([&] {
    for (int i = 0; i < 100 && root == 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(150ms);
    seen = descendants::tree_of(root);
  });
  ASSERT_TRUE(run_process(spec));
  looker.join();
  EXPECT_EQ(seen.size(), 3u);  // sleep, the subshell, its sleep
}

}  // namespace
}  // namespace vek::util
