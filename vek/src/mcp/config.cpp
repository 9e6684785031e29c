#include "mcp/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::mcp {

bool McpServerConfig::is_http() const {
  if (!url) return false;
  return std::any_of(url->begin(), url->end(), [](unsigned char c) { return !std::isspace(c); });
}

bool McpServerConfig::usable() const {
  if (!enabled) return false;
  return !command.empty() || url.has_value();
}

namespace config {

namespace {

// The file is the user's; a larger one is no configuration.
constexpr uint64_t kMaxFileBytes = uint64_t{4} << 20;

struct McpToml {
  ServerMap servers;
};

const record::Codec<McpServerConfig>& server_codec() {
  using record::list;
  using record::map_of;
  using record::optional;
  using record::string;
  // Declared in the order the file is written: the plain members first (the
  // writer puts the three tables after them).
  static const auto codec =
      record::Record<McpServerConfig>("McpServerConfig")
          .field("command", &McpServerConfig::command, string(), std::string())
          .field("args", &McpServerConfig::args, list(string()), std::vector<std::string>())
          .field("enabled", &McpServerConfig::enabled, record::boolean(), true)
          .field("url", &McpServerConfig::url, optional(string()))
          .field("env", &McpServerConfig::env, map_of(string()), std::map<std::string, std::string>())
          .field("auth_token", &McpServerConfig::auth_token, optional(string()))
          .field("headers", &McpServerConfig::headers, map_of(string()), std::map<std::string, std::string>())
          .field("timeout_secs", &McpServerConfig::timeout_secs, optional(record::u64()))
          .field("tool_timeouts", &McpServerConfig::tool_timeouts, map_of(record::u64()),
                 std::map<std::string, uint64_t>())
          .field("allow", &McpServerConfig::allow, list(string()), std::vector<std::string>())
          .field("deny", &McpServerConfig::deny, list(string()), std::vector<std::string>())
          .field("default_scope", &McpServerConfig::default_scope,
                 record::variants<ScopeDefault>({{"allow", ScopeDefault::Allow}, {"deny", ScopeDefault::Deny}}),
                 ScopeDefault::Allow)
          .field("trusted", &McpServerConfig::trusted, record::boolean(), false)
          .field("startup_timeout_secs", &McpServerConfig::startup_timeout_secs, optional(record::u64()))
          .codec();
  return codec;
}

const record::Codec<McpToml>& file_codec() {
  static const auto codec = record::Record<McpToml>("McpToml")
                                .field("servers", &McpToml::servers, record::map_of(server_codec()), ServerMap())
                                .codec();
  return codec;
}

}  // namespace

namespace {

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace

std::optional<std::filesystem::path> file_path() {
  return util::home_path(".vek/mcp.toml");
}

std::expected<ServerMap, std::string> load_all_servers_from(const std::filesystem::path& path) {
  auto text = util::read_file_bounded(path, kMaxFileBytes);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto parsed = record::read_text(file_codec(), *text, record::Source::Toml);
  if (!parsed) return std::unexpected(fmt::format("parse {}: {}", path.string(), parsed.error().text()));
  return std::move(parsed->servers);
}

LoadedServers load_servers_reporting(const std::filesystem::path& path) {
  LoadedServers out;
  auto text = util::read_file_bounded(path, kMaxFileBytes);
  if (!text) {
    out.problems.push_back(fmt::format("read {}: {}", path.string(), text.error()));
    return out;
  }
  auto tree = record::parse_toml(*text);
  if (!tree) {
    out.problems.push_back(fmt::format("parse {}: {}", path.string(), tree.error().text()));
    return out;
  }
  const record::Value* servers = tree->find("servers");
  if (!servers) return out;
  if (!servers->is_map()) {
    out.problems.push_back(fmt::format("{}: `servers` is not a table", path.string()));
    return out;
  }
  // Each server is read on its own, so one bad entry costs only itself.
  for (const auto& [key, value] : servers->entries) {
    std::string name = key.is_string() ? key.text : std::string("?");
    if (out.servers.contains(name)) {
      out.problems.push_back(fmt::format("{}: server '{}' is defined twice; left out", path.string(), name));
      continue;
    }
    auto server = record::read(server_codec(), value, record::Source::Toml);
    if (!server) {
      out.problems.push_back(
          fmt::format("{}: server '{}': {}; left out", path.string(), name, server.error().text()));
      continue;
    }
    if (server->usable()) out.servers.emplace(std::move(name), std::move(*server));
  }
  return out;
}

ServerMap load_servers_from(const std::filesystem::path& path) { return load_servers_reporting(path).servers; }

ServerMap load_servers() { return load_servers_reporting().servers; }

LoadedServers load_servers_reporting() {
  auto path = file_path();
  if (!path || !file_exists(*path)) return {};
  return load_servers_reporting(*path);
}

std::string shown_url(std::string_view url) {
  std::string out(url);
  // scheme://user:password@host...: the password is replaced.
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "****");
    }
  }
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::expected<std::string, std::string> render(const ServerMap& servers) {
  if (servers.empty()) return std::string("[servers]\n");
  return record::emit_toml(file_codec().write(McpToml{servers}));
}

std::expected<void, std::string> save_servers(const std::filesystem::path& path, const ServerMap& servers) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  auto text = render(servers);
  if (!text) return std::unexpected(text.error());
  // Tokens and header values live here: an older file with wider bits is
  // narrowed before the write keeps its bits (a new one is made 0600).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
  if (auto w = util::atomic::atomic_write(path, *text); !w) return std::unexpected(w.error().display());
  return {};
}

namespace {

// The shared shape of the editing operations on one existing server.
template <class F>
std::expected<Edited, std::string> edit(const std::string& name, F change) {
  auto path = file_path();
  if (!path) return std::unexpected("cannot determine home directory");
  Edited out{*path, false};
  if (!file_exists(*path)) return out;
  auto all = load_all_servers_from(*path);
  if (!all) return std::unexpected(all.error());
  auto it = all->find(name);
  if (it == all->end()) return out;
  change(*all, it);
  if (auto saved = save_servers(*path, *all); !saved) return std::unexpected(saved.error());
  out.found = true;
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> add_server(const std::string& name, const McpServerConfig& config) {
  auto path = file_path();
  if (!path) return std::unexpected("cannot determine home directory");
  ServerMap all;
  if (file_exists(*path)) {
    auto read = load_all_servers_from(*path);
    if (!read) return std::unexpected(read.error());
    all = std::move(*read);
  }
  all.insert_or_assign(name, config);
  if (auto saved = save_servers(*path, all); !saved) return std::unexpected(saved.error());
  return *path;
}

std::expected<Edited, std::string> set_enabled(const std::string& name, bool enabled) {
  return edit(name, [&](ServerMap&, ServerMap::iterator it) { it->second.enabled = enabled; });
}

std::expected<Edited, std::string> remove_server(const std::string& name) {
  return edit(name, [&](ServerMap& all, ServerMap::iterator it) { all.erase(it); });
}

std::expected<Edited, std::string> set_scope(const std::string& server, const std::string& tool, bool allow) {
  return edit(server, [&](ServerMap&, ServerMap::iterator it) {
    auto& s = it->second;
    std::erase(s.allow, tool);
    std::erase(s.deny, tool);
    (allow ? s.allow : s.deny).push_back(tool);
  });
}

}  // namespace config

}  // namespace vek::mcp
