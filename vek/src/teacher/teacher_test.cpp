/*
 * Checks the teacher settings from file to flags, from key to file and flags, and the sentence
 * chosen for each event. The two settings tests work on teacher.toml under a TempHome and compare
 * the process-wide flags after each step. Because those flags outlive a test, both end by applying
 * a default config, which turns them off again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "teacher/teacher.hpp"
#include "testing/test_support.hpp"

namespace vek::teacher {
namespace {

using engine::EmbedEvent;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

TEST(TeacherStore, DefaultsAndTheTerseFlag) {
  TempHome home;
  auto file = home.path() / ".vek" / "teacher.toml";
  // Nothing has been written under this home yet, so this load takes the missing-file path.
  auto c = store::load_config();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.verbosity, "normal");

  struct Case {
    const char* text;
    bool enabled;
    bool terse;
  };
  // Case is ignored when the flag is derived, but a trailing space or an unknown word leaves TERSE
  // off while enabled still loads. In the last row a string stands where a bool belongs, so the
  // load falls back to the defaults.
  const Case cases[] = {
      {"[teacher]\nenabled = true\nverbosity = \"Terse\"\n", true, true},
      {"[teacher]\nenabled = true\nverbosity = \"TERSE\"\n", true, true},
      {"[teacher]\nenabled = true\nverbosity = \"terse \"\n", true, false},
      {"[teacher]\nenabled = true\nverbosity = \"quiet\"\n", true, false},
      {"[teacher]\nenabled = \"yes\"\n", false, false},
  };
  for (const auto& k : cases) {
    write_file(file, k.text);
    // Loading alone leaves the flags untouched; apply is what makes the row visible to the checks
    // below.
    flags::apply(store::load_config());
    EXPECT_EQ(flags::ENABLED.load(), k.enabled) << k.text;
    EXPECT_EQ(flags::TERSE.load(), k.terse) << k.text;
  }
  flags::apply({});
}

TEST(TeacherKeys, StrictValuesAndLiveFlags) {
  TempHome home;
  ASSERT_TRUE(keys::set_config_key("teacher.enabled", "on"));
  EXPECT_TRUE(flags::ENABLED);
  ASSERT_TRUE(keys::set_config_key("teacher.verbosity", "terse"));
  EXPECT_TRUE(flags::TERSE);
  // enabled = true was set by the first call, so finding it here shows that the second call read
  // the file back before rewriting it.
  EXPECT_EQ(read_file(home.path() / ".vek" / "teacher.toml"), "[teacher]\nenabled = true\nverbosity = \"terse\"\n");

  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // Keys are stricter than the file: "Terse" is refused here although a file holding it would turn
  // TERSE on. Bool words are case-sensitive too, and an empty value is an error, not false.
  const Case cases[] = {
      {"teacher.enabled", "yes", "expected bool, got yes"},
      {"teacher.enabled", "True", "expected bool, got True"},
      {"teacher.enabled", "", "expected bool, got "},
      {"teacher.verbosity", "Terse", "teacher.verbosity must be normal|terse, got Terse"},
      {"teacher.loud", "on", "unknown teacher setting: teacher.loud"},
  };
  for (const auto& c : cases) {
    auto r = keys::set_config_key(c.key, c.value);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
  // Both flags still hold the values set before the table, so a refused call changes neither.
  EXPECT_TRUE(flags::ENABLED);
  EXPECT_TRUE(flags::TERSE);
  ASSERT_TRUE(keys::set_config_key("teacher.enabled", "0"));
  EXPECT_FALSE(flags::ENABLED);
  flags::apply({});
}

TEST(TeacherNarrate, SentencesByEvent) {
  const std::string search = "Searching before editing \u2014 read the code before changing it.";
  const std::string read = "Reading the file first so the edit is grounded in what's actually there.";
  const std::string change = "Making the change now that the surrounding code is understood.";
  const std::string run = "Running a command to observe real state, not assume it.";
  auto other = [](const char* n) { return fmt::format("Calling `{}` \u2014 using a tool instead of guessing.", n); };
  struct Case {
    const char* tool;
    std::string want;
  };
  // Matching is by prefix, not by substring: "cat_file" reads, but "multi_edit" and "unread" get
  // the general sentence. "Write" covers the lowering of names, and "r" is too short for either
  // "rg" or "read".
  const Case cases[] = {
      {"grep", search},          {"rg", search},           {"glob", search},        {"read", read},
      {"cat_file", read},        {"edit", change},         {"Write", change},       {"bash", run},
      {"shell_exec", run},       {"multi_edit", other("multi_edit")},               {"apply_patch", other("apply_patch")},
      {"code_search", other("code_search")},               {"list", other("list")}, {"web_fetch", other("web_fetch")},
      {"r", other("r")},         {"unread", other("unread")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::ToolCall{c.tool, "{}"}}, false), c.want) << c.tool;
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::ToolCall{c.tool, "{}"}}, true), std::nullopt) << c.tool;
  }
  const std::string failed = "That step failed \u2014 reading the error before retrying: ";
  // Errors and the end of the loop are narrated in both modes; terse silences only tool calls.
  // Text and Usage events give nothing either way.
  for (bool terse : {false, true}) {
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::Error{"boom\r\nmore"}}, terse), failed + "boom");
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::Error{"one\ntwo"}}, terse), failed + "one");
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::Error{"whole\r"}}, terse), failed + "whole\r");
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::Done{}}, terse),
              "Task loop finished \u2014 stopping because the goal is met, not out of effort.");
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::Text{"hi"}}, terse), std::nullopt);
    EXPECT_EQ(narrate::narrate(EmbedEvent{EmbedEvent::Usage{}}, terse), std::nullopt);
  }
}

}  // namespace
}  // namespace vek::teacher
