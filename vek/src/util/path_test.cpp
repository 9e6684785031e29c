/*
 * Checks the purely lexical path functions against tables of input and expected text, then builds
 * a real tree of symbolic links to test link resolution and containment.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::util::path {
namespace {

// In "a/../../b" the first ".." removes "a" and the second finds nothing left to remove, so only
// "b" remains.
TEST(Normalize, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/../../b", "b"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"../../x", "x"},
      {"/a/b/", "/a/b"},  {".", ""},              {"a/./b", "a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize(in).string(), want) << in;
}

TEST(ExpandPath, Table) {
  testing::TempHome home;
  const std::string h = home.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"~", h},
      {"~/a/../b", h + "/b"},
      {"~x", "/w/~x"},
      {"../../..", "/"},
      {"", "/w"},
      {"/abs/./x/../y", "/abs/y"},
      {"src/main.rs", "/w/src/main.rs"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_path(in, "/w").string(), want) << in;
}

// Links are followed one component at a time, the final one too when it
// dangles; what does not exist is kept as written.
TEST(ResolveLinks, Table) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  // The temporary folder may itself lie behind a link, which resolve_links would follow too;
  // without a canonical root the expected paths could differ.
  const fs::path d = fs::canonical(dir.path());
  fs::create_directories(d / "in" / "sub");
  fs::create_directories(d / "out");
  // A relative target is read from the link's own folder, so this means out/keys, which is never
  // created.
  fs::create_symlink("../out/keys", d / "in" / "dangling");
  fs::create_directory_symlink("../out", d / "in" / "door");
  fs::create_symlink("sub/../../out/chain", d / "in" / "hop");  // ".." after a real folder
  fs::create_symlink("hop", d / "in" / "hop2");
  // Points at itself, so only the cap on followed links ends the walk.
  fs::create_symlink("loop", d / "in" / "loop");
  const std::pair<fs::path, fs::path> cases[] = {
      {d / "in" / "sub" / "file", d / "in" / "sub" / "file"},
      {d / "in" / "dangling", d / "out" / "keys"},
      {d / "in" / "door" / "x" / "y", d / "out" / "x" / "y"},
      {d / "in" / "hop2", d / "out" / "chain"},
      {d / "in" / "missing" / ".." / "dangling", d / "out" / "keys"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_links(in), want) << in;
  bool looped = false;
  resolve_links(d / "in" / "loop", &looped);
  EXPECT_TRUE(looped);
  EXPECT_TRUE(is_within(d / "in" / "x", d / "in"));
  EXPECT_TRUE(is_within(d / "in", d / "in"));
  // "inner" begins with the text "in" but is a different component.
  EXPECT_FALSE(is_within(d / "inner", d / "in"));
}

}  // namespace
}  // namespace vek::util::path
