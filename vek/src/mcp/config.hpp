#pragma once

// The MCP servers of ~/.vek/mcp.toml: how each is reached, its time limits
// and which of its tools the model may call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::mcp {

enum class ScopeDefault { Allow, Deny };

// One [servers.<name>] table; every member is optional in the file.
struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  bool enabled = true;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::optional<std::string> auth_token;
  std::map<std::string, std::string> headers;
  std::optional<uint64_t> timeout_secs;
  std::map<std::string, uint64_t> tool_timeouts;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  ScopeDefault default_scope = ScopeDefault::Allow;
  // The user vouches for this server: its tools run without a question in
  // the modes that let edits through. Untrusted servers' tools are asked
  // about in every mode but bypass.
  bool trusted = false;
  // How long the server may take to answer the handshake when it starts.
  std::optional<uint64_t> startup_timeout_secs;

  // Enabled, and with a command or a url member.
  bool usable() const;
  // Reached over HTTP: a url with a non-blank character.
  bool is_http() const;
};

using ServerMap = std::map<std::string, McpServerConfig>;

namespace config {

// ~/.vek/mcp.toml; nothing when the home folder is unknown.
std::optional<std::filesystem::path> file_path();

// Every server of the file, or "read {}: {}" / "parse {}: {}".
std::expected<ServerMap, std::string> load_all_servers_from(const std::filesystem::path& path);
// The usable servers and one line per entry that could not be read (its
// name and why); a bad entry is left out and the others stay in force. A
// file that is not TOML at all gives no servers and one line.
struct LoadedServers {
  ServerMap servers;
  std::vector<std::string> problems;
};
LoadedServers load_servers_reporting(const std::filesystem::path& path);
ServerMap load_servers_from(const std::filesystem::path& path);
ServerMap load_servers();
// The same from ~/.vek/mcp.toml (nothing when it does not exist).
LoadedServers load_servers_reporting();

// The TOML text of the file for these servers.
std::expected<std::string, std::string> render(const ServerMap& servers);
// Rewrites the file atomically. The file may hold tokens and header
// secrets, so a new file is made 0600 and an existing one keeps no wider
// bits than that.
std::expected<void, std::string> save_servers(const std::filesystem::path& path, const ServerMap& servers);

struct Edited {
  std::filesystem::path path;
  bool found = false;
};
std::expected<std::filesystem::path, std::string> add_server(const std::string& name, const McpServerConfig& config);
std::expected<Edited, std::string> set_enabled(const std::string& name, bool enabled);
std::expected<Edited, std::string> remove_server(const std::string& name);
std::expected<Edited, std::string> set_scope(const std::string& server, const std::string& tool, bool allow);

// The url as shown to the user: a password written in it (user:secret@)
// masked, and control characters made visible.
std::string shown_url(std::string_view url);

}  // namespace config

}  // namespace vek::mcp
