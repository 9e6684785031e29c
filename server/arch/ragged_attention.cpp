/*
 * Serves rows with caches of different lengths through one attention call. The rows are checked
 * and their lengths collected, shorter keys and values are padded at the end, and everything is
 * stacked along axis 0. The mask is computed on the host from the same positions and lengths, then
 * shaped and cast to fit the queries.
 */
#include "server/arch/ragged_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "server/array/fast.hpp"
#include "server/array/ops.hpp"

namespace vnxp {

std::vector<float> ragged_attention_mask(const std::vector<int32_t>& positions, const std::vector<int32_t>& lengths,
                                         int32_t T, int32_t Lmax) {
  const size_t B = positions.size();
  std::vector<float> mask(B * static_cast<size_t>(T) * static_cast<size_t>(Lmax), 0.0f);
  const float blocked = -std::numeric_limits<float>::infinity();
  for (size_t b = 0; b < B; ++b)
    for (int32_t t = 0; t < T; ++t)
      for (int32_t j = 0; j < Lmax; ++j) {
        // The first test hides later tokens, the second hides padding. At position 3 with length 4
        // and Lmax 8, query 0 keeps keys 0 to 3 and loses 4 to 7.
        const bool allowed = j <= positions[b] + t && j < lengths[b];
        // Widening to size_t before multiplying keeps the flat index from overflowing 32 bits.
        if (!allowed) mask[(b * static_cast<size_t>(T) + static_cast<size_t>(t)) * static_cast<size_t>(Lmax) +
                           static_cast<size_t>(j)] = blocked;
      }
  return mask;
}

mx::array batched_ragged_sdpa(const std::vector<mx::array>& queries, const std::vector<mx::array>& keys,
                              const std::vector<mx::array>& values, const std::vector<int32_t>& positions) {
  const size_t B = queries.size();
  // An empty batch is refused here too, which makes queries[0] below valid.
  if (B == 0 || keys.size() != B || values.size() != B || positions.size() != B)
    throw std::runtime_error("ragged attention: " + std::to_string(B) + " query rows, " +
                             std::to_string(keys.size()) + " key rows, " + std::to_string(values.size()) +
                             " value rows, " + std::to_string(positions.size()) + " positions");
  const int32_t T = queries[0].shape(2);
  int32_t Lmax = 0;
  std::vector<int32_t> lengths;
  for (size_t b = 0; b < B; ++b) {
    if (queries[b].ndim() != 4 || keys[b].ndim() != 4 || values[b].ndim() != 4 || queries[b].shape(2) != T)
      throw std::runtime_error("ragged attention: row " + std::to_string(b) + " does not have the shape of row 0");
    lengths.push_back(keys[b].shape(2));
    Lmax = std::max(Lmax, lengths.back());
  }
  std::vector<mx::array> ks, vs;
  for (size_t b = 0; b < B; ++b) {
    const int32_t Lb = lengths[b];
    if (Lb < Lmax) {
      const mx::array& k = keys[b];
      const mx::array& v = values[b];
      // Padding goes after the real keys, so key j keeps its token position; the zeros take the
      // row's dtype so that concatenation does not promote it.
      ks.push_back(mx::concatenate({k, mx::zeros({1, k.shape(1), Lmax - Lb, k.shape(3)}, k.dtype())}, 2));
      vs.push_back(mx::concatenate({v, mx::zeros({1, v.shape(1), Lmax - Lb, v.shape(3)}, v.dtype())}, 2));
    } else {
      ks.push_back(keys[b]);
      vs.push_back(values[b]);
    }
  }
  const mx::array q = B == 1 ? queries[0] : mx::concatenate(queries, 0);
  const mx::array k = B == 1 ? ks[0] : mx::concatenate(ks, 0);
  const mx::array v = B == 1 ? vs[0] : mx::concatenate(vs, 0);
  const std::vector<float> host = ragged_attention_mask(positions, lengths, T, Lmax);
  // The axis of size 1 broadcasts one mask over all query heads.
  const mx::array mask = mx::astype(
      mx::reshape(mx::array(host, {static_cast<int32_t>(B), T, Lmax}), {static_cast<int32_t>(B), 1, T, Lmax}),
      q.dtype());
  const float scale = 1.0f / std::sqrt(static_cast<float>(q.shape(3)));
  // A mask value of -inf becomes a softmax weight of 0, so the zero rows contribute nothing to the
  // result.
  return mx::fast::scaled_dot_product_attention(q, k, v, scale, "array", mask);
}

}  // namespace vnxp
