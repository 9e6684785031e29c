#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/bash.hpp"
#include "util/env.hpp"

namespace vek::monitor {
namespace {

// Waits for the reports of `n` monitors that ended by themselves.
std::vector<MonitorComplete> wait_reports(size_t n) {
  std::vector<MonitorComplete> got;
  for (int i = 0; i < 1000 && got.size() < n; ++i) {
    for (auto& r : drain_completed()) got.push_back(std::move(r));
    if (got.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

TEST(MonitorTail, WholeOrTailAtACharacter) {
  EXPECT_EQ(tail_of(std::string(2048, 'a')), std::string(2048, 'a'));
  const std::string long_text = std::string(952, 'x') + std::string(2048, 'y');
  EXPECT_EQ(tail_of(long_text), "\u2026 (tail)\n" + std::string(2048, 'y'));
  // The 2048th byte from the end is inside a two-byte character.
  const std::string cut = std::string(10, 'x') + "\xc3\xa9" + std::string(2047, 'z');
  EXPECT_EQ(tail_of(cut), "\u2026 (tail)\n" + std::string(2047, 'z'));
}

TEST(MonitorRegistry, ReportsCancelsAndCounts) {
  testing::TempDir dir;
  MonitorRegistry reg;
  drain_completed();
  const MonitorId a = reg.start("both", "echo out; echo err >&2; exit 3", dir.path());
  const MonitorId b = reg.start("signal", "kill -9 $$", dir.path());
  EXPECT_EQ(a + 1, b);
  auto reports = wait_reports(2);
  ASSERT_EQ(reports.size(), 2u);
  std::sort(reports.begin(), reports.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(reports[0].output, "out\n\nerr\n");
  EXPECT_EQ(reports[0].exit_code, 3);
  EXPECT_EQ(reports[1].exit_code, -1);
  EXPECT_TRUE(drain_completed().empty());

  // The pid file appears whole (renamed into place), so a cancel that lands
  // right after it appears still leaves a pid to read.
  const MonitorId slow = reg.start("slow", "sleep 30 & echo $! > pid.part && mv pid.part pid; wait", dir.path());
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir.path() / "pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reg.running_count(), 1u);
  EXPECT_TRUE(reg.cancel(slow));
  EXPECT_FALSE(reg.cancel(slow));
  EXPECT_FALSE(reg.cancel(a));
  EXPECT_FALSE(reg.cancel(999));
  EXPECT_EQ(reg.running_count(), 0u);
  // The cancelled command's whole group is gone, and it gives no report.
  pid_t pid = 0;
  std::ifstream(dir.path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // The signal may take a moment to land on a loaded host.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    gone = !(stat >> pid_text >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(drain_completed().empty());
  size_t done = 0, cancelled = 0;
  for (const auto& r : reg.list()) {
    done += std::holds_alternative<Done>(r.state);
    cancelled += std::holds_alternative<Cancelled>(r.state);
  }
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(cancelled, 1u);
}

// A command that prints far more than is kept still reports its last lines.
// A background command gets the bash tool's child rules: no provider key,
// no serve token, a session of its own without a terminal.
TEST(MonitorRegistry, CommandHasNoSecretsAndNoTerminal) {
  testing::TempDir dir;
  MonitorRegistry reg;
  drain_completed();
  util::env::set("OPENAI_API_KEY", "sk-monitor");
  util::env::set("VEK_SERVE_TOKEN", "serve-monitor");
  reg.start("env", "printenv OPENAI_API_KEY VEK_SERVE_TOKEN; read -r pid comm state ppid pgrp sid tty rest < /proc/$$/stat; "
                   "[ \"$sid\" = \"$$\" ] && [ \"$tty\" = 0 ] && echo own-session",
            dir.path());
  auto reports = wait_reports(1);
  util::env::unset("OPENAI_API_KEY");
  util::env::unset("VEK_SERVE_TOKEN");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].output.find("sk-monitor"), std::string::npos);
  EXPECT_EQ(reports[0].output.find("serve-monitor"), std::string::npos);
  EXPECT_NE(reports[0].output.find("own-session"), std::string::npos) << reports[0].output;
}

TEST(MonitorRegistry, LongOutputReportsItsEnd) {
  testing::TempDir dir;
  MonitorRegistry reg;
  drain_completed();
  reg.start("long", "head -c 12000000 /dev/zero | tr '\\0' x; echo; echo the last line", dir.path());
  auto reports = wait_reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].output.ends_with("xxx\nthe last line\n")) << reports[0].output.substr(0, 80);
  EXPECT_EQ(reports[0].exit_code, 0);
}

// An interactive loop that injects the reports runs while the object lives.
struct ReportsReadHere {
  ReportsReadHere() { set_reports_read(true); }
  ~ReportsReadHere() { set_reports_read(false); }
};

TEST(MonitorRegistry, BashToolStartsOneInTheBackground) {
  testing::TempDir dir;
  drain_completed();
  ReportsReadHere loop;
  const tool::bash::BashTool bash;
  auto out = bash.call(nlohmann::json{{"command", "echo done"}, {"background", true}, {"description", "dev server"}},
                       dir.path());
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("monitor started id=")) << out.text;
  auto reports = wait_reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "dev server");
  EXPECT_EQ(reports[0].output, "done\n");
  // The gate runs first: a flagged command starts nothing.
  EXPECT_TRUE(bash.call(nlohmann::json{{"command", "ls | head"}, {"background", true}}, dir.path()).is_error);
  out = bash.call(nlohmann::json{{"command", std::string(50, 'a') + " x"}, {"background", "true"}}, dir.path());
  EXPECT_TRUE(out.is_error);  // a string "true" runs in the foreground: command not found
}

// Without a loop that injects reports (a one-shot run, the app server) a
// background command is refused before it starts: its output would reach
// nobody. The gate's refusal still comes first.
TEST(MonitorRegistry, BashToolRefusesBackgroundWhereNobodyReadsReports) {
  testing::TempDir dir;
  drain_completed();
  ASSERT_FALSE(reports_read());
  const tool::bash::BashTool bash;
  const size_t before = registry().list().size();
  auto out = bash.call(nlohmann::json{{"command", "touch started"}, {"background", true}}, dir.path());
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.text.starts_with("background commands are not available here: nothing in this session would inject"))
      << out.text;
  EXPECT_NE(out.text.find("--prompt"), std::string::npos) << out.text;
  EXPECT_EQ(registry().list().size(), before) << "no monitor was started";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "started"));
  out = bash.call(nlohmann::json{{"command", "ls | head"}, {"background", true}}, dir.path());
  EXPECT_TRUE(out.text.starts_with("command flagged: ")) << out.text;
  // In the foreground the same command runs.
  out = bash.call(nlohmann::json{{"command", "touch started"}}, dir.path());
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "started"));
}

}  // namespace
}  // namespace vek::monitor
