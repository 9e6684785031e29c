#pragma once

// The process-wide MCP manager: one instance per usable server of
// ~/.vek/mcp.toml, started on first use, with the tool listing, tool calls
// and the lifecycle operations of the /mcp commands.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace vek::mcp {

enum class McpState { NotStarted, Starting, Running, Failed };

inline constexpr uint32_t kMaxCrashes = 3;

struct McpInstance {
  McpServerConfig config;
  std::unique_ptr<Transport> transport;
  std::string name;
  McpState state = McpState::NotStarted;
  std::string failure;
  uint32_t crashes = 0;

  std::expected<Transport*, std::string> ensure_started();
  // A running server failed: the transport is dropped (its process ended
  // and reaped) and the failure counted.
  void fail(std::string text);
};

struct McpToolSpec {
  std::string server;
  std::string name;
  std::string description;
  Json input_schema;
};

class McpManager {
 public:
  explicit McpManager(ServerMap servers);

  std::expected<McpInstance*, std::string> instance(const std::string& name);

  std::vector<McpToolSpec> list_tool_specs();
  std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                    const Json& arguments);
  std::expected<Json, std::string> test_server(const std::string& name);
  std::expected<void, std::string> restart(const std::string& name);
  // Lists the server's tools again and says what changed. The servers of
  // the file are read again first: a server removed or disabled there is
  // dropped (its process ended), a new one is added, a changed one starts
  // anew with its new settings.
  std::expected<RefreshReport, std::string> refresh(const std::string& name);
  // Makes the instances follow `servers` (see refresh).
  void reconcile(ServerMap servers);

  std::vector<std::string> server_names();

 private:
  std::vector<McpToolSpec> list_locked();
  std::mutex m_;
  std::map<std::string, McpInstance> instances_;
  std::map<std::string, std::map<std::string, Json>> tool_schemas_;
  uint64_t calls_ = 0;
};

// The manager of this process, built from the file on first use.
McpManager& manager();

// Puts the manager behind the MCP proxy tools (call before a tool registry
// is built). Nothing is started until the tools are listed.
void install_client();

}  // namespace vek::mcp
