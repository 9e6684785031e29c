// Each engine keeps its own active file: a subagent's reads and writes do not
// change which file its parent's path-less edit touches.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "testing/test_support.hpp"

namespace vek::engine {
namespace {

using nlohmann::json;

// The fake provider gets an empty reply list because the test drives tools directly and starts no
// model turn. Both console callbacks drop their text.
std::unique_ptr<Engine> make_engine(const std::filesystem::path& workdir) {
  permissions::PermissionRules rules;
  rules.mode = permissions::PermissionMode::Bypass;
  config::IdentityConfig id;
  id.name = "vek";
  auto engine = std::make_unique<Engine>(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}),
                                         rules, workdir, id);
  engine->set_console(Console{[](std::string_view) {}, [](std::string_view) {}});
  return engine;
}

// Sends a single call through the engine and returns its record. The size check only records a
// failure; at(0) then throws if there is no result.
ToolResultRecord run(Engine& engine, std::string name, json input) {
  auto exec = engine.execute_tools({ToolCallRecord{"1", std::move(name), provider::JsonValue(std::move(input))}});
  EXPECT_EQ(exec.results.size(), 1u);
  return exec.results.at(0);
}

// Both files start with the same text, so an edit that hit the wrong one would still find its
// match. Only the contents compared at the end tell the engines apart.
TEST(EngineActiveFile, PathLessEditsFollowTheirOwnEngine) {
  testing::TempHome home;
  testing::TempDir work;
  testing::write_file(work.path() / "parent.txt", "x\n");
  testing::write_file(work.path() / "child.txt", "x\n");
  auto parent = make_engine(work.path());
  auto child = make_engine(work.path());

  EXPECT_FALSE(run(*parent, "read", {{"path", "parent.txt"}}).is_error);
  // The parent has already read a file here, so a shared active file would let this edit through.
  auto refused = run(*child, "edit", {{"old_str", "x"}, {"new_str", "child"}});
  EXPECT_TRUE(refused.is_error) << "the child has touched no file yet";
  EXPECT_TRUE(refused.content.starts_with("tool error [input]: missing 'path'")) << refused.content;

  EXPECT_FALSE(run(*child, "read", {{"path", "child.txt"}}).is_error);
  // Runs after the child's read: with shared state this edit would land in child.txt.
  EXPECT_FALSE(run(*parent, "edit", {{"old_str", "x"}, {"new_str", "parent"}}).is_error);
  EXPECT_FALSE(run(*child, "multi_edit", {{"edits", {{{"old_str", "x"}, {"new_str", "child"}}}}}).is_error);
  EXPECT_EQ(testing::read_file(work.path() / "parent.txt"), "parent\n");
  EXPECT_EQ(testing::read_file(work.path() / "child.txt"), "child\n");
}

}  // namespace
}  // namespace vek::engine
