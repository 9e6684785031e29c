/*
 * Adjusts one step's logits and picks the next token from them. The penalty functions return
 * altered logits that a caller can pass on to sample_token, which either takes the argmax or masks
 * the logits through filter_logits and draws from what survives. compute_logprobs takes no part in
 * the draw and reports on whatever logits it is given. The work is mostly built as lazy array
 * expressions; where raw floats are needed, the array is evaluated first.
 */
#include "server/generate/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "server/array/ops.hpp"
#include "server/array/random.hpp"

namespace vnxp {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Both ends count as off, so 0 and 1 each disable a filter. NaN fails the comparisons and is off
// too.
bool strictly_inside_unit(float v) { return v > 0.0f && v < 1.0f; }

}  // namespace

mx::array filter_logits(const mx::array& logits, int top_k, float temperature, float top_p, float min_p) {
  // Scaling comes before filtering, so min_p and top_p are compared with the tempered
  // probabilities, not the model's raw ones.
  const mx::array s = mx::divide(logits, mx::array(temperature));
  mx::array keep;
  if (strictly_inside_unit(min_p)) {
    const mx::array p = mx::softmax(s, -1);
    // The cut is relative to the best entry: a top probability of 0.5 with min_p 0.4 gives 0.2.
    // Since min_p is below 1, the best entry passes its own threshold.
    const mx::array threshold = mx::multiply(mx::max(p, -1, true), mx::array(min_p));
    keep = mx::greater_equal(p, threshold);
  } else if (strictly_inside_unit(top_p)) {
    const mx::array p = mx::softmax(s, -1);
    // argsort is ascending, so negating puts the most probable entry first.
    const mx::array order = mx::argsort(mx::negative(p), -1);
    const mx::array sorted = mx::take_along_axis(p, order, -1);
    // Mass strictly ahead of each entry: the most probable one always stays.
    const mx::array before = mx::subtract(mx::cumsum(sorted, -1), sorted);
    const mx::array keep_sorted = mx::less(before, mx::array(top_p));
    // Sorting a permutation's indices yields its inverse, which carries the flags from sorted
    // positions back to token ids.
    keep = mx::take_along_axis(keep_sorted, mx::argsort(order, -1), -1);
  } else {
    // A limit at or beyond the vocabulary keeps every entry.
    const int k = std::min(top_k, s.shape(-1));
    // topk does not promise an order among its k values, so the k-th largest is found as their
    // minimum.
    const mx::array kth = mx::min(mx::topk(s, k, -1), -1, true);
    keep = mx::greater_equal(s, kth);
  }
  return mx::where(keep, s, mx::array(kNegInf));
}

int32_t sample_token(const mx::array& logits, int top_k, float temperature, float top_p, float min_p) {
  // Leaving here keeps a zero temperature out of the division in filter_logits and consumes no
  // random state.
  if (top_k < 2 || temperature <= 0.0f) return static_cast<int32_t>(mx::argmax(logits).item<uint32_t>());
  const mx::array masked = filter_logits(logits, top_k, temperature, top_p, min_p);
  // categorical takes unnormalised logits, so the surviving entries need no renormalising, and
  // -inf has no chance of being drawn.
  mx::array tok = mx::random::categorical(masked, -1);
  mx::eval(tok);
  return static_cast<int32_t>(tok.item<uint32_t>());
}

void add_penalties_and_bias(float* values, size_t size, int32_t vocab, const std::vector<int32_t>& tokens,
                            float presence, float frequency, const std::map<int32_t, float>& bias) {
  // The vocab test also guards the division by vocab in the row loop.
  if ((presence == 0.0f && frequency == 0.0f && bias.empty()) || vocab < 1) return;
  // The few entries that change, each with its delta; every other logit
  // stays as it is (adding zero).
  std::map<int32_t, float> delta;
  if (presence != 0.0f || frequency != 0.0f) {
    std::map<int32_t, int32_t> counts;
    for (int32_t t : tokens)
      if (t >= 0 && t < vocab) ++counts[t];
    // Each distinct token is visited once, so presence is charged once: three emissions at
    // presence 0.5 and frequency 0.1 give -0.8.
    for (const auto& [t, c] : counts) delta[t] -= presence + static_cast<float>(c) * frequency;
  }
  for (const auto& [id, b] : bias)
    if (id >= 0 && id < vocab) delta[id] += b;
  for (size_t row = 0; row < size / static_cast<size_t>(vocab); ++row)
    for (const auto& [t, d] : delta) values[row * static_cast<size_t>(vocab) + static_cast<size_t>(t)] += d;
}

mx::array apply_penalties_and_bias(const mx::array& logits, const std::vector<int32_t>& tokens, float presence,
                                   float frequency, const std::map<int32_t, float>& bias) {
  if (presence == 0.0f && frequency == 0.0f && bias.empty()) return logits;
  const mx::array in = mx::astype(logits, mx::float32);
  mx::eval(in);
  // Copies the values, because astype may hand back the caller's own array when it is already
  // float32 and the next call writes in place.
  mx::array out(in.data<float>(), logits.shape());
  add_penalties_and_bias(out.data<float>(), out.size(), logits.shape(-1), tokens, presence, frequency, bias);
  return out;
}

mx::array apply_rep_penalty(const mx::array& logits, const std::vector<int32_t>& tokens, float penalty) {
  if (penalty <= 1.0f || tokens.empty()) return logits;
  const int32_t vocab = logits.shape(-1);
  // A mask rather than a count, so repeated tokens are penalised once.
  std::vector<float> mask(static_cast<size_t>(vocab), 0.0f);
  for (int32_t t : tokens)
    if (t >= 0 && t < vocab) mask[static_cast<size_t>(t)] = 1.0f;
  const mx::array pen(penalty);
  // Both branches lower the score: with penalty 1.2, 2.4 becomes 2.0 and -1 becomes -1.2.
  const mx::array penalised =
      mx::where(mx::greater(logits, mx::array(0.0f)), mx::divide(logits, pen), mx::multiply(logits, pen));
  return mx::where(mx::not_equal(mx::array(mask, {vocab}), mx::array(0.0f)), penalised, logits);
}

LogprobResult compute_logprobs(const mx::array& logits, int32_t token, int top_n) {
  // log softmax(x)_i = x_i - logsumexp(x): one pass of exponentials and a
  // single logarithm instead of one per vocabulary entry.
  const mx::array x = mx::flatten(mx::astype(logits, mx::float32));
  const mx::array lse = mx::logsumexp(x, 0);
  mx::eval(x, lse);
  const float* v = x.data<float>();
  const float shift = lse.item<float>();
  const int32_t vocab = static_cast<int32_t>(x.size());
  LogprobResult out;
  if (token >= 0 && token < vocab) out.logprob = v[token] - shift;
  const int n = std::clamp(top_n, 0, vocab);
  if (n == 0) return out;
  // The order of the log-probabilities is the order of the logits.
  std::vector<int32_t> idx(static_cast<size_t>(vocab));
  std::iota(idx.begin(), idx.end(), 0);
  // Only the first n ids are ordered, and equal logits may come out in either order.
  std::partial_sort(idx.begin(), idx.begin() + n, idx.end(), [&](int32_t a, int32_t b) { return v[a] > v[b]; });
  out.top.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int32_t id = idx[static_cast<size_t>(i)];
    out.top.emplace_back(id, v[id] - shift);
  }
  return out;
}

}  // namespace vnxp
