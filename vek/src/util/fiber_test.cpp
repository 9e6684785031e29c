#include "util/fiber.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vek::util {
namespace {

TEST(Fiber, RunsUntilItYieldsAndEndsWhenItReturns) {
  std::vector<int> steps;
  Fiber* inside = nullptr;
  Fiber fiber([&] {
    inside = Fiber::current();
    steps.push_back(1);
    inside->yield();
    steps.push_back(2);
  });
  EXPECT_EQ(Fiber::current(), nullptr);
  EXPECT_TRUE(fiber.resume());
  EXPECT_EQ(inside, &fiber);
  EXPECT_EQ(Fiber::current(), nullptr);
  EXPECT_EQ(steps, (std::vector<int>{1}));
  EXPECT_FALSE(fiber.resume());
  EXPECT_TRUE(fiber.done());
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
  EXPECT_FALSE(fiber.resume());  // an ended fiber stays ended
}

// Marks a stretch of the stack well below the caller's frame and notes
// where it lies.
[[gnu::noinline]] void mark_deep(volatile unsigned char** where) {
  unsigned char deep[64 * 1024];
  std::memset(deep, 0x5a, sizeof deep);
  asm volatile("" : : "r"(deep) : "memory");
  *where = deep + sizeof deep / 2;
}

// A stack is mapped once and then serves fiber after fiber: what an ended
// fiber left on it is still there for the next one of the same size,
// which a fresh (zeroed) mapping would not show.
TEST(Fiber, AnEndedFibersStackServesTheNextOne) {
  volatile unsigned char* marked = nullptr;
  {
    Fiber first([&] { mark_deep(&marked); });
    EXPECT_FALSE(first.resume());
  }
  ASSERT_NE(marked, nullptr);
  unsigned char seen = 0;
  std::uintptr_t here_at = 0;
  {
    Fiber second([&] {
      volatile unsigned char here = 0;
      here_at = reinterpret_cast<std::uintptr_t>(&here);
      seen = *marked;
    });
    EXPECT_FALSE(second.resume());
  }
  const auto at = reinterpret_cast<std::uintptr_t>(marked);
  ASSERT_TRUE(at < here_at && here_at - at < (std::size_t{8} << 20)) << "the second fiber ran on another stack";
  EXPECT_EQ(seen, 0x5a);
}

}  // namespace
}  // namespace vek::util
