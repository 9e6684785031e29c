// Attention over rows whose caches differ in length: the padded, masked
// batch gives each row what attention over its own keys alone gives.
#include "server/arch/ragged_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "server/array/fast.hpp"
#include "server/array/ops.hpp"

namespace vnxp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A fixed seed makes the values the same on every run, so a failure can be reproduced.
mx::array random_array(const mx::Shape& shape, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  size_t count = 1;
  for (int32_t d : shape) count *= static_cast<size_t>(d);
  std::vector<float> v(count);
  for (auto& x : v) x = n(rng);
  return mx::array(v, shape);
}

// Flattens to float32 whatever the dtype, and copies the values out because the array that owns
// them is local.
std::vector<float> values_of(const mx::array& a) {
  const mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Compares the mask entry by entry with hand-written counts. For position 2, two queries and
// length 4, query 0 may read keys 0 to 2 and query 1 keys 0 to 3, which is written {3, 4}.
TEST(RaggedAttention, MaskHidesFutureKeysAndPadding) {
  struct Case {
    const char* name;
    std::vector<int32_t> positions, lengths;
    int32_t T, Lmax;
    std::vector<std::vector<int32_t>> allowed;  // per (row, query): keys allowed, as the count from 0
  };
  const std::vector<Case> cases = {
      {"two decode rows at 3 and 7", {3, 7}, {4, 8}, 1, 8, {{4}, {8}}},
      {"one row prefilling 5 from 0", {0}, {5}, 5, 5, {{1, 2, 3, 4, 5}}},
      {"three tokens after 256 restored", {256}, {259}, 3, 259, {{257, 258, 259}}},
      {"all rows at one position", {2, 2}, {4, 4}, 2, 4, {{3, 4}, {3, 4}}},
      // A cache shorter than its row's position says never lends padding.
      {"cache shorter than the position", {5, 1}, {3, 2}, 1, 4, {{3}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> m = ragged_attention_mask(c.positions, c.lengths, c.T, c.Lmax);
    ASSERT_EQ(m.size(), c.positions.size() * static_cast<size_t>(c.T * c.Lmax));
    for (size_t b = 0; b < c.positions.size(); ++b)
      for (int32_t t = 0; t < c.T; ++t)
        for (int32_t j = 0; j < c.Lmax; ++j) {
          // A single count per query is enough because both mask conditions bound the key from
          // above, so the allowed keys form an unbroken run from 0.
          const float want = j < c.allowed[b][static_cast<size_t>(t)] ? 0.0f : -kInf;
          EXPECT_EQ(m[(b * c.T + t) * c.Lmax + j], want) << "row " << b << " query " << t << " key " << j;
        }
  }
}

// Compares each row of the batched result with an attention call over that row's unpadded keys,
// for both grouped and equal head counts.
TEST(RaggedAttention, EachRowEqualsItsOwnAttention) {
  struct Case {
    const char* name;
    std::vector<int32_t> positions;
    int32_t T;
    int32_t Hq, Hkv, D;
  };
  const std::vector<Case> cases = {
      {"decode rows at 3 and 7, grouped heads", {3, 7}, 1, 4, 2, 16},
      {"three rows of two new tokens", {0, 5, 2}, 2, 2, 1, 8},
      {"rows at one position", {4, 4}, 1, 2, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mx::array> qs, ks, vs;
    for (size_t b = 0; b < c.positions.size(); ++b) {
      // A row's cache already includes its new tokens: position 5 with T = 2 gives 7 keys.
      const int32_t L = c.positions[b] + c.T;
      // Separate seed ranges give queries, keys and values different data, and each row its own,
      // so swapped rows would show up.
      qs.push_back(random_array({1, c.Hq, c.T, c.D}, 10 + static_cast<unsigned>(b)));
      ks.push_back(random_array({1, c.Hkv, L, c.D}, 20 + static_cast<unsigned>(b)));
      vs.push_back(random_array({1, c.Hkv, L, c.D}, 30 + static_cast<unsigned>(b)));
    }
    const mx::array out = batched_ragged_sdpa(qs, ks, vs, c.positions);
    ASSERT_EQ(out.shape(0), static_cast<int32_t>(c.positions.size()));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    for (size_t b = 0; b < c.positions.size(); ++b) {
      SCOPED_TRACE("row " + std::to_string(b));
      // A single new token may read every key and needs no mask. With two or more, the causal mode
      // hides the later ones: of 7 keys, the first of two queries reads 6 and the second all 7.
      const mx::array alone =
          mx::fast::scaled_dot_product_attention(qs[b], ks[b], vs[b], scale, c.T >= 2 ? "causal" : "");
      const auto i = static_cast<int32_t>(b);
      const std::vector<float> got =
          values_of(mx::slice(out, {i, 0, 0, 0}, {i + 1, c.Hq, c.T, c.D}));
      const std::vector<float> want = values_of(alone);
      ASSERT_EQ(got.size(), want.size());
      // The batched call may round differently from the row's own, so values are compared within a
      // tolerance, not for equality.
      for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-5) << k;
    }
  }
}

TEST(RaggedAttention, RefusesRowsThatDisagree) {
  const mx::array q1 = random_array({1, 2, 1, 8}, 1), q2 = random_array({1, 2, 2, 8}, 2);
  const mx::array k = random_array({1, 2, 4, 8}, 3);
  // Row 1 brings two query tokens where row 0 brings one; all the list lengths agree.
  EXPECT_THROW(batched_ragged_sdpa({q1, q2}, {k, k}, {k, k}, {3, 2}), std::runtime_error);
  // Here the lists themselves disagree: one query row against two key rows.
  EXPECT_THROW(batched_ragged_sdpa({q1}, {k, k}, {k}, {3}), std::runtime_error);
}

}  // namespace
}  // namespace vnxp
