#include <gtest/gtest.h>

#include "computer/util.hpp"

namespace vek::computer {
namespace {

TEST(ComputerUtil, StableHash) { EXPECT_EQ(util::stable_hash("abc"), "ef09e0f4895a251d"); }

}  // namespace
}  // namespace vek::computer
