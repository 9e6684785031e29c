/*
 * Exercises the settings file and the live flags together, each test using its own temporary home.
 * The flags are process-wide and outlive a test, so tests set the ones they check to a known value
 * first.
 */
#include <gtest/gtest.h>

#include "insights/insights.hpp"
#include "log/trace.hpp"
#include "testing/test_support.hpp"

namespace vek::insights {
namespace {

using config::InsightsConfig;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

TEST(InsightsStore, ReadsDefaultsForWhatIsMissingOrBroken) {
  TempHome home;
  auto file = home.path() / ".vek" / "insights.toml";
  InsightsConfig defaults;
  EXPECT_TRUE(defaults.logging);
  EXPECT_EQ(store::load_config(), defaults);  // no file

  InsightsConfig debug_on;
  debug_on.debug = true;
  struct Case {
    const char* text;
    InsightsConfig want;
  };
  // A wrong type anywhere resets everything, hence defaults even where console = true is valid. An
  // unknown key is merely ignored, and debug stays on.
  const Case cases[] = {
      {"[insights]\ndebug = true\n", debug_on},
      {"[insights]\ndebug = 1\n", defaults},
      {"[insights]\ndebug = \"yes\"\nconsole = true\n", defaults},
      {"other = 3\n", defaults},
      {"[insights\n", defaults},
      {"[insights]\ndebug = true\nunknown = 5\n", debug_on},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(store::load_config(), c.want) << c.text;
  }
}

TEST(InsightsKeys, SetsOneSwitchAndTheLiveFlags) {
  TempHome home;
  log::console::CONSOLE = false;
  log::debug_flag::DEBUG = false;
  ASSERT_TRUE(keys::set_config_key("insights.console", "on"));
  EXPECT_TRUE(log::console::CONSOLE);
  ASSERT_TRUE(keys::set_config_key("insights.debug", "YES"));
  EXPECT_TRUE(log::debug_flag::DEBUG);
  auto text = read_file(home.path() / ".vek" / "insights.toml");
  // The full text pins the line order and shows that console, set by the first call, survived the
  // second call's rewrite.
  EXPECT_EQ(text,
            "[insights]\ndebug = true\ntrace_provider = false\ntrace_tools = false\ntrace_backend = false\n"
            "logging = true\nconsole = true\nconsole_autoexport = false\ntrack_tokens = false\n"
            "track_context = false\ntrack_duration = false\n");
  ASSERT_TRUE(keys::set_config_key("insights.debug", "off"));
  EXPECT_FALSE(log::debug_flag::DEBUG);

  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // Errors quote the lowered value but the key as given.
  const Case cases[] = {
      {"insights.debug", "maybe", "expected true/false, got maybe"},
      {"insights.debug", "MAYBE", "expected true/false, got maybe"},
      {"insights.debug", "", "expected true/false, got "},
      {"insights.Debug", "true", "unknown insights setting: insights.Debug"},
      {"debug", "true", "unknown insights setting: debug"},
      {"insights.nope", "bad", "expected true/false, got bad"},  // the value is judged first
  };
  for (const auto& c : cases) {
    auto r = keys::set_config_key(c.key, c.value);
    // Reading error() from a successful result is undefined, so a success must end the test here.
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
  // The refused calls must have left the saved file alone.
  EXPECT_EQ(store::load_config().console, true);
  log::console::CONSOLE = false;
}

TEST(InsightsKeys, AFailedSaveChangesNoFlag) {
  TempHome home;
  // A plain file named .vek makes creating the folder fail.
  write_file(home.path() / ".vek", "a file where the folder should be");
  log::console::CONSOLE = false;
  auto r = keys::set_config_key("insights.console", "on");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's error text after it varies.
  EXPECT_EQ(r.error().rfind("create " + (home.path() / ".vek").string() + ": ", 0), 0u) << r.error();
  EXPECT_FALSE(log::console::CONSOLE);
}

}  // namespace
}  // namespace vek::insights
