#include <gtest/gtest.h>

#include "subagent/subagent.hpp"

namespace vek::subagent {
namespace {
TEST(Subagent, Placeholder) { EXPECT_EQ(SubagentTask{}.label(), "task"); }
}  // namespace
}  // namespace vek::subagent
