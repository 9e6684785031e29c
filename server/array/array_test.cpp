#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/array/internal.hpp"
#include "server/array/mx.hpp"

namespace mx = vnxp::mx;

namespace {

std::vector<float> to_vec(const mx::array& a) {
  mx::array f = mx::astype(a, mx::float32);
  const float* p = f.data<float>();
  return std::vector<float>(p, p + f.size());
}

}  // namespace

TEST(ArrayHandle, CopiesShareDataAndOpsLeaveInputsAlone) {
  mx::array a({1.0f, 2.0f, 3.0f});
  mx::array b = a;
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.data<float>(), b.data<float>());
  mx::array c = mx::add(a, mx::array(1.0f));
  EXPECT_NE(c.id(), a.id());
  EXPECT_EQ(to_vec(a), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(to_vec(c), (std::vector<float>{2, 3, 4}));
  mx::eval(a, c);
  mx::async_eval(c);
  mx::eval({a, b, c});
}

TEST(ArrayHandle, ShapeQueriesAndErrors) {
  mx::array a = mx::zeros({2, 3, 4}, mx::bfloat16);
  EXPECT_EQ(a.ndim(), 3u);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.itemsize(), 2u);
  EXPECT_EQ(a.nbytes(), 48u);
  EXPECT_EQ(a.shape(0), 2);
  EXPECT_EQ(a.shape(-1), 4);
  EXPECT_EQ(a.shape(), (mx::Shape{2, 3, 4}));
  for (int bad : {3, -4, 100}) {
    try {
      (void)a.shape(bad);
      FAIL() << "axis " << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SmallVector out of range.");
    }
  }
  for (const mx::array& x : {mx::zeros({2}), mx::zeros({0}), mx::zeros({1, 2})}) {
    try {
      (void)x.item<float>();
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "item can only be called on arrays of size 1.");
    }
  }
  EXPECT_EQ(mx::zeros({1, 1}).item<float>(), 0.0f);
}

TEST(ArrayHandle, ZeroDimensionalAndZeroSize) {
  mx::array s(7, mx::int32);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.item<int>(), 7);
  mx::array e = mx::zeros({3, 0});
  EXPECT_EQ(e.size(), 0u);
  EXPECT_EQ(e.nbytes(), 0u);
  EXPECT_EQ(mx::add(e, mx::array(1.0f)).shape(), (mx::Shape{3, 0}));
  EXPECT_EQ(mx::concatenate({e, e}, 1).shape(), (mx::Shape{3, 0}));
  EXPECT_EQ(mx::reshape(e, {0, 5}).shape(), (mx::Shape{0, 5}));
  EXPECT_EQ(mx::sum(e, 1).shape(), (mx::Shape{3}));
  EXPECT_EQ(mx::matmul(mx::zeros({2, 0}), mx::zeros({0, 3})).shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(to_vec(mx::matmul(mx::zeros({2, 0}), mx::zeros({0, 3}))), std::vector<float>(6, 0.0f));
  mx::array def;
  EXPECT_EQ(def.ndim(), 1u);
  EXPECT_EQ(def.size(), 0u);
  EXPECT_EQ(def.dtype(), mx::float32);
}

TEST(ArrayDtypes, CodesAreStable) {
  const std::pair<mx::Dtype, int> table[] = {
      {mx::bool_, 0},    {mx::uint8, 1},    {mx::uint16, 2},    {mx::uint32, 3},   {mx::uint64, 4},
      {mx::int8, 5},     {mx::int16, 6},    {mx::int32, 7},     {mx::int64, 8},    {mx::float16, 9},
      {mx::float32, 10}, {mx::float64, 11}, {mx::bfloat16, 12}, {mx::complex64, 13}};
  for (auto [dt, code] : table) {
    EXPECT_EQ(mx::dtype_code(dt), code) << mx::dtype_name(dt);
    EXPECT_EQ(mx::dtype_from_code(code), dt);
  }
  EXPECT_THROW(mx::dtype_from_code(14), std::invalid_argument);
  EXPECT_THROW(mx::dtype_from_code(-1), std::invalid_argument);
}

