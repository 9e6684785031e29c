/*
 * Runs crucible verbs through handle with string streams for output, and compares the returned
 * status or error and the exact printed text. It also checks the two word readers and, through
 * status::collect_status, which folders count as candidates. Each test works in a temporary home
 * folder, and the tests that run verbs point VEK_CRUCIBLE_ROOT into it. config::load keeps its
 * first success for the whole process, so the refusal test uses a root that fails to load, and the
 * candidate test fills in its config by hand.
 */
#include "crucible/commands.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "crucible/status.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible::commands {
namespace {

struct Run {
  Result<int> result;
  std::string out, err;
};

// handle returns before the streams are read, so both strings hold all that the verb printed.
Run run(std::string_view verb, std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = handle(verb, args, "manual", out, err);
  return {std::move(r), out.str(), err.str()};
}

// A refusal is a successful Result holding status 1 with its text on err, while a verb that ran
// and failed is an error Result. The test keeps the two apart.
TEST(CrucibleCommands, RefusalsBeforeAnythingRuns) {
  testing::TempHome home;
  testing::EnvGuard env({"VEK_CRUCIBLE_ROOT"});
  // A root that cannot be loaded shows that nothing was loaded.
  testing::write_file(home.path() / "bad" / "crucible.toml", "enabled = 7\n");
  env.set("VEK_CRUCIBLE_ROOT", (home.path() / "bad").string());
  struct Case {
    std::string verb;
    const char* err;
  };
  // "Status" shows that verbs are matched with their case, and the last entry that control
  // characters in an unknown verb are printed as \xNN escapes.
  const Case cases[] = {
      {"promote", "Usage: vek crucible promote <candidate>\n"},
      {"rollback", "Usage: vek crucible rollback <name>\n"},
      {"test", "Usage: vek crucible test <candidate>\n"},
      {"tune", "Usage: vek crucible tune <model-path> [data-dir] [iters]\n"},
      {"auto-tune", "Usage: vek crucible auto-tune <model-path> [data-dir] [iters]\n"},
      {"update", "Usage: vek crucible update <hf-org/repo>\n"},
      {"Status",
       "Unknown crucible subcommand 'Status'. Use: status | update | tune | test | export | auto-tune | resume | "
       "promote | rollback\n"},
      {"fr\x1b]0;x\x07ob",
       "Unknown crucible subcommand 'fr\\x1b]0;x\\x07ob'. Use: status | update | tune | test | export | auto-tune | "
       "resume | promote | rollback\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    auto r = run(c.verb, {});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Names that would reach outside a lane are refused before anything loads.
  for (const char* verb : {"test", "promote", "rollback"}) {
    // The empty name counts as a word that is present, so it gets the name error and not the usage
    // line.
    for (const char* name : {"../x", "..", "a/b", ""}) {
      auto r = run(verb, {name});
      ASSERT_FALSE(r.result) << verb << " " << name;
      EXPECT_EQ(r.result.error().message(), fmt::format("not a candidate or slot name: '{}'", name));
    }
  }
  // With the words present the settings are loaded, and their error shows.
  auto loaded = run("promote", {"x"});
  ASSERT_FALSE(loaded.result);
  // The prefix is the one save::load_file_at puts before a parse failure, which proves that the
  // file with the wrong type was read.
  EXPECT_TRUE(loaded.result.error().message().starts_with("crucible.toml: "));
}

TEST(CrucibleCommands, ArgumentReaders) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::uint32_t iters;
  };
  // 99999999999 is above the 32-bit maximum of 4294967295 and falls back to 40, while the maximum
  // itself is accepted. An explicit 0 stays 0, and a lone "+" has no digits.
  const Case cases[] = {
      {{"m"}, 40},          {{"m", "d", "0"}, 0},  {{"m", "d", "+7"}, 7},
      {{"m", "d", "12x"}, 40}, {{"m", "d", "-5"}, 40}, {{"m", "d", "99999999999"}, 40},
      {{"m", "d", "4294967295"}, 4294967295u}, {{"m", "d", "+"}, 40}, {{"m", "d", ""}, 40},
  };
  for (const auto& c : cases) EXPECT_EQ(iters_arg(c.args), c.iters) << (c.args.size() > 2 ? c.args[2] : "");
  const std::string fallback = (home.path() / ".vek/crucible/2_test/_data-oldchats").string();
  EXPECT_EQ(data_arg({"m"}), fallback);
  EXPECT_EQ(data_arg({"m", ""}), fallback);
  EXPECT_EQ(data_arg({"m", "d"}), "d");
}

TEST(CrucibleCommands, StatusOfAFreshCrucible) {
  testing::TempHome home;
  testing::EnvGuard env({"VEK_CRUCIBLE_ROOT"});
  // config::load keeps the first settings of the process; this test is the
  // only one that gets that far with a loadable root.
  env.set("VEK_CRUCIBLE_ROOT", (home.path() / "root").string());
  // The surplus word must not change the outcome. The root does not exist yet, so the settings are
  // the defaults and the lanes are created empty.
  auto r = run("status", {"--extra"});
  ASSERT_TRUE(r.result) << r.result.error().display();
  const std::string root = (home.path() / "root").string();
  EXPECT_EQ(r.out, "Crucible status\n  root:         " + root + "\n  config:       " + root +
                       "/crucible.toml\n  enabled:      no\n  active_model: (unset)\n  lanes:\n    1_base:  " + root +
                       "/1_base\n    2_test:  " + root + "/2_test\n    3_final: " + root +
                       "/3_final\n  final slots: (none)\n  candidates:  (none under 2_test/)\n");
}

// Only a folder with weights is a candidate: what a failed update leaves
// (an empty folder, a .part file, an empty weights file) is not one.
TEST(CrucibleCommands, CandidatesHoldWeights) {
  testing::TempHome home;
  const fs::path test = home.path() / "2_test";
  auto put = [&](const std::string& rel, std::string_view bytes) {
    fs::create_directories((test / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the lane is examined.
    std::ofstream(test / rel) << bytes;
  };
  struct Case {
    const char* folder;
    std::function<void()> make;
    bool candidate;
  };
  // Holds real bytes, so the "linked" case can only be turned down for being a symbolic link.
  const fs::path outside = home.path() / "w.safetensors";
  std::ofstream(outside) << "weights";
  const Case cases[] = {
      {"whole", [&] { put("whole/config.json", "{}"); put("whole/model.safetensors", "w"); }, true},
      {"npz", [&] { put("npz/weights.npz", "w"); }, true},
      {"empty", [&] { fs::create_directories(test / "empty"); }, false},
      {"part", [&] { put("part/config.json.part", ""); put("part/model.safetensors.part", "w"); }, false},
      {"zero", [&] { put("zero/config.json", "{}"); put("zero/model.safetensors", ""); }, false},
      {"config", [&] { put("config/config.json", "{}"); }, false},
      {"deep", [&] { put("deep/sub/model.safetensors", "w"); }, false},
      {"linked", [&] { fs::create_directories(test / "linked"); fs::create_symlink(outside, test / "linked/m.safetensors"); }, false},
      {"dir", [&] { fs::create_directories(test / "dir/model.safetensors"); }, false},
  };
  std::vector<fs::path> want;
  for (const auto& c : cases) {
    c.make();
    if (c.candidate) want.push_back(test / c.folder);
  }
  // A weights file lying directly in the lane is not a folder and must not be listed.
  put("loose.safetensors", "w");
  // The comparison below is ordered: "npz" has to come before "whole", although the table lists
  // them the other way round.
  std::sort(want.begin(), want.end());
  CrucibleConfig config;
  config.root = home.path();
  config.lanes = {home.path() / "1_base", test, home.path() / "3_final"};
  EXPECT_EQ(status::collect_status(config).candidates, want);
}

}  // namespace
}  // namespace vek::crucible::commands
