#include "crucible/stage.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible::stage {
namespace {

using testing::TempDir;
using testing::write_file;

void write_bytes(const fs::path& p, size_t n, char fill = 'x') { write_file(p, std::string(n, fill)); }

void make_model(const fs::path& dir, size_t weight_bytes = 1000) {
  write_file(dir / "config.json", "{}");
  write_bytes(dir / "model.safetensors", weight_bytes);
}

// A cache under a temporary home with fixed free space.
struct Cache {
  testing::TempHome home;
  testing::EnvGuard env{{"VEK_SSD_CACHE_ROOT"}};
  fs::path root = cache_root();
};

std::uint64_t g_free = 0;
std::optional<std::uint64_t> fake_free(const fs::path&) { return g_free; }

TEST(StageNames, EntryNameHashesTheCanonicalPath) {
  // /Volumes/Models/qwen does not exist here, so it is hashed as given.
  EXPECT_EQ(entry_name("/Volumes/Models/qwen"), "qwen-a6795090");
  EXPECT_NE(entry_name("/a/qwen"), entry_name("/b/qwen"));
  testing::TempHome home;
  testing::EnvGuard env({"VEK_SSD_CACHE_ROOT"});
  env.set("VEK_SSD_CACHE_ROOT", "");
  EXPECT_EQ(cache_root(), home.path() / ".vek" / "active-cache");
}

TEST(StageManifest, SamplesLargeFilesAndHashesSmallOnesWhole) {
  TempDir d;
  struct Case {
    size_t size;
    size_t changed_at;  // a byte flipped here
    bool noticed;
  };
  const Case cases[] = {
      {131072, 70000, true},    // hashed whole
      {131073, 65536, false},   // sampled: the one middle byte is not covered
      {300000, 150000, false},  // nor the middle of a larger file
      {300000, 299999, true},   // the tail is sampled
      {300000, 0, true},        // the head is sampled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::path f = d.path() / "f";
    write_bytes(f, c.size);
    auto before = sample_digest(f, c.size);
    std::string bytes(c.size, 'x');
    bytes[c.changed_at] = 'y';
    write_file(f, bytes);
    auto after = sample_digest(f, c.size);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*before != *after, c.noticed);
  }
}

TEST(StageManifest, CompletenessCheck) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"complete", {{"config.json", 2}, {"model.safetensors", 10}, {"README.md", 0}}, nullptr},
      {"nested config only", {{"sub/config.json", 2}, {"model.safetensors", 10}}, "model incomplete: missing config.json"},
      {"no weights", {{"config.json", 2}}, "model incomplete: no .safetensors/.npz weights"},
      {"empty tokenizer", {{"config.json", 2}, {"model.npz", 5}, {"tokenizer.json", 0}},
       "model incomplete: zero-length tokenizer.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [rel, size] : c.files) write_bytes(d.path() / rel, size);
    auto m = build(d.path());
    ASSERT_TRUE(m);
    auto ok = required_check(*m);
    if (!c.error) EXPECT_TRUE(ok);
    else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
}

