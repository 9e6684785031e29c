#include <gtest/gtest.h>

#include "repl/keys.hpp"

namespace vek::repl {
namespace {

TEST(Keycombo, Parses) { EXPECT_TRUE(keys::keycombo::parse("ctrl+r")); }

}  // namespace
}  // namespace vek::repl
