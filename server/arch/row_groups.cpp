/*
 * Splits a batched product between whole rows of tokens, runs fn on each group and rejoins the
 * results in order.
 */
#include "server/arch/row_groups.h"

#include <algorithm>
#include <climits>

#include "server/array/ops.hpp"

namespace vnxp {

// T must be positive. If kPromptRows were 32, T = 5 would give 31 / 5 * 5 = 30 tokens.
int tokens_per_group(int T) { return T >= mx::kPromptRows ? INT_MAX : std::max(1, (mx::kPromptRows - 1) / T) * T; }

std::vector<mx::array> by_row_groups(const mx::array& x, int T,
                                     const std::function<std::vector<mx::array>(const mx::array&)>& fn) {
  const int R = x.shape(0);
  const int per = tokens_per_group(T);
  if (per >= R) return fn(x);
  std::vector<std::vector<mx::array>> parts;
  for (int r0 = 0; r0 < R; r0 += per)
    parts.push_back(fn(mx::slice(x, {r0, 0}, {std::min(R, r0 + per), x.shape(1)})));
  std::vector<mx::array> out;
  // Each group must return at least as many arrays as the first.
  for (size_t j = 0; j < parts[0].size(); ++j) {
    std::vector<mx::array> pieces;
    for (const auto& part : parts) pieces.push_back(part[j]);
    out.push_back(mx::concatenate(pieces, 0));
  }
  return out;
}

}  // namespace vnxp
