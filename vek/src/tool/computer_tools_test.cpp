/*
 * Pins the outward behaviour of the computer tools, looked up by name in a newly built Registry.
 * One test compares schemas and descriptions, one runs only validate_input, and one runs call with
 * the service emptied and a temporary home, so that the answer hangs on the settings file alone.
 * Schemas are compared as parsed JSON: the order of object members does not matter, the order
 * inside required and enum arrays does.
 */
#include "tool/computer_tools.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"

namespace vek::tool::computer {
namespace {

using nlohmann::json;

// Names listed here have to be registered, because the loop that uses them calls through the found
// pointer directly.
const char* const kNames[] = {
    "computer.list_apps", "computer.click",      "computer.perform_secondary_action",
    "computer.set_value", "computer.select_text", "computer.scroll",
    "computer.drag",      "computer.press_key",   "computer.type_text",
    "computer.get_app_state"};

TEST(ComputerTools, SchemasAndDescriptions) {
  struct Case {
    const char* name;
    const char* schema;
  };
  // Shared by the tools other than list_apps and get_app_state, which have descriptions of their
  // own.
  const std::string action = "Perform a guarded Computer Use action against the current app session.";
  const Case cases[] = {
      {"computer.list_apps", R"({"type":"object","properties":{}})"},
      {"computer.get_app_state",
       R"({"type":"object","properties":{"app":{"type":"string"},"mode":{"type":"string","enum":["som","vision","ax"]}}})"},
      {"computer.click",
       R"({"type":"object","required":["snapshot_id","x","y"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"x":{"type":"integer"},"y":{"type":"integer"}}})"},
      {"computer.perform_secondary_action",
       R"({"type":"object","required":["snapshot_id"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"}}})"},
      {"computer.set_value",
       R"({"type":"object","required":["snapshot_id","text"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"text":{"type":"string"}}})"},
      {"computer.select_text",
       R"({"type":"object","required":["snapshot_id"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"mode":{"type":"string","enum":["all"]}}})"},
      {"computer.scroll",
       R"({"type":"object","required":["snapshot_id"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"direction":{"type":"string","enum":["up","down"]},"amount":{"type":"integer","minimum":1,"maximum":20}}})"},
      {"computer.drag",
       R"({"type":"object","required":["snapshot_id","from_x","from_y","to_x","to_y"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"from_x":{"type":"integer"},"from_y":{"type":"integer"},"to_x":{"type":"integer"},"to_y":{"type":"integer"}}})"},
      {"computer.press_key",
       R"({"type":"object","required":["snapshot_id","key"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"key":{"type":"string"}}})"},
      {"computer.type_text",
       R"({"type":"object","required":["snapshot_id","text"],"properties":{"snapshot_id":{"type":"string"},"app":{"type":"string"},"text":{"type":"string"}}})"},
  };
  Registry reg;
  for (const auto& c : cases) {
    const Tool* t = reg.find(c.name);
    // ASSERT ends the test at an unregistered name, since the lines below dereference the pointer.
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->input_schema(), json::parse(c.schema)) << c.name;
    // Wrapping in string_view compares characters; == on two const char pointers would compare
    // addresses.
    std::string want = std::string_view(c.name) == "computer.list_apps"
                           ? "List the apps with visible windows on this X11 desktop for Computer Use."
                       : std::string_view(c.name) == "computer.get_app_state"
                           ? "Snapshot an app's window on this X11 desktop and issue a fresh action snapshot_id."
                           : action;
    EXPECT_EQ(t->description(), want) << c.name;
    EXPECT_FALSE(t->is_concurrency_safe());
    EXPECT_EQ(t->search_hint(), std::nullopt);
  }
}

// Validation looks at whether snapshot_id is a string, not at the rest of the schema: click passes
// without x and y when the id is an empty string, and scroll passes with amount 500 although its
// schema stops at 20. The tools that need no snapshot accept even the bare number 3.
TEST(ComputerTools, ActionToolsNeedATextSnapshotId) {
  struct Case {
    const char* name;
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {"computer.click", R"({"x":1,"y":2})", false},
      {"computer.click", R"({"snapshot_id":7,"x":1,"y":2})", false},
      {"computer.click", R"({"snapshot_id":null})", false},
      {"computer.click", R"(["snapshot_id"])", false},
      {"computer.click", R"({"snapshot_id":""})", true},
      {"computer.scroll", R"({"snapshot_id":"cu-1","amount":500})", true},
      {"computer.type_text", R"({})", false},
      {"computer.get_app_state", R"({})", true},
      {"computer.get_app_state", R"(3)", true},
      {"computer.list_apps", R"({"snapshot_id":5})", true},
  };
  Registry reg;
  for (const auto& c : cases) {
    auto v = reg.find(c.name)->validate_input(json::parse(c.input));
    if (c.ok) {
      EXPECT_EQ(v, ValidationResult::ok()) << c.name << " " << c.input;
    } else {
      // An absent, numeric or null id and an input that is no object all get this same refusal.
      EXPECT_EQ(v, ValidationResult::refuse("missing snapshot_id from computer.get_app_state", 400))
          << c.name << " " << c.input;
    }
  }
}

TEST(ComputerTools, EveryCallSaysWhyNothingHappens) {
  // The tools alone, without the computer-use service behind them.
  set_service({});
  struct Case {
    const char* file;  // nullptr: no settings file
    std::string_view want;
  };
  // Only a boolean true under a well-formed [computer] table counts as enabled; the quoted "true",
  // the broken header and the key outside the table all end in kDisabled.
  const Case cases[] = {
      {nullptr, kDisabled},
      {"[computer]\nenabled = false\n", kDisabled},
      {"[computer]\nenabled = \"true\"\n", kDisabled},
      {"[computer\nenabled = true\n", kDisabled},
      {"enabled = true\n", kDisabled},
      {"[computer]\nenabled = true\n", kNoBackend},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's settings file from reaching the next.
    testing::TempHome home;
    if (c.file) {
      std::filesystem::create_directories(home.path() / ".vek");
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before a tool can read it.
      std::ofstream(home.path() / ".vek" / "computer.toml") << c.file;
    }
    Registry reg;
    for (const char* name : kNames) {
      // The same input goes to tools whose schemas require other members, such as text or key, so
      // the expected message also shows that the disabled or no-backend answer wins over a
      // complaint about those.
      auto out = reg.find(name)->call(json{{"snapshot_id", "cu-1"}, {"x", 1}, {"y", 2}}, ".");
      EXPECT_EQ(out, ToolOutput::error(std::string(c.want))) << name << " " << (c.file ? c.file : "(none)");
    }
  }
}

}  // namespace
}  // namespace vek::tool::computer
