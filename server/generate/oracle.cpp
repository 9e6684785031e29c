/*
 * Picks the greedy token of each logits row and compares a candidate run with a reference one, by
 * token or by logit. Both comparisons start from a passing report and record the first difference;
 * the token one stops there, while the logit one reads on to find the largest difference.
 */
#include "server/generate/oracle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "server/array/ops.hpp"

namespace vnxp {

std::vector<int32_t> argmax_rows(const mx::array& logits) {
  if (logits.ndim() != 2) throw std::invalid_argument("argmax_rows: logits must be two-dimensional (rows, vocab)");
  mx::array picks = mx::astype(mx::argmax(logits, 1), mx::int32);
  mx::eval(picks);
  const int32_t* p = picks.data<int32_t>();
  return std::vector<int32_t>(p, p + picks.size());
}

OracleReport compare_tokens(const std::vector<int32_t>& candidate, const std::vector<int32_t>& oracle) {
  OracleReport r;
  const size_t n = std::min(candidate.size(), oracle.size());
  for (size_t i = 0; i < n; ++i) {
    if (candidate[i] != oracle[i]) {
      r.ok = false;
      r.index = static_cast<int32_t>(i);
      r.detail = fmt::format("token[{}] candidate={} oracle={}", i, candidate[i], oracle[i]);
      return r;
    }
  }
  // Reached only when the shared part agrees: 3 candidate tokens against 5 give index 3, the first
  // position that only one side has.
  if (candidate.size() != oracle.size()) {
    r.ok = false;
    r.index = static_cast<int32_t>(n);
    r.detail = fmt::format("length mismatch: candidate={} oracle={}", candidate.size(), oracle.size());
  }
  return r;
}

OracleReport compare_logits(const std::vector<float>& candidate, const std::vector<float>& oracle, float tolerance) {
  OracleReport r;
  if (candidate.size() != oracle.size()) {
    r.ok = false;
    r.index = 0;
    r.detail = "logit count mismatch";
    return r;
  }
  for (size_t i = 0; i < candidate.size(); ++i) {
    const float d = std::fabs(candidate[i] - oracle[i]);
    r.max_diff = std::max(r.max_diff, d);
    // A difference equal to the tolerance passes, and later ones do not replace the first
    // reported.
    if (r.ok && d > tolerance) {
      r.ok = false;
      r.index = static_cast<int32_t>(i);
      r.detail = fmt::format("logit[{}] diff={:f} > tol", i, d);
    }
  }
  return r;
}

}  // namespace vnxp
