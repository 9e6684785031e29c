/*
 * Checks the sampling functions against small tables of hand-computed results. The helpers turn
 * plain vectors into logit arrays and back, so that each case can state its probabilities and the
 * ids or values it expects. Filters and penalties are compared directly, whereas random draws are
 * checked by seeding the shared random state and then comparing frequencies or whole sequences.
 * Several cases are repeated on a (1, V) row, since both shapes have to behave alike.
 */
#include "server/generate/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "server/array/ops.hpp"
#include "server/array/random.hpp"

namespace vnxp {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

mx::array row(const std::vector<float>& v) { return mx::array(v, {static_cast<int32_t>(v.size())}); }

// Flattening lets the same checks read (V) and (1, V) results, and the cast brings other element
// types to float32.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::flatten(mx::astype(a, mx::float32));
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Logits whose softmax is exactly the given distribution.
std::vector<float> log_of(const std::vector<double>& probs) {
  std::vector<float> out;
  for (double p : probs) out.push_back(static_cast<float>(std::log(p)));
  return out;
}

// The ids a filter let through, recognised by not being -inf. A position in the flattened row is
// the token id.
std::set<int> kept(const mx::array& filtered) {
  std::set<int> out;
  std::vector<float> v = values(filtered);
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != -kInf) out.insert(static_cast<int>(i));
  return out;
}

// Each case meets one of the two greedy conditions, and some also set top_p or min_p within range
// to show that these have no influence then.
TEST(SampleToken, GreedyWhenTopKBelowTwoOrTemperatureNotPositive) {
  struct Case {
    int top_k;
    float temperature;
    float top_p;
    float min_p;
  } cases[] = {
      {1, 0.7f, 0, 0}, {0, 0.7f, 0, 0}, {-3, 2.0f, 0.9f, 0}, {40, 0.0f, 0, 0}, {40, -1.0f, 0.5f, 0.2f}, {2, 0.0f, 0, 0.5f},
  };
  // 4.9 sits just behind 5.0, so sampling by mistake at temperature 0.7 would pick id 3 nearly
  // half the time, and five repeats would probably expose it.
  const std::vector<float> logits = {0.1f, 2.0f, 5.0f, 4.9f, -1.0f};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "top_k=" << c.top_k << " temperature=" << c.temperature);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sample_token(row(logits), c.top_k, c.temperature, c.top_p, c.min_p), 2);
    // The argmax runs over all elements, also for a (1, V) row.
    EXPECT_EQ(sample_token(mx::reshape(row(logits), {1, 5}), c.top_k, c.temperature, c.top_p, c.min_p), 2);
  }
}

// The sets follow from the rule in force. In the last case min_p 0.25 puts the threshold at 0.25 *
// 0.5 = 0.125, which drops only 0.1; top-k 2 would have kept just two ids, so the result shows
// which filter took precedence.
TEST(SampleToken, FiltersKeepTheHandComputedCandidates) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    int top_k;
    float top_p;
    float min_p;
    std::set<int> want;
  } cases[] = {
      // top-k: every entry tied with the k-th largest stays.
      {"top-k with three tied at the top", {1, 3, 2, 3, 3, 0}, 2, 0, 0, {1, 3, 4}},
      {"top-k plain", {1, 3, 2, 0.5f, 4, 0}, 3, 0, 0, {1, 2, 4}},
      {"top-k beyond the vocabulary keeps all", {1, 3, 2}, 40, 0, 0, {0, 1, 2}},
      {"top_p 1 and min_p 0 mean top-k", {1, 3, 2, 0.5f, 4, 0}, 2, 1.0f, 0, {1, 4}},
      // probabilities 0.1 0.5 0.25 0.15: mass ahead in sorted order 0, 0.5, 0.75, 0.9.
      {"top-p keeps while the mass ahead is below p", log_of({0.1, 0.5, 0.25, 0.15}), 40, 0.55f, 0, {1, 2}},
      {"top-p always keeps the most probable", log_of({0.1, 0.5, 0.25, 0.15}), 40, 0.3f, 0, {1}},
      {"top-p near one keeps all", log_of({0.1, 0.5, 0.25, 0.15}), 40, 0.95f, 0, {0, 1, 2, 3}},
      // probabilities 0.5 0.25 0.15 0.1: min_p 0.4 puts the threshold at 0.2.
      {"min-p", log_of({0.5, 0.25, 0.15, 0.1}), 40, 0, 0.4f, {0, 1}},
      {"min-p wins over top-p and top-k", log_of({0.5, 0.25, 0.15, 0.1}), 2, 0.9f, 0.25f, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Temperature 1 leaves the logits as they are, so the kept set depends on the filter alone.
    EXPECT_EQ(kept(filter_logits(row(c.logits), c.top_k, 1.0f, c.top_p, c.min_p)), c.want);
    // The same filter on a (1, V) row.
    const int32_t v = static_cast<int32_t>(c.logits.size());
    EXPECT_EQ(kept(filter_logits(mx::reshape(row(c.logits), {1, v}), c.top_k, 1.0f, c.top_p, c.min_p)), c.want);
  }
}

