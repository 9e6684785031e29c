// Affine group quantization of weight matrices.
//
// A quantized [..., N, K] matrix is stored as
//   w       uint32 [..., N, K * bits / 32]: each row a little-endian bit
//           stream, element k at bits k*bits .. k*bits+bits-1 (3-, 5- and
//           6-bit codes cross word boundaries);
//   scales  [..., N, K / group_size] in the model's float dtype;
//   biases  [..., N, K / group_size] (optional; missing means 0);
// and element (n, k) is scale * q + bias of its group. Only the "affine"
// mode exists; other mode names throw. Bits: 2, 3, 4, 5, 6, 8; group sizes
// 32, 64, 128 (defaults 64 and 4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp::mx {

// {w, scales, biases} of a float matrix (rank >= 2, K divisible by the group size).
std::vector<array> quantize(const array& w, std::optional<int> group_size = std::nullopt,
                            std::optional<int> bits = std::nullopt, const std::string& mode = "affine");

// The float matrix (rank >= 2) in the scales' dtype, or `dtype` when given.
array dequantize(const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 const std::string& mode = "affine", std::optional<Dtype> dtype = std::nullopt);

// x [..., M, K] times the quantized matrix: transposed (w is [N, K], the
// usual layout) gives [..., M, N]; otherwise w is [K, N]. Products
// accumulate in float32.
array quantized_matmul(const array& x, const array& w, const array& scales,
                       const std::optional<array>& biases = std::nullopt, bool transpose = true,
                       std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                       const std::string& mode = "affine");

// residual + quantized_matmul(x, w, scales, biases, true, ...), as the two
// operations give it. For a decode-size bfloat16 x and a bfloat16
// residual of the product's shape the addition is made as each result is
// written.
array quantized_matmul_add(const array& residual, const array& x, const array& w, const array& scales,
                           const std::optional<array>& biases, std::optional<int> group_size, std::optional<int> bits,
                           const std::string& mode = "affine");

// One quantized matrix (the usual [N, K] layout) for quantized_matmul_many.
struct QuantizedMatrix {
  array w;
  array scales;
  std::optional<array> biases;
};

// x [..., M, K] times each matrix, as quantized_matmul(x, w, scales, biases,
// true, group_size, bits, mode) would give; for decode-size x (M up to 8)
// the products share one pass over the worker pool.
std::vector<array> quantized_matmul_many(const array& x, const std::vector<QuantizedMatrix>& mats, int group_size,
                                         int bits, const std::string& mode = "affine");

// Products of single rows of x with their own matrices, as a
// mixture-of-experts layer makes them: result row i is row rows[i] of x
// [R, K] times mats[i] (the usual [N, K] layout; every matrix has the same
// N, K and scale dtype), shape [P, N] in the dtype quantized_matmul gives.
// Each row has the bits gather_qmm gives its (row, matrix) pair; the
// matrices are read where they lie (views into an expert stack or an expert
// cache's own arrays), and all of the products share few passes over the
// worker pool.
array quantized_matmul_rows(const array& x, const std::vector<QuantizedMatrix>& mats, const std::vector<int32_t>& rows,
                            int group_size, int bits, const std::string& mode = "affine");

// One product of the stacked form of quantized_matmul_rows: row `row` of x
// times matrix `expert` of stack `stack`.
struct StackedRow {
  int32_t stack = 0, expert = 0, row = 0;
};

// quantized_matmul_rows with each matrix picked from a stack [E, N, K/pack]
// (scales and biases [E, N, K/group]; a matrix [N, K/pack] is a stack of
// one) instead of given as a view: the same bits, without an array made per
// matrix. Every stack has the same N, K and scale dtype.
array quantized_matmul_stacked_rows(const array& x, const std::vector<QuantizedMatrix>& stacks,
                            const std::vector<StackedRow>& picks, int group_size, int bits,
                            const std::string& mode = "affine");

// Products with matrices picked from stacks: x [..., M, K] (batch B_x),
// w [E..., N, K/pack], indices of the stacks (int32 or uint32).
// lhs_indices pick x's batch matrices, rhs_indices the w/scales/biases
// matrices; the output is [broadcast(lhs, rhs shapes), M, N]. Without
// lhs_indices, x's batch axes broadcast with rhs_indices' shape.
array gather_qmm(const array& x, const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 const std::optional<array>& lhs_indices = std::nullopt,
                 const std::optional<array>& rhs_indices = std::nullopt, bool transpose = true,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 const std::string& mode = "affine", bool sorted_indices = false);

}  // namespace vnxp::mx
