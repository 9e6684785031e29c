/*
 * Checks crucible.toml parsing and writing, the choice of root and external volume, the base lane
 * guard, the served path and concurrent updates. Tests work on temporary folders and call
 * config::load_at rather than the cached config::load, so one test's settings do not reach
 * another. Where environment variables decide the result, EnvGuard names them and the test sets
 * each value itself. The volume tests pass in their own parent folders, so the disks of the
 * machine do not matter.
 */
#include "crucible/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible {
namespace {

using testing::TempDir;
using testing::write_file;

// The default cases cover two levels: a table that is absent, and one that is present but empty.
TEST(CrucibleFile, ParsesAndDefaults) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const CrucibleFile&)> check;
  };
  const Case cases[] = {
      {"empty text gives every default", "",
       [](const CrucibleFile& f) {
         EXPECT_FALSE(f.enabled);
         EXPECT_FALSE(f.active_model);
         EXPECT_DOUBLE_EQ(f.gate.min_score, 0.85);
         EXPECT_EQ(f.history.ring_size, 5u);
         EXPECT_TRUE(f.candidates.empty());
       }},
      {"empty gate and history tables keep their defaults", "[gate]\n[history]\n",
       [](const CrucibleFile& f) {
         EXPECT_DOUBLE_EQ(f.gate.min_score, 0.85);
         EXPECT_EQ(f.history.ring_size, 5u);
       }},
      {"foreign table ignored", "enabled = true\n[extra]\nx = 1\n", [](const CrucibleFile& f) { EXPECT_TRUE(f.enabled); }},
      {"candidates with optional members",
       "[[candidates]]\nname = \"a\"\nscore = 0.5\n[[candidates]]\nname = \"b\"\npath = \"/p\"\n",
       [](const CrucibleFile& f) {
         ASSERT_EQ(f.candidates.size(), 2u);
         EXPECT_EQ(f.candidates[0].score, 0.5);
         EXPECT_EQ(f.candidates[1].path, "/p");
         EXPECT_FALSE(f.candidates[1].score);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_file(c.text);
    // Must be an ASSERT, since the check below dereferences the result.
    ASSERT_TRUE(f) << f.error();
    c.check(*f);
  }
}

// A bad file has to fail as a whole; falling back to defaults would hide the user's settings.
TEST(CrucibleFile, RefusesBadFiles) {
  const char* bad[] = {
      "[[candidates]]\npath = \"/x\"\n",      // candidate without a name
      "enabled = 1\n",                        // wrong type
      "enabled = true\nenabled = false\n",    // key given twice
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_file(text));
  }
  auto missing = parse_file("[[candidates]]\npath = \"/x\"\n");
  // The message must mention the missing key, as it is what the user gets to see after the
  // "crucible.toml: " prefix.
  EXPECT_NE(missing.error().find("name"), std::string::npos);
}

TEST(CrucibleFile, WritesInTheFixedOrderAndReadsBack) {
  CrucibleFile f;
  // An empty record still writes all three table headers and an explicit empty candidates list.
  EXPECT_EQ(encode_file(f),
            "enabled = false\ncandidates = []\n\n[lanes]\n\n[gate]\nmin_score = 0.85\n\n[history]\nring_size = 5\n");
  f.enabled = true;
  f.active_model = "tiny";
  f.pending_auto = "/t/x \"q\"";
  f.lanes.final_ = "/elsewhere";
  // Each entry lacks a different optional member, the line break in the second name needs
  // escaping, and the score 1.0 must keep its ".0" to be read back as a float.
  f.candidates = {{"a", std::nullopt, 1.0}, {"b\nc", "/p", std::nullopt}};
  std::string text = encode_file(f);
  EXPECT_EQ(text,
            "enabled = true\nactive_model = \"tiny\"\npending_auto = \"/t/x \\\"q\\\"\"\n\n[lanes]\nfinal = "
            "\"/elsewhere\"\n\n[gate]\nmin_score = 0.85\n\n[history]\nring_size = 5\n\n[[candidates]]\nname = "
            "\"a\"\nscore = 1.0\n\n[[candidates]]\nname = \"b\\nc\"\npath = \"/p\"\n");
  auto back = parse_file(text);
  ASSERT_TRUE(back) << back.error();
  // The defaulted comparison covers every member, so a field added to the record but forgotten in
  // encode_file fails here once this test sets it to something other than its default.
  EXPECT_EQ(*back, f);
}