TEST(ArrayDtypes, Promotion) {
  struct Case {
    mx::Dtype a, b, want;
  };
  const Case cases[] = {
      {mx::bfloat16, mx::float32, mx::float32}, {mx::float16, mx::bfloat16, mx::float32},
      {mx::float16, mx::float32, mx::float32},  {mx::int32, mx::bfloat16, mx::bfloat16},
      {mx::int64, mx::float16, mx::float16},    {mx::uint32, mx::float32, mx::float32},
      {mx::bool_, mx::int32, mx::int32},        {mx::bool_, mx::bool_, mx::bool_},
      {mx::uint8, mx::int8, mx::int16},         {mx::uint32, mx::int32, mx::int64},
      {mx::uint8, mx::uint32, mx::uint32},      {mx::int32, mx::int64, mx::int64},
      {mx::float32, mx::float64, mx::float64},  {mx::uint16, mx::int32, mx::int32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mx::promote_types(c.a, c.b), c.want) << mx::dtype_name(c.a) << "+" << mx::dtype_name(c.b);
    EXPECT_EQ(mx::promote_types(c.b, c.a), c.want) << mx::dtype_name(c.b) << "+" << mx::dtype_name(c.a);
  }
  // No weak scalars: a float32 scalar makes a bfloat16 array float32.
  mx::array x = mx::ones({2}, mx::bfloat16);
  EXPECT_EQ((x * 2.0f).dtype(), mx::float32);
  EXPECT_EQ((x * x).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::add(mx::ones({2}, mx::float16), x).dtype(), mx::float32);
  EXPECT_EQ(mx::add(mx::ones({2}, mx::int32), mx::array(1.5f)).dtype(), mx::float32);
  EXPECT_EQ(mx::divide(mx::array(3, mx::int32), mx::array(2, mx::int32)).item<float>(), 1.5f);
}

// astype between float32 and bfloat16 takes vector loops on most CPUs: over
// whole arrays (lengths with and without a partial last vector) every
// element must get the bits of the scalar rounding, ties, NaNs, infinities
// and subnormals included.
TEST(ArrayHalfTypes, ArrayConversionsMatchTheScalarRounding) {
  std::vector<float> special = {1.00390625f, 1.01171875f, -1.00390625f, 65520.0f, 3.4e38f, -3.4e38f,
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                std::nanf(""), -std::nanf(""), 1e-40f, -1e-45f, 0.0f, -0.0f};
  uint32_t state = 12345;
  for (const size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{4099}}) {
    std::vector<float> xs(n);
    for (size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      xs[i] = i < special.size() ? special[i] : std::bit_cast<float>(state);
    }
    const mx::array b = mx::astype(mx::array(xs, {static_cast<int32_t>(n)}), mx::bfloat16);
    const uint16_t* bits = b.data<uint16_t>();
    for (size_t i = 0; i < n; ++i) {
      const uint16_t want = mx::float_to_bf16_bits(xs[i]);
      ASSERT_EQ(bits[i], want) << "n " << n << ", element " << i << " (" << xs[i] << ")";
    }
    const mx::array back = mx::astype(b, mx::float32);
    const float* f = back.data<float>();
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(f[i]), static_cast<uint32_t>(bits[i]) << 16) << "n " << n << ", element " << i;
  }
}

