#pragma once

#include <gtest/gtest.h>

#include "util/runtime.hpp"

namespace vek::provider::testing {

// Joins the worker pool after the last test: producers run on it, and its
// threads must not outlive the test program's static destruction.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { util::Runtime::shutdown(); }
};

inline ::testing::Environment* const kRuntimeEnvironment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

}  // namespace vek::provider::testing
