// Attention of several rows at once whose key/value caches have different
// lengths: the shorter rows' keys and values are extended by zero rows and
// masked, so one attention call serves every row. Its roundings are not
// those of each row's own causal call (the masked attention reads every key
// one query head at a time, unsegmented), so the hybrid family's batched
// forward, whose rows must get their serial bits, attends row by row.
#pragma once

#include <cstdint>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

// The additive mask of a ragged batch as B x T x Lmax float32 values: 0 where
// query t of row b (at absolute position positions[b] + t) may attend to key
// j, that is j <= positions[b] + t and j < lengths[b]; -inf elsewhere.
std::vector<float> ragged_attention_mask(const std::vector<int32_t>& positions, const std::vector<int32_t>& lengths,
                                         int32_t T, int32_t Lmax);

// queries: per row [1, Hq, T, D] (the same T for every row); keys and
// values: per row [1, Hkv, Lb, D], the row's whole cache after its new
// tokens; positions: per row, the tokens cached before them. Hq is a
// multiple of Hkv (grouped-query heads). Returns [B, Hq, T, D], row b along
// axis 0. Throws std::runtime_error naming the problem when the lists
// disagree in length or the rows in T.
mx::array batched_ragged_sdpa(const std::vector<mx::array>& queries, const std::vector<mx::array>& keys,
                              const std::vector<mx::array>& values, const std::vector<int32_t>& positions);

}  // namespace vnxp