TEST(SampleToken, TemperatureScalesTheKeptLogits) {
  // Dividing by 0.5 doubles the kept logits, 1 to 2 and 3 to 6. The dropped entries stay in place
  // as -inf, so positions still match token ids. These values are exact in binary, which allows a
  // comparison without tolerance.
  const mx::array f = filter_logits(row({1.0f, 3.0f, -2.0f, 0.5f}), 2, 0.5f, 0, 0);
  EXPECT_EQ(values(f), (std::vector<float>{2.0f, 6.0f, -kInf, -kInf}));
}

TEST(SampleToken, SeededDrawsFollowTheFilteredDistribution) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    int top_k;
    float temperature;
    float top_p;
    std::vector<double> want;  // expected frequency per token
  } cases[] = {
      {"top-k drops the smallest", log_of({0.5, 0.3, 0.2, 0.0001}), 3, 1.0f, 0, {0.5, 0.3, 0.2, 0}},
      // Temperature 2 takes square roots: 0.7071, 0.5477, 0.4472 over their sum 1.7020.
      {"temperature two flattens", log_of({0.5, 0.3, 0.2, 0.0001}), 3, 2.0f, 0, {0.4155, 0.3218, 0.2628, 0}},
      // top-p 0.6 keeps 0.5 and 0.3, renormalised to 0.625 and 0.375.
      {"top-p renormalises the nucleus", log_of({0.5, 0.3, 0.2, 0.0001}), 40, 1.0f, 0.6f, {0.625, 0.375, 0, 0}},
  };
  // At 4000 draws a token of probability 0.5 has a standard deviation of about 0.008 in its
  // frequency, so the tolerance of 0.03 is nearly four of them.
  constexpr int kDraws = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeding for each case makes its draws independent of the cases that ran before it.
    mx::random::seed(1234);
    std::vector<int> counts(c.logits.size(), 0);
    for (int i = 0; i < kDraws; ++i) {
      const int t = sample_token(row(c.logits), c.top_k, c.temperature, c.top_p, 0);
      // The bounds are asserted, not just expected, because the token indexes counts next.
      ASSERT_GE(t, 0);
      ASSERT_LT(t, static_cast<int>(c.logits.size()));
      ++counts[static_cast<size_t>(t)];
    }
    for (size_t i = 0; i < counts.size(); ++i) {
      // A filtered token must not appear even once, so it gets an exact check; the tolerance would
      // let a few stray draws pass.
      if (c.want[i] == 0) {
        EXPECT_EQ(counts[i], 0) << "token " << i;
      } else {
        EXPECT_NEAR(counts[i] / static_cast<double>(kDraws), c.want[i], 0.03) << "token " << i;
      }
    }
  }
}

