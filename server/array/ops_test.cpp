/*
 * Checks the array operations in two ways. Small inputs go through tables of cases whose expected
 * shapes, dtypes and values are written out by hand; larger or generated inputs are compared with
 * a second route to the same answer, such as the portable loop, a cast made first, or a plain loop
 * in the test. Helpers turn results into float32 vectors and build counting arrays, so one
 * comparison serves many dtypes. The kernel choice is shared state that outlives a call, so tests
 * that switch it read the current name first, compute under the other choice and then set the old
 * one back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/array/amx.hpp"
#include "server/array/kernels.hpp"
#include "server/array/mx.hpp"
#include "server/array/test_paths.hpp"

namespace mx = vnxp::mx;

namespace {

// Casting to float32 lets one comparison serve every dtype, and the values come out in row-major
// order of the array's shape, transposed views included. The local `f` has to stay in scope until
// the vector is built, because `p` points into its buffer. Integers above 2^24 would lose digits
// here.
std::vector<float> vals(const mx::array& a) {
  mx::array f = mx::astype(a, mx::float32);
  const float* p = f.data<float>();
  return std::vector<float>(p, p + f.size());
}

// Element count is the product of the dimensions, then the integers 0 to n - 1 are reshaped and
// cast last. A shape {2, 3} gives the rows 0 1 2 and 3 4 5, so an element's value is also its
// row-major position.
mx::array iota(const mx::Shape& shape, mx::Dtype dt = mx::float32) {
  int n = 1;
  for (auto d : shape) n *= d;
  return mx::astype(mx::reshape(mx::arange(n), shape), dt);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// Views large enough to be copied on the worker pool, with and without
// leading axes of length one, come out in row-major order.
TEST(ArrayShapeOps, LargeTransposedViewsCopyInOrder) {
  // 512 * 8 * 64 is 262144 elements, all below 2^24, so each one is exact in float32 as well as in
  // int32.
  const int T = 512, H = 8, D = 64;
  const mx::array x = mx::reshape(mx::arange(0, T * H * D, 1, mx::int32), {T, H, D});
  for (const bool leading_one : {false, true}) {
    SCOPED_TRACE(testing::Message() << "leading axis of one " << leading_one);
    mx::array t = mx::transpose(x, {1, 0, 2});
    // The extra axis changes the rank but not the order of elements, so the same index formulas
    // hold for both passes.
    if (leading_one) t = mx::reshape(t, {1, H, T, D});
    // Converted while copied, then copied as it is.
    const mx::array c = mx::astype(t, mx::float32);
    const float* pf = c.data<float>();
    // `t` is still a transposed view, yet its data is expected in row-major order of its own shape
    // [H, T, D], not in the order of `x`.
    const int32_t* pi = t.data<int32_t>();
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < T; ++i)
        for (int d = 0; d < D; ++d) {
          // `want` is the number stored at [i, h, d] in `x`, `at` the place of [h, i, d] after the
          // swap. For h = 1, i = 2, d = 3 that is (2 * 8 + 1) * 64 + 3 = 1091, expected at (512 +
          // 2) * 64 + 3 = 32899.
          const int want = (i * H + h) * D + d, at = (h * T + i) * D + d;
          ASSERT_EQ(pf[at], static_cast<float>(want)) << h << "," << i << "," << d;
          ASSERT_EQ(pi[at], want) << h << "," << i << "," << d;
        }
  }
}

TEST(ArrayShapeOps, ViewsMatchNumpy) {
  mx::array a = iota({2, 3});
  // The operations run while the table is being built, so one that throws ends the test before a
  // case name has been traced.
  struct Case {
    const char* name;
    mx::array got;
    mx::Shape shape;
    std::vector<float> want;
  };
  mx::array b = iota({2, 3, 4});
  // Some rows worked out: slice_clamped turns start -2 into column 1 and cuts stop 5 back to 2,
  // leaving 4 and 5 of row 1. scatter_rows writes the first update row {1, 2} to row 2 and the
  // second {3, 4} to row 0, while row 1 keeps its zeros. In take_along0 the indices {1, 0, 1} pick
  // a row for each column, giving 3, 1, 5.
  const Case cases[] = {
      {"transpose", mx::transpose(a), {3, 2}, {0, 3, 1, 4, 2, 5}},
      {"transpose3", mx::transpose(b, {2, 0, 1}), {4, 2, 3}, {}},
      {"expand_dims", mx::expand_dims(a, 1), {2, 1, 3}, {0, 1, 2, 3, 4, 5}},
      {"expand_dims_neg", mx::expand_dims(a, -1), {2, 3, 1}, {0, 1, 2, 3, 4, 5}},
      {"squeeze", mx::squeeze(mx::zeros({1, 2, 1})), {2}, {0, 0}},
      {"squeeze_axis", mx::squeeze(mx::zeros({1, 2, 1}), 0), {2, 1}, {0, 0}},
      {"broadcast", mx::broadcast_to(mx::array({1.0f, 2.0f}), {2, 2}), {2, 2}, {1, 2, 1, 2}},
      {"slice", mx::slice(a, {0, 1}, {2, 3}), {2, 2}, {1, 2, 4, 5}},
      {"slice_clamped", mx::slice(a, {1, -2}, {5, 3}), {1, 2}, {4, 5}},
      {"slice_of_transpose", mx::slice(mx::transpose(a), {1, 0}, {3, 1}), {2, 1}, {1, 2}},
      {"reshape_infer", mx::reshape(a, {-1}), {6}, {0, 1, 2, 3, 4, 5}},
      {"reshape_of_transpose", mx::reshape(mx::transpose(a), {6}), {6}, {0, 3, 1, 4, 2, 5}},
      {"reshape_heads_leading_one", mx::reshape(mx::transpose(mx::reshape(a, {2, 3, 1}), {1, 0, 2}), {1, 3, 2}), {1, 3, 2},
       {0, 3, 1, 4, 2, 5}},
      {"reshape_split_inner", mx::reshape(mx::transpose(b, {1, 0, 2}), {3, 2, 2, 2}), {3, 2, 2, 2},
       {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 16, 17, 18, 19, 8, 9, 10, 11, 20, 21, 22, 23}},
      {"reshape_merge_needs_copy", mx::reshape(mx::transpose(b, {1, 0, 2}), {6, 4}), {6, 4},
       {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 16, 17, 18, 19, 8, 9, 10, 11, 20, 21, 22, 23}},
      {"reshape_merge_inner", mx::reshape(mx::slice(b, {0, 1, 0}, {2, 3, 4}), {2, 8}), {2, 8},
       {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"reshape_broadcast", mx::reshape(mx::broadcast_to(mx::array({1.0f, 2.0f}), {3, 2}), {3, 1, 2}), {3, 1, 2},
       {1, 2, 1, 2, 1, 2}},
      {"concat0", mx::concatenate({a, a}, 0), {4, 3}, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {"concat1", mx::concatenate({a, mx::slice(a, {0, 0}, {2, 1})}, 1), {2, 4}, {0, 1, 2, 0, 3, 4, 5, 3}},
      {"concat_last", mx::concatenate({a, a}, -1), {2, 6}, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
      {"concat2",
       mx::concatenate({mx::expand_dims(a, 2), mx::expand_dims(a, 2)}, 2),
       {2, 3, 2},
       {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {"stack", mx::stack({mx::array({1.0f, 2.0f}), mx::array({3.0f, 4.0f})}), {2, 2}, {1, 2, 3, 4}},
      {"stack1", mx::stack({mx::array({1.0f, 2.0f}), mx::array({3.0f, 4.0f})}, 1), {2, 2}, {1, 3, 2, 4}},
      {"repeat", mx::repeat(a, 2, 1), {2, 6}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {"repeat0", mx::repeat(a, 2, 0), {4, 3}, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
      {"take0", mx::take(a, mx::array({1, 0, 1}, mx::int32), 0), {3, 3}, {3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {"take1_u32", mx::take(a, mx::array({2, 0}, mx::uint32), 1), {2, 2}, {2, 0, 5, 3}},
      {"take_neg", mx::take(a, mx::array({-1}, mx::int32), 0), {1, 3}, {3, 4, 5}},
      {"take_2d_idx",
       mx::take(mx::array({10.0f, 20.0f, 30.0f}), mx::array({0, 2, 1, 1}, {2, 2}, mx::int32), 0),
       {2, 2},
       {10, 30, 20, 20}},
      {"take_flat", mx::take(a, mx::array({5, 0}, mx::int32)), {2}, {5, 0}},
      {"take_scalar_axis", mx::take(a, 1, 1), {2}, {1, 4}},
      {"take_along", mx::take_along_axis(a, mx::array({2, 0, 1, 1}, {2, 2}, mx::int32), -1), {2, 2}, {2, 0, 4, 4}},
      {"take_along0", mx::take_along_axis(a, mx::array({1, 0, 1}, {1, 3}, mx::uint32), 0), {1, 3}, {3, 1, 5}},
      {"scatter_rows",
       mx::scatter(mx::zeros({3, 2}), mx::array({2, 0}, mx::int32), mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 1, 2}), 0),
       {3, 2},
       {3, 4, 0, 0, 1, 2}},
      {"scatter_rows_flat_updates",
       mx::scatter(mx::zeros({3, 2}), mx::array({1}, mx::int32), mx::array({7.0f, 8.0f}, {1, 2}), 0),
       {3, 2},
       {0, 0, 7, 8, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.shape(), c.shape);
    // An empty `want` means that only the shape is compared here; transpose3 uses this and has its
    // values checked by formula after the loop.
    if (!c.want.empty()) {
      EXPECT_EQ(vals(c.got), c.want);
    }
  }
  // transpose(2, 0, 1) of a [2, 3, 4] iota: element [k, i, j] = i*12 + j*4 + k.
  mx::array t = mx::transpose(b, {2, 0, 1});
  auto tv = vals(t);
  // With k = 1, i = 1, j = 2 the position is (1 * 2 + 1) * 3 + 2 = 11 and the expected value 12 +
  // 8 + 1 = 21.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(tv[(k * 2 + i) * 3 + j], i * 12 + j * 4 + k);
  // 5-D transpose round trip.
  mx::array f = iota({2, 1, 3, 2, 2});
  // {2, 4, 1, 3, 0} is the inverse of {4, 2, 0, 3, 1}: original axis 0 ends up at position 2 after
  // the first transpose, axis 1 at position 4, and so on. Applying both must restore the order
  // exactly.
  EXPECT_EQ(vals(mx::transpose(mx::transpose(f, {4, 2, 0, 3, 1}), {2, 4, 1, 3, 0})), vals(f));
}

// Slices of one array joined again in order are a view of it, and so is a
// single piece; any other order, a gap or a mix of buffers is copied.
// Either way the values are the joined ones.
TEST(ArrayShapeOps, ConcatenatingAdjacentSlicesMakesAView) {
  // Each of the four rows holds six consecutive numbers, so row r starts at value 6r and a joined
  // result shows which rows it came from.
  const mx::array a = mx::reshape(mx::arange(0.0, 24.0, 1.0, mx::float32), {4, 2, 3});
  auto rows = [&](int r0, int r1) { return mx::slice(a, {r0, 0, 0}, {r1, 2, 3}); };
  struct Case {
    const char* name;
    std::vector<mx::array> parts;
    std::vector<int> want_rows;
    // True where the result must start at the very address of the first part, false where it must
    // start elsewhere.
    bool view;
  };
  // Adding 0.0f in the last case keeps the values of row 1 but puts them in a new buffer, so the
  // parts follow each other in value and not in memory.
  const Case cases[] = {
      {"in order", {rows(0, 1), rows(1, 3), rows(3, 4)}, {0, 1, 2, 3}, true},
      {"one piece", {rows(1, 3)}, {1, 2}, true},
      {"a middle part", {rows(1, 2), rows(2, 3)}, {1, 2}, true},
      {"out of order", {rows(1, 2), rows(0, 1)}, {1, 0}, false},
      {"with a gap", {rows(0, 1), rows(2, 3)}, {0, 2}, false},
      {"another buffer", {rows(0, 1), mx::add(rows(1, 2), mx::array(0.0f))}, {0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array got = mx::concatenate(c.parts, 0);
    ASSERT_EQ(got.shape(), (mx::Shape{static_cast<int>(c.want_rows.size()), 2, 3}));
    const auto g = vals(got);
    // Row r of the result must hold the six numbers of source row want_rows[r]. For "out of order"
    // the first element is 1 * 6 + 0 = 6.
    for (size_t r = 0; r < c.want_rows.size(); ++r)
      for (int j = 0; j < 6; ++j) ASSERT_EQ(g[r * 6 + j], static_cast<float>(c.want_rows[r] * 6 + j)) << r << " " << j;
    // Equal start addresses show that nothing was copied. The values were checked first, so a view
    // with the right start but the wrong extent fails above.
    EXPECT_EQ(got.data<float>() == c.parts[0].data<float>(), c.view);
  }
  // Joined along an inner axis of rows longer than one, pieces are never
  // adjacent as a whole: copied.
  const mx::array cols = mx::concatenate({mx::slice(a, {0, 0, 0}, {4, 1, 3}), mx::slice(a, {0, 1, 0}, {4, 2, 3})}, 1);
  // Cutting axis 1 into its two halves and joining them again restores the original, so the values
  // must count from 0 to 23.
  const auto v = vals(cols);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(v[i], static_cast<float>(i));
}

// A copy holds the viewed values in a buffer of its own, row-major, for a
// whole array, a contiguous slice and a transposed view alike.
TEST(ArrayShapeOps, CopyOwnsItsElements) {
  const mx::array a = mx::reshape(mx::arange(0.0, 24.0, 1.0, mx::float32), {4, 2, 3});
  const struct {
    const char* name;
    mx::array view;
  } cases[] = {
      {"whole", a},
      {"rows", mx::slice(a, {1, 0, 0}, {3, 2, 3})},
      {"transposed", mx::transpose(a, {2, 1, 0})},
  };
  // Shape, dtype and values are compared with the view and not with `a`, because the slice and the
  // transpose differ from `a` in shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array got = mx::copy(c.view);
    EXPECT_EQ(got.shape(), c.view.shape());
    EXPECT_EQ(got.dtype(), c.view.dtype());
    EXPECT_EQ(vals(got), vals(c.view));
    const float* p = got.data<float>();
    // Taken from `a` itself, since data() of the transposed view gives row-major elements and so
    // cannot point at the source's own order.
    const float* base = a.data<float>();
    // The two address ranges must not overlap at all. Comparing just the start addresses would
    // miss a result that still viewed the "rows" slice, which begins six elements into the buffer.
    EXPECT_TRUE(p + got.size() <= base || p >= base + a.size()) << "shares the source's buffer";
  }
}

TEST(ArrayShapeOps, Split) {
  mx::array a = iota({4, 2});
  // Two equal parts of four rows: the second holds rows 2 and 3, which are the values 4 to 7.
  auto halves = mx::split(a, 2, 0);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(vals(halves[1]), (std::vector<float>{4, 5, 6, 7}));
  auto cols = mx::split(a, 2, -1);
  EXPECT_EQ(vals(cols[0]), (std::vector<float>{0, 2, 4, 6}));
  // The indices are cut points, so {1, 3} over four rows gives [0, 1), [1, 3) and [3, 4): one part
  // more than there are indices.
  auto parts = mx::split(a, mx::Shape{1, 3}, 0);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].shape(), (mx::Shape{1, 2}));
  EXPECT_EQ(parts[1].shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(vals(parts[2]), (std::vector<float>{6, 7}));
  // Four rows do not divide into three equal parts, and a count, unlike a list of cut points, must
  // divide evenly.
  EXPECT_THROW(mx::split(a, 3, 0), std::invalid_argument);
}

TEST(ArrayShapeOps, ErrorsAtCallTime) {
  mx::array a = iota({2, 3});
  // Six elements cannot fill a shape of four. In the next line two inferred dimensions would leave
  // more than one possible shape.
  EXPECT_THROW(mx::reshape(a, {4}), std::invalid_argument);
  EXPECT_THROW(mx::reshape(a, {-1, -1}), std::invalid_argument);
  EXPECT_THROW(mx::transpose(a, {0, 0}), std::invalid_argument);
  EXPECT_THROW(mx::transpose(a, {0, 1, 2}), std::invalid_argument);
  // Axis 0 has size 2, and an axis can be dropped only when its size is 1.
  EXPECT_THROW(mx::squeeze(a, 0), std::invalid_argument);
  // Broadcasting stretches axes of size 1; the leading axis has size 2 and cannot become 3.
  EXPECT_THROW(mx::broadcast_to(a, {3, 3}), std::invalid_argument);
  // Joining along axis 0 needs equal sizes on the other axis, and here they are 3 and 2.
  EXPECT_THROW(mx::concatenate({a, iota({3, 2})}, 0), std::invalid_argument);
  // Axis 0 has two entries, so index 2 is one past the end. The next line has an index of a
  // floating dtype, which is refused whatever its value.
  EXPECT_THROW(mx::take(a, mx::array({2}, mx::int32), 0), std::invalid_argument);
  EXPECT_THROW(mx::take(a, mx::array({0.5f}), 0), std::invalid_argument);
  EXPECT_THROW(mx::slice(a, {0, 0}, {1, 1}, {1, 2}), std::invalid_argument);
  // A rank 2 array becomes rank 3, so the last place for a new axis is 2.
  EXPECT_THROW(mx::expand_dims(a, 3), std::invalid_argument);
  EXPECT_THROW(mx::add(a, iota({3, 2})), std::invalid_argument);
  EXPECT_THROW(mx::matmul(a, a), std::invalid_argument);
  // The shapes fit here, so the integer dtype alone has to cause the throw; in the line before it
  // was the inner sizes, 3 against 2.
  EXPECT_THROW(mx::matmul(mx::ones({2, 2}, mx::int32), mx::ones({2, 2}, mx::int32)), std::invalid_argument);
  EXPECT_THROW(mx::sum(a, 2), std::invalid_argument);
  // k may not exceed the length of the axis, which is 3.
  EXPECT_THROW(mx::topk(a, 4, -1), std::invalid_argument);
}

// The column [2, 1] and the row [1, 3] broadcast to [2, 3], so each expected list is written row
// by row: 1 + {10, 20, 30}, then 2 + {10, 20, 30}.
TEST(ArrayElementwise, BroadcastingAndDtypes) {
  mx::array col = mx::array({1.0f, 2.0f}, {2, 1});
  mx::array row = mx::array({10.0f, 20.0f, 30.0f}, {1, 3});
  struct Case {
    const char* name;
    mx::array got;
    mx::Dtype dtype;
    std::vector<float> want;
  };
  const float e1 = std::exp(1.0f);
  // The expected dtype is part of each case. float16 with bfloat16 promotes to float32, while two
  // bfloat16 operands stay bfloat16. uint8 wraps modulo 256, so 250 + 10 = 260 gives 4. In
  // less_equal the row becomes 1, 2, 3, and only 2 <= 1 is false. In "where" the condition is one
  // value per row, so row 0 is filled with minus infinity and row 1 takes the numbers of `row`.
  const Case cases[] = {
      {"add", mx::add(col, row), mx::float32, {11, 21, 31, 12, 22, 32}},
      {"subtract", mx::subtract(row, col), mx::float32, {9, 19, 29, 8, 18, 28}},
      {"multiply", col * row, mx::float32, {10, 20, 30, 20, 40, 60}},
      {"divide", row / col, mx::float32, {10, 20, 30, 5, 10, 15}},
      {"scalar_left", 1.0f - col, mx::float32, {0, -1}},
      {"negative", -col, mx::float32, {-1, -2}},
      {"exp", mx::exp(mx::array({0.0f, 1.0f})), mx::float32, {1.0f, e1}},
      {"log", mx::log(mx::array({1.0f, e1})), mx::float32, {0.0f, 1.0f}},
      {"sigmoid", mx::sigmoid(mx::array({0.0f, -kInf, kInf})), mx::float32, {0.5f, 0.0f, 1.0f}},
      {"tanh", mx::tanh(mx::array({0.0f})), mx::float32, {0.0f}},
      {"power", mx::power(mx::array({2.0f, 3.0f}), mx::array(2.0f)), mx::float32, {4, 9}},
      {"power_int", mx::power(mx::array({2, 3}, mx::int32), mx::array(3, mx::int32)), mx::int32, {8, 27}},
      {"int_add", mx::add(mx::array({1, 2}, mx::int32), mx::array({3, 4}, mx::int32)), mx::int32, {4, 6}},
      {"bf16", mx::multiply(mx::ones({2}, mx::bfloat16), mx::array({3.0f, 5.0f})), mx::float32, {3, 5}},
      {"bf16_same", mx::add(mx::ones({2}, mx::bfloat16), mx::ones({2}, mx::bfloat16)), mx::bfloat16, {2, 2}},
      {"f16_bf16", mx::add(mx::ones({1}, mx::float16), mx::ones({1}, mx::bfloat16)), mx::float32, {2}},
      {"uint8", mx::add(mx::array({250, 3}, mx::uint8), mx::array({10, 1}, mx::uint8)), mx::uint8, {4, 4}},
      {"uint32", mx::add(mx::array({1, 2}, mx::uint32), mx::array(1, mx::uint32)), mx::uint32, {2, 3}},
      {"int64", mx::multiply(mx::array({3, 4}, mx::int64), mx::array(2, mx::int64)), mx::int64, {6, 8}},
      {"bool_or", mx::add(mx::array(true), mx::array(false)), mx::bool_, {1}},
      {"greater", col > 1.5f, mx::bool_, {0, 1}},
      {"less_equal", mx::less_equal(col, row / 10.0f), mx::bool_, {1, 1, 1, 0, 1, 1}},
      {"equal", mx::equal(mx::array({1, 2}, mx::int32), mx::array(2, mx::int32)), mx::bool_, {0, 1}},
      {"not_equal", mx::not_equal(mx::array({1, 2}, mx::int32), mx::array(2, mx::int32)), mx::bool_, {1, 0}},
      {"greater_equal", mx::greater_equal(mx::array({1.0f, 2.0f}), mx::array(2.0f)), mx::bool_, {0, 1}},
      {"less", mx::less(mx::array({1.0f, 2.0f}), mx::array(2.0f)), mx::bool_, {1, 0}},
      {"where", mx::where(col > 1.5f, row, mx::array(-kInf)), mx::float32, {-kInf, -kInf, -kInf, 10, 20, 30}},
      {"where_promote",
       mx::where(mx::array({true, false}), mx::ones({2}, mx::bfloat16), mx::zeros({2})),
       mx::float32,
       {1, 0}},
      {"transposed_operand",
       mx::add(mx::transpose(mx::reshape(mx::arange(0.0, 6.0, mx::float32), {2, 3})), mx::array(0.0f)),
       mx::float32,
       {0, 3, 1, 4, 2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.dtype(), c.dtype);
    auto got = vals(c.got);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Infinities need an exact comparison: the difference of two equal infinities is NaN, which
      // no tolerance accepts.
      if (std::isinf(c.want[i])) {
        EXPECT_EQ(got[i], c.want[i]) << i;
      } else {
        EXPECT_NEAR(got[i], c.want[i], 1e-6f) << i;
      }
    }
  }
  // An integer input moves to float32 for exp, whereas a bfloat16 input keeps its dtype.
  EXPECT_EQ(mx::exp(mx::array({1, 2}, mx::int32)).dtype(), mx::float32);
  EXPECT_EQ(mx::exp(mx::ones({1}, mx::bfloat16)).dtype(), mx::bfloat16);
  EXPECT_THROW(mx::negative(mx::array(true)), std::invalid_argument);
}

TEST(ArrayElementwise, LargeParallelMatchesSerial) {
  const int n = 300000;
  mx::array a = mx::astype(mx::arange(n), mx::float32);
  // The division keeps the sigmoid's input between 0 and 3, where it still changes; undivided,
  // nearly all results would be 1 and a misplaced element would not show there.
  mx::array s = mx::sigmoid(a / 100000.0f);
  mx::array y = a * s;
  const float* py = y.data<float>();
  // Stepping by 9973 samples 31 positions from 0 to 299190, spread over the whole array.
  for (int i = 0; i < n; i += 9973) {
    const float x = static_cast<float>(i);
    // The tolerance grows with x because the product does: near x = 200000 it is 200, below x = 1
    // it stays at 1e-3.
    EXPECT_NEAR(py[i], x * (1.0f / (1.0f + std::exp(-(x / 100000.0f)))), 1e-3f * std::max(1.0f, x));
  }
}

// run()'s bfloat16 result on the vector paths against the portable loop's:
// the same shape and bits (a NaN of either sign where the loop gives one).
static void expect_vector_path_matches_portable(const std::function<mx::array()>& run, const mx::Shape& shape) {
  // Read before the switch, as it is the only record of what to restore. The assertions in this
  // helper return from the helper alone, so the calling test goes on with its next combination.
  const std::string native = vnxp::mx::detail::kernel_isa();
  const mx::array fast = run();
  ASSERT_TRUE(vnxp::mx::detail::set_kernel_isa("generic"));
  const mx::array portable = run();
  // Restored before any result is compared, because a failed assertion returns at once and would
  // leave later tests on the portable loop.
  vnxp::mx::detail::set_kernel_isa(native);
  ASSERT_EQ(fast.shape(), shape);
  ASSERT_EQ(portable.shape(), shape);
  // Reading the raw 16 bits tells -0 from +0, which a comparison of floats would treat as equal.
  const uint16_t* p = fast.data<uint16_t>();
  const uint16_t* q = portable.data<uint16_t>();
  for (size_t i = 0; i < fast.size(); ++i) {
    // The mask drops the sign bit; 0x7f80 is infinity in bfloat16, so any larger magnitude is NaN.
    // For example 0xffc0 becomes 0x7fc0, a NaN whose sign may differ between the two paths.
    if ((q[i] & 0x7fff) > 0x7f80) {
      ASSERT_GT(p[i] & 0x7fff, 0x7f80) << "element " << i;  // NaN, either sign
    } else {
      ASSERT_EQ(p[i], q[i]) << "element " << i;
    }
  }
}

// Same-shape bfloat16 sums, differences and products on the vector path
// equal the portable loop bit for bit, at the rounding boundaries, at
// overflow and with infinities and NaN, for short and pool-sized arrays.
TEST(ArrayElementwise, Bfloat16VectorPathMatchesPortableLoop) {
  const float inf = std::numeric_limits<float>::infinity();
  // 1.00390625 is 1 + 2^-8, halfway between the bfloat16 neighbours 1 and 1.0078125, so it
  // exercises the tie rule. 1.0e-40f is subnormal in float32, and 3.0e38f lies close to the
  // largest finite number.
  const std::vector<float> special = {0.0f, -0.0f, inf, -inf, NAN, 3.0e38f, -3.0e38f, 1.0e-40f, 1.00390625f, 1.0f};
  // 1 is shorter than any vector, 17 leaves one element over after sixteen, and 70001 is the
  // pool-sized case.
  for (const int n : {1, 17, 70001}) {
    std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    // A fixed seed makes each run use the same data; the unsigned arithmetic below wraps modulo
    // 2^32 by definition.
    uint32_t seed = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float32 holds exactly, and scaling by 2^-20 puts the
      // number in [0, 16).
      x[i] = i < static_cast<int>(special.size()) ? special[i] : std::ldexp(static_cast<float>(seed >> 8), -20);
      seed = seed * 1664525u + 1013904223u;
      // The specials are taken in reverse so that unlike ones meet: the infinity at index 2 meets
      // 1.0e-40f and the NaN at index 4 meets 3.0e38f. The other numbers lie in (-2, 0], opposite
      // in sign to x.
      y[i] = i < static_cast<int>(special.size()) ? special[special.size() - 1 - i]
                                                   : -std::ldexp(static_cast<float>(seed >> 8), -23);
    }
    const mx::array b = mx::astype(mx::array(y, {n}), mx::bfloat16);
    // Also with one operand given leading axes of length one ([1, 1, n] and [n]).
    for (int op = 0; op < 6; ++op) {
      SCOPED_TRACE(testing::Message() << "n " << n << " op " << op);
      // Ops 0 to 2 use equal shapes, ops 3 to 5 the same numbers with two leading axes of one; op
      // % 3 picks the sum, difference or product.
      const mx::array a = op < 3 ? mx::astype(mx::array(x, {n}), mx::bfloat16)
                                 : mx::astype(mx::array(x, {1, 1, n}), mx::bfloat16);
      auto run = [&] {
        return op % 3 == 0 ? mx::add(a, b) : op % 3 == 1 ? mx::subtract(a, b) : mx::multiply(a, b);
      };
      expect_vector_path_matches_portable(run, op < 3 ? mx::Shape{n} : mx::Shape{1, 1, n});
    }
  }
}

// bfloat16 operations of an array and one value per row (the other operand
// [..., 1]) or one value per column (a vector [C]) on the vector paths equal
// the portable loop bit for bit, in both operand orders, with specials in
// both operands.
TEST(ArrayElementwise, Bfloat16PerRowVectorPathMatchesPortableLoop) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, inf, -inf, NAN, 3.0e38f, -3.0e38f, 1.0e-40f, 1.00390625f, 1.0f};
  // The widths cover a row shorter than a vector, a row of exactly 16, and one of 33 that leaves a
  // single element after two sixteens.
  for (const auto& [rows, cols] : {std::pair{3, 5}, std::pair{10, 16}, std::pair{7, 33}}) {
    const int n = rows * cols;
    std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(rows));
    uint32_t seed = static_cast<uint32_t>(n);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      x[i] = i < static_cast<int>(special.size()) ? special[i] : std::ldexp(static_cast<float>(seed >> 8), -20);
    }
    for (int r = 0; r < rows; ++r) {
      seed = seed * 1664525u + 1013904223u;
      // With 3 rows just the last three specials are used, in reverse; with 10 rows all ten of
      // them appear.
      y[r] = r < static_cast<int>(special.size()) ? special[special.size() - 1 - r]
                                                   : -std::ldexp(static_cast<float>(seed >> 8), -23);
    }
    const mx::array a = mx::astype(mx::array(x, {rows, cols}), mx::bfloat16);
    // Shape [rows, 1] makes each value of `b` apply to a whole row of `a`.
    const mx::array b = mx::astype(mx::array(y, {rows, 1}), mx::bfloat16);
    // One value per column too: the first `cols` values of x as a vector
    // [cols] against the rows.
    const mx::array c = mx::astype(mx::array(std::vector<float>(x.begin(), x.begin() + cols), {cols}), mx::bfloat16);
    // The op number packs three choices: below 6 the other operand is `b`, else `c`; op % 6 below
    // 3 puts `a` on the left; op % 3 is the operation. Op 10 is therefore c - a.
    for (int op = 0; op < 12; ++op) {
      SCOPED_TRACE(testing::Message() << rows << " x " << cols << " op " << op);
      auto run = [&] {
        const mx::array& other = op < 6 ? b : c;
        const mx::array& l = op % 6 < 3 ? a : other;
        const mx::array& r = op % 6 < 3 ? other : a;
        return op % 3 == 0 ? mx::add(l, r) : op % 3 == 1 ? mx::subtract(l, r) : mx::multiply(l, r);
      };
      expect_vector_path_matches_portable(run, {rows, cols});
    }
  }
}

// A float32 number with a bfloat16 array (a head norm's scale) in one pass
// equals casting the array to float32 first, bit for bit: sums,
// differences and products in both operand orders, a number of shape [] and
// [1, 1], specials in the array, short and pool-sized arrays.
TEST(ArrayElementwise, Float32NumberWithBfloat16ArrayEqualsCastFirst) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, inf, -inf, NAN, 3.0e38f, -3.0e38f, 1.0e-40f, 1.00390625f, 1.0f};
  for (const int n : {1, 17, 70001}) {
    std::vector<float> x(static_cast<size_t>(2 * n));
    uint32_t seed = static_cast<uint32_t>(n);
    for (size_t i = 0; i < x.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      // Subtracting 4 moves the generated numbers from [0, 16) to [-4, 12), so both signs occur.
      x[i] = i < special.size() ? special[i] : std::ldexp(static_cast<float>(seed >> 8), -20) - 4.0f;
    }
    const mx::array values = mx::astype(mx::array(x, {2, n}), mx::bfloat16);
    // Each bfloat16 number is exact in float32, so this cast adds no rounding and the reference
    // can be compared bit for bit.
    const mx::array widened = mx::astype(values, mx::float32);
    // The first number has rank 0 and the second rank 2; neither may change the result's shape
    // from [2, n].
    for (const mx::array& number : {mx::array(0.08838834764f), mx::array(std::vector<float>{-3.5f}, {1, 1})})
      for (int op = 0; op < 6; ++op) {
        SCOPED_TRACE(testing::Message() << "n " << n << " number rank " << number.ndim() << " op " << op);
        auto apply = [&](const mx::array& v) {
          // The side matters for the difference: v - number and number - v are separate cases.
          const mx::array& l = op < 3 ? v : number;
          const mx::array& r = op < 3 ? number : v;
          return op % 3 == 0 ? mx::add(l, r) : op % 3 == 1 ? mx::subtract(l, r) : mx::multiply(l, r);
        };
        const mx::array got = apply(values), want = apply(widened);
        ASSERT_EQ(got.dtype(), mx::float32);
        ASSERT_EQ(got.shape(), want.shape());
        const auto g = vals(got), w = vals(want);
        for (size_t i = 0; i < g.size(); ++i) {
          // A NaN has to be matched by a NaN, but its sign and payload may differ; every other
          // value must have identical bits, the sign of zero included.
          if (std::isnan(w[i])) {
            ASSERT_TRUE(std::isnan(g[i])) << i;
          } else {
            ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(w[i])) << i;
          }
        }
      }
  }
}

// Sums along an axis other than the last read the array in place; they
// must equal the sums of the same rows moved to the last axis bit for bit.
TEST(ArrayReductions, SumsAlongInnerAxesEqualLastAxisSums) {
  const mx::Shape shape = {3, 5, 37};
  std::vector<float> v(3 * 5 * 37);
  uint32_t seed = 7;
  for (float& f : v) {
    seed = seed * 1664525u + 1013904223u;
    f = std::ldexp(static_cast<float>(seed >> 8), -21) - 4.0f;
  }
  // These two lie at [0, 0, 3] and [0, 1, 3] and so fall in one sum along axis 1. That makes the
  // sum sensitive to the order of additions, since small terms added before the pair cancels are
  // swallowed.
  v[3] = 1.0e30f;  // cancels in float32 but not in double
  v[3 + 37] = -1.0e30f;
  for (mx::Dtype dt : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array a = mx::astype(mx::array(v, shape), dt);
    for (int axis : {0, 1}) {
      for (bool keep : {false, true}) {
        SCOPED_TRACE(testing::Message() << mx::dtype_name(dt) << " axis " << axis << (keep ? " keepdims" : ""));
        const mx::array got = mx::sum(a, axis, keep);
        std::vector<int> perm;
        // Collects the remaining axes in their old order, then appends the summed one: axis 0
        // gives {1, 2, 0} and axis 1 gives {0, 2, 1}. The sum over the last axis then leaves the
        // others in the order that `got` has.
        for (int i = 0; i < 3; ++i)
          if (i != axis) perm.push_back(i);
        perm.push_back(axis);
        mx::array want = mx::sum(mx::transpose(a, perm), -1, false);
        // The reference is summed without keepdims because its axis sits last; putting a size 1
        // axis back at `axis` turns [3, 37] into [3, 1, 37].
        if (keep) want = mx::expand_dims(want, axis);
        ASSERT_EQ(got.dtype(), dt);
        ASSERT_EQ(got.shape(), want.shape());
        const auto g = vals(got), w = vals(want);
        // NaN gets no exemption here. 1.0e30 is beyond float16's largest number, 65504, so in that
        // dtype the pair becomes opposite infinities, and both routes must produce the same NaN
        // bits.
        for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(w[i])) << i;
      }
    }
  }
}

// The bfloat16 sigmoid on the vector path equals the portable loop for
// every bfloat16 number (the vector exponential is only near std::exp).
TEST(ArrayElementwise, Bfloat16SigmoidMatchesPortableLoopEverywhere) {
  std::vector<mx::bfloat16_t> bits(65536);
  // Element i holds the number whose bits are i, so the index printed on a failure is the failing
  // input itself.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = mx::bfloat16_t::from_bits(static_cast<uint16_t>(i));
  const mx::array x(bits, {65536});
  // Guards the premise of the test: had the constructor chosen another dtype, the bfloat16 path
  // would not run.
  ASSERT_EQ(x.dtype(), mx::bfloat16);
  const std::string native = vnxp::mx::detail::kernel_isa();
  const mx::array fast = mx::sigmoid(x);
  ASSERT_TRUE(vnxp::mx::detail::set_kernel_isa("generic"));
  const mx::array portable = mx::sigmoid(x);
  vnxp::mx::detail::set_kernel_isa(native);
  const uint16_t* p = fast.data<uint16_t>();
  const uint16_t* q = portable.data<uint16_t>();
  // The comparison is exact for every input, NaN patterns included.
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(p[i], q[i]) << "input bits " << std::hex << i;
}

TEST(ArrayReductions, Table) {
  mx::array a = mx::array({3.0f, -1.0f, 4.0f, 1.0f, -5.0f, 9.0f}, {2, 3});
  struct Case {
    const char* name;
    mx::array got;
    mx::Shape shape;
    std::vector<float> want;
  };
  // An empty shape stands for a single number of rank 0. For cumsum_excl_rev each entry is the sum
  // of those to its right: the row 3, -1, 4 gives -1 + 4 = 3, then 4, then 0. In argsort_stable
  // the two ones at 1 and 3 come first, in their original order, then the twos at 0 and 2.
  // sum_bool counts the true entries.
  const Case cases[] = {
      {"max_all", mx::max(a), {}, {9}},
      {"min_all", mx::min(a), {}, {-5}},
      {"max_keep", mx::max(a, true), {1, 1}, {9}},
      {"max_axis", mx::max(a, 1), {2}, {4, 9}},
      {"sum_all", mx::sum(a), {}, {11}},
      {"sum0", mx::sum(a, 0), {3}, {4, -6, 13}},
      {"sum1_keep", mx::sum(a, 1, true), {2, 1}, {6, 5}},
      {"sum_neg", mx::sum(a, -1), {2}, {6, 5}},
      {"sum_axes", mx::sum(a, std::vector<int>{0, 1}), {}, {11}},
      {"mean", mx::mean(a, 1), {2}, {2, 5.0f / 3.0f}},
      {"cumsum", mx::cumsum(a, -1), {2, 3}, {3, 2, 6, 1, -4, 5}},
      {"cumsum0", mx::cumsum(a, 0), {2, 3}, {3, -1, 4, 4, -6, 13}},
      {"cumsum_excl_rev", mx::cumsum(a, -1, true, false), {2, 3}, {3, 4, 0, 4, 9, 0}},
      {"argmax_all", mx::argmax(a), {}, {5}},
      {"argmax_axis", mx::argmax(a, 1), {2}, {2, 2}},
      {"argmax_axis0_keep", mx::argmax(a, 0, true), {1, 3}, {0, 0, 1}},
      {"argmin_all", mx::argmin(a), {}, {4}},
      {"argsort", mx::argsort(a, -1), {2, 3}, {1, 0, 2, 1, 0, 2}},
      {"argsort0", mx::argsort(a, 0), {2, 3}, {1, 1, 0, 0, 0, 1}},
      {"argsort_stable", mx::argsort(mx::array({2.0f, 1.0f, 2.0f, 1.0f}), -1), {4}, {1, 3, 0, 2}},
      {"argsort_neg_inf", mx::argsort(mx::array({0.0f, -kInf, 5.0f}), -1), {3}, {1, 0, 2}},
      {"sort", mx::sort(a, 1), {2, 3}, {-1, 3, 4, -5, 1, 9}},
      {"sum_int", mx::sum(mx::array({1, 2, 3}, mx::int32)), {}, {6}},
      {"sum_bool", mx::sum(mx::array({true, true, false}, {3})), {}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.shape(), c.shape);
    auto got = vals(c.got);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6f) << i;
  }
  EXPECT_EQ(mx::argmax(a).dtype(), mx::uint32);
  EXPECT_EQ(mx::argsort(a).dtype(), mx::uint32);
  // Sums of floating dtypes keep their dtype, while a sum of bools becomes int32 so that it can
  // count past one.
  EXPECT_EQ(mx::sum(mx::ones({3}, mx::bfloat16)).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::sum(mx::array({true}, {1})).dtype(), mx::int32);
  // An empty array has no largest element and no index to return, so both calls must throw.
  EXPECT_THROW(mx::max(mx::zeros({0})), std::invalid_argument);
  EXPECT_THROW(mx::argmax(mx::zeros({0})), std::invalid_argument);
}

// A long row (a vocabulary of logits) is searched in parts: the first
// extreme and the first NaN must still win across part boundaries.
TEST(ArrayReductions, LongRowArgmaxAndArgminAcrossParts) {
  const size_t n = 200000;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // The pairs may come in any order, as each is written to its own index. Values here are exact
    // in bfloat16, so ties stay ties after the cast.
    std::vector<std::pair<size_t, float>> set;  // (index, value) over a row of `fill`
    uint32_t argmax, argmin;
    // Placed last with a default, so a case may leave it out.
    float fill = 0.0f;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // NaN wins both searches, and the first NaN wins over later ones, even after a 9. In "first
  // element" argmin is 1 because index 0 holds the 9 and the zeros start right after it. In "all
  // minus infinity" no element exceeds minus infinity, yet argmax must still return index 0.
  const std::vector<Case> cases = {
      {"extremes late", {{150001, 7.0f}, {190000, -3.0f}}, 150001, 190000},
      {"ties keep the first", {{70000, 5.0f}, {140000, 5.0f}, {16384, -2.0f}, {180000, -2.0f}}, 70000, 16384},
      {"first element", {{0, 9.0f}}, 0, 1},
      {"nan after a larger number", {{10, 9.0f}, {100000, nan}, {150000, nan}}, 100000, 100000},
      {"nan first", {{0, nan}, {5, 9.0f}}, 0, 0},
      {"ties within one part keep the first", {{33, 4.0f}, {17, 4.0f}, {48, 4.0f}, {16, 4.0f}}, 16, 0},
      {"last element", {{199999, 3.0f}, {199998, -3.0f}}, 199999, 199998},
      {"all minus infinity", {}, 0, 0, -inf},
      {"one number among minus infinities", {{150000, -1.0f}}, 150000, 0, -inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v(n, c.fill);
    for (const auto& [i, x] : c.set) v[i] = x;
    for (auto dt : {mx::float32, mx::bfloat16}) {
      const mx::array a = mx::astype(mx::array(v, {static_cast<int32_t>(n)}), dt);
      EXPECT_EQ(mx::argmax(a).item<uint32_t>(), c.argmax);
      EXPECT_EQ(mx::argmin(a).item<uint32_t>(), c.argmin);
      // The same row as the only row of a [1, n] array, searched along an axis, must give the same
      // index as the search over all elements.
      EXPECT_EQ(mx::argmax(mx::reshape(a, {1, static_cast<int32_t>(n)}), 1).item<uint32_t>(), c.argmax);
    }
  }
}

TEST(ArrayReductions, LongRowsSortLikeShortOnes) {
  // Rows of 1024 elements or more take another sorting path; both must
  // give the same stable order (ties, -0/+0, infinities and NaN included).
  for (mx::Dtype dt : {mx::float32, mx::bfloat16, mx::int32, mx::uint32, mx::float16, mx::int64}) {
    SCOPED_TRACE(mx::dtype_name(dt));
    std::vector<float> v(3000);
    uint32_t s = 7;
    for (auto& x : v) {
      s = s * 1664525u + 1013904223u;
      // The top 12 bits give 0 to 4095, so the numbers run from -256 to 255.875 in steps of an
      // eighth. Cast to an integer dtype the fractions go, which makes ties far more frequent.
      x = static_cast<float>(static_cast<int>(s >> 20) - 2048) / 8.0f;  // many ties
    }
    v[5] = -0.0f;
    v[6] = 0.0f;
    v[7] = -kInf;
    v[8] = kInf;
    // The integer dtypes have no NaN, so it is placed just for the floating ones; the last check
    // of the order depends on its index, 9.
    if (mx::is_floating_point(dt)) v[9] = std::nanf("");
    mx::array a = mx::astype(mx::array(v, {3000}), dt);
    mx::array got = mx::argsort(a, -1);
    // Check the order directly: a permutation, non-decreasing, stable.
    mx::array a64 = mx::astype(a, mx::float64);
    // float64 holds every float32, bfloat16, float16, int32 and uint32 value exactly, so the order
    // is checked without rounding.
    const std::vector<double> keys(a64.data<double>(), a64.data<double>() + a64.size());
    const uint32_t* o = got.data<uint32_t>();
    std::vector<bool> seen(v.size(), false);
    for (size_t i = 0; i < v.size(); ++i) {
      // The bound is asserted first because the value is then used as an index into `seen` and
      // `keys`. With no index repeated, the 3000 entries form a permutation.
      ASSERT_LT(o[i], v.size());
      ASSERT_FALSE(seen[o[i]]);
      seen[o[i]] = true;
      if (i == 0) continue;
      const double p = keys[o[i - 1]], q = keys[o[i]];
      // `p` is the element before the current one, so a NaN there means that something was sorted
      // after it. A NaN as `q` skips the comparisons, which it would fail.
      if (std::isnan(p)) FAIL() << "NaN before the end at " << i;
      if (std::isnan(q)) continue;
      ASSERT_LE(p, q) << i;
      // -0 and +0 compare equal here, so they count as a tie and index 5 must come before index 6.
      if (p == q) {
        ASSERT_LT(o[i - 1], o[i]) << "unstable at " << i;
      }
    }
    if (mx::is_floating_point(dt)) {
      EXPECT_EQ(o[v.size() - 1], 9u);
    }
    // The inverse permutation of a permutation (uint32 keys).
    mx::array inv = mx::argsort(got, -1);
    const uint32_t* io = inv.data<uint32_t>();
    // Sorting a permutation yields, for each value i, the place where it stands. With o = {2, 0,
    // 1} the result is {1, 2, 0}, and o[1] = 0, o[2] = 1, o[0] = 2.
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(o[io[i]], i);
  }
}

TEST(ArrayReductions, TopkAndSoftmax) {
  mx::array a = mx::array({3.0f, -1.0f, 4.0f, 1.0f, -5.0f, 9.0f}, {2, 3});
  mx::array t = mx::topk(a, 2, -1);
  EXPECT_EQ(t.shape(), (mx::Shape{2, 2}));
  // topk promises no order, so its result is sorted before it is compared.
  auto tv = vals(mx::sort(t, -1));
  EXPECT_EQ(tv, (std::vector<float>{3, 4, 1, 9}));
  // The three largest of 5, 1, 7, 7, 2 are 7, 7 and 5: equal values each take a place, and the
  // smallest kept is 5.
  EXPECT_EQ(vals(mx::min(mx::topk(mx::array({5.0f, 1.0f, 7.0f, 7.0f, 2.0f}), 3))), (std::vector<float>{5}));
  // k = 0 is allowed and leaves an axis of size 0.
  EXPECT_EQ(mx::topk(a, 0, -1).shape(), (mx::Shape{2, 0}));

  mx::array s = mx::softmax(mx::array({1.0f, 2.0f, 3.0f, -kInf}), -1);
  auto sv = vals(s);
  // The sum of exponentials after taking the largest logit, 3, out of each: 1, 2, 3 become -2, -1,
  // 0. The minus infinity adds nothing, so its own share must be exactly 0.
  const float z = std::exp(-2.0f) + std::exp(-1.0f) + 1.0f;
  EXPECT_NEAR(sv[0], std::exp(-2.0f) / z, 1e-7f);
  EXPECT_NEAR(sv[2], 1.0f / z, 1e-7f);
  EXPECT_EQ(sv[3], 0.0f);
  // softmax keeps the dtype, computes in float32; along axis 0 too.
  mx::array sb = mx::softmax(mx::astype(a, mx::bfloat16), 0);
  EXPECT_EQ(sb.dtype(), mx::bfloat16);
  auto sbv = vals(sb);
  // Elements 0 and 3 form one column and must sum to 1; the wide tolerance allows for each being
  // rounded to bfloat16.
  EXPECT_NEAR(sbv[0] + sbv[3], 1.0f, 1e-2f);
  EXPECT_NEAR(sbv[2], 1.0f / (1.0f + std::exp(5.0f)), 1e-3f);
  // Large logits do not overflow.
  EXPECT_NEAR(vals(mx::softmax(mx::array({1000.0f, 1000.0f}), -1))[0], 0.5f, 1e-7f);
}

TEST(ArrayReductions, LogSumExp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows against a double-precision sum; a long row runs whole vectors and
  // a tail, large values stay finite, -inf entries add nothing.
  std::vector<float> longrow(128 * 1024 + 3);
  // The numbers cycle through 101 values from -6 to about 8.3, so the largest recurs along the row
  // and many terms contribute.
  for (size_t i = 0; i < longrow.size(); ++i) longrow[i] = static_cast<float>((i * 37) % 101) / 7.0f - 6.0f;
  struct Case {
    const char* name;
    std::vector<float> x;
    float want;  // NaN: computed in double from x
  } cases[] = {
      {"small", {1.0f, 2.0f, 3.0f}, nan},
      {"long", longrow, nan},
      {"large", {1000.0f, 1000.0f, 999.0f}, nan},
      {"minus infinity entries", {-kInf, 0.5f, -kInf}, 0.5f},
      {"all minus infinity", {-kInf, -kInf}, -kInf},
      {"plus infinity", {1.0f, kInf}, kInf},
      {"nan", {1.0f, nan, 2.0f}, nan},
  };
  const std::string native = vnxp::mx::detail::kernel_isa();
  for (const char* isa : {"generic", "avx512"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << isa << " " << c.name);
      // Chosen again for each case, since the choice is undone after every call. If it cannot be
      // selected, the remaining cases of that choice are skipped.
      if (!vnxp::mx::testing::select_isa(isa)) break;
      const float got = vals(mx::logsumexp(mx::array(c.x, {static_cast<int32_t>(c.x.size())}), 0))[0];
      // The result has already been read into `got`, so the old choice is back before any check
      // can leave the test.
      vnxp::mx::detail::set_kernel_isa(native);
      // NaN in `want` also means "compute it", so the case whose answer really is NaN is told
      // apart by its name.
      if (std::string(c.name) == "nan") {
        EXPECT_TRUE(std::isnan(got));
        continue;
      }
      double want = c.want;
      if (std::isnan(c.want)) {
        // Taking out the maximum keeps each exponential at most 1. For 1000, 1000, 999 the sum is
        // 2 + exp(-1) = 2.368 and the result about 1000.862, whereas exp(1000) would overflow even
        // in double.
        double m = -INFINITY, sum = 0;
        for (float v : c.x) m = std::max(m, static_cast<double>(v));
        for (float v : c.x) sum += std::exp(static_cast<double>(v) - m);
        want = m + std::log(sum);
      }
      if (std::isinf(want)) {
        EXPECT_EQ(got, want);
      } else {
        // The allowance is relative for results above 1 in size and absolute below that, since a
        // result may be close to zero.
        EXPECT_NEAR(got, want, 2e-6 * std::max(1.0, std::abs(want)));
      }
    }
  }
  // Along an axis, keeping it or not; bfloat16 in, bfloat16 out.
  const mx::array a = mx::array({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {2, 3});
  const mx::array l1 = mx::logsumexp(a, 1, true);
  EXPECT_EQ(l1.shape(), (mx::Shape{2, 1}));
  EXPECT_NEAR(vals(l1)[1], 5.0f + std::log(1.0f + std::exp(-1.0f) + std::exp(-2.0f)), 1e-5f);
  const mx::array l0 = mx::logsumexp(mx::astype(a, mx::bfloat16), 0);
  EXPECT_EQ(l0.dtype(), mx::bfloat16);
  EXPECT_EQ(l0.shape(), (mx::Shape{3}));
  // Near 3 neighbouring bfloat16 numbers are 1/64 apart, about 0.016, so the tolerance is little
  // more than one step.
  EXPECT_NEAR(vals(l0)[0], 3.0f + std::log(1.0f + std::exp(-3.0f)), 2e-2f);
}

TEST(ArrayMatmul, ShapesAndValues) {
  mx::array a = iota({2, 3});
  mx::array b = iota({3, 2});
  EXPECT_EQ(vals(mx::matmul(a, b)), (std::vector<float>{10, 13, 28, 40}));
  // Transposed views go through without copies and give the same result.
  mx::array bt = mx::transpose(iota({2, 3}));
  // With bt the transpose of a's own values this is a times its transpose, so the result is
  // symmetric: 0 * 3 + 1 * 4 + 2 * 5 = 14 appears twice.
  EXPECT_EQ(vals(mx::matmul(a, bt)), (std::vector<float>{5, 14, 14, 50}));
  // The transpose of a product is the product of the transposes in reverse order, so these are the
  // first result's numbers with 13 and 28 swapped.
  EXPECT_EQ(vals(mx::matmul(mx::transpose(b), mx::transpose(a))), (std::vector<float>{10, 28, 13, 40}));
  // 1-D operands.
  EXPECT_EQ(mx::matmul(mx::array({1.0f, 1.0f, 1.0f}), b).shape(), (mx::Shape{2}));
  // The vector picks out column 0 of `a`, and the axis added for it is dropped from the result.
  EXPECT_EQ(vals(mx::matmul(a, mx::array({1.0f, 0.0f, 0.0f}))), (std::vector<float>{0, 3}));
  EXPECT_EQ(mx::matmul(mx::array({1.0f, 2.0f}), mx::array({3.0f, 4.0f})).item<float>(), 11.0f);
  // Batch broadcasting.
  mx::array x = iota({2, 1, 2, 3});
  // The batch axes [2, 1] and [3] broadcast to [2, 3], so each of the two blocks of `x` meets each
  // of the three blocks of `y`.
  mx::array y = iota({3, 3, 4});
  mx::array z = mx::matmul(x, y);
  EXPECT_EQ(z.shape(), (mx::Shape{2, 3, 2, 4}));
  auto zv = vals(z);
  auto xv = vals(x), yv = vals(y);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int m = 0; m < 2; ++m)
        for (int n = 0; n < 4; ++n) {
          float s = 0;
          // `i` selects the block of `x` and `j` the block of `y`. The products are small whole
          // numbers, exact in float32, so the comparison can be exact.
          for (int k = 0; k < 3; ++k) s += xv[(i * 2 + m) * 3 + k] * yv[(j * 3 + k) * 4 + n];
          EXPECT_EQ(zv[((i * 3 + j) * 2 + m) * 4 + n], s);
        }
  EXPECT_EQ(mx::matmul(iota({4, 2, 3}), b).shape(), (mx::Shape{4, 2, 2}));
  // bfloat16 weights, decode-size and prefill-size left operands (edges
  // of 32-row and 32-column blocks included).
  struct Shape3 {
    // Rows of the left operand, rows of the weights (the columns of the result) and the inner size
    // that both share.
    int rows, n, k;
  };
  for (bool amx : {true, false}) {
    SCOPED_TRACE(amx ? "amx" : "no amx");
    // Goes on to the other setting when this one cannot be selected, so the second pass runs
    // whatever became of the first.
    if (!vnxp::mx::testing::select_amx(amx)) continue;
    // Row counts 1 and 3 lie below kPromptRows and run on the decode kernels; 9 is the first count
    // that takes the prompt kernels.
    for (auto [rows, n, k] : {Shape3{1, 10, 27}, Shape3{3, 10, 27}, Shape3{20, 10, 27}, Shape3{37, 45, 100},
                              Shape3{64, 96, 64}, Shape3{9, 33, 70},
                              // several weight panels with a k tail; few panels split over row chunks
                              Shape3{100, 300, 1000}, Shape3{300, 40, 96}, Shape3{33, 17, 31},
                              // a long prompt, taken in blocks of rows
                              Shape3{2100, 40, 64}}) {
      SCOPED_TRACE(testing::Message() << rows << "x" << n << "x" << k);
      // Taking off half the range centres the weights on zero: for 10 by 27 they run from about
      // -49.95 to 49.58. Large terms of opposite sign then cancel in the products.
      mx::array w = mx::astype(
          mx::reshape(mx::arange(0.0, n * k * 1.0, 1.0, mx::float32) * 0.37f, {n, k}) - mx::array(0.37f * n * k / 2),
          mx::bfloat16);
      mx::array xin =
          mx::astype(mx::reshape(mx::arange(0.0, rows * k * 1.0, 1.0, mx::float32) / 100.0f, {rows, k}), mx::bfloat16);
      mx::array got = mx::matmul(xin, mx::transpose(w));
      EXPECT_EQ(got.dtype(), mx::bfloat16);
      // The same rounded inputs are widened to float32, so the two results differ through the
      // arithmetic and the final rounding, not through the data.
      mx::array ref = mx::matmul(mx::astype(xin, mx::float32), mx::transpose(mx::astype(w, mx::float32)));
      auto g = vals(got), r = vals(ref);
      float scale = 0;
      for (float v : r) scale = std::max(scale, std::abs(v));
      // The first term allows about one bfloat16 step, 2^-7 of the value. The second covers
      // entries that cancel to almost nothing, where the error follows the size of the terms and
      // not of the result.
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], r[i], std::abs(r[i]) * 8e-3f + scale * 1e-3f) << i;
    }
  }
  // The loop ends with AMX deselected and the setting outlives the test, so it is turned on again
  // for the tests that follow.
  vnxp::mx::detail::set_amx_enabled(true);
}