TEST(ArrayHalfTypes, RoundToNearestEven) {
  struct Case {
    float in;
    uint16_t bf16, f16;
  };
  const Case cases[] = {
      {1.0f, 0x3f80, 0x3c00},
      {-2.0f, 0xc000, 0xc000},
      {0.0f, 0x0000, 0x0000},
      // 1 + 2^-8 is halfway between two bf16 values: ties go to the even one.
      {1.00390625f, 0x3f80, 0x3c04},
      {1.01171875f, 0x3f82, 0x3c0c},  // 1 + 3*2^-8: tie rounds up to even
      {65504.0f, 0x4780, 0x7bff},     // the largest half (bf16 rounds up)
      {65520.0f, 0x4780, 0x7c00},     // rounds to half infinity
      {5.9604645e-08f, 0x3380, 0x0001},  // the smallest half subnormal
      {std::numeric_limits<float>::infinity(), 0x7f80, 0x7c00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mx::float_to_bf16_bits(c.in), c.bf16) << c.in;
    EXPECT_EQ(mx::float_to_f16_bits(c.in), c.f16) << c.in;
  }
  EXPECT_TRUE(std::isnan(mx::bf16_bits_to_float(mx::float_to_bf16_bits(std::nanf("")))));
  EXPECT_TRUE(std::isnan(mx::f16_bits_to_float(mx::float_to_f16_bits(std::nanf("")))));
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float f = mx::f16_bits_to_float(static_cast<uint16_t>(h));
    ASSERT_EQ(mx::float_to_f16_bits(f), h);
    ASSERT_EQ(mx::float_to_f16_bits(-f), h | 0x8000);
  }
  // Element-wise ops on half types round the float32 result once.
  mx::array a(mx::bfloat16_t(1.0f));
  mx::array b(mx::bfloat16_t(0.00390625f));
  EXPECT_EQ(mx::add(a, b).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::add(a, b).item<float>(), 1.0f);
}

