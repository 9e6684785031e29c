/*
 * Checks the naming, listing and forwarding of MCP proxies against a fake client that records its
 * calls. The first test needs no client, since names depend on the two strings alone. The second
 * builds registries with and without the fake installed and compares what the proxies return with
 * what the fake received. Because the client slot is shared by the whole process, tests set or
 * clear it before they rely on it.
 */
#include "tool/mcp_proxy.hpp"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tool/wire_names.hpp"
#include "tool/registry.hpp"

namespace vek::tool::mcp {
namespace {

using nlohmann::json;

// Stands in for the MCP client: lists fixed specs and answers calls by tool.
class FakeClient : public Client {
 public:
  std::vector<McpToolSpec> specs;
  // One entry per call in call order, recorded before the fake throws or refuses, so failing calls
  // can be checked too.
  std::vector<std::tuple<std::string, std::string, json>> calls;
  std::vector<McpToolSpec> list_tool_specs() override { return specs; }
  std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                    const json& args) override {
    calls.emplace_back(server, tool, args);
    if (tool == "throws") throw std::runtime_error("worker died");
    if (tool == "refused") return std::unexpected("scope denied: refused");
    return "answer of " + server + "/" + tool;
  }
};

// Installs a fake for the length of a test. The destructor clears the slot even when an ASSERT
// returns early, so the next test does not inherit this client.
struct ClientGuard {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  ClientGuard() { set_client(client); }
  ~ClientGuard() { set_client(nullptr); }
};

TEST(McpProxy, ToolNamesAreAcceptedByHostedApisAndStayApart) {
  struct Case {
    const char* server;
    std::string tool;
    std::string want;  // empty: a hashed name, checked below
  };
  // "mcp__s__" is 8 bytes, so 56 letters make exactly 64 and stay plain, while 57 make 65 and are
  // hashed. The last two rows share their first 55 bytes, so only the hash parts them, as it does
  // for "read.file" and "read file", which both turn into "read_file".
  const Case cases[] = {
      {"fs", "read_file", "mcp__fs__read_file"},
      {"my-srv", "Do-It_2", "mcp__my-srv__Do-It_2"},
      {"fs", "read.file", ""},
      {"fs", "read file", ""},
      {"fs", "read_file ", ""},
      {"srv", "\xc3\xa9t\xc3\xa9", ""},
      {"s", "", "mcp__s__"},
      {"s", std::string(56, 'a'), "mcp__s__" + std::string(56, 'a')},
      {"s", std::string(57, 'a'), ""},
      {"s", std::string(57, 'a') + "b", ""},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string name = tool_name(c.server, c.tool);
    EXPECT_TRUE(tool::wire_names::valid(name)) << name;
    EXPECT_EQ(name, tool_name(c.server, c.tool)) << "the same pair always gets the same name";
    EXPECT_TRUE(seen.insert(name).second) << "two tools share " << name;
    if (!c.want.empty()) {
      EXPECT_EQ(name, c.want);
    } else {
      // The hash suffix adds 9 bytes: "mcp__fs__read.file" has 18 and becomes 27, while the long
      // rows stop at 64.
      EXPECT_EQ(name.size(), std::min<size_t>(64, fmt::format("mcp__{}__{}", c.server, c.tool).size() + 9)) << name;
      EXPECT_EQ(name.rfind("mcp__", 0), 0u) << name;
    }
  }
  EXPECT_EQ(tool_name("fs", "read.file").substr(0, 18), "mcp__fs__read_file");
}

TEST(McpProxy, DiscoveredToolsFollowTheListingAndForwardCalls) {
  ClientGuard g;
  g.client->specs = {
      {"fs", "read.file", "Read a file", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
      {"a__b", "c", "one", json{{"type", "object"}}},
      {"a", "b__c", "two", json{{"type", "object"}}},
      {"srv", "refused", "MCP tool", json{{"type", "object"}}},
      {"srv", "throws", "MCP tool", json{{"type", "object"}}},
  };
  size_t builtin = 0;
  {
    // Counts the tools present without a client. The proxies are then expected from this index on,
    // in listing order.
    set_client(nullptr);
    builtin = Registry().tools().size();
    set_client(g.client);
  }
  Registry reg;
  ASSERT_EQ(reg.tools().size(), builtin + g.client->specs.size());
  const auto* first = reg.tools()[builtin].get();
  EXPECT_EQ(first->name(), tool_name("fs", "read.file"));
  EXPECT_EQ(first->description(), "Read a file");
  EXPECT_EQ(first->input_schema(), g.client->specs[0].input_schema);
  EXPECT_FALSE(first->is_concurrency_safe());
  EXPECT_EQ(first->aliases(), std::vector<std::string>{});

  // Two pairs that spell the same plain name get two names.
  EXPECT_EQ(reg.tools()[builtin + 1]->name(), "mcp__a__b__c");
  // The pair listed first keeps the plain name, so here it is the second that gets the hashed one.
  EXPECT_EQ(reg.tools()[builtin + 2]->name(), hashed_tool_name("a", "b__c"));

  struct Case {
    size_t index;
    ToolOutput want;
  };
  // Index 2 is the proxy with a hashed name, which shows that the server still gets its own tool
  // name. Index 3 returns an error and index 4 throws.
  const Case cases[] = {
      {0, ToolOutput::ok("answer of fs/read.file")},
      {2, ToolOutput::ok("answer of a/b__c")},
      {3, ToolOutput::error("scope denied: refused")},
      {4, ToolOutput::error("MCP task failed: worker died")},
  };
  for (const auto& c : cases) {
    // The index inside the input makes each case's arguments different, so a record left by an
    // earlier case cannot match.
    json input = {{"path", "x"}, {"n", c.index}};
    EXPECT_EQ(reg.tools()[builtin + c.index]->call(input, "."), c.want) << c.index;
    ASSERT_FALSE(g.client->calls.empty());
    EXPECT_EQ(std::get<0>(g.client->calls.back()), g.client->specs[c.index].server);
    EXPECT_EQ(std::get<1>(g.client->calls.back()), g.client->specs[c.index].tool) << "the server's own name";
    EXPECT_EQ(std::get<2>(g.client->calls.back()), input);
  }

  // A proxy outliving its client answers that MCP is not there.
  set_client(nullptr);
  auto out = reg.tools()[builtin]->call(json::object(), ".");
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(out.text.find("MCP is not available"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find(tool_name("fs", "read.file")), std::string::npos) << out.text;
}

TEST(McpProxy, NoClientMeansNoToolsAndSamePairKeepsItsName) {
  set_client(nullptr);
  EXPECT_TRUE(discovered_tools().empty());
  // Passing the specs directly bypasses the client slot, which is empty here.
  auto tools = discovered_tools({{"s", "t", "d", json::object()}, {"s", "t", "d", json::object()}});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->name(), "mcp__s__t");
  EXPECT_EQ(tools[1]->name(), "mcp__s__t");
}

}  // namespace
}  // namespace vek::tool::mcp