TEST(StageCopy, StagesReusesAndReplacesAStaleEntry) {
  Cache cache;
  TempDir src;
  make_model(src.path());
  fs::create_symlink(src.path() / "config.json", src.path() / "link-in-source");
  SpaceOptions o;
  o.in_use = std::vector<fs::path>{};
  // Symbolic links are not part of a model's manifest: the source with a
  // link fails verification of the copy, which follows it.
  auto refused = stage(src.path(), o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(cache.root / ".staging")) << "a failed copy left files in .staging";
  fs::remove(src.path() / "link-in-source");

  auto first = stage(src.path(), o);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, cache.root / entry_name(src.path()));
  auto mtime = fs::last_write_time(*first / "model.safetensors");
  auto again = stage(src.path(), o);
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::last_write_time(*again / "model.safetensors"), mtime) << "a verified entry must be reused";

  // The source changed: the entry is stale and nobody serves it, so it is
  // replaced by a fresh copy.
  write_bytes(src.path() / "model.safetensors", 1000, 'z');
  auto fresh = stage(src.path(), o);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(testing::read_file(*fresh / "model.safetensors"), std::string(1000, 'z'));
  EXPECT_TRUE(fs::is_empty(cache.root / ".staging"));

  // A stale entry that a running server uses is kept, and the copy goes.
  write_bytes(src.path() / "model.safetensors", 1000, 'q');
  o.in_use = std::vector<fs::path>{*fresh};
  auto kept = stage(src.path(), o);
  ASSERT_FALSE(kept);
  EXPECT_EQ(testing::read_file(*fresh / "model.safetensors"), std::string(1000, 'z'));
  EXPECT_TRUE(fs::is_empty(cache.root / ".staging"));
}

TEST(StageSpace, ReclaimsOldestUnprotectedEntriesFirst) {
  Cache cache;
  auto day = std::chrono::hours(24);
  auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    int days_old;
  };
  for (const auto& e : {Entry{"one", 1}, Entry{"three", 3}, Entry{"two", 2}, Entry{"served", 5}, Entry{"running", 4}}) {
    write_bytes(cache.root / e.name / "model.safetensors", 10);
    fs::last_write_time(cache.root / e.name / "model.safetensors", now - e.days_old * day);
  }
  fs::create_directories(cache.root / ".staging" / "x");
  fs::create_directories(cache.root / "empty");
  fs::create_symlink(cache.root / "one", cache.root / "a-link");

  SpaceOptions o;
  o.free_space = &fake_free;
  o.served = cache.root / "served" / "model.safetensors";
  o.in_use = std::vector<fs::path>{cache.root / "running/"};
  auto order = reclaim_candidates(cache.root, o);
  std::vector<std::string> names;
  for (const auto& p : order) names.push_back(p.filename().string());
  // An entry without files sorts first; the link to a folder is listed but
  // never removed (approval refuses it).
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "empty");
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("three"), pos("two"));
  EXPECT_LT(pos("two"), pos("one"));
  EXPECT_EQ(pos("served"), static_cast<long>(names.size()));
  EXPECT_EQ(pos("running"), static_cast<long>(names.size()));

  // Need 9 GiB with exactly 11 GiB free: nothing is removed.
  g_free = 11ull << 30;
  EXPECT_TRUE(ensure_room(cache.root, 9ull << 30, o));
  EXPECT_TRUE(fs::exists(cache.root / "three"));
  // 10 GiB free: everything removable goes, and the message counts it.
  g_free = 10ull << 30;
  auto short_ = ensure_room(cache.root, 9ull << 30, o);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(),
            "insufficient space on internal SSD: need 1024 MB more after reclaiming 4 entries (0 MB freed). "
            "Activation aborted; current model still serving.");
  for (const char* gone : {"empty", "three", "two", "one"}) EXPECT_FALSE(fs::exists(cache.root / gone)) << gone;
  for (const char* kept : {"served", "running", ".staging", "a-link"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(cache.root / kept))) << kept;
  }
}

TEST(StageSpace, ModelArgumentOfAServerCommandLine) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    std::optional<fs::path> model;
  };
  const Case cases[] = {
      {"varnix-server\0--model\0/c/qwen-a6795090/\0--port\0008765\0"s, fs::path("/c/qwen-a6795090/")},
      {"/usr/bin/varnix-server\0--model\0/my models/x\0"s, fs::path("/my models/x")},
      {"python3\0-m\0mlx_lm.server\0--model\0/m\0"s, fs::path("/m")},
      {"other-server\0--model\0/m\0"s, std::nullopt},
      {"varnix-server\0--model\0"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_arg_of(c.cmdline), c.model);
}

}  // namespace
}  // namespace vek::crucible::stage
