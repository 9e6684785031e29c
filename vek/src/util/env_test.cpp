#include "util/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "util/home.hpp"

extern char** environ;

namespace vek::util::env {
namespace {

TEST(Env, SetIfEmptyRespectsUserValues) {
  unset("VEK_TEST_X");
  EXPECT_FALSE(is_set("VEK_TEST_X"));
  EXPECT_TRUE(set_if_empty("VEK_TEST_X", "a"));
  EXPECT_FALSE(set_if_empty("VEK_TEST_X", "b"));
  EXPECT_EQ(get("VEK_TEST_X"), "a");
  set("VEK_TEST_X", "");
  EXPECT_FALSE(is_set("VEK_TEST_X"));
  EXPECT_TRUE(set_if_empty("VEK_TEST_X", "c"));
  EXPECT_EQ(snapshot().at("VEK_TEST_X"), "c");
  unset("VEK_TEST_X");
  EXPECT_EQ(get("VEK_TEST_X"), std::nullopt);
}

// A taken variable is gone from the environment and its text from the
// memory that held it, however many entries name it (a process may be
// started with the same name twice).
TEST(Env, TakeRemovesTheVariableAndWipesItsText) {
  std::string first = "VEK_TEST_SECRET=s3cret-one", second = "VEK_TEST_SECRET=s3cret-two";
  char** saved = environ;
  std::vector<char*> list;
  for (char** e = environ; *e; ++e) list.push_back(*e);
  list.push_back(first.data());
  list.push_back(second.data());
  list.push_back(nullptr);
  environ = list.data();
  auto taken = take("VEK_TEST_SECRET");
  bool listed = false;
  for (char** e = environ; *e; ++e) listed = listed || std::string_view(*e).starts_with("VEK_TEST_SECRET");
  const bool still_in_memory = first.find("s3cret") != std::string::npos || second.find("s3cret") != std::string::npos;
  environ = saved;
  EXPECT_EQ(taken.value_or("").substr(0, 6), "s3cret");
  EXPECT_FALSE(listed);
  EXPECT_FALSE(still_in_memory);
  EXPECT_EQ(get("VEK_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(take("VEK_TEST_SECRET"), std::nullopt);
}

TEST(Home, PathInsideTheHomeIsTheJoinedPath) {
  const auto saved = get("HOME");
  // HOME as users and tests spell it, and unset or empty (the user
  // database then names the folder).
  const std::vector<std::optional<std::string>> homes = {"/home/u", "/home/u/", "/", "/a b/c", "", std::nullopt};
  for (const auto& home : homes) {
    if (home) set("HOME", *home);
    else unset("HOME");
    for (std::string_view rel : {".vek", ".vek/logs", ".vek/sessions/x.toml", ""}) {
      auto joined = util::home_dir();
      ASSERT_TRUE(joined) << home.value_or("(unset)");
      if (!rel.empty()) *joined /= std::filesystem::path(rel);
      auto got = util::home_path(rel);
      ASSERT_TRUE(got) << home.value_or("(unset)");
      EXPECT_EQ(got->native(), joined->native()) << home.value_or("(unset)") << " + " << rel;
      EXPECT_EQ(*got, *joined);
    }
  }
  set("HOME", "");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(util::home_path(".vek")->native(), std::filesystem::path(pw->pw_dir) / ".vek");
  if (saved) set("HOME", *saved);
  else unset("HOME");
}

TEST(Env, ConcurrentReadersAndWritersAreSafe) {
  // Every value a reader sees must be one a writer wrote whole (a number
  // below the loop's bound), never a torn or freed string; after the writers
  // finish, each variable holds its writer's last value.
  constexpr int kRounds = 2000;
  std::atomic<int> bad_reads{0};
  auto well_formed = [](const std::string& v) {
    if (v.empty() || v.size() > 4) return false;
    for (char c : v)
      if (c < '0' || c > '9') return false;
    return std::stoi(v) < kRounds;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &bad_reads, &well_formed] {
        for (int i = 0; i < kRounds; ++i) {
          set("VEK_TEST_RACE_" + std::to_string(t), std::to_string(i));
          // Fresh names grow and shrink the environment's array, which the
          // C library reallocates under a reader that takes no lock.
          const std::string extra = "VEK_TEST_RACE_" + std::to_string(t) + "_" + std::to_string(i % 64);
          if (i % 2) unset(extra); else set(extra, std::to_string(i));
          auto other = get("VEK_TEST_RACE_" + std::to_string((t + 1) % 4));
          if (other && !well_formed(*other)) ++bad_reads;
          for (const auto& [name, value] : snapshot())
            if (name.starts_with("VEK_TEST_RACE_") && !well_formed(value)) ++bad_reads;
        }
      });
    }
  }
  EXPECT_EQ(bad_reads.load(), 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(get("VEK_TEST_RACE_" + std::to_string(t)), std::to_string(kRounds - 1));
    unset("VEK_TEST_RACE_" + std::to_string(t));
    for (int k = 0; k < 64; ++k) unset("VEK_TEST_RACE_" + std::to_string(t) + "_" + std::to_string(k));
  }
}

}  // namespace
}  // namespace vek::util::env