TEST(CrucibleConfig, LoadMakesLanesAndResolvesOverrides) {
  TempDir root;
  // One relative override, one absolute and one left out, to take each way through resolve_lane.
  write_file(root.path() / "crucible.toml", "[lanes]\ntest = \"t\"\nfinal = \"" + (root.path() / "fin").string() + "\"\n");
  auto c = config::load_at(root.path());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->lanes.base, root.path() / "1_base");
  EXPECT_EQ(c->lanes.test, root.path() / "t");
  EXPECT_EQ(c->lanes.final_, root.path() / "fin");
  for (const auto& lane : {c->lanes.base, c->lanes.test, c->lanes.final_}) EXPECT_TRUE(fs::is_directory(lane));

  // The same root is loaded again, and the new text is seen because load_at keeps nothing.
  write_file(root.path() / "crucible.toml", "[[candidates]]\nscore = 1.0\n");
  auto bad = config::load_at(root.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("crucible.toml: ")) << bad.error().message();
}

TEST(CrucibleConfig, RootChoice) {
  testing::TempHome home;
  testing::EnvGuard env({"VEK_CRUCIBLE_ROOT", "VEK_CRUCIBLE_PREFER_EXTERNAL", "VEK_CRUCIBLE_MIN_FREE_GB"});
  // Mounted volumes of this machine must not decide the answer.
  env.set("VEK_CRUCIBLE_PREFER_EXTERNAL", "0");
  EXPECT_EQ(paths::root(), home.path() / ".vek" / "crucible");
  // An empty local root gives way to the mounted volume; one in use (a
  // hidden file is enough) does not.
  TempDir media;
  // An ordinary folder can play the mounted volume, since the search asks only for a directory and
  // the free space of its file system.
  fs::create_directories(media.path() / "disk");
  env.set("VEK_CRUCIBLE_PREFER_EXTERNAL", std::nullopt);
  // With a minimum of 0 the outcome does not depend on how full the test machine's disk is.
  env.set("VEK_CRUCIBLE_MIN_FREE_GB", "0");
  fs::create_directories(home.path() / ".vek" / "crucible");
  EXPECT_EQ(paths::default_root({media.path()}), media.path() / "disk" / ".vek-crucible");
  env.set("VEK_CRUCIBLE_PREFER_EXTERNAL", "False");
  EXPECT_EQ(paths::default_root({media.path()}), home.path() / ".vek" / "crucible");
  env.set("VEK_CRUCIBLE_PREFER_EXTERNAL", std::nullopt);
  write_file(home.path() / ".vek" / "crucible" / ".hidden", "");
  EXPECT_EQ(paths::default_root({media.path()}), home.path() / ".vek" / "crucible");
  // The root need not exist: config_path only joins names and creates nothing.
  env.set("VEK_CRUCIBLE_ROOT", "/nowhere/root");
  EXPECT_EQ(paths::config_path(), fs::path("/nowhere/root/crucible.toml"));
}

