// Products of a batched step in groups of rows that keep each row on the
// kernels its own call uses, so that a row of a batch gets the bits it gets
// alone: fewer than mx::kPromptRows tokens a product run on the decode
// kernels, more on the prompt kernels, which round differently.
#pragma once

#include <functional>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

// The most tokens (rows of x) one product may take for rows of T tokens
// each: every row whole, and no more than a row alone would take on its
// kernels' side of mx::kPromptRows.
int tokens_per_group(int T);

// fn over x [R, H] made of rows of T tokens each, in groups of at most
// tokens_per_group(T) tokens, the results joined along their first axis.
std::vector<mx::array> by_row_groups(const mx::array& x, int T,
                                     const std::function<std::vector<mx::array>(const mx::array&)>& fn);

}  // namespace vnxp
