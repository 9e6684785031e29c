/*
 * Builds a Registry and checks what callers get from it: the order and flags of the built-in
 * tools, lookup by name or alias, the fixed schema texts, and tools added at build time. The
 * helper tests at the end cover the readers that take text out of a tool's JSON input and the
 * outputs made for refused calls. The tests share one piece of state, the list behind
 * contributed_names, which a contributor reads when a Registry is built; a test that fills it must
 * empty it again.
 */
#include "tool/registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "tool/helpers.hpp"

namespace vek::tool {
namespace {

using nlohmann::json;

// Positions are pinned by index, so a tool inserted among these rows, or moved, shifts the ones
// after it and fails here. Tools past the last row are allowed, which leaves room for contributed
// ones.
TEST(ToolRegistry, BuiltinToolsInListingOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> aliases;
    bool concurrency_safe;
  };
  const std::vector<Row> rows = {
      {"list", {}, true},
      {"glob", {}, true},
      {"bash", {}, false},
      {"code_search", {}, true},
      {"web_search", {}, true},
      {"web_fetch", {}, true},
      {"edit", {"replace", "sed"}, false},
      {"ask_user", {}, false},
      {"desktop_decompile_function", {}, false},
      {"desktop_open_binary", {}, false},
      {"lsp_diagnostics", {}, true},
      {"desktop_show_xrefs", {}, false},
      {"desktop_view", {}, false},
      {"quadrel_pane", {}, false},
      {"notebook_edit", {"notebook", "ipynb_edit"}, false},
      {"lsp_symbols", {}, true},
      {"todo_write", {}, false},
      {"lsp_rename", {}, false},
      {"todo_read", {}, true},
      {"computer.get_app_state", {}, false},
      {"computer.type_text", {}, false},
      {"computer.press_key", {}, false},
      {"computer.drag", {}, false},
      {"computer.scroll", {}, false},
      {"computer.select_text", {}, false},
      {"computer.set_value", {}, false},
      {"computer.perform_secondary_action", {}, false},
      {"computer.click", {}, false},
      {"computer.list_apps", {}, false},
      {"codemap", {}, true},
      {"desktop_goto_address", {}, false},
      {"lsp_references", {}, true},
      {"write", {"create"}, false},
      {"image_view", {"view_image"}, true},
      {"Multitask", {}, false},
      {"Task", {}, true},
      {"grep", {"search"}, true},
      {"task_get", {}, true},
      {"task_list", {}, true},
      {"read", {"cat", "view"}, true},
      {"multi_edit", {"multiedit", "multi_replace"}, false},
      {"task_update", {}, false},
      {"task_create", {}, false},
      {"apply_patch", {"patch"}, false},
  };
  Registry reg;
  // ASSERT stops the test here, since the loop below indexes reg.tools() by row and would run past
  // the end of a shorter list.
  ASSERT_GE(reg.tools().size(), rows.size());
  std::set<std::string> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Tool& t = *reg.tools()[i];
    EXPECT_EQ(t.name(), rows[i].name) << i;
    EXPECT_EQ(t.aliases(), rows[i].aliases) << rows[i].name;
    EXPECT_EQ(t.is_concurrency_safe(), rows[i].concurrency_safe) << rows[i].name;
    EXPECT_FALSE(t.should_defer());
    EXPECT_FALSE(t.requires_user_interaction());
    EXPECT_FALSE(t.output_schema().has_value());
    EXPECT_EQ(t.redundant_with_native_vision(), t.name() == "image_view");
    EXPECT_FALSE(t.description().empty()) << rows[i].name;
    auto schema = t.input_schema();
    EXPECT_EQ(schema.value("type", ""), "object") << rows[i].name;
    names.insert(t.name());
  }
  // An alias equal to a listed name would make a lookup by that text ambiguous. This needs its own
  // pass because names must hold all the rows before the first alias is checked.
  for (const auto& t : reg.tools())
    for (const auto& a : t->aliases()) EXPECT_FALSE(names.contains(a)) << a;
}

// A request carries a tool's fixed schema text as it is, unparsed and
// unvalidated: it must be the compact text of its own value, keys in
// ascending order, with properties and no definitions to inline.
TEST(ToolRegistry, FixedSchemaTextsAreTheCompactTextOfTheSchema) {
  Registry reg;
  std::set<std::string> with_text;
  for (const auto& t : reg.tools()) {
    std::string_view text = t->schema_text();
    // An empty text means the tool has no fixed schema text, so there is nothing to compare.
    if (text.empty()) continue;
    with_text.insert(t->name());
    json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << t->name();
    // nlohmann::json keeps object keys sorted, so dumping the parsed value gives the compact,
    // ascending form: {"b":1,"a":2} would come back as {"a":2,"b":1} and differ. The strict
    // handler throws on invalid UTF-8 instead of altering it.
    EXPECT_EQ(parsed.dump(-1, ' ', false, json::error_handler_t::strict), text) << t->name();
    ASSERT_TRUE(parsed.is_object()) << t->name();
    EXPECT_TRUE(parsed.contains("properties")) << t->name();
    EXPECT_FALSE(parsed.contains("$defs")) << t->name();
    EXPECT_EQ(t->input_schema(), parsed) << t->name();
  }
  // Without these names the loop above would pass even if no tool had a fixed text.
  for (const char* name : {"read", "bash", "grep", "lsp_rename", "desktop_view", "task_list", "todo_read"})
    EXPECT_TRUE(with_text.contains(name)) << name;
}

