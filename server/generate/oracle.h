// Per-row greedy picks for speculative verification, and comparisons of a
// candidate run against a reference (oracle) run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

struct OracleReport {
  bool ok = true;
  int32_t index = -1;   // first differing position, -1 when none
  float max_diff = 0;   // largest absolute logit difference (0 for tokens)
  std::string detail;   // empty when ok
};

// The index of the largest value of each row of a (rows, V) array.
std::vector<int32_t> argmax_rows(const mx::array& logits);

OracleReport compare_tokens(const std::vector<int32_t>& candidate, const std::vector<int32_t>& oracle);
OracleReport compare_logits(const std::vector<float>& candidate, const std::vector<float>& oracle, float tolerance);

inline bool oracle_fixture_ok(bool flag) { return flag; }

}  // namespace vnxp