TEST(ArrayCreation, FromValuesAndBuffers) {
  std::vector<int32_t> ids{5, 9, 2, 7, 1, 0};
  mx::array a(ids.begin(), {2, 3}, mx::int32);
  EXPECT_EQ(a.dtype(), mx::int32);
  EXPECT_EQ(a.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(a.data<int32_t>()[4], 1);
  mx::array v(ids, {6});
  EXPECT_EQ(v.dtype(), mx::int32);
  mx::array f(ids.data(), {3}, mx::float32);
  EXPECT_EQ(to_vec(f), (std::vector<float>{5, 9, 2}));
  EXPECT_THROW(mx::array(ids, {4}), std::invalid_argument);
  const uint16_t raw[2] = {0x3f80, 0xc000};
  mx::array bf = mx::array::from_bytes(raw, {2}, mx::bfloat16);
  EXPECT_EQ(to_vec(bf), (std::vector<float>{1.0f, -2.0f}));
  // A copy large enough to be cut into pieces for the worker pool, its
  // length no multiple of the pieces: every byte lands where it belongs.
  std::vector<uint8_t> big((size_t{1} << 20) + 13);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  const mx::array copied = mx::array::from_bytes(big.data(), {static_cast<int>(big.size())}, mx::uint8);
  EXPECT_EQ(0, std::memcmp(copied.data<uint8_t>(), big.data(), big.size()));
  mx::array il({1, 2, 3}, mx::int32);
  EXPECT_EQ(il.dtype(), mx::int32);
  EXPECT_EQ(il.size(), 3u);
  EXPECT_EQ(mx::array(2.0f).dtype(), mx::float32);
  EXPECT_EQ(mx::array(1.5f, mx::bfloat16).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::array(true).dtype(), mx::bool_);
}

TEST(ArrayCreation, FullArangeAstypeView) {
  EXPECT_EQ(to_vec(mx::full({2, 2}, 3.5f)), std::vector<float>(4, 3.5f));
  EXPECT_EQ(mx::full({3}, 1.0f, mx::bfloat16).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::full({2}, mx::array({1.0f, 2.0f})).shape(), (mx::Shape{2}));
  EXPECT_EQ(to_vec(mx::arange(5)), (std::vector<float>{0, 1, 2, 3, 4}));
  EXPECT_EQ(mx::arange(5).dtype(), mx::int32);
  EXPECT_EQ(to_vec(mx::arange(1.0, 2.0, 0.25, mx::float32)), (std::vector<float>{1, 1.25, 1.5, 1.75}));
  EXPECT_EQ(to_vec(mx::arange(3, 0, -1)), (std::vector<float>{3, 2, 1}));
  EXPECT_EQ(mx::arange(0, 0).size(), 0u);
  EXPECT_EQ(to_vec(mx::astype(mx::array({1.7f, -1.7f}), mx::int32)), (std::vector<float>{1, -1}));
  EXPECT_EQ(mx::astype(mx::array({0.0f, 2.0f}), mx::bool_).data<bool>()[1], true);
  // Float to integer conversions are defined for every input.
  const float inf = std::numeric_limits<float>::infinity();
  mx::array odd = mx::array({std::nanf(""), inf, -inf, 3e9f, -1.0f});
  EXPECT_EQ(to_vec(mx::astype(odd, mx::int32)), (std::vector<float>{0, 2147483647.0f, -2147483648.0f, 2147483647.0f, -1}));
  mx::array odd_u8 = mx::astype(odd, mx::uint8);
  const uint8_t* u8 = odd_u8.data<uint8_t>();
  EXPECT_EQ(u8[0], 0);
  EXPECT_EQ(u8[1], 255);
  EXPECT_EQ(u8[4], 255);  // -1 wraps
  // view reinterprets bytes: one float32 is two bfloat16 halves, four bytes.
  mx::array one({1.0f});
  mx::array as_u8 = mx::view(one, mx::uint8);
  EXPECT_EQ(as_u8.shape(), (mx::Shape{4}));
  EXPECT_EQ(as_u8.data<uint8_t>()[3], 0x3f);
  mx::array bf = mx::view(one, mx::bfloat16);
  EXPECT_EQ(bf.shape(), (mx::Shape{2}));
  EXPECT_EQ(to_vec(bf)[1], 1.0f);
  EXPECT_EQ(to_vec(mx::view(mx::view(one, mx::uint8), mx::float32)), (std::vector<float>{1.0f}));
  EXPECT_THROW(mx::view(mx::zeros({3}, mx::uint8), mx::float32), std::invalid_argument);
  EXPECT_EQ(mx::view(mx::array(1.0f), mx::int32).item<int>(), 0x3f800000);
}

TEST(ArrayCompile, ReturnsTheFunction) {
  auto fn = mx::compile([](const std::vector<mx::array>& in) { return std::vector<mx::array>{mx::add(in[0], in[1])}; });
  auto out = fn({mx::array(1.0f), mx::array(2.0f)});
  EXPECT_EQ(out[0].item<float>(), 3.0f);
}

TEST(ArrayThreads, ConcurrentCallersGetTheirOwnResults) {
  // Several threads run parallel kernels at once; each must get exactly the
  // result it gets alone.
  std::vector<mx::array> w, x, want;
  for (int t = 0; t < 4; ++t) {
    w.push_back(mx::astype(mx::random::uniform(-1, 1, {300, 256}), mx::bfloat16));
    x.push_back(mx::astype(mx::random::uniform(-1, 1, {1, 256}), mx::bfloat16));
    want.push_back(mx::matmul(x[t], mx::transpose(w[t])));
  }
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto q = mx::quantize(w[t], 64, 4);
      const auto ref = to_vec(mx::quantized_matmul(x[t], q[0], q[1], q[2], true, 64, 4));
      for (int i = 0; i < 25; ++i) {
        if (to_vec(mx::matmul(x[t], mx::transpose(w[t]))) != to_vec(want[t])) ++bad[t];
        if (to_vec(mx::quantized_matmul(x[t], q[0], q[1], q[2], true, 64, 4)) != ref) ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Freed blocks are reused by later arrays, also across threads (an array
// made on one thread and dropped on another): live arrays never share a
// block, and every block is aligned for vector loads.
TEST(ArrayThreads, ReusedBlocksAreNeverShared) {
  const std::vector<int32_t> sizes = {1, 3, 16, 17, 1000, 1024, 2048, 4097, 16384, 16385, 40000};
  auto fill = [](int32_t n, float v) { return mx::full({n}, v, mx::float32); };
  auto intact = [](const mx::array& a, float v) {
    const float* p = a.data<float>();
    if (reinterpret_cast<uintptr_t>(p) % 64 != 0) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (p[i] != v) return false;
    return true;
  };
  std::vector<mx::array> handed;  // made here, dropped on another thread
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<mx::array, float>> live;
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
          const float v = static_cast<float>(t * 100000 + round * 100 + static_cast<int>(i));
          live.emplace_back(fill(sizes[i], v), v);
        }
        // Drop every other one, then hand some to the other threads.
        for (size_t i = 0; i < live.size(); i += 2) live[i].first = mx::array(0.0f);
        for (auto& [a, v] : live)
          if (a.size() > 1 && !intact(a, v)) ++bad;
        {
          std::lock_guard lock(mu);
          for (size_t i = 1; i < live.size(); i += 4) handed.push_back(live[i].first);
          if (handed.size() > 64) handed.erase(handed.begin(), handed.begin() + 32);
        }
        live.clear();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Freed blocks of 2 MiB and more are kept for the next array of their size
// up to a budget (512 MiB); past it the blocks freed longest ago go, so a
// long prompt's large blocks do not keep the sizes of the requests after it
// from being kept (each of their passes would take its pages anew).
TEST(ArrayMemory, FreedLargeBlocksMakeRoomForRecentSizes) {
  namespace d = vnxp::mx::detail;
  const size_t big = size_t{250} << 20, recent = size_t{14} << 20;
  // Blocks other tests left would count (or serve the requests).
  d::drop_kept_blocks();
  {
    // Never touched: address space only.
    auto a = d::allocate(big), b = d::allocate(big), c = d::allocate(big);
  }
  EXPECT_EQ(d::kept_large_blocks(big), 2u);
  void* first = nullptr;
  {
    auto r = d::allocate(recent);
    first = r.get();
  }
  EXPECT_EQ(d::kept_large_blocks(recent), 1u);
  EXPECT_EQ(d::kept_large_blocks(big), 1u);
  // The kept block is the next one of its size.
  auto again = d::allocate(recent);
  EXPECT_EQ(static_cast<void*>(again.get()), first);
  EXPECT_EQ(d::kept_large_blocks(recent), 0u);
}

// Blocks between 64 KiB and 2 MiB (a recurrent layer's state, a streamed
// expert's tensors) are kept too, by their size in 64 KiB steps: the next
// array of that size (or up to a quarter smaller) takes the freed block,
// with its pages already there.
TEST(ArrayMemory, FreedMediumBlocksAreTakenAgain) {
  namespace d = vnxp::mx::detail;
  const size_t state = size_t{1} << 20, odd = (size_t{700} << 10) + 3;
  // A block other tests left up to a quarter larger would serve the first
  // request and go back under its own size.
  d::drop_kept_blocks();
  for (size_t n : {state, odd}) {
    SCOPED_TRACE(n);
    const size_t before = d::kept_large_blocks(n);
    void* first = nullptr;
    {
      auto a = d::allocate(n);
      first = a.get();
      std::memset(a.get(), 1, n);
    }
    EXPECT_EQ(d::kept_large_blocks(n), before + 1);
    auto again = d::allocate(n);
    EXPECT_EQ(static_cast<void*>(again.get()), first);
    EXPECT_EQ(again.get()[n - 1], 1);
  }
  // A kept block up to a quarter larger serves a smaller array (a prompt of
  // a similar length), one twice as large does not.
  {
    void* big = nullptr;
    {
      auto a = d::allocate(size_t{1280} << 10);
      big = a.get();
    }
    auto smaller = d::allocate(size_t{1100} << 10);
    EXPECT_EQ(static_cast<void*>(smaller.get()), big);
    void* large = nullptr;
    {
      auto a = d::allocate(size_t{1600} << 10);
      large = a.get();
    }
    auto half = d::allocate(size_t{800} << 10);
    EXPECT_NE(static_cast<void*>(half.get()), large);
  }
  // 64 KiB itself and below stay with the per-thread lists.
  const size_t small = size_t{64} << 10;
  { auto s = d::allocate(small); }
  EXPECT_EQ(d::kept_large_blocks(small), 0u);
}
