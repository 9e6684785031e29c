/*
 * Exercises the codemap cache and its tool on real temporary folders, with the git program for the
 * commit cases. Each test sets up a TempHome before it builds anything, because the caches live
 * under the home folder. The tests named Codemap call the functions directly and cover filtering,
 * limits, staleness and damaged files. The last test goes through the tool registry and compares
 * the exact text a caller receives.
 */
#include "codemap/codemap.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

namespace vek::codemap {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Name and email are passed on the command line so that commits work without any git
// configuration. A failed ASSERT leaves only this helper; the calling test carries on.
void git_in(const fs::path& dir, std::vector<std::string> args) {
  util::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(30);
  auto ran = util::run_process(spec);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : "");
}

// Joins kind and path so that one comparison covers both, along with the order of the entries.
std::vector<std::string> paths_of(const FileTreeDigest& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries) out.push_back(e.kind + " " + e.path);
  return out;
}

TEST(Codemap, WalkLeavesOutHiddenAndIgnoredEntries) {
  TempHome home;
  TempDir root;
  write_file(root.path() / "src" / "main.cpp", "int main() {}\n");
  write_file(root.path() / "src" / ".hidden", "h");
  write_file(root.path() / "src" / "trace.log", "log");
  write_file(root.path() / "build" / "out.o", "o");
  write_file(root.path() / ".gitignore", "build/\n*.log\n");
  write_file(root.path() / "B.txt", "12345");
  fs::create_directory_symlink(root.path() / "src", root.path() / "link");
  auto built = build_file_tree(root.path());
  ASSERT_TRUE(built) << built.error();
  // Byte order puts B.txt before link and src. The link points to a folder yet counts as a file,
  // and nothing below it is listed.
  EXPECT_EQ(paths_of(*built), (std::vector<std::string>{"file B.txt", "file link", "dir src", "file src/main.cpp"}));
  EXPECT_EQ(built->entries[0].size, 5u);
  // The size of a symlink is the length of the target path stored in it.
  EXPECT_EQ(built->entries[1].size, (root.path() / "src").native().size());
  // Hidden and ignored entries still count among a folder's children.
  EXPECT_EQ(built->entries[2].child_count, 3u);
  auto loaded = load_file_tree(root.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(paths_of(*loaded), paths_of(*built));
  EXPECT_EQ(load_meta(root.path())->entry_count, 4u);
}

TEST(Codemap, BoundsOfTheWalk) {
  TempHome home;
  TempDir empty;
  write_file(empty.path() / ".only_hidden", "x");
  ASSERT_TRUE(build_file_tree(empty.path()));
  // A tree without entries is a successful build and is written as an explicit empty list.
  EXPECT_NE(testing::read_file(codemap_dir(empty.path()) / "file_tree.toml").find("entries = []"), std::string::npos);
  EXPECT_EQ(load_meta(empty.path())->entry_count, 0u);

  TempDir deep;
  fs::path p = deep.path();
  // Makes d0/d1/.../d9 with a file inside. Depths 0 to 8 are listed, which gives nine entries
  // ending with d8; its one child, d9, is counted but not listed.
  for (int i = 0; i <= 9; ++i) p /= fmt::format("d{}", i);
  write_file(p / "f", "x");
  auto d = build_file_tree(deep.path());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->entries.size(), 9u);
  EXPECT_EQ(d->entries.back().depth, 8u);
  EXPECT_EQ(d->entries.back().child_count, 1u);

  TempDir wide;
  // Zero-padded names make byte order match numeric order, so the cut at 2000 of 2500 files must
  // end with f1999.
  for (int i = 0; i < 2500; ++i) write_file(wide.path() / fmt::format("f{:04}", i), "");
  auto w = build_file_tree(wide.path());
  ASSERT_TRUE(w);
  ASSERT_EQ(w->entries.size(), kMaxEntries);
  EXPECT_EQ(w->entries.back().name, "f1999");
}

