#pragma once

// The process-wide MCP manager: one instance per usable server of
// ~/.vek/mcp.toml, started on first use, with the tool listing, tool calls
// and the lifecycle operations of the /mcp commands.

#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace vek::mcp {

enum class McpState { NotStarted, Starting, Running, Failed };

inline constexpr uint32_t kMaxCrashes = 3;

// What a listing passes on: at most this many tools of one server, and at
// most this many bytes of input schemas (as sent) of all servers together.
inline constexpr size_t kMaxToolsPerServer = 128;
inline constexpr size_t kMaxSchemaBytes = size_t{256} << 10;

// A start running on a thread of its own; its result is taken by the
// manager once done.
struct PendingStart {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::expected<std::unique_ptr<Transport>, std::string> result = std::unexpected(std::string());
};

struct McpInstance {
  McpServerConfig config;
  std::unique_ptr<Transport> transport;
  std::string name;
  McpState state = McpState::NotStarted;
  std::string failure;
  uint32_t crashes = 0;
  // Set while a background start runs (state Starting).
  std::shared_ptr<PendingStart> pending;
  // Tools of the last listing that were not passed on, each with why.
  std::vector<std::string> refused;
  // Why the last listing failed (empty after one that worked).
  std::string listing_failure;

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
  bool trusted = false;
};

// Where the manager tells what went wrong with a server (a failed start, a
// bad entry): one line each, without its line end.
using ReportFn = std::function<void(std::string_view)>;

class McpManager {
 public:
  explicit McpManager(ServerMap servers, ReportFn report = {});
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // Starts every server not started yet, all at once, each on a thread of
  // its own and bounded by its handshake limit. Whoever needs a server next
  // (the tool listing, a call) waits for its start only; a server that
  // failed is named with why, once, through the report function.
  void start_in_background();
  // Servers' status for /mcp list: the failure text of a failed one and the
  // tools its last listing refused.
  struct Status {
    McpState state = McpState::NotStarted;
    std::string failure;
    std::vector<std::string> refused;
  };
  std::optional<Status> status(const std::string& name);

  std::expected<McpInstance*, std::string> instance(const std::string& name);

  std::vector<McpToolSpec> list_tool_specs();
  // A stop request ends the wait for the reply at once: the server is sent
  // `notifications/cancelled` and stays in service.
  std::expected<std::string, std::string> call_tool(const std::string& server, const std::string& tool,
                                                    const Json& arguments, std::stop_token stop = {});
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
  // Waits for the instance's background start, if one runs, and takes its
  // result (reporting a failure).
  void settle(McpInstance& inst);
  void report(std::string_view line);
  ReportFn report_;
  std::vector<std::jthread> starters_;
  std::mutex m_;
  std::map<std::string, McpInstance> instances_;
  std::map<std::string, std::map<std::string, Json>> tool_schemas_;
  uint64_t calls_ = 0;
};

// The manager of this process, built from the file on first use; entries of
// the file that cannot be read are reported then, and the others kept.
McpManager& manager();

// Puts the manager behind the MCP proxy tools (call before a tool registry
// is built) and starts the servers in the background.
void install_client();

}  // namespace vek::mcp
