/*
 * Sets up a root folder with plain files and with links that stay inside, lead out or dangle, then
 * runs a table of requests through each resolver of RemoteFs. A row expects either an exact path
 * or an error.
 */
#include "tool/remote_fs.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;

TEST(RemoteFs, ResolvesInsideTheRootOnly) {
  testing::TempDir base;
  const fs::path root = base.path() / "root";
  // Results are canonical, and the temporary folder may itself be reached through a link, so the
  // expected paths start from its canonical form. Nothing has made root yet, hence only the base
  // is canonicalised.
  const fs::path real_root = fs::canonical(base.path()) / "root";
  testing::write_file(root / "a.txt", "a");
  testing::write_file(root / "sub/b.txt", "b");
  testing::write_file(base.path() / "outside.txt", "o");
  fs::create_symlink(base.path() / "outside.txt", root / "out_link");
  fs::create_symlink(root / "a.txt", root / "in_link");
  fs::create_symlink(base.path() / "elsewhere.txt", root / "dangling_out");
  RemoteFs rfs(root);

  struct Case {
    const char* request;
    std::string expected;  // the path, or the error (prefix when it ends in ": ")
    bool ok;
  };
  // resolve needs an existing target before it compares with the root, so /etc/hostname must exist
  // on the test machine to give "Path escapes workdir" and not "canonicalize: ".
  const std::vector<Case> resolve_cases = {
      {"a.txt", (real_root / "a.txt").string(), true},
      {"sub/../a.txt", (real_root / "a.txt").string(), true},
      {"in_link", (real_root / "a.txt").string(), true},
      {"../outside.txt", "Path escapes workdir", false},
      {"out_link", "Path escapes workdir", false},
      {"/etc/hostname", "Path escapes workdir", false},
      {"missing.txt", "canonicalize: ", false},
  };
  for (const auto& c : resolve_cases) {
    auto r = rfs.resolve(c.request);
    ASSERT_EQ(r.has_value(), c.ok) << c.request;
    std::string got = r ? r->string() : r.error();
    // What follows such a prefix is the system's error text, which is not pinned.
    if (!c.ok && c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected) << c.request;
  }

  // in_link keeps its own name here, whereas resolve gives the a.txt it points to. dangling_out is
  // refused although its target does not exist, since a write would create it outside.
  const std::vector<Case> create_cases = {
      {"a.txt", (real_root / "a.txt").string(), true},
      {"new.txt", (real_root / "new.txt").string(), true},
      {"sub/c.txt", (real_root / "sub/c.txt").string(), true},
      {"in_link", (real_root / "in_link").string(), true},
      {"new/dir/a.txt", "parent: ", false},
      {"/etc/passwd", "Path escapes workdir", false},
      {"../x.txt", "Path escapes workdir", false},
      {"out_link", "Path escapes workdir", false},
      {"dangling_out", "Path escapes workdir", false},
      {"sub/..", "no file name", false},
  };
  for (const auto& c : create_cases) {
    auto r = rfs.resolve_for_create(c.request);
    ASSERT_EQ(r.has_value(), c.ok) << c.request;
    std::string got = r ? r->string() : r.error();
    if (!c.ok && c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected) << c.request;
  }

  RemoteFs gone(base.path() / "no-such-root");
  EXPECT_TRUE(gone.resolve_for_create("a.txt").error().starts_with("parent: "));
  testing::write_file(base.path() / "no-such-root-file", "");
}

}  // namespace
}  // namespace vek::tool
