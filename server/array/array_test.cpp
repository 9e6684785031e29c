#include <gtest/gtest.h>

#include "server/array/mx.hpp"

namespace mx = vnxp::mx;

TEST(ArrayBasics, ScalarIsFloat32) {
  mx::array a(2.0f);
  EXPECT_EQ(a.dtype(), mx::float32);
  EXPECT_EQ(a.ndim(), 0u);
  EXPECT_EQ(a.item<float>(), 2.0f);
}
