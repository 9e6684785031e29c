/*
 * Checks the parsing and narration of trainer output on fixed lines, then drives toast::run_helper
 * with real shell scripts. The helper test starts processes through sh and reads /proc, so it
 * needs a Linux system and takes real time.
 */
#include "crucible/tune.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "crucible/toast.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible::tune {
namespace {

using K = LoraLine::Kind;

TEST(CrucibleTune, ClassifiesTrainerLines) {
  struct Case {
    const char* line;
    LoraLine expected;
  };
  // An empty expected value is the default LoraLine: Other, iteration 0, loss 0. The mixed lines
  // pin the order in which classify tries the kinds.
  const Case cases[] = {
      {"Iter 10: Train loss 2.345, rate 0.5", {K::TrainLoss, 10, 2.345f}},
      {"Iter 1: Val loss 2.500, took 1.5s", {K::ValLoss, 1, 2.5f}},
      {"Iter 20: Saved adapter weights to a.safetensors and b.safetensors.", {K::Checkpoint, 20, 0}},
      {"Iter 7: Val loss n/a, Train loss 1.5", {K::TrainLoss, 7, 1.5f}},
      {"Iter 9: Saved adapter weights ... Train loss 1.0", {K::Checkpoint, 9, 0}},
      {"Iter 12 : Train loss 0.9", {K::TrainLoss, 12, 0.9f}},
      {"Iter +3: Train loss 1e-3", {K::TrainLoss, 3, 1e-3f}},
      {"Iter 3:", {}},
      {"Iter x: Train loss 2.0", {}},
      {"iter 3: Train loss 2.0", {}},
      {"Iter -3: Train loss 2.0", {}},
      {"Iter 4294967296: Train loss 2.0", {}},
      {"Iter", {}},
  };
  // Losses are compared exactly, which works because parsing the text as a float and the matching
  // f literal both give the nearest float.
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.expected) << c.line;
}

// The checkpoint line also calls toast::note, so a desktop running the test may show a
// notification; its failure would not affect the result.
TEST(CrucibleTune, NarratesEachLineAndCountsCheckpoints) {
  std::ostringstream err;
  Narrator n("tiny", 40, err);
  n.line("Iter 5: Train loss 1.23456, It/sec 3");
  n.line("Iter 10: Saved adapter weights to x.");
  n.line("Iter 10: Val loss 2.0");
  n.line("loading \x1b[31mmodel");
  // The iteration is padded to four places and the loss rounded to three decimals, so 1.23456
  // prints as 1.235. The escape byte must come out as the visible text \x1b.
  EXPECT_EQ(err.str(),
            "  iter    5/40  train loss 1.235\n"
            "  iter   10/40  ✦ safetensors checkpoint written\n"
            "  iter   10/40  VAL loss 2.000\n"
            "  loading \\x1b[31mmodel\n");
  EXPECT_EQ(n.checkpoints(), 1u);
}

TEST(CrucibleHelper, HandsOnEachLineAndEndsTheGroup) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;  // in order, both streams
    std::string status;
    bool success;
  };
  // Longer than the 65536-byte line limit, so it must arrive as one piece of 65536 bytes and one
  // of 4464.
  const std::string long_line(70000, 'x');
  // The sleeps in the first script keep its order fixed: the two streams are separate pipes, and
  // writes close together could be read in another order.
  const Case cases[] = {
      {"lines of both streams, a carriage return and no last line break",
       "echo one; sleep 0.1; echo two >&2; sleep 0.1; printf 'three\\r\\nfour'", {"one", "two", "three", "four"},
       "exit status: 0", true},
      {"an overlong line comes in pieces", "head -c 70000 /dev/zero | tr '\\0' x; echo",
       {long_line.substr(0, 65536), long_line.substr(65536)}, "exit status: 0", true},
      {"a failing helper", "echo bad; exit 3", {"bad"}, "exit status: 3", false},
      {"a killed helper", "kill -KILL $$", {}, "signal: 9 (SIGKILL)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    auto run = toast::run_helper({"sh", "-c", c.script}, [&](std::string_view line) { got.emplace_back(line); });
    // A script that fails or is killed still gives a result here, as an error means the helper
    // could not be started.
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->success, c.success);
  }

  // What the helper leaves running in its group ends with it, and so does
  // a helper that outlives its time limit. The helper's input is empty.
  testing::TempDir dir;
  // Both rounds leave a background sleep that inherits the output pipes. In the first the shell
  // exits at once; in the second it sleeps too, until the 500 ms limit ends it.
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "time limit" : "helper exits");
    const auto pid_file = dir.path() / "pid";
    std::vector<std::string> got;
    auto run = toast::run_helper(
        {"sh", "-c", fmt::format("sleep 300 & echo $! > {}; read x && echo read; echo started; {}", pid_file.string(),
                                 limited ? "sleep 300" : "true")},
        [&](std::string_view line) { got.emplace_back(line); }, std::chrono::milliseconds(limited ? 500 : 60000));
    ASSERT_TRUE(run) << run.error().display();
    // "read" must be missing: its echo runs only if the shell can read a line, and /dev/null gives
    // end of file.
    EXPECT_EQ(got, std::vector<std::string>{"started"});
    EXPECT_EQ(run->success, !limited);
    if (limited) {
      EXPECT_EQ(run->status, "timed out");
    }
    std::ifstream in(pid_file);
    pid_t sleeper = 0;
    in >> sleeper;
    // An unreadable pid file leaves 0 here, and kill with 0 would address the test's own process
    // group.
    ASSERT_GT(sleeper, 1);
    // Reaped by init once killed; give it a moment.
    bool alive = true;
    // Waits at most about two seconds, 100 rounds of 20 ms.
    for (int i = 0; i < 100 && alive; ++i) {
      // Signal 0 delivers nothing and just asks whether the process exists.
      alive = ::kill(sleeper, 0) == 0;
      if (alive) {
        std::ifstream stat(fmt::format("/proc/{}/stat", sleeper));
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // A killed process that is not yet reaped still answers signal 0, so state Z, which
        // follows the bracketed name in stat, counts as dead.
        alive = text.find(") Z") == std::string::npos;
      }
      if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive) << "the helper's group outlived it";
  }
}

}  // namespace
}  // namespace vek::crucible::tune
