#include "util/path.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vek::util::path {
namespace {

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

}  // namespace
}  // namespace vek::util::path
