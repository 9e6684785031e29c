// Turning one step's logits into a token: penalties, logit bias, the
// sampling filters and log-probabilities.
//
// Logits are one position's scores, shape (V) or (1, V); V is the length of
// the last axis. Token ids outside [0, V) are ignored everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "server/array/array.hpp"
#include "server/generate/request.h"

namespace vnxp {

// Greedy (argmax over all elements) when top_k < 2 or temperature <= 0;
// otherwise a draw from the filtered, tempered distribution using the
// array layer's process-wide random state.
int32_t sample_token(const mx::array& logits, int top_k, float temperature, float top_p, float min_p);

// The tempered logits with every entry the active filter drops set to -inf:
// min-p when 0 < min_p < 1, else top-p when 0 < top_p < 1, else top-k
// (entries tied with the k-th largest are kept). Only meaningful for the
// sampling case (top_k >= 2, temperature > 0).
mx::array filter_logits(const mx::array& logits, int top_k, float temperature, float top_p, float min_p);

// logits + delta, where delta lowers each emitted token by presence + its
// count times frequency and adds the bias of each listed id. Returns the
// logits unchanged when there is nothing to apply.
mx::array apply_penalties_and_bias(const mx::array& logits, const std::vector<int32_t>& tokens, float presence,
                                   float frequency, const std::map<int32_t, float>& bias);
// The same delta added in place to rows of `vocab` float32 logits (`size`
// values) that the caller owns.
void add_penalties_and_bias(float* values, size_t size, int32_t vocab, const std::vector<int32_t>& tokens,
                            float presence, float frequency, const std::map<int32_t, float>& bias);

// Divides positive and multiplies negative logits of emitted tokens by the
// penalty; unchanged when penalty <= 1 or no token was emitted.
mx::array apply_rep_penalty(const mx::array& logits, const std::vector<int32_t>& tokens, float penalty);

// Log-softmax of the logits (float32): the chosen token's value (0 when out
// of range) and the top_n highest entries, highest first (top_n clamped to
// [0, V]).
LogprobResult compute_logprobs(const mx::array& logits, int32_t token, int top_n);

}  // namespace vnxp
