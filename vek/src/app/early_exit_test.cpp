/*
 * Pins the wording and layout of the texts that help_text and version_text return, so a change to
 * a banner, an option line or the build stamp must be matched here.
 */
#include "app/early_exit.hpp"

#include <gtest/gtest.h>

namespace vek::app {
namespace {

TEST(HelpText, BannerAndLayout) {
  std::string plain = help_text(false);
  EXPECT_EQ(plain.substr(0, plain.find('\n')), "Vek Code (native foundation)");
  EXPECT_NE(plain.find("\n  -h, --help            Show this help text\n\n"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("Show this help text\n\n"));
  std::string dev = help_text(true);
  // The colour escape wraps the name and the [DEV] mark alone; the reset comes before the
  // bracketed suffix.
  EXPECT_TRUE(dev.starts_with("\x1b[35mVek Code [DEV]\x1b[0m (native foundation)\n\nUsage:\n"));
  // 36 lines of text plus the trailing empty line.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 37);
}

TEST(VersionText, HasVersionCommitAndBuildTime) {
  EXPECT_EQ(version_text(),
            "vek 0.1.0\n  commit : 0000000000000000000000000000000000000000\n"
            "  built  : 1970-01-01T00:00:00Z\n");
}

}  // namespace
}  // namespace vek::app