TEST(Codemap, CachesFollowHeadAndTheFullPath) {
  TempHome home;
  TempDir a, b;
  fs::create_directories(a.path() / "app");
  fs::create_directories(b.path() / "app");
  // Both folders are called app, so only the rest of the path can tell their caches apart.
  EXPECT_NE(codemap_dir(a.path() / "app"), codemap_dir(b.path() / "app"));
  EXPECT_TRUE(project_name(a.path() / "app").ends_with("%2Fapp"));

  const fs::path root = a.path() / "app";
  git_in(root, {"init", "-q"});
  write_file(root / "x.txt", "1");
  // No commit yet: the folder's modification time stands in.
  EXPECT_TRUE(root_marker(root).starts_with("mtime:"));
  git_in(root, {"add", "x.txt"});
  git_in(root, {"commit", "-q", "-m", "one"});
  // A SHA-1 commit id has 40 hex digits, which shows that the marker has switched from the time to
  // HEAD.
  EXPECT_EQ(root_marker(root).size(), 40u);
  // Nothing has been built yet, so there is no meta file to trust.
  EXPECT_TRUE(is_stale(root));
  ASSERT_TRUE(build_file_tree(root));
  EXPECT_FALSE(is_stale(root));
  // Editing a tracked file without committing leaves HEAD where it is, so the cache still counts
  // as fresh.
  write_file(root / "x.txt", "2");
  EXPECT_FALSE(is_stale(root));
  git_in(root, {"commit", "-q", "-am", "two"});
  EXPECT_TRUE(is_stale(root));
}

TEST(Codemap, UnreadableCacheFilesReadAsAbsent) {
  TempHome home;
  TempDir root;
  // Building first creates the cache folder; the test then overwrites the tree file in place.
  ASSERT_TRUE(build_file_tree(root.path()));
  const fs::path tree = codemap_dir(root.path()) / "file_tree.toml";
  // An entry without size and child_count is valid, as both are optional, and the size reads back
  // as empty.
  write_file(tree, "[[entries]]\nkind = \"file\"\nname = \"a\"\npath = \"a\"\ndepth = 0\n");
  ASSERT_TRUE(load_file_tree(root.path()));
  EXPECT_FALSE(load_file_tree(root.path())->entries[0].size);
  // The required kind is missing here, and one bad entry makes the whole file read as absent.
  write_file(tree, "[[entries]]\nname = \"a\"\npath = \"a\"\ndepth = 0\n");
  EXPECT_FALSE(load_file_tree(root.path()));
}

TEST(CodemapTool, Actions) {
  TempHome home;
  TempDir root;
  write_file(root.path() / "src" / "a.cpp", "1234567890");
  write_file(root.path() / "README", "r");
  tool::Registry reg;
  const tool::Tool* t = reg.find("codemap");
  ASSERT_NE(t, nullptr);
  auto built = t->call({{"action", "build"}}, root.path());
  EXPECT_FALSE(built.is_error);
  // The three entries are README, src and src/a.cpp.
  EXPECT_EQ(built.text, fmt::format("codemap built: 3 entries → {}", codemap_dir(root.path()).string()));
  auto tree = t->call({{"action", "tree"}}, root.path());
  // Sizes are right-aligned in eight columns, nested entries are indented by two spaces per level,
  // and no line break follows the last entry.
  EXPECT_EQ(tree.text, "file        1  README\ndir  src/  (1 items)\n  file       10  a.cpp");
  auto query = t->call({{"action", "query"}, {"refresh", true}}, root.path());
  ASSERT_FALSE(query.is_error) << query.text;
  auto q = json::parse(query.text);
  EXPECT_EQ(q["dirs"], 1);
  EXPECT_EQ(q["files"], 2);
  EXPECT_EQ(q["stale"], false);
  EXPECT_EQ(q["meta"]["entry_count"], 3);
  // Action names are matched exactly, including case.
  EXPECT_EQ(t->call({{"action", "Tree"}}, root.path()).text, "unknown action 'Tree' (expected build|tree|query)");
  EXPECT_TRUE(t->call(json::object(), root.path()).is_error);
}

}  // namespace
}  // namespace vek::codemap