TEST(CrucibleConfig, VolumeParentsAreTheUsersFoldersInMountFoldersThatHoldAnything) {
  // The temporary home matters here, because volume_parents gives nothing when there is no home
  // folder.
  testing::TempHome home;
  testing::EnvGuard env({"USER", "LOGNAME"});
  env.set("USER", "ada");
  TempDir empty, used;
  // The entry belongs to another user on purpose: any entry is enough to make the user's name be
  // looked up.
  fs::create_directories(used.path() / "someone");
  const fs::path missing = empty.path() / "missing";
  struct Case {
    const char* what;
    std::vector<fs::path> folders;
    std::vector<fs::path> parents;
  };
  // Once one folder is in use, both get a parent path, including the empty one. The "ada" folders
  // themselves do not exist and need not.
  const std::vector<Case> cases = {
      {"missing and empty folders", {missing, empty.path()}, {}},
      {"one folder in use", {empty.path(), used.path()}, {empty.path() / "ada", used.path() / "ada"}},
      {"no folders", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(external::volume_parents(c.folders), c.parents) << c.what;
  env.set("USER", "../x");
  EXPECT_EQ(external::volume_parents({used.path()}), std::vector<fs::path>{});
}

TEST(CrucibleConfig, ExternalVolumeRule) {
  testing::EnvGuard env({"VEK_CRUCIBLE_PREFER_EXTERNAL", "VEK_CRUCIBLE_MIN_FREE_GB"});
  TempDir media;
  fs::create_directories(media.path() / "disk");
  // The plain file sits on the same file system and has the same free space, so only the directory
  // check keeps it out.
  write_file(media.path() / "plain-file", "x");
  EXPECT_EQ(external::best_external_root(0, {media.path()}), media.path() / "disk" / ".vek-crucible");
  // This many GiB exceeds 64 bits in bytes, so the threshold is capped at the largest value, which
  // the volume cannot reach.
  EXPECT_FALSE(external::best_external_root(UINT64_MAX / 2, {media.path()}));
  EXPECT_FALSE(external::best_external_root(0, {media.path() / "missing"}));

  struct Case {
    std::optional<std::string> value;
    std::uint64_t gb;
  };
  // Text that is no plain number gives 15, and so does the 23-digit value, which overflows 64
  // bits. An explicit 0 is honoured.
  for (const auto& c : {Case{std::nullopt, 15}, Case{"abc", 15}, Case{"-3", 15}, Case{"+30", 30}, Case{"0", 0},
                        Case{"99999999999999999999999", 15}}) {
    env.set("VEK_CRUCIBLE_MIN_FREE_GB", c.value);
    EXPECT_EQ(external::min_free_gb(), c.gb) << c.value.value_or("(unset)");
  }
  struct Pref {
    std::optional<std::string> value;
    bool prefer;
  };
  // Only "0" and "false" switch the preference off; "no" and an empty value leave it on.
  for (const auto& c : {Pref{std::nullopt, true}, Pref{"0", false}, Pref{"FaLsE", false}, Pref{"no", true},
                        Pref{"", true}}) {
    env.set("VEK_CRUCIBLE_PREFER_EXTERNAL", c.value);
    EXPECT_EQ(external::prefer_external(), c.prefer) << c.value.value_or("(unset)");
  }
}

TEST(CrucibleLanes, BaseGuard) {
  TempDir d;
  const fs::path base = d.path() / "1_base";
  fs::create_directories(base);
  // Its name starts with the base's name, which a comparison of plain text would mistake for a
  // path inside the base.
  fs::create_directories(d.path() / "1_base_old");
  fs::create_symlink(base, d.path() / "via-link");
  struct Case {
    fs::path path;
    bool under;
  };
  // Several of these paths do not exist. The 2_test folder is missing too, so its ".." is folded
  // lexically and the path ends up in 1_base.
  const Case cases[] = {
      {base, true},
      {base / "a" / "b", true},
      {d.path() / "1_base_old" / "f", false},
      {d.path() / "via-link" / "x", true},
      {d.path() / "2_test" / ".." / "1_base" / "x", true},
      {d.path() / "2_test" / "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lanes::is_under_base(c.path, base), c.under) << c.path;
}

TEST(CrucibleServePath, PrefersTheActiveModelsSlotThenAuto) {
  TempDir root;
  auto c = config::load_at(root.path());
  ASSERT_TRUE(c);
  const fs::path weights = root.path() / "w";
  fs::create_directories(weights);
  EXPECT_FALSE(serve_path::served_path_for(*c));
  // Changed only in memory: served_path_for works from the config it is given and does not read
  // crucible.toml.
  c->file.active_model = "qwen";
  fs::create_directories(c->lanes.final_ / "qwen");
  fs::create_directories(c->lanes.final_ / "_auto");
  fs::create_symlink(weights, c->lanes.final_ / "_auto" / "active");
  // The slot of the active model exists but has no link yet, so `_auto` answers.
  EXPECT_EQ(serve_path::served_path_for(*c), c->lanes.final_ / "_auto" / "active");
  // A dangling link must be passed over just like a missing one.
  fs::create_symlink(root.path() / "deleted", c->lanes.final_ / "qwen" / "active");
  EXPECT_EQ(serve_path::served_path_for(*c), c->lanes.final_ / "_auto" / "active");
  // The old link has to go first, because create_symlink fails when the name is taken.
  fs::remove(c->lanes.final_ / "qwen" / "active");
  fs::create_symlink(weights, c->lanes.final_ / "qwen" / "active");
  EXPECT_EQ(serve_path::served_path_for(*c), c->lanes.final_ / "qwen" / "active");
}

// Concurrent read-modify-write cycles: every change survives, and a reader
// never sees a half-written file.
TEST(CrucibleSave, UpdatesAreSerializedAndAtomic) {
  TempDir root;
  const fs::path file = root.path() / "crucible.toml";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The first update finds no file and starts from the defaults. Each change appends a
        // distinct name to what it was given, so a lost update would show as a missing entry.
        auto ok = save::update_at(file, [&](CrucibleFile& f) -> Result<void> {
          f.candidates.push_back({fmt::format("c{}-{}", t, i), std::nullopt, 1.0});
          return {};
        });
        EXPECT_TRUE(ok);
      }
    });
  }
  // All writers must finish before the file is read for the count.
  for (auto& th : threads) th.join();
  auto f = save::load_file_at(file);
  ASSERT_TRUE(f);
  // 4 threads with 10 updates each make 40 entries; two cycles that overlapped would leave fewer.
  EXPECT_EQ(f->candidates.size(), 40u);
}

TEST(CrucibleNames, ModelNameAndVisibleText) {
  EXPECT_EQ(model_name("org/model/"), "model");
  EXPECT_EQ(model_name("plain"), "plain");
  // Stripping the trailing slashes leaves nothing, so callers must be ready for an empty name.
  EXPECT_EQ(model_name("///"), "");
  EXPECT_EQ(visible("a\x1b[2Jb"), "a\\x1b[2Jb");
}

}  // namespace
}  // namespace vek::crucible
