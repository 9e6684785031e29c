// A tool's own question that only stands for "nothing approved this yet"
// (web_fetch's per-domain question) is answered by bypass mode and by an
// allow rule naming the tool; its refusals (the sandbox's host list, the
// egress guard) still hold.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "provider/fake_provider.hpp"
#include "testing/test_support.hpp"
#include "tool/web_fetch.hpp"

namespace vek::engine {
namespace {

using nlohmann::json;
using permissions::PermissionMode;

// Each row gets a fresh engine and sends one web_fetch call through execute_tools. The parent
// callback stands in for the user and answers No, so a row that asks ends with the declined text,
// while a row that does not ask runs on into a later refusal. Every row ends in an error, which is
// why the start of the text is compared: it tells which gate stopped the call.
TEST(ToolOwnQuestion, WebFetchHonoursBypassAndAllowRules) {
  struct Case {
    const char* name;
    PermissionMode mode;
    std::vector<std::string> allow;
    const char* sandbox;  // ~/.vek/sandbox.toml, when set
    bool asked;
    const char* result;  // the start of the result
  };
  // Getting this text means the permission question was already settled, because the refusal comes
  // from the guard behind it.
  const char* kEgress = "egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1";
  const char* kDeclined = "tool call declined by user (web_fetch wants to access domain:127.0.0.1)";
  const Case cases[] = {
      {"bypass", PermissionMode::Bypass, {}, nullptr, false, kEgress},
      {"allow rule in camel case", PermissionMode::AcceptEdits, {"WebFetch(*)"}, nullptr, false, kEgress},
      {"allow rule by the tool's name", PermissionMode::AcceptEdits, {"web_fetch"}, nullptr, false, kEgress},
      {"allow rule in ask mode", PermissionMode::Ask, {"WebFetch(*)"}, nullptr, false, kEgress},
      {"nothing approves it", PermissionMode::AcceptEdits, {}, nullptr, true, kDeclined},
      {"a rule for another tool", PermissionMode::Auto, {"WebSearch(*)"}, nullptr, true, kDeclined},
      {"bypass, host outside the sandbox's list", PermissionMode::Bypass, {},
       "[[network_allow]]\nhost = 'example.test'\n", false,
       "tool denied: network access denied for host '127.0.0.1' (sandbox policy)"},
  };
  for (const Case& c : cases) {
    // The temporary home has to exist before the engine is built, so that the sandbox.toml of this
    // row is in place and no settings of the real user take part.
    testing::TempHome home;
    testing::TempDir work;
    if (c.sandbox) testing::write_file(home.path() / ".vek" / "sandbox.toml", c.sandbox);
    permissions::PermissionRules rules;
    rules.mode = c.mode;
    rules.allow = c.allow;
    config::IdentityConfig id;
    Engine engine(std::make_unique<provider::FakeProvider>(std::vector<provider::FakeReply>{}), rules, work.path(), id);
    engine.set_console(Console{[](std::string_view) {}, [](std::string_view) {}});
    std::vector<std::string> asked;
    // ask_permission turns to the parent callback before it looks for an interface or a terminal,
    // so the answer is the same wherever the test runs.
    engine.set_parent_permission([&](std::string_view name, const json&) {
      asked.emplace_back(name);
      return PermissionAnswer{permissions::PromptChoice::No, {}};
    });
    std::vector<tool::ToolPtr> tools;
    tools.push_back(std::make_unique<tool::web_fetch::WebFetchTool>());
    engine.set_tools(std::move(tools));
    auto exec = engine.execute_tools(
        {ToolCallRecord{"1", "web_fetch", provider::JsonValue(json{{"url", "http://127.0.0.1:9/x"}})}});
    // This one is fatal because the checks below index the first result.
    ASSERT_EQ(exec.results.size(), 1u) << c.name;
    EXPECT_EQ(!asked.empty(), c.asked) << c.name;
    EXPECT_TRUE(exec.results[0].is_error) << c.name;
    EXPECT_TRUE(exec.results[0].content.starts_with(c.result)) << c.name << ": " << exec.results[0].content;
  }
}

}  // namespace
}  // namespace vek::engine
