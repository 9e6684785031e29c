/*
 * Checks categorical draws against seeded, known distributions. One set of logits is drawn 4000
 * times to test masking and frequencies, then the same seed is set again to replay the first
 * sixteen draws. The draws advance shared process-wide state, so the replay holds only if nothing
 * else draws in between. The last part uses rows with a single finite entry, whose result is
 * certain whatever the state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/array/mx.hpp"

namespace mx = vnxp::mx;

TEST(ArrayRandom, SeedDrawsAndNeverPicksMaskedEntries) {
  const float ninf = -std::numeric_limits<float>::infinity();
  mx::array logits = mx::array({0.0f, ninf, 0.0f, ninf, std::log(2.0f)});
  mx::random::seed(42);
  std::vector<uint32_t> first;
  int counts[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 4000; ++i) {
    mx::array s = mx::random::categorical(logits);
    ASSERT_EQ(s.dtype(), mx::uint32);
    ASSERT_EQ(s.ndim(), 0u);
    const uint32_t v = s.item<uint32_t>();
    if (i < 16) first.push_back(v);
    ++counts[v];
  }
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[3], 0);
  // Probabilities 1/4, 1/4, 1/2.
  EXPECT_NEAR(counts[4] / 4000.0, 0.5, 0.04);
  EXPECT_NEAR(counts[0] / 4000.0, 0.25, 0.04);
  // The same seed repeats the same draws; each draw advances the state.
  mx::random::seed(42);
  std::vector<uint32_t> again;
  for (int i = 0; i < 16; ++i) again.push_back(mx::random::categorical(logits).item<uint32_t>());
  EXPECT_EQ(first, again);
  bool varied = false;
  for (auto v : first) varied |= v != first[0];
  EXPECT_TRUE(varied);
  // Rows along the last axis, and along another axis.
  mx::array rows = mx::array({ninf, 0.0f, 0.0f, ninf}, {2, 2});
  auto r = mx::random::categorical(rows, -1);
  EXPECT_EQ(r.shape(), (mx::Shape{2}));
  EXPECT_EQ(r.data<uint32_t>()[0], 1u);
  EXPECT_EQ(r.data<uint32_t>()[1], 0u);
  // Along axis 0 the rows are the columns {-inf, 0} and {0, -inf}, so the picks are 1 and 0.
  auto c = mx::random::categorical(rows, 0);
  EXPECT_EQ(c.data<uint32_t>()[0], 1u);
  EXPECT_EQ(c.data<uint32_t>()[1], 0u);
  EXPECT_EQ(mx::random::categorical(mx::astype(logits, mx::bfloat16)).dtype(), mx::uint32);
}
