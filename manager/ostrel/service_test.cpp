#include "ostrel/service.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "ostrel/paths.hpp"
#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

void write_unit(const std::string& label, const std::string& exec, const std::string& extra = "") {
  write_file(service::unit_path(label), "[Unit]\nDescription=test\n\n[Service]\nExecStart=" + exec + "\n" + extra +
                                            "\n[Install]\nWantedBy=default.target\n");
}

TEST(Service, LabelsAndUnitPath) {
  EXPECT_EQ(service::unit_path("dev.vek.server"), home_folder() / ".config/systemd/user/dev.vek.server.service");
  EXPECT_EQ(service::label_problem("dev.vek.server"), "");
  // A leading dash would reach systemctl as an option.
  for (const char* bad : {"", "a/b", "../x", ".hidden", "a\nb", "-M.x", "--user"})
    EXPECT_NE(service::label_problem(bad), "") << bad;
  // A slash is refused before anything runs or is read.
  const ProcOut r = service::start("../../evil");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("slash"), std::string::npos);
  EXPECT_EQ(service::stop("a/b").code, 1);
  EXPECT_EQ(service::restart("a/b").code, 1);
  EXPECT_FALSE(service::running("a/b"));
  EXPECT_FALSE(service::running(""));
}

TEST(Service, ExecStartIsSplitLikeSystemd) {
  write_unit("t.split", "-/opt/server --model \"/models/my model\" --port 8765 'a b' c\\ d");
  auto argv = service::exec_start("t.split");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"/opt/server", "--model", "/models/my model", "--port", "8765", "a b",
                                             "c d"}));
  write_unit("t.relative", "server --model x");
  EXPECT_FALSE(service::exec_start("t.relative"));
  EXPECT_FALSE(service::exec_start("t.none"));
}

TEST(Service, SupervisorStartQueryStop) {
  ASSERT_EQ(service::manager(), "supervisor");
  TempDir d;
  const std::string label = "t.sleeper";
  write_file(d / "serve.sh", "#!/bin/sh\necho serving \"$@\"\nexec sleep 300\n",
             fs::perms::owner_all);
  write_unit(label, (d / "serve.sh").string() + " --model m", "StandardOutput=append:" + (d / "log").string());
  EXPECT_FALSE(service::running(label));
  EXPECT_EQ(service::stop(label).code, 1);
  ProcOut started = service::start(label);
  ASSERT_TRUE(started.ok()) << started.err;
  EXPECT_TRUE(service::running(label));
  EXPECT_EQ(service::start(label).code, 1) << "a second start must not start a second copy";
  ProcOut restarted = service::restart(label);
  ASSERT_TRUE(restarted.ok()) << restarted.err;
  EXPECT_TRUE(service::running(label));
  ASSERT_TRUE(service::stop(label).ok());
  EXPECT_FALSE(service::running(label));
  EXPECT_NE(testing::read_file(d / "log").find("serving --model m"), std::string::npos);
  // A stale pid file naming some other live process is not taken for the service.
  write_file(service::state_dir() / (label + ".pid"), std::to_string(::getpid()) + " 1\n");
  EXPECT_FALSE(service::running(label));
}

// The leader thread of a process can end before its other threads; the
// process (with its open ports) lives on until the last one ends, so it is
// still running, and a stop waits for all of it.
TEST(Service, ProcessWhoseMainThreadEndedIsStillRunning) {
  const std::string label = "t.leader";
  write_unit(label, OSTREL_LEADER_EXITS_FIRST);
  ProcOut started = service::start(label);
  ASSERT_TRUE(started.ok()) << started.err;
  EXPECT_TRUE(service::running(label));
  auto pid = std::stoi(testing::read_file(service::state_dir() / (label + ".pid")));
  ASSERT_TRUE(service::stop(label).ok());
  EXPECT_FALSE(service::running(label));
  // The service was our child, so once all of it has ended it is reaped too.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << "a thread of the service outlived the stop";
}

// Starts, stops and restarts of one label run one at a time: six parallel
// starts leave one server, and a stop after them leaves none.
TEST(Service, ParallelStartsLeaveOneServer) {
  TempDir d;
  const std::string label = "t.parallel";
  write_file(d / "serve.sh", "#!/bin/sh\necho $$ >> " + (d / "pids").string() + "\nexec sleep 300\n",
             fs::perms::owner_all);
  write_unit(label, (d / "serve.sh").string());
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i)
    starters.emplace_back([&] {
      if (service::start(label).ok()) ++started;
    });
  for (auto& t : starters) t.join();
  auto alive_pids = [&] {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(d / "pids"));
    for (std::string pid; in >> pid;) {
      // A child of this process that has ended stays a zombie until reaped.
      auto stat = read_text_file("/proc/" + pid + "/stat", 4096);
      if (stat && stat->find(") Z") == std::string::npos) out.push_back(pid);
    }
    return out;
  };
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(alive_pids().size(), 1u);
  ASSERT_TRUE(service::stop(label).ok());
  EXPECT_TRUE(alive_pids().empty());
}

// A recorded pid that leads no process group is signalled itself.
TEST(Service, StopEndsARecordedProcessThatLeadsNoGroup) {
  const std::string label = "t.member";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  auto stat = read_text_file(fmt::format("/proc/{}/stat", child), 4096);
  ASSERT_TRUE(stat);
  // Field 22, the start time, 20 fields after the closing parenthesis.
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  write_file(service::state_dir() / (label + ".pid"), fmt::format("{} {}\n", child, field));
  ASSERT_TRUE(service::running(label));
  const ProcOut stopped = service::stop(label);
  EXPECT_TRUE(stopped.ok()) << stopped.err;
  ::waitpid(child, nullptr, WNOHANG);  // the stop may have reaped it already
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", child))) << "the process outlived the stop";
  if (::kill(child, SIGKILL) == 0) ::waitpid(child, nullptr, 0);
}

TEST(Service, ProgramThatEndsAtOnceIsAFailedStart) {
  TempDir d;
  write_file(d / "fail.sh", "#!/bin/sh\necho bad arguments >&2\nexit 2\n", fs::perms::owner_all);
  write_unit("t.failing", (d / "fail.sh").string());
  ProcOut r = service::start("t.failing");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("exited at once"), std::string::npos) << r.err;
  EXPECT_FALSE(service::running("t.failing"));
  EXPECT_EQ(service::start("t.missing").code, 1);
}

}  // namespace
}  // namespace ostrel
