#include "ostrel/proc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

ProcOut sh(const std::string& script, RunOptions o = {}) { return run("/bin/sh", {"-c", script}, o); }

TEST(Proc, CollectsBothStreamsAndCode) {
  ProcOut r = sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(sh("true").ok());
}

TEST(Proc, LargeStderrDoesNotBlock) {
  ProcOut r = sh("head -c 5000000 /dev/zero | tr '\\0' x >&2");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.size(), 5000000u);
  EXPECT_EQ(r.out, "");
}

TEST(Proc, InvalidUtf8IsRepaired) {
  ProcOut r = sh("printf 'a\\377b'");
  EXPECT_EQ(r.out, "a\xEF\xBF\xBD" "b");
}

TEST(Proc, LaunchFailure) {
  ProcOut r = run("/nonexistent/program", {});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("No such file"), std::string::npos);
  EXPECT_FALSE(r.ok());
  ProcOut bad_cwd = run("/bin/true", {}, RunOptions{.cwd = "/nonexistent/folder"});
  EXPECT_EQ(bad_cwd.code, -1);
}

TEST(Proc, EnvironmentAndFolder) {
  ProcOut empty = run("/usr/bin/env", {}, RunOptions{.env = EnvMap{}});
  EXPECT_EQ(empty.out, "");
  ProcOut one = run("/usr/bin/env", {}, RunOptions{.env = EnvMap{{"A", "1"}}});
  EXPECT_EQ(one.out, "A=1\n");
  testing::TempDir d;
  ProcOut pwd = run("/bin/pwd", {}, RunOptions{.cwd = d.path.string()});
  EXPECT_EQ(pwd.out, d.path.string() + "\n");
}

TEST(Proc, StdinIsDevNullAndOwnGroup) {
  // The child reads end of file from /dev/null, not from the manager's own
  // input (a pipe here, which would hold `cat`), and leads its own group.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ProcOut r = sh("readlink /proc/$$/fd/0; cat; ps -o pgid= -p $$; echo $$", RunOptions{.limit = std::chrono::seconds(5)});
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(r.code, 0);
  std::istringstream in(r.out);
  std::string input;
  long pgid = 0, pid = 0;
  in >> input >> pgid >> pid;
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(pgid, pid);
}

TEST(Proc, TimeLimitKillsTheGroup) {
  testing::TempDir d;
  const std::string marker = (d / "grandchild-alive").string();
  ProcOut r = sh("(sleep 3; touch " + marker + ") & sleep 30", RunOptions{.limit = std::chrono::milliseconds(300)});
  EXPECT_EQ(r.code, 128 + 9);
  EXPECT_NE(r.err.find("timed out"), std::string::npos);
  ::sleep(4);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the grandchild outlived the time limit";
}

TEST(Proc, GrandchildHoldingThePipeCannotHang) {
  const auto start = std::chrono::steady_clock::now();
  ProcOut r = sh("sleep 60 & echo done");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(took, std::chrono::seconds(30));  // the grandchild sleeps 60 s
}

// Output reaches the live sink line by line while the program runs: the
// script waits for a file that the sink makes only after seeing its first
// line, so output held back until the end would never let it go on.
TEST(Proc, LiveOutputArrivesWhileTheProgramRuns) {
  testing::TempDir d;
  const std::string go = (d / "go").string();
  std::vector<std::string> lines;
  LiveOutput live;
  live.line = [&](const std::string& l) {
    lines.push_back(l);
    if (l == "one") testing::write_file(go, "");
  };
  ScopedLiveOutput scope(live);
  const ProcOut r = sh("echo one; i=0; while [ ! -e " + go +
                       " ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; "
                       "[ -e " + go + " ] && echo two || echo late; echo err >&2; printf tail");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "err", "tail"}));
  EXPECT_EQ(r.out, "one\ntwo\ntail");
}

// Cancelling ends the program's whole group, a background grandchild too.
TEST(Proc, CancelEndsTheGroup) {
  testing::TempDir d;
  const std::string marker = (d / "grandchild-alive").string();
  LiveOutput live;
  live.cancel = std::make_shared<std::atomic<bool>>(false);
  live.line = [&](const std::string& l) {
    if (l == "ready") live.cancel->store(true);
  };
  ScopedLiveOutput scope(live);
  const ProcOut r = sh("(sleep 3; touch " + marker + ") & echo ready; sleep 300");
  EXPECT_EQ(r.code, 128 + 15);
  EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
  ::sleep(4);
  EXPECT_FALSE(fs::exists(marker)) << "the grandchild outlived the cancel";
}

}  // namespace
}  // namespace ostrel