TEST(SampleToken, SameSeedSameSequence) {
  const mx::array logits = row(log_of({0.2, 0.2, 0.2, 0.2, 0.2}));
  // Seeds the shared state and then draws 32 tokens. With five equally likely tokens, two
  // unrelated sequences would agree with a chance of 5^-32, so the inequality below is a
  // dependable check.
  auto run = [&](uint64_t seed) {
    mx::random::seed(seed);
    std::vector<int> out;
    for (int i = 0; i < 32; ++i) out.push_back(sample_token(logits, 5, 1.0f, 0, 0));
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

// The wanted values are the logits plus the delta. Token 2 emitted three times goes from 3 to 3 -
// (0.5 + 3 * 0.1) = 2.2, and in the last case token 3 goes from 4 to 4 - 0.25 - 0.25 + 1 = 4.5.
TEST(Penalties, PresenceFrequencyAndBias) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    float presence;
    float frequency;
    std::map<int32_t, float> bias;
    std::vector<float> want;  // on logits 1, 2, 3, 4
  } cases[] = {
      {"nothing to apply", {0, 0}, 0, 0, {}, {1, 2, 3, 4}},
      {"token emitted three times loses presence plus three frequencies", {2, 2, 2}, 0.5f, 0.1f, {}, {1, 2, 2.2f, 4}},
      {"presence once per distinct token", {0, 1, 1}, 1.0f, 0, {}, {0, 1, 3, 4}},
      {"ids outside the vocabulary are ignored", {-1, 4, 100000}, 1.0f, 1.0f, {{100000, 5.0f}, {-2, 1.0f}}, {1, 2, 3, 4}},
      {"bias alone", {}, 0, 0, {{0, -1.5f}, {3, 2.0f}}, {-0.5f, 2, 3, 6}},
      {"prompt-free counts and bias together", {3}, 0.25f, 0.25f, {{3, 1.0f}}, {1, 2, 3, 4.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array logits = row({1, 2, 3, 4});
    std::vector<float> got = values(apply_penalties_and_bias(logits, c.tokens, c.presence, c.frequency, c.bias));
    // Asserted first because the loop indexes both vectors by the length of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << "entry " << i;
  }
  // Nothing to apply returns the very same array, on a (1, V) row as well.
  const mx::array two_d = mx::reshape(row({1, 2, 3, 4}), {1, 4});
  // Comparing ids tests for the same array, not merely equal values. The token list is not empty
  // here: zero weights and no bias are enough for the early return.
  EXPECT_EQ(apply_penalties_and_bias(two_d, {1}, 0, 0, {}).id(), two_d.id());
  EXPECT_EQ(apply_penalties_and_bias(two_d, {1}, 1.0f, 0, {}).shape(), (mx::Shape{1, 4}));
}

// In the last case token 3 appears three times and still goes from 3 to 1.5, not to 0.375, because
// the penalty does not compound.
TEST(Penalties, RepetitionPenalty) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    float penalty;
    std::vector<float> want;  // on logits 2.4, -1, 0, 3
  } cases[] = {
      {"positive divided, negative multiplied", {0, 1}, 1.2f, {2.0f, -1.2f, 0, 3}},
      {"zero stays zero", {2}, 1.5f, {2.4f, -1, 0, 3}},
      {"penalty of one does nothing", {0, 1, 3}, 1.0f, {2.4f, -1, 0, 3}},
      {"penalty below one does nothing", {0, 1, 3}, 0.5f, {2.4f, -1, 0, 3}},
      {"repeats count once, outside ids ignored", {3, 3, 3, 9, -1}, 2.0f, {2.4f, -1, 0, 1.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> got = values(apply_rep_penalty(row({2.4f, -1, 0, 3}), c.tokens, c.penalty));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << "entry " << i;
  }
  const mx::array logits = row({1, 2});
  // An empty token list returns the input array itself even though the penalty is above one.
  EXPECT_EQ(apply_rep_penalty(logits, {}, 1.3f).id(), logits.id());
}

// The probabilities sum to one, so the log-sum-exp is about zero and each log-probability is close
// to its logit. Tokens 7 and -1 lie outside the vocabulary: their own value stays 0 while the
// alternatives are still ranked.
TEST(Logprobs, ChosenTokenAndAlternatives) {
  // Probabilities 0.125, 0.5, 0.25, 0.125.
  const std::vector<float> logits = log_of({0.125, 0.5, 0.25, 0.125});
  struct Case {
    int32_t token;
    int top_n;
    float want_logprob;
    std::vector<int32_t> want_ids;  // the tied pair 0/3 may come in either order
  } cases[] = {
      {1, 2, std::log(0.5f), {1, 2}},
      {2, 0, std::log(0.25f), {}},
      {0, -4, std::log(0.125f), {}},
      {7, 1, 0.0f, {1}},
      {-1, 20, 0.0f, {1, 2, 0, 3}},  // more alternatives than the vocabulary: V of them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "token=" << c.token << " n=" << c.top_n);
    LogprobResult r = compute_logprobs(mx::reshape(row(logits), {1, 4}), c.token, c.top_n);
    EXPECT_NEAR(r.logprob, c.want_logprob, 1e-5);
    // Covers the clamping of top_n as well: -4 gives no alternatives and 20 gives all four.
    ASSERT_EQ(r.top.size(), c.want_ids.size());
    for (size_t i = 0; i < r.top.size(); ++i) {
      // Ranks 2 and 3 both have probability 0.125, so only membership of the tied pair can be
      // checked.
      if (i >= 2) {
        EXPECT_TRUE(r.top[i].first == 0 || r.top[i].first == 3);
      } else {
        EXPECT_EQ(r.top[i].first, c.want_ids[i]);
      }
      EXPECT_NEAR(r.top[i].second, std::log(i == 0 ? 0.5f : i == 1 ? 0.25f : 0.125f), 1e-5);
    }
  }
  // bfloat16 logits are read in float32.
  LogprobResult half = compute_logprobs(mx::astype(row(logits), mx::bfloat16), 1, 1);
  // bfloat16 has 8 significant bits, so log(0.125), about -2.08, is stored in steps of 1/64. That
  // calls for a wider tolerance than the float32 cases.
  EXPECT_NEAR(half.logprob, std::log(0.5f), 1e-2);
}

}  // namespace
}  // namespace vnxp
