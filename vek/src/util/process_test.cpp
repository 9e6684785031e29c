#include "util/process.hpp"

#include <signal.h>

#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/interrupt.hpp"
#include "util/tool_child.hpp"

namespace vek::util {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitStatus) {
  auto r = run_process({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->status_text(), "exit status: 3");
}

TEST(Process, SignalText) {
  auto r = run_process({.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->status_text(), "signal: 15 (SIGTERM)");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run_process({.argv = {"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(Process, StdinEnvironmentAndFolder) {
  testing::TempDir dir;
  auto r = run_process({.argv = {"sh", "-c", "cat; echo \"$ONLY\"; pwd; echo \"${HOME:-none}\""},
                        .env = std::map<std::string, std::string>{{"ONLY", "yes"}, {"PATH", "/usr/bin:/bin"}},
                        .cwd = dir.path(),
                        .stdin_data = std::string("in\n")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "in\nyes\n" + dir.path().string() + "\nnone\n");
}

// A child given no environment of its own never sees this program's
// secrets: the server token, the provider keys, the keys an environment
// file marked; everything else passes. A child given one gets exactly it.
TEST(Process, ChildrenWithoutAnEnvironmentGetNoSecrets) {
  testing::EnvGuard env;
  tool_child::mark_secret("PROC_TEST_FILE_TOKEN");
  const std::map<std::string, std::string> secrets = {{"VEK_SERVE_TOKEN", "serve-secret"},
                                                      {"ANTHROPIC_API_KEY", "sk-ant-secret"},
                                                      {"OPENAI_API_KEY", "sk-openai-secret"},
                                                      {"PROC_TEST_FILE_TOKEN", "file-secret"}};
  for (const auto& [k, v] : secrets) env.set(k, v);
  env.set("PROC_TEST_PLAIN", "plain-value");
  ProcessSpec spec;
  spec.argv = {"/usr/bin/env"};
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().display();
  for (const auto& [k, v] : secrets) EXPECT_EQ(ran->out.find(v), std::string::npos) << k;
  EXPECT_NE(ran->out.find("PROC_TEST_PLAIN=plain-value"), std::string::npos);
  spec.env = std::map<std::string, std::string>{{"VEK_SERVE_TOKEN", "given"}};
  ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->out, "VEK_SERVE_TOKEN=given\n");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  testing::TempDir dir;
  auto marker = dir.path() / "late";
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process({.argv = {"sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 5"},
                        .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the background child survived";
}

// With a grace period a time-out sends SIGTERM first: a child that ends on
// it is not killed, one that ignores it gets SIGKILL after the grace.
TEST(Process, TimeoutWithGraceTerminatesBeforeKilling) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"trap 'exit 7' TERM; while :; do sleep 0.05; done", 7, std::nullopt},
      {"trap '' TERM; while :; do sleep 0.05; done", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_process({.argv = {"sh", "-c", c.script}, .timeout = 200ms, .term_grace = 500ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
  }
}

// A child that exits without reading a large input must not take this
// process down with SIGPIPE.
TEST(Process, ChildIgnoringLargeInputDoesNotRaiseSigpipe) {
  auto r = run_process({.argv = {"sh", "-c", "exit 0"}, .stdin_data = std::string(4 << 20, 'x')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

// With end_group_on_exit, what a command started in the background and
// left running (its output sent elsewhere, so nothing holds the pipes) is
// ended when the command ends, in its own group or session; without it the
// helper lives on.
TEST(Process, WhatACommandLeftRunningEndsWithIt) {
  struct Case {
    bool end_group_on_exit;
    bool new_session;
    bool survives;
  };
  const Case cases[] = {{true, false, false}, {true, true, false}, {false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "end " << c.end_group_on_exit << " session " << c.new_session);
    testing::TempDir dir;
    auto late = dir.path() / "late";
    auto r = run_process({.argv = {"sh", "-c", "(sleep 1; touch " + late.string() + ") >/dev/null 2>&1 </dev/null &"},
                          .new_session = c.new_session,
                          .end_group_on_exit = c.end_group_on_exit});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    // The helper touches the file a second after the command ended; a
    // surviving one is waited for a while longer on a loaded machine.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; c.survives && i < 100 && !std::filesystem::exists(late); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::filesystem::exists(late), c.survives);
  }
}

// A stop request ends the group; so does a Ctrl-C the signal handler only
// marked, once the wait hands it to the open turn whose token it watches.
TEST(Process, StopRequestAndMarkedInterruptEndTheGroup) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal);
    std::stop_source turn;
    interrupt::OpenTurn open(turn);
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      if (by_signal) interrupt::raise_from_signal();
      else turn.request_stop();
    });
    auto r = run_process({.argv = {"sh", "-c", "trap '' TERM; sleep 30"},
                          .term_grace = 2000ms,
                          .stop = turn.get_token()});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_TRUE(turn.stop_requested());
    EXPECT_TRUE(r->signal.has_value()) << r->status_text();
  }
}

TEST(Process, BackgroundGrandchildHoldingPipesDoesNotHang) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process({.argv = {"sh", "-c", "sleep 5 & echo done"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Process, MissingProgramFailsToStart) {
  auto r = run_process({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

TEST(Process, OutputCap) {
  auto r = run_process({.argv = {"sh", "-c", "head -c 10000 /dev/zero"}, .max_output = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 100u);
  EXPECT_TRUE(r->out_truncated);
}

// A stream far longer than the tail ends with exactly its last bytes; the
// child writes a numbered line sequence so a wrong offset shows. The cases
// cover tails smaller and larger than one read and a stream shorter than
// the tail.
TEST(Process, KeepTail) {
  struct Case {
    const char* name;
    const char* script;
    size_t tail;
    bool truncated;
  };
  const Case cases[] = {
      {"10 MB, small tail", "seq 1 1500000", 1000, true},
      {"10 MB, tail above one read", "seq 1 1500000", 100000, true},
      {"short stream", "seq 1 10", 1000, false},
      {"on standard error", "seq 1 1500000 >&2", 5000, true},
  };
  for (const auto& c : cases) {
    auto whole = run_process({.argv = {"sh", "-c", c.script}});
    auto tail = run_process({.argv = {"sh", "-c", c.script}, .keep_tail = c.tail});
    ASSERT_TRUE(whole && tail) << c.name;
    const bool on_err = std::string_view(c.script).ends_with(">&2");
    const std::string& full = on_err ? whole->err : whole->out;
    const std::string& kept = on_err ? tail->err : tail->out;
    ASSERT_GT(full.size(), 0u) << c.name;
    if (c.truncated) {
      ASSERT_GT(full.size(), size_t{10} << 20) << c.name;
    }
    EXPECT_EQ(kept, full.substr(full.size() - std::min(full.size(), c.tail))) << c.name;
    EXPECT_EQ(on_err ? tail->err_truncated : tail->out_truncated, c.truncated) << c.name;
    EXPECT_TRUE(tail->success()) << c.name;
  }
}

}  // namespace
}  // namespace vek::util

namespace vek::util {
namespace {

// Ending every child group is for good (the program is leaving), so it runs
// in a child process of the test: a waiting run returns with the group
// killed, a background grandchild goes with it, and nothing new starts.
TEST(ProcessDeathTest, EndingAllChildGroups) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        auto started = dir.path() / "started";
        auto late = dir.path() / "late";
        Result<ProcessOutput> ran = Unexpected(Error::io_text("not run"));
        std::thread waiter([&] {
          ran = run_process({.argv = {"sh", "-c",
                                      "(sleep 1; touch " + late.string() + ") & touch " + started.string() + "; sleep 30"}});
        });
        while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        end_all_child_groups();
        waiter.join();
        bool killed = ran && ran->signal == SIGKILL;
        bool refused = !run_process({.argv = {"true"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        bool grandchild_gone = !std::filesystem::exists(late);
        std::_Exit(killed && refused && grandchild_gone ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A program is found by its path or along PATH (the fallback list when PATH
// is not set); only a regular file this process may execute counts.
TEST(FindExecutable, PathsAndSearchFolders) {
  testing::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin", other = dir.path() / "other";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other / "tool");  // a folder of the program's name
  for (const auto& [p, mode] : {std::pair{bin / "tool", 0755}, {bin / "plain", 0644}}) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  struct Case {
    const char* what;
    std::optional<std::string> path_env;
    std::string name;
    std::string fallback;
    std::optional<std::filesystem::path> want;
  };
  const std::string both = other.string() + "::" + bin.string();
  const Case cases[] = {
      {"found past a folder of the name and an empty entry", both, "tool", "", bin / "tool"},
      {"not executable", both, "plain", "", std::nullopt},
      {"absent", both, "nothing", "", std::nullopt},
      {"a path is taken as it is", both, (bin / "tool").string(), "", bin / "tool"},
      {"a path to a folder", both, (other / "tool").string(), "", std::nullopt},
      {"empty name", both, "", "", std::nullopt},
      {"PATH unset, no fallback", std::nullopt, "tool", "", std::nullopt},
      {"PATH unset, the fallback is searched", std::nullopt, "tool", bin.string(), bin / "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EnvGuard env;
    env.set("PATH", c.path_env);
    EXPECT_EQ(find_executable(c.name, c.fallback), c.want);
  }
}

}  // namespace
}  // namespace vek::util
