#include "util/fiber.hpp"

#include <cfenv>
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

// Twelve values that must all be held in registers right before `pause`
// and are used right after it: more than the six registers a call keeps,
// so every one of those carries a value across the call.
[[gnu::noinline]] std::uint64_t churn_across(void (*pause)(void*), void* arg, std::uint64_t seed) {
  std::uint64_t v0 = seed, v1 = seed * 3, v2 = seed + 5, v3 = seed ^ 0x55, v4 = seed * 7, v5 = seed + 11;
  std::uint64_t v6 = seed * 13, v7 = seed ^ 0x99, v8 = seed + 17, v9 = seed * 19, v10 = seed + 23, v11 = seed ^ 0xf0;
  for (std::uint64_t i = 0; i < 40; ++i) {
    asm volatile("" : "+r"(v0), "+r"(v1), "+r"(v2), "+r"(v3), "+r"(v4), "+r"(v5), "+r"(v6), "+r"(v7), "+r"(v8),
                 "+r"(v9), "+r"(v10), "+r"(v11));
    pause(arg);
    v0 = v0 * 3 + v1;
    v1 ^= v2 + i;
    v2 += v3 * v4;
    v3 = (v3 << 1) | (v5 & 1);
    v4 += v5 ^ v6;
    v5 = v5 * 5 + v7;
    v6 ^= v8 + v9;
    v7 += v10 * 3;
    v8 = v8 * 7 + v11;
    v9 ^= v0 + v2;
    v10 += v4 ^ v6;
    v11 = v11 * 11 + v1;
  }
  return v0 ^ v1 ^ v2 ^ v3 ^ v4 ^ v5 ^ v6 ^ v7 ^ v8 ^ v9 ^ v10 ^ v11;
}

// Each side keeps what it holds across the switches: values live in
// registers over a yield and a resume, and the rounding mode set on one
// side is not the other's.
TEST(Fiber, EachSideKeepsItsRegistersAndRoundingMode) {
  auto none = [](void*) {};
  const std::uint64_t want_inside = churn_across(none, nullptr, 1234567);
  const std::uint64_t want_outside = churn_across(none, nullptr, 7654321);

  const int start_mode = std::fegetround();
  volatile double third = 1.0 / 3.0;  // not folded at compile time
  double inside_rounded = 0, outside_rounded = 0;
  std::uint64_t got_inside = 0;
  Fiber fiber([&] {
    std::fesetround(FE_UPWARD);
    got_inside = churn_across([](void*) { Fiber::current()->yield(); }, nullptr, 1234567);
    inside_rounded = 1.0 + third;
  });
  int rounds = 0;
  auto resume = [](void* arg) {
    auto* state = static_cast<std::pair<Fiber*, int*>*>(arg);
    if (state->first->resume()) ++*state->second;
  };
  std::pair<Fiber*, int*> state{&fiber, &rounds};
  ASSERT_TRUE(fiber.resume());  // into the fiber's first pause
  const std::uint64_t got_outside = churn_across(resume, &state, 7654321);
  EXPECT_EQ(std::fegetround(), start_mode);
  outside_rounded = 1.0 + third;
  while (fiber.resume()) {
  }
  EXPECT_EQ(rounds, 39);
  EXPECT_EQ(got_inside, want_inside);
  EXPECT_EQ(got_outside, want_outside);
  // Rounded up inside, to nearest outside: the two differ in the last bit.
  EXPECT_GT(inside_rounded, outside_rounded);
  EXPECT_EQ(std::fegetround(), start_mode);
}

}  // namespace
}  // namespace vek::util
