#include <memory>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace {

// Every test of this module runs with HOME in a temporary folder, so the
// process-wide theme palette (built on first use from ~/.vek/tui.toml)
// never reads the real preferences file.
class IsolatedHome : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<vek::testing::TempHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<vek::testing::TempHome> home_;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new IsolatedHome);

}  // namespace