TEST(ToolRegistry, FindByNameOrAlias) {
  Registry reg;
  struct Case {
    const char* query;
    const char* found;  // nullptr: absent
  };
  // Matching is by exact case: "Task" is found, while "task" and "READ" are not. An alias such as
  // "cat" yields the tool itself, whose name() is "read".
  const Case cases[] = {{"read", "read"},   {"cat", "read"},      {"view", "read"},
                        {"create", "write"}, {"search", "grep"},   {"patch", "apply_patch"},
                        {"Task", "Task"},   {"task", nullptr},    {"READ", nullptr},
                        {"", nullptr},      {"view_image", "image_view"}};
  for (const auto& c : cases) {
    const Tool* t = reg.find(c.query);
    if (!c.found) {
      EXPECT_EQ(t, nullptr) << c.query;
    } else {
      ASSERT_NE(t, nullptr) << c.query;
      EXPECT_EQ(t->name(), c.found) << c.query;
    }
  }
  EXPECT_EQ(own_tool_name("sed"), "edit");
  // A name that belongs to no tool comes back unchanged.
  EXPECT_EQ(own_tool_name("mcp__x"), "mcp__x");
}

TEST(ToolRegistry, SearchHints) {
  Registry reg;
  EXPECT_EQ(reg.find("bash")->search_hint(), "execute shell commands with validators and timeout");
  EXPECT_EQ(reg.find("list")->search_hint(), std::nullopt);
  EXPECT_EQ(reg.find("read")->search_hint(), "read file contents with optional line range");
}

// Tools contributed at registry build time (the MCP servers' tools).
std::vector<std::string>& contributed_names() {
  // Built on the first call, so it is ready whichever static initialiser asks first. The returned
  // reference lets a test change what the next Registry will contain.
  static std::vector<std::string> names;
  return names;
}

class FakeMcpTool : public Tool {
 public:
  explicit FakeMcpTool(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }
  std::string description() const override { return "MCP tool"; }
  json input_schema() const override { return json{{"type", "object"}}; }
  ToolOutput call(json, const std::filesystem::path&) const override { return ToolOutput::ok("ok"); }

 private:
  std::string n_;
};

// Called anew for each Registry, so the tools are fresh objects made from the names of that
// moment. With no names it adds nothing to the registries of the other tests.
ContributorRegistrar fake_contributor([] {
  std::vector<ToolPtr> out;
  for (const auto& n : contributed_names()) out.push_back(std::make_unique<FakeMcpTool>(n));
  return out;
});

TEST(ToolRegistry, ContributedToolsFollowAndRefreshPerBuild) {
  contributed_names().clear();
  // The baseline is counted while no names are set, so the extra tool below can only be the
  // contributed one.
  size_t before = Registry().tools().size();
  contributed_names() = {"srv__one"};
  Registry reg;
  ASSERT_EQ(reg.tools().size(), before + 1);
  EXPECT_EQ(reg.tools().back()->name(), "srv__one");
  contributed_names().clear();
}

TEST(ToolHelpers, InputReaders) {
  struct Case {
    const char* input;
    std::string expected;  // the text, or the error's display text
  };
  // A wrong type reads as a missing field: the number 3, a bare JSON string and an array all give
  // the same error.
  const Case str_cases[] = {
      {R"({"command":"ls"})", "ls"},
      {R"({"command":3})", "tool error [input]: missing field 'command'"},
      {R"("command")", "tool error [input]: missing field 'command'"},
      {R"(["command"])", "tool error [input]: missing field 'command'"},
  };
  for (const auto& c : str_cases) {
    auto r = helpers::get_str(json::parse(c.input), "command");
    EXPECT_EQ(r ? *r : r.error().display(), c.expected) << c.input;
  }
  const std::string missing_path =
      "tool error [input]: missing 'path' \u2014 put the file path at the top level, e.g. "
      "{\"path\": \"file.txt\", \u2026}";
  // Keys are tried in the order given and a value that is not text is passed over: a path of 3
  // falls through to file_path "b", while "p" wins when both are text.
  const Case aliased_cases[] = {
      {R"({"file_path":"a.txt"})", "a.txt"},
      {R"({"path":3,"file_path":"b"})", "b"},
      {R"({"path":"p","file_path":"b"})", "p"},
      {R"({})", missing_path},
  };
  for (const auto& c : aliased_cases) {
    auto r = helpers::get_str_aliased(json::parse(c.input), {"path", "file_path"});
    EXPECT_EQ(r ? *r : r.error().display(), c.expected) << c.input;
  }
  // An empty key list fails with the same message as an input that has none of the keys.
  auto none = helpers::get_str_aliased(json::object(), {});
  EXPECT_EQ(none.error().display(), missing_path);
}

TEST(ToolHelpers, DenyOutput) {
  using tool::PermissionDecision;
  // Both a denial and an unanswered question become error outputs, with different wording; the
  // second argument of ask does not show in the text.
  EXPECT_EQ(dispatch::deny_output(PermissionDecision::deny("x")), ToolOutput::error("tool denied: x"));
  EXPECT_EQ(dispatch::deny_output(PermissionDecision::ask("run it?", {"o"})),
            ToolOutput::error("tool requires permission: run it?"));
}

}  // namespace
}  // namespace vek::tool
