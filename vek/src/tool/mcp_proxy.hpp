#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/tool.hpp"

// Tools offered by Model Context Protocol servers, each standing in the
// registry as one agent tool that forwards its calls to the MCP client.
namespace vek::tool::mcp {

// One tool of one MCP server, as the client listed it.
struct McpToolSpec {
  std::string server;
  std::string tool;
  std::string description;
  nlohmann::json input_schema;
  // The server's entry says `trusted = true`.
  bool trusted = false;
};

// The server and tool an agent tool stands for, when it is an MCP proxy:
// the permission gate names both in its question and asks about every
// untrusted server's tool.
struct Origin {
  std::string server;
  std::string tool;
  bool trusted = false;
};
std::optional<Origin> origin_of(const Tool& tool);

// What the proxies need of the MCP client: the tools of the configured
// servers and the call of one of them. Both block.
class Client {
 public:
  virtual ~Client() = default;
  // Every tool of every configured server, in the servers' order; a server
  // that cannot be reached contributes none.
  virtual std::vector<McpToolSpec> list_tool_specs() = 0;
  // The result text, or the client's error text.
  virtual std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                            const nlohmann::json& arguments) = 0;
};

// The client the proxies use; none until the MCP layer installs one.
void set_client(std::shared_ptr<Client> client);

// What the MCP layer has to tell the user (a server that did not start, a
// bad entry of its file), kept until the engine shows it with its notices at
// the next turn's start, where every front end shows notices. Control
// characters are shown as '?'; at most 64 lines wait.
void post_notice(std::string_view line);
std::vector<std::string> take_notices();

// The answer of a proxy whose client is gone (none is installed).
constexpr std::string_view kUnavailable =
    "MCP is not available: no MCP server is configured or connected in this session, so `{}` "
    "cannot be called";

// The agent tool name of a server's tool: "mcp__<server>__<tool>" when that
// is a name hosted APIs accept (letters, digits, "_" and "-", at most 64
// bytes); otherwise the same with every other byte made "_", cut to fit,
// and ended by "_" and eight hex digits of a hash of the two names, so that
// names differing only in replaced or cut bytes stay apart.
std::string tool_name(std::string_view server, std::string_view tool);
// The hashed form above, also used when the plain name is taken already.
std::string hashed_tool_name(std::string_view server, std::string_view tool);

// One proxy per listed tool, in the order listed.
std::vector<ToolPtr> discovered_tools(std::vector<McpToolSpec> specs);
std::vector<ToolPtr> discovered_tools();

}  // namespace vek::tool::mcp
