#include "util/env.hpp"

#include <thread>

#include <gtest/gtest.h>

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

TEST(Env, ConcurrentReadersAndWritersAreSafe) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        set("VEK_TEST_RACE_" + std::to_string(t), std::to_string(i));
        (void)get("VEK_TEST_RACE_" + std::to_string((t + 1) % 4));
        (void)snapshot();
      }
    });
  }
}

}  // namespace
}  // namespace vek::util::env
